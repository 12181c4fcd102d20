#include "service/win/registration.h"

#include <windows.h>
#include <sddl.h>

#include "base/win/os_error.h"
#include "service/request.h"
#include "service/win/host.h"

namespace tovi::service {

const wchar_t* const kServiceSddl =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCRP;;;IU)";

namespace {

const wchar_t kDisplayName[] = L"企业浏览器更新服务";
const wchar_t kDescription[] =
    L"Upgrades the enterprise browser (c:\\tovi) for users who are not administrators, from the signed releases of "
    L"the distribution server.";

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

bool Fail(std::wstring& why, const wchar_t* what) {
  why = std::wstring(what) + L": " + win::SystemErrorMessage(GetLastError());
  return false;
}

}  // namespace

bool RegisterUpdateService(const std::wstring& program, std::wstring& why) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return Fail(why, L"the service manager");
  const std::wstring command = L"\"" + program + L"\" " + kServiceSwitch;
  const DWORD access = SERVICE_CHANGE_CONFIG | READ_CONTROL | WRITE_DAC;
  ScHandle service(CreateServiceW(scm.h, kServiceName, kDisplayName, access, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  if (!service.h) {
    if (GetLastError() != ERROR_SERVICE_EXISTS) return Fail(why, L"the service cannot be made");
    // Whatever an earlier install or anyone else left there is set again.
    service.h = OpenServiceW(scm.h, kServiceName, access);
    if (!service.h) return Fail(why, L"the service cannot be opened");
    if (!ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"", kDisplayName))
      return Fail(why, L"the service cannot be set");
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceSddl, SDDL_REVISION_1, &sd, nullptr))
    return Fail(why, L"the service's descriptor");
  BOOL set = SetServiceObjectSecurity(service.h, DACL_SECURITY_INFORMATION, sd);
  DWORD error = GetLastError();
  LocalFree(sd);
  if (!set) {
    SetLastError(error);
    return Fail(why, L"the service's access cannot be set");
  }
  return true;
}

bool RemoveUpdateService(std::wstring& why) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return Fail(why, L"the service manager");
  ScHandle service(OpenServiceW(scm.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    return Fail(why, L"the service cannot be opened");
  }
  SERVICE_STATUS status{};
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    // An idle service stops at once; its process ends soon after.
    for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(service.h, &status)) break;
    }
  }
  // Marked for deletion: gone once its process has ended.
  if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return Fail(why, L"the service cannot be removed");
  return true;
}

}  // namespace tovi::service

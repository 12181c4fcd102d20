// A PAC file's answer for one address, through the system's auto-proxy
// (WinHTTP's WinHttpGetProxyForUrl: it downloads the script and runs it with
// the engine WinINet's own auto-proxy uses), for a WinINet session to use.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "base/win/dll.h"
#include "updater/win/system_platform.h"

namespace tovi::updater {

namespace {

struct WinHttp {
  decltype(&WinHttpOpen) Open = nullptr;
  decltype(&WinHttpGetProxyForUrl) GetProxyForUrl = nullptr;
  decltype(&WinHttpCloseHandle) CloseHandle = nullptr;
};

const WinHttp* LoadWinHttp() {
  static WinHttp api;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = win::LoadSystemLibrary(L"winhttp.dll").Take();
    if (!dll) return;
    api.Open = win::GetProc<decltype(api.Open)>(dll, "WinHttpOpen");
    api.GetProxyForUrl = win::GetProc<decltype(api.GetProxyForUrl)>(dll, "WinHttpGetProxyForUrl");
    api.CloseHandle = win::GetProc<decltype(api.CloseHandle)>(dll, "WinHttpCloseHandle");
    ok = api.Open && api.GetProxyForUrl && api.CloseHandle;
  });
  return ok ? &api : nullptr;
}

}  // namespace

bool PacProxyFor(const std::wstring& pacUrl, const std::wstring& url, std::wstring& proxy, std::wstring& detail) {
  proxy.clear();
  const WinHttp* api = LoadWinHttp();
  if (!api) {
    detail = L"this system has no auto-proxy (winhttp.dll)";
    return false;
  }
  HINTERNET session = api->Open(L"tovisetup", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    detail = L"the auto-proxy cannot start (WinHTTP " + std::to_wstring(GetLastError()) + L")";
    return false;
  }
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = pacUrl.c_str();
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info = {};
  BOOL ok = api->GetProxyForUrl(session, url.c_str(), &options, &info);
  DWORD err = GetLastError();
  api->CloseHandle(session);
  if (!ok) {
    detail = L"the PAC file " + pacUrl + L" gave no answer (WinHTTP " + std::to_wstring(err) + L")";
    return false;
  }
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
    proxy = info.lpszProxy;
    // The first of a list: WinINet would try no other either.
    std::size_t end = proxy.find_first_of(L"; ");
    if (end != std::wstring::npos) proxy.resize(end);
  }
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return true;
}

}  // namespace tovi::updater

#include "install/win/run_temp.h"

// After windows.h, which they build on.
#include <sddl.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/win/os_error.h"
#include "base/win/scoped.h"

namespace tovi {
namespace {

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);

template <typename Fn>
Fn Ntdll(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

std::wstring StatusText(NTSTATUS status) {
  static const auto toDos = Ntdll<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
  return win::SystemErrorMessage(toDos ? toDos(status) : ERROR_GEN_FAILURE);
}

// "C:\x" as the object manager names it: "\??\C:\x" ("\??\UNC\server\x").
std::wstring NtPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

NTSTATUS Create(HANDLE& out, HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG options,
                PSECURITY_DESCRIPTOR descriptor) {
  static const auto create = Ntdll<NtCreateFileFn>("NtCreateFile");
  if (!create) return static_cast<NTSTATUS>(0xC0000002L);  // not implemented
  UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<wchar_t*>(name.c_str())};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, descriptor);
  IO_STATUS_BLOCK io{};
  // FILE_CREATE fails on any existing entry, a link or junction included.
  return create(&out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, FILE_CREATE,
                options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

struct Held {
  std::mutex mutex;
  win::ScopedHandle folder;  // open for the run, never shared for deletion
  std::wstring path;
  std::wstring failure;
};
Held& TheFolder() {
  static Held* held = new Held;  // lives as long as the process: so does the hold
  return *held;
}

bool MakeFolder(Held& held) {
  if (held.folder) return true;
  wchar_t temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) {
    held.failure = L"no temporary folder: " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &raw, nullptr)) {
    held.failure = win::SystemErrorMessage(GetLastError());
    return false;
  }
  std::unique_ptr<void, decltype(&LocalFree)> descriptor(raw, &LocalFree);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t stamp[64] = {};
  swprintf(stamp, 64, L"tovisetup-%04u%02u%02u-%02u%02u%02u-%lu", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, GetCurrentProcessId());
  for (int attempt = 1; attempt <= 20; ++attempt) {
    std::wstring path = std::wstring(temp) + stamp + (attempt > 1 ? L"-" + std::to_wstring(attempt) : L"");
    HANDLE folder = nullptr;
    NTSTATUS status = Create(folder, nullptr, NtPath(path), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, descriptor.get());
    if (status == kNameCollision) continue;
    if (status < 0) {
      held.failure = path + L": " + StatusText(status);
      return false;
    }
    held.folder = win::ScopedHandle(folder);
    held.path = path;
    return true;
  }
  held.failure = std::wstring(temp) + stamp + L": every name is taken";
  return false;
}

}  // namespace

std::wstring RunTempFolder(std::wstring& why) {
  Held& held = TheFolder();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (!MakeFolder(held)) why = held.failure;
  return held.path;
}

HANDLE CreateInRunTemp(const std::wstring& name, std::wstring& why) {
  Held& held = TheFolder();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (!MakeFolder(held)) {
    why = held.failure;
    return nullptr;
  }
  HANDLE file = nullptr;
  NTSTATUS status = Create(file, held.folder.Get(), name, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE, nullptr);
  if (status < 0) {
    why = held.path + L"\\" + name + L": " + StatusText(status);
    return nullptr;
  }
  return file;
}

std::FILE* CreateStreamInRunTemp(const std::wstring& name, std::wstring& why) {
  HANDLE file = CreateInRunTemp(name, why);
  if (!file) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    why = name + L": no descriptor";
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (!stream) _close(fd);
  return stream;
}

bool MoveIntoRunTemp(const std::wstring& path, const std::wstring& name, std::wstring& why) {
  static const auto setInformation = Ntdll<NtSetInformationFileFn>("NtSetInformationFile");
  Held& held = TheFolder();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (!MakeFolder(held)) {
    why = held.failure;
    return false;
  }
  win::ScopedHandle file(CreateFileW(path.c_str(), DELETE | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    why = path + L": " + win::SystemErrorMessage(GetLastError());
    return false;
  }
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = held.folder.Get();
  rename->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), rename->FileName);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = setInformation ? setInformation(file.Get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                                    static_cast<FILE_INFORMATION_CLASS>(10))  // FileRenameInformation
                                   : static_cast<NTSTATUS>(0xC0000002L);
  if (status < 0) {
    why = path + L" -> " + held.path + L"\\" + name + L": " + StatusText(status);
    return false;
  }
  return true;
}

}  // namespace tovi

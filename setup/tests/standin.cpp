// tovi.exe stand-in. `tovi.exe --touch FILE` creates FILE and ends; without
// arguments it waits (bounded) to be found and terminated.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--touch") == 0) {
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(f);
    return 0;
  }
  Sleep(120000);
  return 3;
}

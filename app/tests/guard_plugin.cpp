// A DLL for the tree test: loaded by rundll32, a program that lies outside
// the tree, it is a file of the tree that another program uses. It marks
// the file its argument names once loaded, then waits to be ended.
#include <windows.h>

extern "C" __declspec(dllexport) void CALLBACK Wait(HWND, HINSTANCE, LPSTR marker, int) {
  HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  Sleep(60000);
}

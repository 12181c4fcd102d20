// A DLL for the tree test: loaded by rundll32, a program that lies outside
// the tree, it is a file of the tree that another program uses. It marks
// the file its argument names once loaded, then waits to be ended; or it
// holds a folder open as a user could.
#include <windows.h>

extern "C" __declspec(dllexport) void CALLBACK Wait(HWND, HINSTANCE, LPSTR marker, int) {
  HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  Sleep(60000);
}

// Holds the folder its argument names ("MARKER FOLDER") open without
// sharing, as a user may hold c:\tovi, marks MARKER, then waits to be ended.
extern "C" __declspec(dllexport) void CALLBACK Hold(HWND, HINSTANCE, LPSTR args, int) {
  char* folder = args;
  while (*folder && *folder != ' ') ++folder;
  if (!*folder) return;
  *folder++ = '\0';
  HANDLE held = CreateFileA(folder, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) return;
  HANDLE file = CreateFileA(args, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  Sleep(120000);
  CloseHandle(held);
}

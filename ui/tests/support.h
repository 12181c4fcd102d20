// Helpers for tests that run real windows: bounded message pumping, timers
// that act inside any modal loop, message boxes and child processes.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace tovi::ui::test {

// Handles messages through the application (idle included) until `done`
// gives true or `timeoutMs` has passed. True when done. The default bound,
// reached only on failure, fits the emulated 32-bit lane on a busy machine.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 60000);

// Calls `tick` every `periodMs` on this thread, from whatever message loop
// runs (a message box's too), until it returns true or the owner goes.
class Every {
 public:
  Every(DWORD periodMs, std::function<bool()> tick);
  ~Every();
  Every(const Every&) = delete;
  Every& operator=(const Every&) = delete;

 private:
  static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD);
  UINT_PTR id_;
  std::function<bool()> tick_;
  bool finished_ = false;
};

// A visible message box (#32770) of this process titled `title`, or null.
HWND FindMessageBox(const std::wstring& title);
// The message text of a message box.
std::wstring MessageBoxText(HWND box);
// True when the window's centre is the screen's (within a pixel).
bool CentredOnScreen(HWND hwnd);

// A child process whose standard output goes to a file; pumps messages
// while it runs (it may talk to this process's windows).
struct ProcessResult {
  bool started = false;
  bool finished = false;
  DWORD exitCode = 0;
  std::string output;  // UTF-8
};
ProcessResult RunPumping(const std::wstring& commandLine, DWORD timeoutMs = 120000);

// Whole files, for checking what a program left on the disk.
bool Exists(const std::wstring& path);
// Empty when the file cannot be read.
std::string ReadAll(const std::wstring& path);
bool WriteAll(const std::wstring& path, const std::string& data);

}  // namespace tovi::ui::test

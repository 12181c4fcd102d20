// Helpers for the tests that drive the agent's windows from another process
// with tovi-uidriver, as a person at the screen would.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/win/scoped.h"

namespace tovi::updater::test {

std::wstring Quoted(const std::wstring& s);
bool Has(const std::wstring& text, const std::wstring& part);

// tovi-uidriver running beside the test: started before a call that shows a
// modal window or starts a download, finished once that has returned.
class Driver {
 public:
  explicit Driver(const std::wstring& args);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Pumps messages until the driver has ended; its exit code (-1 when it did
  // not start or end in time) and what it printed.
  int Finish(std::wstring* output = nullptr);

 private:
  win::ScopedHandle process_;
  wchar_t outFile_[MAX_PATH] = {};
};

// Runs the driver to its end.
int Drive(const std::wstring& args, std::wstring* output = nullptr);

// A visible top-level window of that title, or null.
HWND VisibleTopLevel(const std::wstring& title);
// Child windows of a window class, in the order the system lists them.
std::vector<HWND> ChildrenOfClass(HWND parent, const wchar_t* cls);
// The titles of this thread's visible top-level windows other than `except`.
std::vector<std::wstring> OtherVisibleWindows(HWND except);
// True when a direct child of `parent` has exactly this text.
bool HasChildText(HWND parent, const std::wstring& text);

// The window as it is on the screen, saved as a PNG beside the test program;
// the number of dark (text) pixels in it.
int SaveScreenshot(HWND hwnd, const std::wstring& name);

}  // namespace tovi::updater::test

// tovi-uidriver: drives the program's windows from outside, as a person
// would: finds a window by its title, lists its controls with their texts,
// clicks a button and answers a message box. Used by UI tests.
//
//   tovi-uidriver [--timeout MS] COMMAND ARGS... [";" COMMAND ARGS...]
//     find TITLE            wait until a visible window titled TITLE exists
//     list TITLE            print its controls: class, id, visible, text
//     layout TITLE          print its client size, then its controls: class,
//                           id, visible, left, top, width, height (client
//                           coordinates), text
//     click TITLE TEXT      click the visible, enabled button captioned TEXT
//     answer TITLE BUTTON   press yes, no, ok or cancel in the message box
//                           titled TITLE
//     type TITLE N TEXT     type TEXT into the N-th (from 1, top to bottom)
//                           visible edit box, replacing what it holds
//     close TITLE           ask the window to close
//     watch EXE             wait for a process named EXE, then look at the
//                           top-level windows until every such process has
//                           ended; print "watching EXE" at once, "found
//                           EXE" once it runs, "seen ..." when a
//                           window of theirs first shows, and at the end
//                           each visible one of theirs; fail when there was one
//                           (or EXE never ran)
// Each command waits up to the timeout (default 10000 ms) for its window.
// Exit status 0 when every command succeeded; otherwise 1 and a reason on
// standard error. Texts are printed as UTF-8, lines end in a line feed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

DWORD timeoutMs = 10000;

void Write(FILE* out, const std::wstring& text) {
  std::string utf8 = tovi::WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), out);
  std::fflush(out);
}

std::wstring WindowText(HWND hwnd) {
  // Another process's window: ask with a bounded wait, never hang on it.
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000,
                      &copied);
  text.resize(copied);
  return text;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

struct TopLevelSearch {
  const std::wstring* title;
  const wchar_t* windowClass;
  HWND found = nullptr;
};

BOOL CALLBACK MatchTopLevel(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<TopLevelSearch*>(lp);
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (s->windowClass && ClassOf(hwnd) != s->windowClass) return TRUE;
  if (WindowText(hwnd) != *s->title) return TRUE;
  s->found = hwnd;
  return FALSE;
}

// A visible top-level window with that title (and class, when given).
HWND FindTopLevel(const std::wstring& title, const wchar_t* windowClass) {
  TopLevelSearch search{&title, windowClass};
  EnumWindows(&MatchTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForWindow(const std::wstring& title, const wchar_t* windowClass = nullptr) {
  ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (HWND hwnd = FindTopLevel(title, windowClass)) return hwnd;
    if (GetTickCount64() >= end) return nullptr;
    Sleep(50);
  }
}

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM lp) {
  reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

bool Fail(const std::wstring& why) {
  Write(stderr, L"tovi-uidriver: " + why + L"\n");
  return false;
}

bool List(const std::wstring& title) {
  HWND window = WaitForWindow(title);
  if (!window) return Fail(L"no window titled " + title);
  for (HWND child : Children(window)) {
    Write(stdout, ClassOf(child) + L"\t" + std::to_wstring(GetDlgCtrlID(child)) + L"\t" +
                      (IsWindowVisible(child) ? L"visible" : L"hidden") + L"\t" + WindowText(child) + L"\n");
  }
  return true;
}

bool Layout(const std::wstring& title) {
  HWND window = WaitForWindow(title);
  if (!window) return Fail(L"no window titled " + title);
  RECT client{};
  GetClientRect(window, &client);
  Write(stdout, L"client\t" + std::to_wstring(client.right) + L"\t" + std::to_wstring(client.bottom) + L"\n");
  for (HWND child : Children(window)) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    Write(stdout, ClassOf(child) + L"\t" + std::to_wstring(GetDlgCtrlID(child)) + L"\t" +
                      (IsWindowVisible(child) ? L"visible" : L"hidden") + L"\t" + std::to_wstring(r.left) + L"\t" +
                      std::to_wstring(r.top) + L"\t" + std::to_wstring(r.right - r.left) + L"\t" +
                      std::to_wstring(r.bottom - r.top) + L"\t" + WindowText(child) + L"\n");
  }
  return true;
}

// A person reaches a control only when no window it sits in is disabled (a
// modal window disables the others; their controls keep their own flag).
bool Clickable(HWND control) {
  for (HWND w = control; w; w = GetAncestor(w, GA_PARENT)) {
    if (w == GetDesktopWindow()) break;
    if (!IsWindowEnabled(w)) return false;
  }
  return IsWindowVisible(control) != FALSE;
}

bool Click(const std::wstring& title, const std::wstring& caption) {
  HWND window = WaitForWindow(title);
  if (!window) return Fail(L"no window titled " + title);
  for (HWND child : Children(window)) {
    if (!tovi::SameTextAscii(ClassOf(child), L"Button") || WindowText(child) != caption) continue;
    if (!Clickable(child)) return Fail(L"button " + caption + L" cannot be clicked");
    // Posted: a click that opens a modal window must not hold the driver.
    PostMessageW(child, BM_CLICK, 0, 0);
    return true;
  }
  return Fail(L"no button " + caption + L" in " + title);
}

bool Answer(const std::wstring& title, const std::wstring& button) {
  static const struct {
    const wchar_t* name;
    int id;
  } kButtons[] = {{L"yes", IDYES}, {L"no", IDNO}, {L"ok", IDOK}, {L"cancel", IDCANCEL}};
  int id = 0;
  for (auto& b : kButtons) {
    if (tovi::SameTextAscii(button, b.name)) id = b.id;
  }
  if (!id) return Fail(L"unknown answer " + button);
  HWND box = WaitForWindow(title, L"#32770");
  if (!box) return Fail(L"no message box titled " + title);
  HWND control = GetDlgItem(box, id);
  if (!control) return Fail(L"the message box has no " + button + L" button");
  PostMessageW(control, BM_CLICK, 0, 0);
  return true;
}

bool Type(const std::wstring& title, const std::wstring& index, const std::wstring& text) {
  HWND window = WaitForWindow(title);
  if (!window) return Fail(L"no window titled " + title);
  // Counted as a person counts them: top to bottom, then left to right.
  std::vector<std::pair<POINT, HWND>> edits;
  for (HWND child : Children(window)) {
    if (!tovi::SameTextAscii(ClassOf(child), L"Edit") || !IsWindowVisible(child)) continue;
    RECT r{};
    GetWindowRect(child, &r);
    edits.push_back({{r.left, r.top}, child});
  }
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) {
    return a.first.y != b.first.y ? a.first.y < b.first.y : a.first.x < b.first.x;
  });
  size_t n = std::wcstoul(index.c_str(), nullptr, 10);
  if (n < 1 || n > edits.size()) return Fail(L"no edit box " + index + L" in " + title);
  HWND edit = edits[n - 1].second;
  if (!Clickable(edit)) return Fail(L"edit box " + index + L" cannot be typed into");
  // Keystrokes as a keyboard delivers them, after the clicks posted before.
  PostMessageW(edit, EM_SETSEL, 0, -1);
  for (wchar_t c : text) PostMessageW(edit, WM_CHAR, c, 1);
  return true;
}

// The ids of the running processes whose executable is named `exe`.
std::set<DWORD> ProcessesNamed(const std::wstring& exe) {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (tovi::SameTextAscii(entry.szExeFile, exe)) ids.insert(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

struct VisibleSearch {
  const std::set<DWORD>* ids;
  std::set<std::wstring>* seen;
};

BOOL CALLBACK NoteVisible(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<VisibleSearch*>(lp);
  if (!IsWindowVisible(hwnd)) return TRUE;
  DWORD id = 0;
  GetWindowThreadProcessId(hwnd, &id);
  if (!s->ids->count(id)) return TRUE;
  // Told at once as well: a script waits for this line before it closes the window.
  std::wstring window = ClassOf(hwnd) + L"\t" + WindowText(hwnd);
  if (s->seen->insert(window).second) Write(stdout, L"seen\t" + window + L"\n");
  return TRUE;
}

// Looks often: a window shown for a moment is seen too.
bool Watch(const std::wstring& exe) {
  ULONGLONG end = GetTickCount64() + timeoutMs;
  // A script starts EXE once the watch is under way.
  Write(stdout, L"watching " + exe + L"\n");
  std::set<DWORD> ids;
  while ((ids = ProcessesNamed(exe)).empty()) {
    if (GetTickCount64() >= end) return Fail(L"no process " + exe + L" started");
    Sleep(20);
  }
  // A script that makes a window come and go waits for this line first.
  Write(stdout, L"found " + exe + L"\n");
  std::set<std::wstring> seen;
  ULONGLONG nextSnapshot = 0;
  for (;;) {
    VisibleSearch search{&ids, &seen};
    EnumWindows(&NoteVisible, reinterpret_cast<LPARAM>(&search));
    if (GetTickCount64() >= nextSnapshot) {
      std::set<DWORD> now = ProcessesNamed(exe);
      if (now.empty()) break;
      ids.insert(now.begin(), now.end());
      nextSnapshot = GetTickCount64() + 200;
    }
    if (GetTickCount64() >= end) return Fail(exe + L" still runs");
    Sleep(10);
  }
  for (const std::wstring& w : seen) Write(stdout, L"visible\t" + w + L"\n");
  return seen.empty() ? true : Fail(exe + L" showed " + std::to_wstring(seen.size()) + L" window(s)");
}

bool Run(const std::vector<std::wstring>& cmd) {
  auto needs = [&](size_t n) { return cmd.size() == n + 1; };
  const std::wstring& verb = cmd[0];
  if (verb == L"find" && needs(1)) return WaitForWindow(cmd[1]) ? true : Fail(L"no window titled " + cmd[1]);
  if (verb == L"list" && needs(1)) return List(cmd[1]);
  if (verb == L"layout" && needs(1)) return Layout(cmd[1]);
  if (verb == L"click" && needs(2)) return Click(cmd[1], cmd[2]);
  if (verb == L"answer" && needs(2)) return Answer(cmd[1], cmd[2]);
  if (verb == L"type" && needs(3)) return Type(cmd[1], cmd[2], cmd[3]);
  if (verb == L"watch" && needs(1)) return Watch(cmd[1]);
  if (verb == L"close" && needs(1)) {
    HWND window = WaitForWindow(cmd[1]);
    if (!window) return Fail(L"no window titled " + cmd[1]);
    PostMessageW(window, WM_CLOSE, 0, 0);
    return true;
  }
  return Fail(L"bad command: " + verb);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // UTF-8 bytes and plain line feeds, whoever reads them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::vector<std::wstring>> commands(1);
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--timeout" && i + 1 < argc) {
      timeoutMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (arg == L";") {
      commands.emplace_back();
    } else {
      commands.back().push_back(arg);
    }
  }
  for (auto& cmd : commands) {
    if (cmd.empty()) {
      Fail(L"usage: tovi-uidriver [--timeout MS] COMMAND ARGS... [; COMMAND ARGS...]");
      return 1;
    }
    if (!Run(cmd)) return 1;
  }
  return 0;
}

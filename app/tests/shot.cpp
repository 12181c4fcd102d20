// tovi-shot: saves what the screen shows around the visible top-level
// windows (the whole screen when there are none) as a PNG, for people to
// look at what the tests saw.
//   tovi-shot OUT.png                       now
//   tovi-shot --wait-window TITLE OUT.png   as soon as a window TITLE is up
//   tovi-shot --wait-percent TITLE OUT.png  as soon as the window TITLE shows
//                                           a percentage between 1% and 99%
// The waiting forms look every 10 ms for up to two minutes (exit 1 when the
// moment never came): fast enough for a download window that is up for
// half a second.
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "ui/graphics.h"
#include "ui/tests/png.h"

namespace {

BOOL CALLBACK Grow(HWND hwnd, LPARAM lp) {
  auto* box = reinterpret_cast<RECT*>(lp);
  RECT r{};
  if (!IsWindowVisible(hwnd) || !GetWindowRect(hwnd, &r) || r.right - r.left < 8) return TRUE;
  if (box->right <= box->left) {
    *box = r;
  } else {
    UnionRect(box, box, &r);
  }
  return TRUE;
}

std::wstring TextOf(HWND hwnd) {
  wchar_t text[256] = {};
  DWORD_PTR n = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 500, &n);
  return text;
}

struct Search {
  const std::wstring* title;
  HWND found = nullptr;
};

BOOL CALLBACK MatchTitle(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  if (IsWindowVisible(hwnd) && TextOf(hwnd) == *s->title) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND FindTitled(const std::wstring& title) {
  Search s{&title};
  EnumWindows(&MatchTitle, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// 1% to 99%: an extraction under way.
bool IsPercent(const std::wstring& t) {
  if (t.size() < 2 || t.size() > 3 || t.back() != L'%') return false;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (!std::iswdigit(t[i])) return false;
  }
  int v = std::stoi(t);
  return v >= 1 && v <= 99;
}

BOOL CALLBACK FindPercent(HWND hwnd, LPARAM lp) {
  if (IsWindowVisible(hwnd) && IsPercent(TextOf(hwnd))) {
    *reinterpret_cast<bool*>(lp) = true;
    return FALSE;
  }
  return TRUE;
}

bool ShowsPercent(const std::wstring& title) {
  HWND w = FindTitled(title);
  bool found = false;
  if (w) EnumChildWindows(w, &FindPercent, reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4) {
    std::wstring mode = argv[1], title = argv[2];
    bool ready = false;
    for (int i = 0; i < 12000 && !ready; ++i) {
      ready = mode == L"--wait-window" ? FindTitled(title) != nullptr : ShowsPercent(title);
      if (!ready) Sleep(10);
    }
    if (!ready) return 1;
    // A window that has just appeared may not have painted its controls yet.
    if (HWND w = FindTitled(title)) {
      RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    }
    Sleep(mode == L"--wait-window" ? 150 : 0);
    argv[1] = argv[3];
    argc = 2;
  }
  if (argc != 2) {
    std::fputs("usage: tovi-shot [--wait-window TITLE | --wait-percent TITLE] OUT.png\n", stderr);
    return 2;
  }
  RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  RECT box{};
  EnumWindows(&Grow, reinterpret_cast<LPARAM>(&box));
  if (box.right <= box.left) box = screen;
  InflateRect(&box, 16, 16);
  IntersectRect(&box, &box, &screen);
  tovi::ui::Dib capture(box.right - box.left, box.bottom - box.top);
  {
    tovi::ui::ScopedWindowDc dc(nullptr);
    if (!BitBlt(capture.Dc(), 0, 0, capture.Width(), capture.Height(), dc.Get(), box.left, box.top, SRCCOPY)) {
      std::fputs("tovi-shot: cannot read the screen\n", stderr);
      return 1;
    }
  }
  std::vector<uint8_t> png = tovi::ui::test::EncodePng(capture.Read());
  FILE* f = _wfopen(argv[1], L"wb");
  if (!f) return 1;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

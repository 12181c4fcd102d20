// tovi-shot OUT.png: saves what the screen shows around the visible
// top-level windows (the whole screen when there are none) as a PNG, for
// people to look at what the tests saw.
#include <windows.h>

#include <cstdio>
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: tovi-shot OUT.png\n", stderr);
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

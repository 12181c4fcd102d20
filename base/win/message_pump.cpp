#include "base/win/message_pump.h"

#include <atomic>

namespace tovi::win {
namespace {

std::atomic<DialogWindowTest> dialogWindowTest{nullptr};

}  // namespace

void SetDialogWindowTest(DialogWindowTest test) noexcept { dialogWindowTest = test; }

bool PumpMessage(MSG& msg) {
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) return true;
  // IsDialogMessage sends DM_GETDEFID and friends to the root: only windows
  // that answer them as a dialog does may go through it.
  if (DialogWindowTest test = dialogWindowTest.load(); test && msg.hwnd) {
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    if (root && test(root) && IsDialogMessageW(root, &msg)) return true;
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return true;
}

}  // namespace tovi::win

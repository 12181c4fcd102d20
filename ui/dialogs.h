// The program's standard dialogs, centred on the screen and captioned with
// the application title.
#pragma once

#include <string>

namespace tovi::ui {

// Asks a question with Yes and No. mrYes or mrNo.
int ConfirmDialog(const std::wstring& text);

// Shows a text with OK.
void ShowMessage(const std::wstring& text);

}  // namespace tovi::ui

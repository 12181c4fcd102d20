#include "ui/dialogs.h"

#include "ui/application.h"

namespace tovi::ui {

int ConfirmDialog(const std::wstring& text) {
  Application& app = App();
  return app.ShowMessageBox(text, app.Title(), MB_YESNO | MB_ICONQUESTION) == IDYES ? mrYes : mrNo;
}

void ShowMessage(const std::wstring& text) {
  Application& app = App();
  app.ShowMessageBox(text, app.Title(), MB_OK);
}

}  // namespace tovi::ui

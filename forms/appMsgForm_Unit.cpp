#include "forms/appMsgForm_Unit.h"

#include "base/text.h"
#include "ui/application.h"
#include "ui/classes.h"

namespace tovi {

std::wstring ChineseImeName;

TAppMsgForm::TAppMsgForm(ui::Component* AOwner) : ui::Form(AOwner) {
  SetName(L"appMsgForm");
  SetCaption(L"appMsgForm");
  SetClientSize(732, 486);
  SetColor(ui::colors::BtnFace);
  ui::Font font;
  font.name = L"微软雅黑";
  font.charset = GB2312_CHARSET;
  font.height = -13;
  font.color = ui::colors::WindowText;
  SetFont(font);
  SetPosition(ui::FormPosition::ScreenCenter);
  // Bound by name: a derived form's override receives the event.
  OnCreate = [this](ui::Object* Sender) { FormCreate(Sender); };
  OnShow = [this](ui::Object* Sender) { FormShow(Sender); };
  OnActivate = [this](ui::Object* Sender) { FormActivate(Sender); };
  OnCloseQuery = [this](ui::Object* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); };
}

void TAppMsgForm::FormCreate(ui::Object*) {
  HelpId = -1;
  HelpIdStr.clear();
  ui::App().OnIdle = &TAppMsgForm::appIDleHandle;
}

void TAppMsgForm::FormShow(ui::Object*) { HelpIdStr = Trim(ui::App().Title()) + Trim(Name()); }

void TAppMsgForm::FormActivate(ui::Object*) { ApplyChineseImeName(this); }

void TAppMsgForm::FormCloseQuery(ui::Object*, bool& CanClose) { CanClose = true; }

void TAppMsgForm::ShowHelp() {}

ui::Form* TAppMsgForm::GetClassName(const std::wstring& tmpClass) {
  const ui::FormClass* formClass = ui::GetClass(tmpClass);
  return formClass ? ui::App().CreateForm(*formClass) : nullptr;
}

void TAppMsgForm::ShowForm(const std::wstring& AFormClassName) {
  ui::Form* form = GetClassName(AFormClassName);
  if (!form) return;
  if (form->GetFormStyle() == ui::FormStyle::MDIChild) {
    form->Show();
    return;
  }
  form->SetVisible(false);
  form->ShowModal();
}

void TAppMsgForm::appMessageHandle(TAppMessage&) {}

void TAppMsgForm::appIDleHandle(ui::Object*, bool&) { DispatchAppMessages(); }

void ApplyChineseImeName(ui::Component* AComponent) {
  if (!AComponent) return;
  if (dynamic_cast<ui::WinControl*>(AComponent)) {
    auto mode = AComponent->GetPropertyText(L"ImeMode");
    if (mode && *mode == L"imChinese" && AComponent->GetPropertyText(L"ImeName")) {
      AComponent->SetPropertyText(L"ImeName", ChineseImeName);
    }
  }
  int count = AComponent->ComponentCount();
  for (int i = 0; i < count && i < AComponent->ComponentCount(); ++i) ApplyChineseImeName(AComponent->Components(i));
}

}  // namespace tovi

// The base form of the program's windows: a help key per form, the Chinese
// input method for the controls that ask for it, a close query that always
// allows closing, opening registered forms by name, and the class-level
// handler of application messages.
#pragma once

#include <string>

#include "forms/appMessage.h"
#include "ui/form.h"

namespace tovi {

using AppMessageHandler = void (*)(TAppMessage& Msg);

class TAppMsgForm : public ui::Form {
 public:
  // Applies the base definition; a derived constructor applies its own after it.
  explicit TAppMsgForm(ui::Component* AOwner);

  // The application title and the form's name, both trimmed; built at every show.
  std::wstring HelpIdStr;
  long double HelpId = -1;

  // Bound to OnCreate, OnShow, OnActivate and OnCloseQuery by the base
  // definition. A derived form overrides them and calls the base first.
  virtual void FormCreate(ui::Object* Sender);
  virtual void FormShow(ui::Object* Sender);
  virtual void FormActivate(ui::Object* Sender);
  virtual void FormCloseQuery(ui::Object* Sender, bool& CanClose);

  void ShowHelp();
  // A new form of the class registered under the name, owned by the
  // application; null when no class has that name.
  // windows.h turns this name into GetClassNameW (a macro). It stays: derived
  // forms and the program call the base form's method by this name, and the
  // macro renames it alike wherever this header is seen, since the header
  // brings windows.h along.
  ui::Form* GetClassName(const std::wstring& tmpClass);
  // Makes a form as GetClassName does and shows it: modelessly when it is an
  // MDI child, else modally. The form stays until the application ends.
  void ShowForm(const std::wstring& AFormClassName);

  // Class-level handler of application messages; this one does nothing. A
  // form class declares its own static appMessageHandle and derives through
  // TAppMsgFormOf, which makes the dispatch find it on the actual class.
  static void appMessageHandle(TAppMessage& Msg);
  // The application's idle event: delivers the queued application messages.
  static void appIDleHandle(ui::Object* Sender, bool& Done);

  // The appMessageHandle of this form's actual class.
  virtual AppMessageHandler ClassAppMessageHandle() const { return &TAppMsgForm::appMessageHandle; }
};

// Derives a form class from TAppMsgForm, or from `Base` (one of its
// descendants):  class TMyForm : public TAppMsgFormOf<TMyForm> {...};
// Self::appMessageHandle is found by name, so a class that declares none
// keeps the one of the class it derives from.
template <typename Self, typename Base = TAppMsgForm>
class TAppMsgFormOf : public Base {
 public:
  using Base::Base;
  AppMessageHandler ClassAppMessageHandle() const override { return &Self::appMessageHandle; }
};

// The input method (keyboard layout) name for controls that ask for Chinese
// input. Empty unless the program sets it.
extern std::wstring ChineseImeName;

// Sets ImeName := ChineseImeName on every windowed control with ImeMode
// imChinese, in `AComponent` and everything it owns, depth first.
void ApplyChineseImeName(ui::Component* AComponent);

}  // namespace tovi

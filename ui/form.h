// Forms: top-level windows (or MDI children) that hold controls.
#pragma once

#include <windows.h>

#include <functional>

#include "ui/wincontrol.h"

namespace tovi::ui {

class Button;

// What ShowModal gives back; the values of the Yes/No/OK/Cancel dialog answers.
enum ModalResult : int {
  mrNone = 0,
  mrOk = IDOK,
  mrCancel = IDCANCEL,
  mrAbort = IDABORT,
  mrRetry = IDRETRY,
  mrIgnore = IDIGNORE,
  mrYes = IDYES,
  mrNo = IDNO,
};

// Sizeable: a normal frame. Dialog: the fixed dialog frame (no resizing, no
// minimise or maximise box). Single: fixed, with the boxes. None: no frame.
enum class BorderStyle { Sizeable, Dialog, Single, None };
// An MDI child lives inside the main form's client area and is shown modelessly.
enum class FormStyle { Normal, MDIChild };
enum class FormPosition { Designed, ScreenCenter };
enum class CloseAction { None, Hide, Free, Minimize };

using CloseQueryEvent = std::function<void(Object* Sender, bool& CanClose)>;
using CloseEvent = std::function<void(Object* Sender, CloseAction& Action)>;

class Form : public WinControl {
 public:
  // A derived form applies its own definition in its constructor, after the
  // base class's; OnCreate runs once the whole definition is applied, so a
  // form is made through Application::CreateForm or NewForm.
  explicit Form(Component* owner);
  ~Form() override;

  std::wstring Caption() const { return Text(); }
  void SetCaption(const std::wstring& caption) { SetText(caption); }
  // The client area keeps its size when the frame changes.
  void SetClientSize(int width, int height);

  Color GetColor() const noexcept { return color_; }
  void SetColor(Color color);

  BorderStyle GetBorderStyle() const noexcept { return borderStyle_; }
  void SetBorderStyle(BorderStyle style);
  FormStyle GetFormStyle() const noexcept { return formStyle_; }
  void SetFormStyle(FormStyle style);
  FormPosition Position() const noexcept { return position_; }
  void SetPosition(FormPosition position) noexcept { position_ = position; }

  // Showing runs OnShow just before the window appears, and centres it first
  // when its position asks for that.
  void SetVisible(bool visible) override;
  // Shows the form and brings it to the front.
  void Show();
  // Shows the form modally: every other window of the program is disabled
  // until the modal result is set (by Close, a button with a modal result,
  // or SetModalResult). The form is hidden again, not freed.
  int ShowModal();
  bool Modal() const noexcept { return modal_; }
  int GetModalResult() const noexcept { return modalResult_; }
  void SetModalResult(int result) noexcept { modalResult_ = result; }

  // Asks OnCloseQuery, then closes as OnClose decides (hide by default). The
  // main form's close ends the application; a modal form's ends its modal
  // loop with mrCancel.
  void Close();
  bool CloseQuery();
  // Frees the form once the messages queued before have been handled and none
  // of its handlers (nor its controls') is running any more: safe from the
  // form's own event handlers, however deep they pump messages. A modal form
  // ends its modal loop with mrCancel.
  void Release();

  // The button that Enter presses (unless another button has the focus) and
  // the one that Esc presses.
  Button* DefaultButton() const;
  Button* CancelButton() const;

  // Runs OnCreate: called once, by whoever made the form, after the constructors.
  void AfterConstruction();

  // Marks a handler of the form or of one of its controls as running (the
  // library sets it around every window message and every event it raises):
  // a release that arrives meanwhile frees the form when the outermost scope
  // ends. A null form, or one freed otherwise meanwhile, is left alone.
  class HandlerScope {
   public:
    explicit HandlerScope(Form* form) noexcept;
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    Form* form_;
    ComponentRef ref_;
  };

  NotifyEvent OnCreate;
  NotifyEvent OnShow;
  NotifyEvent OnActivate;
  CloseQueryEvent OnCloseQuery;
  CloseEvent OnClose;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override;

 private:
  void ApplyFrame();
  void Centre();
  void CloseModal();
  HBRUSH Brush();
  void FillBackground(HDC dc);
  WinControl* FocusedChild() const;
  Button* FindButton(bool cancel) const;

  Color color_ = colors::BtnFace;
  win::ScopedGdiObj brush_;
  BorderStyle borderStyle_ = BorderStyle::Sizeable;
  FormStyle formStyle_ = FormStyle::Normal;
  FormPosition position_ = FormPosition::Designed;
  int clientWidth_ = -1;
  int clientHeight_ = -1;
  bool modal_ = false;
  int modalResult_ = mrNone;
  HWND lastFocus_ = nullptr;
  int handlerDepth_ = 0;
  bool releasePending_ = false;
};

// Makes a form owned by `owner` and runs its creation event.
template <typename F>
F* NewForm(Component* owner) {
  auto* form = new F(owner);
  form->AfterConstruction();
  return form;
}

}  // namespace tovi::ui

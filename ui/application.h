// The application object: start-up of the UI thread, the forms it owns, the
// message loop with its idle event, and the standard error display.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped.h"
#include "ui/component.h"
#include "ui/form.h"

namespace tovi::ui {

struct FormClass;

using IdleEvent = std::function<void(Object* Sender, bool& Done)>;
using ExceptionEvent = std::function<void(Object* Sender, const std::exception& E)>;

class Application : public Component {
 public:
  Application();
  ~Application() override;

  // Kept for the start-up order. Starts no COM (the code that makes a COM
  // object starts it on its own thread) and loads no common controls (the
  // first control that needs them does).
  void Initialize();

  // The main form gets a task-bar button of its own; every later form is
  // owned by it and stays above it.
  bool MainFormOnTaskBar() const noexcept { return mainFormOnTaskBar_; }
  void SetMainFormOnTaskBar(bool value) noexcept { mainFormOnTaskBar_ = value; }

  // Caption of the message boxes. Starts as the program's file name without
  // its extension.
  const std::wstring& Title() const noexcept { return title_; }
  void SetTitle(std::wstring title) { title_ = std::move(title); }

  // The first form made by CreateForm; null after it has been freed.
  Form* MainForm() const noexcept { return mainForm_; }

  // Makes a form owned by the application and runs its creation event; the
  // first one becomes the main form. `reference`, when given, is set before
  // the creation event runs.
  template <typename F>
  F* CreateForm(F** reference = nullptr) {
    auto* form = new F(this);
    if (reference) *reference = form;
    FormCreated(form);
    return form;
  }
  Form* CreateForm(const FormClass& formClass);

  // The message loop: shows the main form, then handles messages until
  // Terminate. The forms and everything else the application owns are freed
  // when it ends.
  void Run();
  // Handles one message; when there is none, runs the idle event and, unless
  // it cleared Done, waits for the next message.
  void HandleMessage();
  // Handles every message that is waiting, then returns.
  void ProcessMessages();
  // Ends the message loop (and modal loops) soon; Terminated() is true from
  // now on, so waits that pump messages can stop.
  void Terminate();
  bool Terminated() const noexcept { return terminated_; }

  // Runs when the message queue has run empty. Done starts true: the loop
  // then waits for the next message; a handler that clears it is called
  // again at once.
  IdleEvent OnIdle;
  // Replaces the standard error display when set.
  ExceptionEvent OnException;

  // Where an error that leaves an event handler goes: OnException, or else
  // ShowException. The program goes on.
  void HandleException(const std::exception& e);
  // A message box with the error's text, captioned with the title.
  void ShowException(const std::exception& e);

  // A message box centred on the screen; every other window of the program
  // is disabled while it is open. Returns the IDxxx of the answer.
  int ShowMessageBox(const std::wstring& text, const std::wstring& caption, UINT flags);

 protected:
  void ComponentRemoved(Component* child) noexcept override;

 private:
  void FormCreated(Form* form);
  bool ProcessMessage();
  void Idle();

  std::wstring title_;
  Form* mainForm_ = nullptr;
  bool mainFormOnTaskBar_ = false;
  bool terminated_ = false;
  bool initialized_ = false;
};

// The one application object of the program.
Application& App();

// Disables every visible, enabled top-level window of the UI thread except
// `keep`, for the owner's lifetime: what a modal window needs.
class TaskWindowsDisabled {
 public:
  explicit TaskWindowsDisabled(HWND keep);
  ~TaskWindowsDisabled();
  TaskWindowsDisabled(const TaskWindowsDisabled&) = delete;
  TaskWindowsDisabled& operator=(const TaskWindowsDisabled&) = delete;

 private:
  std::vector<HWND> disabled_;
  HWND active_;
};

}  // namespace tovi::ui

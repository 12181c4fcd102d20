#include "ui/application.h"

#include "base/exception.h"
#include "base/startup_trace.h"
#include "base/text.h"
#include "base/win/message_pump.h"
#include "base/win/program_path.h"
#include "ui/classes.h"

namespace tovi::ui {
namespace {

std::wstring ProgramBaseName() {
  std::wstring name = ExtractFileNamePart(ProgramPath());
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Moves the next standard dialog of this thread to the centre of the screen
// as it first becomes active (the system centres it on its owner).
class CentreNextDialog {
 public:
  CentreNextDialog() noexcept {
    hook_ = SetWindowsHookExW(WH_CBT, &CentreNextDialog::Hook, nullptr, GetCurrentThreadId());
    if (hook_) current_ = this;
  }
  ~CentreNextDialog() {
    if (hook_) UnhookWindowsHookEx(hook_);
    if (current_ == this) current_ = nullptr;
  }
  CentreNextDialog(const CentreNextDialog&) = delete;
  CentreNextDialog& operator=(const CentreNextDialog&) = delete;

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM wp, LPARAM lp) {
    CentreNextDialog* self = current_;
    if (code == HCBT_ACTIVATE && self && !self->done_) {
      auto hwnd = reinterpret_cast<HWND>(wp);
      wchar_t cls[16] = {};
      if (GetClassNameW(hwnd, cls, 16) && std::wstring_view(cls) == L"#32770") {
        RECT r{};
        GetWindowRect(hwnd, &r);
        int w = r.right - r.left, h = r.bottom - r.top;
        SetWindowPos(hwnd, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                     0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        self->done_ = true;
      }
    }
    return CallNextHookEx(nullptr, code, wp, lp);
  }

  static thread_local CentreNextDialog* current_;
  HHOOK hook_ = nullptr;
  bool done_ = false;
};

thread_local CentreNextDialog* CentreNextDialog::current_ = nullptr;

// Tab, Enter and Esc work in every form as in a dialog, in whatever loop
// takes the messages.
bool IsFormWindow(HWND root) { return dynamic_cast<Form*>(WinControl::FromHandle(root)) != nullptr; }

}  // namespace

Application::Application() : Component(nullptr), title_(ProgramBaseName()) { win::SetDialogWindowTest(&IsFormWindow); }

Application::~Application() { DestroyComponents(); }

Application& App() {
  static Application app;
  return app;
}

void Application::Initialize() {
  if (initialized_) return;
  initialized_ = true;
  // Nothing to start: the common controls load with the first control that
  // needs them, and what makes a COM object starts COM on its own thread.
}

void Application::FormCreated(Form* form) {
  form->AfterConstruction();
  if (!mainForm_) {
    mainForm_ = form;
    if (mainFormOnTaskBar_ && form->Handle()) {
      LONG ex = GetWindowLongW(form->Handle(), GWL_EXSTYLE);
      SetWindowLongW(form->Handle(), GWL_EXSTYLE, ex | WS_EX_APPWINDOW);
    }
  }
}

Form* Application::CreateForm(const FormClass& formClass) {
  Form* form = formClass.create(this);
  FormCreated(form);
  return form;
}

void Application::ComponentRemoved(Component* child) noexcept {
  if (child == mainForm_) mainForm_ = nullptr;
}

void Application::Run() {
  if (mainForm_) mainForm_->SetVisible(true);
  StartupMark("main_form_shown");
  while (!terminated_) HandleMessage();
  // Now, while the program entry still runs: a static's destructor would
  // come after wWinMain, with the C runtime half gone.
  DestroyComponents();
}

bool Application::ProcessMessage() {
  MSG msg;
  if (!win::PumpMessage(msg)) return false;
  if (msg.message == WM_QUIT) terminated_ = true;
  return true;
}

void Application::HandleMessage() {
  if (!ProcessMessage()) Idle();
}

void Application::ProcessMessages() {
  while (ProcessMessage()) {
  }
}

void Application::Idle() {
  bool done = true;
  if (OnIdle) {
    try {
      OnIdle(this, done);
    } catch (const std::exception& e) {
      HandleException(e);
    } catch (...) {
      HandleException(Exception(L"Unknown error"));
    }
  }
  if (done && !terminated_) WaitMessage();
}

void Application::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  PostQuitMessage(0);
}

void Application::HandleException(const std::exception& e) {
  if (OnException) {
    try {
      OnException(this, e);
    } catch (...) {
      // The error display itself cannot fail the event that raised the error.
    }
    return;
  }
  ShowException(e);
}

void Application::ShowException(const std::exception& e) {
  ShowMessageBox(ErrorMessageOf(e), title_, MB_OK | MB_ICONSTOP);
}

int Application::ShowMessageBox(const std::wstring& text, const std::wstring& caption, UINT flags) {
  HWND owner = GetActiveWindow();
  if (!owner && mainForm_ && IsWindowVisible(mainForm_->Handle())) owner = mainForm_->Handle();
  TaskWindowsDisabled others(nullptr);
  CentreNextDialog centre;
  return ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
}

namespace {

struct TaskWindowWalk {
  HWND keep;
  std::vector<HWND>* list;
};

BOOL CALLBACK CollectTaskWindow(HWND hwnd, LPARAM lp) {
  auto* w = reinterpret_cast<TaskWindowWalk*>(lp);
  if (hwnd != w->keep && IsWindowVisible(hwnd) && IsWindowEnabled(hwnd)) w->list->push_back(hwnd);
  return TRUE;
}

}  // namespace

TaskWindowsDisabled::TaskWindowsDisabled(HWND keep) : active_(GetActiveWindow()) {
  TaskWindowWalk walk{keep, &disabled_};
  EnumThreadWindows(GetCurrentThreadId(), &CollectTaskWindow, reinterpret_cast<LPARAM>(&walk));
  for (HWND hwnd : disabled_) EnableWindow(hwnd, FALSE);
}

TaskWindowsDisabled::~TaskWindowsDisabled() {
  for (HWND hwnd : disabled_) {
    if (IsWindow(hwnd)) EnableWindow(hwnd, TRUE);
  }
  if (active_ && IsWindow(active_)) SetActiveWindow(active_);
}

}  // namespace tovi::ui

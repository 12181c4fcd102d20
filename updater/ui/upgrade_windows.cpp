#include "updater/ui/upgrade_windows.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ui/aalabel.h"
#include "ui/application.h"
#include "ui/form.h"
#include "ui/stdctrls.h"
#include "updater/ui/transfer_figures.h"

namespace tovi::updater {
namespace {

std::optional<UpgradeLanguage> g_language;

constexpr UINT_PTR kRefreshTimer = 1;
// The figures change at most four times a second: any faster and they blur.
constexpr UINT kRefreshMs = 250;
constexpr int kBarRange = 1000;
// What fits the address field; longer addresses lose their middle.
constexpr size_t kUrlChars = 62;
// A server's name for its protected area is its text, not ours: quoted as its
// words and kept short (the window may run elevated).
constexpr size_t kRealmChars = 40;

ui::Font TextFont(UpgradeLanguage language, int height = -12, bool bold = false) {
  ui::Font f;
  if (language == UpgradeLanguage::Chinese) {
    f.name = L"Microsoft YaHei";
    f.charset = GB2312_CHARSET;
  } else {
    f.name = L"Tahoma";
  }
  f.height = height;
  f.style.bold = bold;
  return f;
}

ui::AALabel* Label(ui::Form* form, int x, int y, int width, int height, const std::wstring& text = {}) {
  auto* label = new ui::AALabel(form, form);
  label->SetAutoSize(false);
  label->SetBounds(x, y, width, height);
  label->SetCaption(text);
  return label;
}

ui::Button* PushButton(ui::Form* form, int x, int y, const std::wstring& caption, int modalResult) {
  auto* b = new ui::Button(form, form);
  b->SetBounds(x, y, 88, 26);
  b->SetCaption(caption);
  b->SetModalResult(modalResult);
  return b;
}

void SetIfChanged(ui::AALabel* label, const std::wstring& text) {
  if (label->Caption() != text) label->SetCaption(text);
}

std::wstring Shortened(const std::wstring& text, size_t max) {
  if (text.size() <= max) return text;
  size_t head = max / 2 - 1, tail = max - head - 1;
  return text.substr(0, head) + L"…" + text.substr(text.size() - tail);
}

// "localhost:8443" of "https://user@localhost:8443/app/tovi/tovi.zip".
std::wstring ServerOf(const std::wstring& url) {
  size_t start = url.find(L"://");
  start = start == std::wstring::npos ? 0 : start + 3;
  size_t end = url.find_first_of(L"/?#", start);
  std::wstring authority = url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  if (size_t at = authority.rfind(L'@'); at != std::wstring::npos) authority.erase(0, at + 1);
  return authority;
}

// The program's main form while it is on the screen.
HWND VisibleMainForm() {
  ui::Form* main = ui::App().MainForm();
  return main && main->Handle() && IsWindowVisible(main->Handle()) ? main->Handle() : nullptr;
}

// Owned by `owner` and centred on it, or on the screen without one; kept
// inside the work area and above other programs' windows.
void PlaceOnTop(ui::Form* form, HWND owner) {
  HWND hwnd = form->Handle();
  SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner));
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT around = area;
  if (owner) GetWindowRect(owner, &around);
  int w = form->Width(), h = form->Height();
  int x = around.left + ((around.right - around.left) - w) / 2;
  int y = around.top + ((around.bottom - around.top) - h) / 2;
  x = std::max(static_cast<int>(area.left), std::min(x, static_cast<int>(area.right) - w));
  y = std::max(static_cast<int>(area.top), std::min(y, static_cast<int>(area.bottom) - h));
  SetWindowPos(hwnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

int Ask(const std::wstring& text, UINT flags) {
  ui::Application& app = ui::App();
  // Above the download window, which stays on top.
  return app.ShowMessageBox(text, app.Title(), flags | MB_TOPMOST);
}

// A visible message box of this thread whose text is `text`.
struct BoxSearch {
  const std::wstring* text;
  HWND found = nullptr;
};

BOOL CALLBACK MatchChildText(HWND child, LPARAM lp) {
  auto* s = reinterpret_cast<BoxSearch*>(lp);
  int n = GetWindowTextLengthW(child);
  if (n != static_cast<int>(s->text->size())) return TRUE;
  std::wstring t(static_cast<size_t>(n) + 1, L'\0');
  t.resize(static_cast<size_t>(GetWindowTextW(child, t.data(), n + 1)));
  if (t == *s->text) s->found = GetParent(child);
  return s->found ? FALSE : TRUE;
}

BOOL CALLBACK MatchBox(HWND hwnd, LPARAM lp) {
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (IsWindowVisible(hwnd) && std::wstring_view(cls) == L"#32770") EnumChildWindows(hwnd, &MatchChildText, lp);
  return reinterpret_cast<BoxSearch*>(lp)->found ? FALSE : TRUE;
}

HWND FindQuestion(const std::wstring& text) {
  BoxSearch search{&text};
  EnumThreadWindows(GetCurrentThreadId(), &MatchBox, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The download window. It outlives the view that made it while a handler
// of its own is still running (the Cancel question pumps messages, and the
// agent may end or free the view meanwhile): Discard then frees it once
// that handler has returned.
class DownloadForm : public ui::Form {
 public:
  DownloadForm(const UpgradeTexts& texts, UpgradeLanguage language, const std::wstring& heading)
      : ui::Form(nullptr), texts_(texts) {
    SetCaption(texts.downloadTitle);
    SetBorderStyle(ui::BorderStyle::Dialog);
    SetFont(TextFont(language));
    SetClientSize(520, 268);

    auto* title = Label(this, 16, 12, 488, 22, heading);
    title->SetFont(TextFont(language, -14, true));
    const wchar_t* rows[] = {texts.fileLabel, texts.sizeLabel, texts.rateLabel, texts.timeLeftLabel};
    ui::AALabel** values[] = {&file, &size, &rate, &timeLeft};
    for (int i = 0; i < 4; ++i) {
      int y = 44 + 22 * i;
      Label(this, 16, y, 96, 20, rows[i]);
      *values[i] = Label(this, 112, y, 392, 20, texts.notYetKnown);
    }
    Label(this, 16, 138, 488, 18, texts.fileBarLabel);
    fileBar = new ui::ProgressBar(this, this);
    fileBar->SetBounds(16, 158, 488, 16);
    fileBar->SetRange(0, kBarRange);
    allBarLabel = Label(this, 16, 182, 488, 18);
    allBar = new ui::ProgressBar(this, this);
    allBar->SetBounds(16, 202, 488, 16);
    allBar->SetRange(0, kBarRange);
    cancel = PushButton(this, 416, 230, texts.cancelButton, ui::mrNone);
    cancel->SetCancel(true);
    cancel->OnClick = [this](ui::Object*) { AskCancel(); };
    // The close box is Cancel.
    OnCloseQuery = [this](ui::Object*, bool& canClose) {
      canClose = false;
      AskCancel();
    };
  }

  // Run when the person confirms Cancel, and every refresh period.
  std::function<void()> onCancelConfirmed;
  std::function<void()> onTick;

  void StartTicking() { SetTimer(Handle(), kRefreshTimer, kRefreshMs, nullptr); }

  void Discard() {
    onCancelConfirmed = nullptr;
    onTick = nullptr;
    KillTimer(Handle(), kRefreshTimer);
    // A question about a download that has ended would mean nothing.
    if (asking_) {
      if (HWND box = FindQuestion(texts_.confirmCancel)) SendMessageW(box, WM_COMMAND, IDNO, 0);
    }
    SetVisible(false);
    if (busy_) {
      doomed_ = true;
    } else {
      delete this;
    }
  }

  ui::AALabel* file = nullptr;
  ui::AALabel* size = nullptr;
  ui::AALabel* rate = nullptr;
  ui::AALabel* timeLeft = nullptr;
  ui::AALabel* allBarLabel = nullptr;
  ui::ProgressBar* fileBar = nullptr;
  ui::ProgressBar* allBar = nullptr;
  ui::Button* cancel = nullptr;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_TIMER && wp == kRefreshTimer) {
      if (onTick) onTick();
      return 0;
    }
    return ui::Form::WndProc(msg, wp, lp);
  }

 private:
  void AskCancel() {
    if (asking_ || doomed_) return;
    asking_ = true;
    ++busy_;
    // No is the default: a stray Enter must not throw a download away.
    int answer = Ask(texts_.confirmCancel, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    asking_ = false;
    if (answer == IDYES && !doomed_ && onCancelConfirmed) {
      auto abort = onCancelConfirmed;  // the call may discard this form
      abort();
    }
    if (--busy_ == 0 && doomed_) Release();
  }

  const UpgradeTexts& texts_;
  int busy_ = 0;
  bool asking_ = false;
  bool doomed_ = false;
};

// Reads an edit box's text straight into `into`, wiping what `into` held.
void ReadInto(HWND edit, std::wstring& into) {
  int n = GetWindowTextLengthW(edit);
  into.resize(static_cast<size_t>(n) + 1);
  into.resize(static_cast<size_t>(GetWindowTextW(edit, into.data(), n + 1)));
}

// Straight into the secret's own buffer: no other copy is made.
void ReadInto(HWND edit, Secret& into) {
  int n = GetWindowTextLengthW(edit);
  wchar_t* buffer = into.Reserve(static_cast<size_t>(n));
  into.SetSize(static_cast<size_t>(GetWindowTextW(edit, buffer, n + 1)));
}

// Overwrites an edit box's text before emptying it, so the secret does not
// linger in the control's buffer.
void WipeEdit(HWND edit) {
  int n = GetWindowTextLengthW(edit);
  if (n > 0) SetWindowTextW(edit, std::wstring(static_cast<size_t>(n), L'\x2022').c_str());
  SetWindowTextW(edit, L"");
}

class LoginForm : public ui::Form {
 public:
  // prompt: who asks, in a sentence.
  LoginForm(const UpgradeTexts& texts, UpgradeLanguage language, const std::wstring& prompt, const std::wstring& realm,
            bool refused, const std::wstring& user)
      : ui::Form(nullptr) {
    SetCaption(texts.loginTitle);
    SetBorderStyle(ui::BorderStyle::Dialog);
    SetFont(TextFont(language));
    SetClientSize(380, 208);
    Label(this, 16, 14, 348, 20, prompt);
    if (!realm.empty()) Label(this, 16, 36, 348, 20, FillIn(texts.loginRealm, {Shortened(realm, kRealmChars)}));
    if (refused) {
      auto* note = Label(this, 16, 58, 348, 20, texts.loginRefused);
      ui::Font f = TextFont(language);
      f.color = ui::colors::Maroon;
      note->SetFont(f);
    }
    Label(this, 16, 92, 100, 20, texts.userLabel);
    userEdit_ = new ui::Edit(this, this);
    userEdit_->SetBounds(120, 88, 244, 24);
    userEdit_->SetText(user);
    Label(this, 16, 126, 100, 20, texts.passwordLabel);
    passwordEdit_ = new ui::Edit(this, this);
    passwordEdit_->SetBounds(120, 122, 244, 24);
    HWND pw = passwordEdit_->Handle();
    SetWindowLongW(pw, GWL_STYLE, GetWindowLongW(pw, GWL_STYLE) | ES_PASSWORD);
    passwordEdit_->SetPasswordChar(L'\x25CF');
    auto* ok = PushButton(this, 176, 168, texts.okButton, ui::mrOk);
    ok->SetDefault(true);
    PushButton(this, 276, 168, texts.cancelButton, ui::mrCancel)->SetCancel(true);
    // Straight to what is missing: the password when the name is known.
    focusPassword_ = !user.empty();
    OnActivate = [this](ui::Object*) {
      if (!focusPassword_) return;
      focusPassword_ = false;
      passwordEdit_->SetFocus();
    };
  }

  ~LoginForm() override { WipeEdit(passwordEdit_->Handle()); }

  void TakeCredentials(Credentials& into) {
    ReadInto(userEdit_->Handle(), into.user);
    ReadInto(passwordEdit_->Handle(), into.password);
    WipeEdit(passwordEdit_->Handle());
  }

 private:
  ui::Edit* userEdit_;
  ui::Edit* passwordEdit_;
  bool focusPassword_ = false;
};

// A read-only text of several lines with a scroll bar.
class NotesBox : public ui::WinControl {
 public:
  NotesBox(ui::Component* owner, ui::WinControl* parent) : ui::WinControl(owner, parent) {
    CreateHandle({WC_EDITW, WindowKind::System,
                  WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, WS_EX_CLIENTEDGE,
                  200, 100, true});
  }
};

class AskUpgradeForm : public ui::Form {
 public:
  AskUpgradeForm(const UpgradeTexts& texts, UpgradeLanguage language, const std::wstring& heading,
                 const std::wstring& version, const std::wstring& notes)
      : ui::Form(nullptr) {
    SetCaption(texts.askTitle);
    SetBorderStyle(ui::BorderStyle::Dialog);
    SetFont(TextFont(language));
    SetClientSize(480, 330);
    Label(this, 16, 12, 448, 22, heading)->SetFont(TextFont(language, -14, true));
    Label(this, 16, 40, 448, 20, FillIn(texts.askPrompt, {version}));
    auto* box = new NotesBox(this, this);
    box->SetBounds(16, 66, 448, 212);
    std::wstring text;  // an edit box breaks lines only at CR LF
    for (wchar_t c : notes) {
      if (c == L'\n' && (text.empty() || text.back() != L'\r')) text += L'\r';
      text += c;
    }
    box->SetText(text);
    auto* upgrade = PushButton(this, 276, 292, texts.upgradeButton, ui::mrYes);
    upgrade->SetDefault(true);
    upgrade->SetTabOrder(0);
    PushButton(this, 376, 292, texts.laterButton, ui::mrNo)->SetCancel(true);
  }
};

class UpgradeWindows : public UpgradeView {
 public:
  UpgradeWindows(std::wstring title, std::function<void()> abort)
      : language_(CurrentUpgradeLanguage()),
        texts_(TextsFor(language_)),
        title_(std::move(title)),
        abort_(std::move(abort)) {}

  ~UpgradeWindows() override { CloseDownloadWindow(); }

  bool AskUpgrade(const std::wstring& remoteVersion, const std::wstring& releaseNotes) override {
    std::unique_ptr<AskUpgradeForm> form(new AskUpgradeForm(texts_, language_, title_, remoteVersion, releaseNotes));
    PlaceOnTop(form.get(), OwnerForDialogs());
    return form->ShowModal() == ui::mrYes;
  }

  void DownloadStarted(int fileCount, std::int64_t allSize) override {
    CloseDownloadWindow();
    latest_ = {};
    latest_.fileCount = fileCount;
    latest_.allSize = allSize;
    figures_ = {};
    startTicks_ = GetTickCount64();
    form_ = new DownloadForm(texts_, language_, title_);
    form_->onCancelConfirmed = [this] {
      if (abort_) abort_();
    };
    form_->onTick = [this] { Tick(); };
    Render();
    PlaceOnTop(form_, VisibleMainForm());
    form_->Show();
    form_->StartTicking();
  }

  void FileStarted(const DownloadProgress& progress) override {
    latest_ = progress;
    if (form_) Render();
  }

  void Progress(const DownloadProgress& progress) override { latest_ = progress; }

  void DownloadFinished() override { CloseDownloadWindow(); }
  void DownloadClosed() override { CloseDownloadWindow(); }

  void ConnectionLost(const std::wstring& url, const std::wstring& reason) override {
    Ask(FillIn(texts_.connectionLost, {url, reason}), MB_OK | MB_ICONERROR);
  }

  bool SkipLostFile(const std::wstring& url, const std::wstring& reason) override {
    // No by default: a stray Enter must not skip a check.
    return Ask(FillIn(texts_.lostFile, {url, reason}), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  }

  bool RequestLogin(const std::wstring& url, const std::wstring& realm, int attempt,
                    Credentials& credentials) override {
    return AskLogin(FillIn(texts_.loginPrompt, {Shortened(ServerOf(url), 48)}), realm, attempt, credentials);
  }

  bool RequestProxyLogin(const std::wstring& proxy, const std::wstring& realm, int attempt,
                         Credentials& credentials) override {
    std::wstring prompt =
        proxy.empty() ? std::wstring(texts_.proxyPromptAny) : FillIn(texts_.proxyPrompt, {Shortened(proxy, 48)});
    return AskLogin(prompt, realm, attempt, credentials);
  }

 private:
  bool AskLogin(const std::wstring& prompt, const std::wstring& realm, int attempt, Credentials& credentials) {
    std::unique_ptr<LoginForm> form(new LoginForm(texts_, language_, prompt, realm, attempt > 1, credentials.user));
    PlaceOnTop(form.get(), OwnerForDialogs());
    if (form->ShowModal() != ui::mrOk) return false;
    form->TakeCredentials(credentials);
    return true;
  }

  HWND OwnerForDialogs() const {
    if (form_ && form_->Handle() && IsWindowVisible(form_->Handle())) return form_->Handle();
    return VisibleMainForm();
  }

  void CloseDownloadWindow() {
    if (!form_) return;
    DownloadForm* form = std::exchange(form_, nullptr);
    form->Discard();
  }

  void Tick() {
    double seconds = static_cast<double>(GetTickCount64() - startTicks_) / 1000.0;
    figures_.Add(seconds, latest_.allDone);
    Render();
  }

  static int BarPosition(std::int64_t done, std::int64_t size) {
    if (size <= 0) return 0;
    done = std::clamp<std::int64_t>(done, 0, size);
    return static_cast<int>(done * kBarRange / size);
  }

  void Render() {
    const DownloadProgress& p = latest_;
    const std::wstring unknown = texts_.notYetKnown;
    SetIfChanged(form_->file, p.url.empty() ? unknown : Shortened(p.url, kUrlChars));
    std::wstring size =
        p.fileSize > 0 ? FillIn(texts_.sizeOfSize, {FormatSize(p.fileDone), FormatSize(p.fileSize)}) : unknown;
    SetIfChanged(form_->size, size);
    std::optional<double> rate = figures_.Rate();
    SetIfChanged(form_->rate, rate ? FormatRate(*rate) : unknown);
    std::optional<double> left = figures_.SecondsLeft(p.fileSize - p.fileDone);
    SetIfChanged(form_->timeLeft, left ? FormatTimeLeft(*left, texts_) : unknown);
    SetIfChanged(form_->allBarLabel,
                 FillIn(texts_.allBarLabel, {std::to_wstring(std::min(p.fileIndex + 1, std::max(p.fileCount, 1))),
                                             std::to_wstring(std::max(p.fileCount, 1))}));
    form_->fileBar->SetPosition(BarPosition(p.fileDone, p.fileSize));
    form_->allBar->SetPosition(BarPosition(p.allDone, p.allSize));
  }

  UpgradeLanguage language_;
  const UpgradeTexts& texts_;
  std::wstring title_;
  std::function<void()> abort_;
  DownloadForm* form_ = nullptr;
  DownloadProgress latest_;
  TransferFigures figures_;
  ULONGLONG startTicks_ = 0;
};

}  // namespace

UpgradeLanguage SystemUpgradeLanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? UpgradeLanguage::Chinese
                                                                   : UpgradeLanguage::English;
}

UpgradeLanguage CurrentUpgradeLanguage() {
  if (!g_language) g_language = SystemUpgradeLanguage();
  return *g_language;
}

void SetUpgradeLanguage(UpgradeLanguage language) { g_language = language; }

std::unique_ptr<UpgradeView> MakeUpgradeWindows(std::wstring title, std::function<void()> abort) {
  return std::make_unique<UpgradeWindows>(std::move(title), std::move(abort));
}

}  // namespace tovi::updater

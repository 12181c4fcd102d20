// The UI class library against real windows (under Wine with a display).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/exception.h"
#include "setup/processes.h"
#include "ui/aalabel.h"
#include "ui/application.h"
#include "ui/classes.h"
#include "ui/common_controls.h"
#include "ui/dialogs.h"
#include "ui/form.h"
#include "ui/image.h"
#include "ui/stdctrls.h"
#include "ui/tests/support.h"

namespace tovi::ui {
namespace {

using test::PumpUntil;

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().Initialize();
    App().SetTitle(L"界面测试");
    errors_.clear();
    App().OnException = [this](Object*, const std::exception& e) { errors_.push_back(ErrorMessageOf(e)); };
  }
  void TearDown() override {
    App().DestroyComponents();
    App().OnException = nullptr;
    App().OnIdle = nullptr;
  }
  std::vector<std::wstring> errors_;
};

// A form class with a definition of its own on top of its base's.
struct TBaseForm : Form {
  explicit TBaseForm(Component* owner) : Form(owner) {
    SetName(L"BaseForm");
    SetCaption(L"基础窗口");
    SetClientSize(300, 200);
    OnCreate = [this](Object* sender) {
      seenCaption = Caption();
      seenName = Name();
      seenSender = sender;
    };
  }
  std::wstring seenCaption, seenName;
  Object* seenSender = nullptr;
};

struct TDerivedForm : TBaseForm {
  explicit TDerivedForm(Component* owner) : TBaseForm(owner) {
    SetName(L"DerivedForm");
    SetCaption(L"派生窗口");
  }
};

TEST_F(UiTest, CreateFormRunsCreationAfterTheWholeDefinitionAndMakesTheFirstFormMain) {
  TDerivedForm* ref = nullptr;
  auto* first = App().CreateForm(&ref);
  EXPECT_EQ(ref, first);
  EXPECT_EQ(first->seenCaption, L"派生窗口");
  EXPECT_EQ(first->seenName, L"DerivedForm");
  EXPECT_EQ(first->seenSender, first);
  EXPECT_EQ(first->Owner(), &App());
  EXPECT_EQ(App().MainForm(), first);

  auto* second = App().CreateForm<TBaseForm>();
  EXPECT_EQ(App().MainForm(), first);
  EXPECT_EQ(second->ComponentIndex(), 1);

  delete first;
  EXPECT_EQ(App().MainForm(), nullptr);
  EXPECT_EQ(App().ComponentCount(), 1);
}

TEST_F(UiTest, FixedDialogFrameKeepsTheClientSizeAndShowsCentred) {
  auto* form = App().CreateForm<TBaseForm>();
  form->SetBorderStyle(BorderStyle::Dialog);
  form->SetPosition(FormPosition::ScreenCenter);
  form->SetClientSize(807, 355);
  LONG style = GetWindowLongW(form->Handle(), GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(GetWindowLongW(form->Handle(), GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
  EXPECT_EQ(form->ClientWidth(), 807);
  EXPECT_EQ(form->ClientHeight(), 355);

  wchar_t text[64] = {};
  GetWindowTextW(form->Handle(), text, 64);
  EXPECT_STREQ(text, L"基础窗口");

  form->Show();
  EXPECT_TRUE(test::CentredOnScreen(form->Handle()));
}

TEST_F(UiTest, ShowRunsBeforeTheWindowAppearsAndCloseQueryCanRefuse) {
  auto* form = App().CreateForm<TBaseForm>();
  bool visibleInOnShow = true;
  int activations = 0;
  bool allowClose = false;
  form->OnShow = [&](Object*) { visibleInOnShow = IsWindowVisible(form->Handle()) != FALSE; };
  form->OnActivate = [&](Object*) { ++activations; };
  form->OnCloseQuery = [&](Object*, bool& canClose) { canClose = allowClose; };

  form->Show();
  EXPECT_FALSE(visibleInOnShow);
  EXPECT_TRUE(PumpUntil([&] { return activations > 0; }));

  // The main form's close would end the application; this one is not main.
  auto* other = App().CreateForm<TBaseForm>();
  other->OnCloseQuery = form->OnCloseQuery;
  other->Show();
  SendMessageW(other->Handle(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(other->Visible());
  allowClose = true;
  SendMessageW(other->Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(other->Visible());
  EXPECT_FALSE(App().Terminated());
}

TEST_F(UiTest, AFormFreedByItsOwnShowHandlerIsNotShown) {
  auto* form = App().CreateForm<TBaseForm>();
  ComponentRef ref(form);
  HWND hwnd = form->Handle();
  form->OnShow = [&](Object*) {
    form->Release();
    App().ProcessMessages();
  };
  form->Show();
  EXPECT_EQ(ref.Get(), nullptr);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(App().ComponentCount(), 0);
  EXPECT_TRUE(errors_.empty());
}

// The download window's Cancel waits for the transfer to stop, pumping
// messages inside the close events; the transfer's end may release the form.
// Each level of close handling pumps, and a release lands in the deepest.
TEST_F(UiTest, AFormReleasedWhileItsCloseHandlingPumpsIsFreedOnlyAfterwards) {
  struct Case {
    bool modal;
    const char* name;
  } cases[] = {{false, "Close"}, {true, "ShowModal"}};
  for (auto c : cases) {
    auto* main = App().CreateForm<TBaseForm>();
    main->Show();
    auto* form = App().CreateForm<TBaseForm>();
    auto* cancel = new Button(form, form);
    cancel->SetCancel(true);
    ComponentRef ref(form);
    HWND hwnd = form->Handle();
    int depth = 0, deepest = 0;
    // A modal form's close during its close handling only sets the result.
    const int releaseAt = c.modal ? 1 : 3;
    std::vector<bool> aliveAfterPump;
    bool closeEventRan = false;
    form->OnCloseQuery = [&](Object*, bool& canClose) {
      deepest = std::max(deepest, ++depth);
      if (depth < releaseAt) {
        PostMessageW(hwnd, WM_CLOSE, 0, 0);  // asked again while waiting
      } else {
        form->Release();
      }
      App().ProcessMessages();
      aliveAfterPump.push_back(ref.Get() != nullptr);
      --depth;
      canClose = true;
    };
    form->OnClose = [&](Object* sender, CloseAction& action) {
      closeEventRan = sender == ref.Get();
      action = CloseAction::Free;
    };
    if (c.modal) {
      cancel->SetModalResult(mrCancel);
      test::Every press(20, [&] {
        if (!form->Visible()) return false;
        PostMessageW(cancel->Handle(), BM_CLICK, 0, 0);
        return true;
      });
      EXPECT_EQ(form->ShowModal(), mrCancel) << c.name;
      EXPECT_TRUE(IsWindowEnabled(main->Handle())) << c.name;
    } else {
      form->Show();
      cancel->OnClick = [&](Object*) { form->Close(); };
      PostMessageW(cancel->Handle(), BM_CLICK, 0, 0);
      App().ProcessMessages();
    }
    EXPECT_EQ(deepest, releaseAt) << c.name;
    EXPECT_EQ(aliveAfterPump, std::vector<bool>(static_cast<size_t>(deepest), true)) << c.name;
    EXPECT_TRUE(closeEventRan) << c.name;
    App().ProcessMessages();
    EXPECT_EQ(ref.Get(), nullptr) << c.name;
    EXPECT_FALSE(IsWindow(hwnd)) << c.name;
    EXPECT_TRUE(errors_.empty()) << c.name;
    App().DestroyComponents();
  }
}

// WM_USER numbers belong to each window class (dialog messages such as
// DM_GETDEFID, which IsDialogMessage sends to every form, and the common
// controls' own): none of them may mean anything private to the library.
TEST_F(UiTest, NoWindowClassMessageReleasesAForm) {
  auto* form = App().CreateForm<TBaseForm>();
  ComponentRef ref(form);
  // In batches: a queue holds 10000 posted messages at most.
  for (UINT msg = WM_USER; msg < WM_APP; ++msg) {
    PostMessageW(form->Handle(), msg, 0, 0);
    if (msg % 1024 == 0) App().ProcessMessages();
  }
  App().ProcessMessages();
  EXPECT_NE(ref.Get(), nullptr);
  form->Release();
  App().ProcessMessages();
  EXPECT_EQ(ref.Get(), nullptr);
}

TEST_F(UiTest, ButtonClickByUserAndByCodeRunTheSameHandler) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* button = new Button(form, form);
  button->SetCaption(L"开始安装");
  std::vector<Object*> senders;
  button->OnClick = [&](Object* sender) { senders.push_back(sender); };
  form->Show();

  button->Click();
  SendMessageW(button->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(senders, (std::vector<Object*>{button, button}));

  wchar_t text[64] = {};
  GetWindowTextW(button->Handle(), text, 64);
  EXPECT_STREQ(text, L"开始安装");
}

TEST_F(UiTest, ControlTextsAreWindowTextsBothWays) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* label = new AALabel(form, form);
  auto* edit = new Edit(form, form);
  label->SetCaption(L"安装进度");
  SetWindowTextW(edit->Handle(), L"用户名");
  wchar_t text[64] = {};
  GetWindowTextW(label->Handle(), text, 64);
  EXPECT_STREQ(text, L"安装进度");
  EXPECT_EQ(edit->GetText(), L"用户名");

  // Sized to the text unless fixed.
  int shortWidth = label->Width();
  SetWindowTextW(label->Handle(), L"安装进度描述安装进度描述");
  EXPECT_EQ(label->Caption(), L"安装进度描述安装进度描述");
  EXPECT_GT(label->Width(), shortWidth);
  label->SetAutoSize(false);
  label->SetBounds(10, 10, 113, 16);
  // Too small for the text: grown from the aligned edge, never cut.
  EXPECT_EQ(label->Left(), 10);
  EXPECT_EQ(label->Width(), label->TextExtent().cx);
  EXPECT_GT(label->Width(), 113);
  label->SetAlignment(Alignment::Center);
  EXPECT_EQ(label->Width(), label->TextExtent().cx);
  EXPECT_NEAR(label->Left() + label->Width() / 2.0, 10 + 113 / 2.0, 1.0);
  label->SetCaption(L"57%");
  EXPECT_EQ(label->Left(), 10);
  EXPECT_EQ(label->Width(), 113);
  EXPECT_EQ(label->Height(), 16);
}

// Everything a label's drawing depends on, set in one go on a label.
struct LabelLook {
  std::wstring caption = L"网络安装程序";
  Font font;
  Shadow shadow;
  Alignment alignment = Alignment::Left;
  VerticalAlignment layout = VerticalAlignment::Top;
  bool autoSize = true;
  int width = 243, height = 42;

  void ApplyTo(AALabel* label, int left, int top) const {
    label->SetFont(font);
    label->SetCaption(caption);
    label->SetAlignment(alignment);
    label->SetLayout(layout);
    label->SetShadow(shadow);
    label->SetAutoSize(autoSize);
    label->SetBounds(left, top, width, height);
  }
};

// The label as it paints itself over its parent (WM_PRINTCLIENT), with its size.
Pixels Rendering(AALabel* label) {
  Dib dib(label->Width(), label->Height());
  SendMessageW(label->Handle(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dib.Dc()), PRF_CLIENT);
  return dib.Read();
}

TEST_F(UiTest, ALabelChangedAfterItWasDrawnDrawsAsANewLabelWithTheSameLook) {
  auto* form = App().CreateForm<TBaseForm>();
  form->SetClientSize(600, 300);
  form->SetColor(Rgb(164, 209, 255));
  form->Show();
  LabelLook look;
  look.font.name = L"黑体";
  look.font.height = -40;
  look.font.charset = GB2312_CHARSET;
  look.font.color = colors::White;
  look.font.style.bold = true;
  look.shadow.enabled = true;
  look.shadow.blur = 100;
  auto* label = new AALabel(form, form);
  look.ApplyTo(label, 10, 10);
  Rendering(label);

  // Each change on top of the ones before, as the window's life makes them.
  const struct {
    const char* change;
    void (*apply)(LabelLook&);
  } kChanges[] = {
      {"caption", [](LabelLook& l) { l.caption = L"安装"; }},
      {"font height", [](LabelLook& l) { l.font.height = -24; }},
      {"font weight", [](LabelLook& l) { l.font.style.bold = false; }},
      {"font colour", [](LabelLook& l) { l.font.color = colors::Maroon; }},
      {"shadow blur", [](LabelLook& l) { l.shadow.blur = 40; }},
      {"shadow offset", [](LabelLook& l) { l.shadow.offsetX = 3; }},
      {"shadow colour", [](LabelLook& l) { l.shadow.color = colors::White; }},
      {"fixed size", [](LabelLook& l) { l.autoSize = false; }},
      {"alignment", [](LabelLook& l) { l.alignment = Alignment::Center; }},
      {"layout", [](LabelLook& l) { l.layout = VerticalAlignment::Bottom; }},
      {"size", [](LabelLook& l) { l.width = 180, l.height = 60; }},
      {"shadow off", [](LabelLook& l) { l.shadow.enabled = false; }},
      {"caption back", [](LabelLook& l) { l.caption = L"网络安装程序"; }},
      {"empty caption", [](LabelLook& l) { l.caption.clear(); }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.change);
    c.apply(look);
    look.ApplyTo(label, 10, 10);
    auto* fresh = new AALabel(form, form);
    look.ApplyTo(fresh, 10, 150);
    ASSERT_EQ(label->Width(), fresh->Width());
    ASSERT_EQ(label->Height(), fresh->Height());
    ASSERT_EQ(label->Left(), fresh->Left());
    Pixels drawn = Rendering(label), expected = Rendering(fresh);
    EXPECT_TRUE(drawn.px == expected.px) << "a drawing from before the change came back";
    delete fresh;
  }
}

TEST_F(UiTest, ProgressBarKeepsItsPositionInRange) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* bar = new ProgressBar(form, form);
  struct {
    int set, expected;
  } cases[] = {{57, 57}, {100, 100}, {130, 100}, {-5, 0}};
  for (auto c : cases) {
    bar->SetPosition(c.set);
    EXPECT_EQ(bar->Position(), c.expected) << c.set;
    EXPECT_EQ(SendMessageW(bar->Handle(), PBM_GETPOS, 0, 0), c.expected) << c.set;
  }
  bar->SetVisible(false);
  EXPECT_FALSE(IsWindowVisible(bar->Handle()));
}

TEST_F(UiTest, SystemControlsAreTheCommonControlsSixOnes) {
  // Loaded at run time, they must still come through the manifest's binding:
  // a button of version 5 does not know BCM_GETIDEALSIZE.
  auto* form = App().CreateForm<TBaseForm>();
  auto* button = new Button(form, form);
  button->SetCaption(L"开始安装");
  SIZE ideal{};
  EXPECT_TRUE(SendMessageW(button->Handle(), BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)));
  EXPECT_GT(ideal.cx, 0);
  EXPECT_TRUE(LoadedCommonControls().module);
}

TEST_F(UiTest, HandCursorOnlyWhereAControlAsksForIt) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* hand = new AALabel(form, form);
  auto* plain = new AALabel(form, form);
  hand->SetCursor(Cursor::HandPoint);
  HCURSOR handCursor = LoadCursorW(nullptr, IDC_HAND);
  SetCursor(nullptr);
  SendMessageW(hand->Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(hand->Handle()), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(GetCursor(), handCursor);
  SetCursor(nullptr);
  SendMessageW(plain->Handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(plain->Handle()),
               MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_NE(GetCursor(), handCursor);
}

// Keys go through a message loop, as a user's would.
using Pump = void (*)();
void PressKey(WORD key, Pump pump = [] { App().ProcessMessages(); }) {
  HWND focus = GetFocus();
  PostMessageW(focus, WM_KEYDOWN, key, 0);
  PostMessageW(focus, WM_KEYUP, key, 0xC0000000);
  pump();
}

TEST_F(UiTest, TabMovesFocusInTabOrderAndEnterAndEscPressTheirButtons) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* ok = new Button(form, form);
  auto* cancel = new Button(form, form);
  auto* edit = new Edit(form, form);
  auto* other = new Button(form, form);
  auto* hidden = new Button(form, form);
  hidden->SetVisible(false);
  ok->SetBounds(10, 10, 80, 25);
  cancel->SetBounds(100, 10, 80, 25);
  edit->SetBounds(10, 50, 150, 22);
  other->SetBounds(190, 10, 80, 25);
  edit->SetTabOrder(0);
  other->SetTabOrder(1);
  ok->SetDefault(true);
  cancel->SetCancel(true);
  std::vector<std::wstring> clicks;
  ok->OnClick = [&](Object*) { clicks.push_back(L"ok"); };
  cancel->OnClick = [&](Object*) { clicks.push_back(L"cancel"); };
  other->OnClick = [&](Object*) { clicks.push_back(L"other"); };
  EXPECT_EQ(ok->TabOrder(), 2);
  form->Show();
  ASSERT_TRUE(PumpUntil([&] { return GetActiveWindow() == form->Handle(); }));

  edit->SetFocus();
  std::vector<HWND> order{GetFocus()};
  for (int i = 0; i < 4; ++i) {
    PressKey(VK_TAB);
    order.push_back(GetFocus());
  }
  EXPECT_EQ(order, (std::vector<HWND>{edit->Handle(), other->Handle(), ok->Handle(), cancel->Handle(),
                                      edit->Handle()}));

  PressKey(VK_RETURN);  // in the edit box: the default button
  other->SetFocus();
  PressKey(VK_RETURN);  // on a button: that button
  PressKey(VK_ESCAPE);
  EXPECT_EQ(clicks, (std::vector<std::wstring>{L"ok", L"other", L"cancel"}));

  // The install sequence waits in the setup library's pump: the keys work
  // there too.
  clicks.clear();
  edit->SetFocus();
  PressKey(VK_TAB, &ProcessPendingMessages);
  EXPECT_EQ(GetFocus(), other->Handle());
  PressKey(VK_ESCAPE, &ProcessPendingMessages);
  edit->SetFocus();
  PressKey(VK_RETURN, &ProcessPendingMessages);
  EXPECT_EQ(clicks, (std::vector<std::wstring>{L"cancel", L"ok"}));
}

TEST_F(UiTest, ShowModalDisablesTheOtherWindowsUntilItHasAResult) {
  auto* main = App().CreateForm<TBaseForm>();
  main->Show();
  auto* dialog = App().CreateForm<TBaseForm>();
  auto* ok = new Button(dialog, dialog);
  ok->SetModalResult(mrOk);
  ok->SetDefault(true);
  auto* cancel = new Button(dialog, dialog);
  cancel->SetCancel(true);
  cancel->SetModalResult(mrCancel);

  enum class How { ClickOk, CloseWindow, PressEnter, PressEsc };
  struct {
    How how;
    int expected;
  } cases[] = {{How::ClickOk, mrOk}, {How::CloseWindow, mrCancel}, {How::PressEnter, mrOk}, {How::PressEsc, mrCancel}};
  for (auto c : cases) {
    bool mainDisabled = false;
    test::Every act(20, [&] {
      if (!dialog->Visible()) return false;
      mainDisabled = !IsWindowEnabled(main->Handle());
      HWND focus = GetFocus();
      switch (c.how) {
        case How::ClickOk: PostMessageW(ok->Handle(), BM_CLICK, 0, 0); break;
        case How::CloseWindow: PostMessageW(dialog->Handle(), WM_CLOSE, 0, 0); break;
        case How::PressEnter: PostMessageW(focus, WM_KEYDOWN, VK_RETURN, 0); break;
        case How::PressEsc: PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 0); break;
      }
      return true;
    });
    EXPECT_EQ(dialog->ShowModal(), c.expected) << static_cast<int>(c.how);
    EXPECT_TRUE(mainDisabled);
    EXPECT_TRUE(IsWindowEnabled(main->Handle()));
    EXPECT_FALSE(dialog->Visible());
  }
  EXPECT_EQ(App().ComponentCount(), 2);  // hidden, not freed
}

TEST_F(UiTest, ErrorFromACloseEventOfAModalFormIsShownAndTheFormStaysModal) {
  auto* main = App().CreateForm<TBaseForm>();
  main->Show();
  auto* dialog = App().CreateForm<TBaseForm>();
  int queries = 0;
  dialog->OnCloseQuery = [&](Object*, bool&) {
    if (++queries == 1) throw Exception(L"不能关闭");
  };
  int step = 0;
  bool stillModal = false;
  test::Every act(20, [&] {
    if (!dialog->Visible() || queries < step) return false;
    if (step == 1) stillModal = dialog->Modal() && !IsWindowEnabled(main->Handle());
    PostMessageW(dialog->Handle(), WM_CLOSE, 0, 0);
    return ++step == 2;
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_EQ(errors_, (std::vector<std::wstring>{L"不能关闭"}));
  EXPECT_TRUE(stillModal);
  EXPECT_EQ(queries, 2);
  EXPECT_TRUE(IsWindowEnabled(main->Handle()));
  EXPECT_FALSE(dialog->Visible());
  EXPECT_FALSE(dialog->Modal());
}

TEST_F(UiTest, ErrorLeavingAHandlerShowsItsTextCaptionedWithTheTitleAndTheProgramGoesOn) {
  App().OnException = nullptr;  // the standard display
  auto* form = App().CreateForm<TBaseForm>();
  auto* button = new Button(form, form);
  int clicks = 0;
  button->OnClick = [&](Object*) {
    ++clicks;
    throw Exception(L"无法启动企业浏览器");
  };
  form->Show();
  std::wstring shown;
  bool centred = false;
  test::Every answer(20, [&] {
    HWND box = test::FindMessageBox(L"界面测试");
    if (!box) return false;
    shown = test::MessageBoxText(box);
    centred = test::CentredOnScreen(box);
    PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    return true;
  });
  SendMessageW(button->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(shown, L"无法启动企业浏览器");
  EXPECT_TRUE(centred);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

TEST_F(UiTest, ConfirmationGivesTheAnswerChosen) {
  auto* form = App().CreateForm<TBaseForm>();
  form->Show();
  struct {
    int button, expected;
  } cases[] = {{IDYES, mrYes}, {IDNO, mrNo}};
  for (auto c : cases) {
    bool formDisabled = false, centred = false;
    std::wstring text;
    test::Every answer(20, [&] {
      HWND box = test::FindMessageBox(L"界面测试");
      if (!box) return false;
      formDisabled = !IsWindowEnabled(form->Handle());
      centred = test::CentredOnScreen(box);
      text = test::MessageBoxText(box);
      PostMessageW(GetDlgItem(box, c.button), BM_CLICK, 0, 0);
      return true;
    });
    EXPECT_EQ(ConfirmDialog(L"企业浏览器安装完毕，是否要立即启动？"), c.expected);
    EXPECT_EQ(text, L"企业浏览器安装完毕，是否要立即启动？");
    EXPECT_TRUE(formDisabled);
    EXPECT_TRUE(centred);
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  }
}

TEST_F(UiTest, GetClassFindsOnlyRegisteredNames) {
  RegisterFormClass<TDerivedForm>(L"TDerivedForm");
  const FormClass* found = GetClass(L"TDerivedForm");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GetClass(L"tderivedform"), found);
  EXPECT_EQ(GetClass(L"TBaseForm"), nullptr);
  Form* form = App().CreateForm(*found);
  ASSERT_NE(dynamic_cast<TDerivedForm*>(form), nullptr);
  EXPECT_EQ(static_cast<TDerivedForm*>(form)->seenCaption, L"派生窗口");
  EXPECT_EQ(form->Owner(), &App());
}

TEST_F(UiTest, ImageTakesItsSizeFromTheResourceAndAMissingOneIsAnError) {
  auto* form = App().CreateForm<TBaseForm>();
  auto* image = new Image(form, form);
  image->LoadFromResource(GetModuleHandleW(nullptr), L"TESTLOGO");
  EXPECT_EQ(image->Width(), 44);
  EXPECT_EQ(image->Height(), 44);
  EXPECT_THROW(image->LoadFromResource(GetModuleHandleW(nullptr), L"NOSUCHPICTURE"), Exception);
}

}  // namespace
}  // namespace tovi::ui

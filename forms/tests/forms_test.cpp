// The base form and the application-message queue with real windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "forms/appMessage.h"
#include "forms/appMsgForm_Unit.h"
#include "forms/startup.h"
#include "ui/application.h"
#include "ui/classes.h"
#include "ui/stdctrls.h"
#include "ui/tests/support.h"

namespace tovi {
namespace {

using ui::App;
using ui::test::PumpUntil;

// Every delivery, as "<class tag><MessageID>".
std::vector<std::wstring> deliveries;

void Record(const wchar_t* tag, const TAppMessage& Msg) { deliveries.push_back(tag + std::to_wstring(Msg.MessageID)); }

struct TRecorder : TAppMsgFormOf<TRecorder> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) { Record(L"R", Msg); }
};

struct TOther : TAppMsgFormOf<TOther> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) { Record(L"O", Msg); }
};

// Derives from TRecorder without a handler of its own: it keeps TRecorder's.
struct TQuietRecorder : TAppMsgFormOf<TQuietRecorder, TRecorder> {
  using TAppMsgFormOf::TAppMsgFormOf;
};

struct TStopper : TAppMsgFormOf<TStopper> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) {
    Record(L"S", Msg);
    Msg.state = true;
  }
};

struct TFailer : TAppMsgFormOf<TFailer> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) {
    Record(L"F", Msg);
    if (Msg.MessageID == 13) throw Exception(L"处理失败");
  }
};

TAppMessage followUp;
struct TPoster : TAppMsgFormOf<TPoster> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) {
    Record(L"P", Msg);
    if (Msg.MessageID == 1) QueueAppMessage(followUp);
  }
};

ui::Form* victim = nullptr;
struct TReleaser : TAppMsgFormOf<TReleaser> {
  using TAppMsgFormOf::TAppMsgFormOf;
  static void appMessageHandle(TAppMessage& Msg) {
    Record(L"X", Msg);
    if (victim) victim->Release();
  }
};

// What the modal form saw of the main form while it was up.
bool mainEnabledDuringModal = true;
struct TModalForm : TAppMsgFormOf<TModalForm> {
  using TAppMsgFormOf::TAppMsgFormOf;
  void FormShow(ui::Object* Sender) override {
    TAppMsgForm::FormShow(Sender);
    mainEnabledDuringModal = IsWindowEnabled(App().MainForm()->Handle()) != FALSE;
    PostMessageW(Handle(), WM_CLOSE, 0, 0);
  }
};

struct TMdiChild : TAppMsgFormOf<TMdiChild> {
  explicit TMdiChild(ui::Component* AOwner) : TAppMsgFormOf(AOwner) {
    SetName(L"MdiChild");
    SetFormStyle(ui::FormStyle::MDIChild);
  }
};

// The installer's main window as far as the base form sees it.
struct TFm_Main : TAppMsgFormOf<TFm_Main> {
  explicit TFm_Main(ui::Component* AOwner) : TAppMsgFormOf(AOwner) {
    SetName(L"Fm_ToviSetup");
    SetCaption(L"企业浏览器安装升级");
    SetClientSize(807, 355);
  }
  void FormCreate(ui::Object* Sender) override {
    TAppMsgForm::FormCreate(Sender);
    createdWithName = Name();
    createdWithWidth = ClientWidth();
    helpIdAtCreate = HelpId;
  }
  std::wstring createdWithName;
  int createdWithWidth = 0;
  long double helpIdAtCreate = 0;
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().Initialize();
    FormsStartup();
    App().SetTitle(L"企业浏览器安装升级");
    deliveries.clear();
    errors_.clear();
    App().OnException = [this](ui::Object*, const std::exception& e) { errors_.push_back(ErrorMessageOf(e)); };
  }
  void TearDown() override {
    AppMessageQueue->clear();
    App().DestroyComponents();
    App().OnException = nullptr;
    App().OnIdle = nullptr;
    ChineseImeName.clear();
    victim = nullptr;
  }
  static void Queue(std::vector<TAppMessage>& messages) {
    for (auto& m : messages) QueueAppMessage(m);
  }
  std::vector<std::wstring> errors_;
};

TAppMessage Message(int32_t id, bool state = false) {
  TAppMessage m;
  m.MessageID = id;
  m.state = state;
  return m;
}

TEST_F(FormsTest, EachMessageReachesEveryBaseFormUnlessItsStateIsSet) {
  App().CreateForm<TRecorder>();
  App().CreateForm<TRecorder>();  // one class, two forms: its handler runs twice
  std::vector<TAppMessage> messages{Message(1), Message(2, true), Message(3)};
  messages[0].Count = 7;
  Queue(messages);
  DispatchAppMessages();
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"R1", L"R1", L"R3", L"R3"}));
  EXPECT_TRUE(AppMessageQueue->empty());
  EXPECT_EQ(AppMessageQueue->capacity(), 0u);
  // The queue never touches the records.
  EXPECT_EQ(messages[0].Count, 7);
  EXPECT_TRUE(messages[1].state);
}

TEST_F(FormsTest, HandlerThatSetsStateStopsTheFormsAfterIt) {
  App().CreateForm<TStopper>();
  App().CreateForm<TRecorder>();
  App().CreateForm<TQuietRecorder>();
  std::vector<TAppMessage> messages{Message(1)};
  Queue(messages);
  DispatchAppMessages();
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"S1"}));
  EXPECT_TRUE(AppMessageQueue->empty());
}

TEST_F(FormsTest, DerivedClassWithoutItsOwnHandlerUsesItsBaseClassOne) {
  App().CreateForm<TQuietRecorder>();
  App().CreateForm<TOther>();
  auto* plain = App().CreateForm<TAppMsgForm>();
  (void)plain;
  std::vector<TAppMessage> messages{Message(4)};
  Queue(messages);
  DispatchAppMessages();
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"R4", L"O4"}));
}

TEST_F(FormsTest, OnlyBaseFormsTheApplicationOwnsReceiveMessages) {
  App().CreateForm<ui::Form>();
  auto* module = new ui::DataModule(&App());
  ui::NewForm<TRecorder>(module);  // a base form, owned by someone else
  std::vector<TAppMessage> messages{Message(1), Message(2)};
  Queue(messages);
  DispatchAppMessages();
  EXPECT_TRUE(deliveries.empty());
  EXPECT_TRUE(AppMessageQueue->empty());
}

TEST_F(FormsTest, EmptyQueueCostsOneTestAndNothingElse) {
  auto* form = App().CreateForm<TRecorder>();
  AppMessageQueue->reserve(8);
  PostMessageW(form->Handle(), WM_USER + 5, 0, 0);
  DispatchAppMessages();
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, form->Handle(), WM_USER + 5, WM_USER + 5, PM_REMOVE));  // not pumped
  EXPECT_EQ(AppMessageQueue->capacity(), 8u);
}

TEST_F(FormsTest, MessagePostedDuringAPassIsHandledByTheSameCall) {
  App().CreateForm<TPoster>();
  App().CreateForm<TRecorder>();
  followUp = Message(2);
  std::vector<TAppMessage> messages{Message(1)};
  Queue(messages);
  DispatchAppMessages();
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"P1", L"R1", L"P2", L"R2"}));
  EXPECT_TRUE(AppMessageQueue->empty());
}

TEST_F(FormsTest, FormFreedDuringAPassGetsNothingAndTheOthersStillDo) {
  App().CreateForm<TReleaser>();
  ui::ComponentRef gone(victim = App().CreateForm<TRecorder>());
  App().CreateForm<TOther>();
  std::vector<TAppMessage> messages{Message(1), Message(2)};
  Queue(messages);
  DispatchAppMessages();
  EXPECT_EQ(gone.Get(), nullptr);
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"X1", L"O1", L"X2", L"O2"}));
  EXPECT_EQ(App().ComponentCount(), 2);
}

TEST_F(FormsTest, FailingHandlerKeepsItsMessageQueuedUntilItsAttemptsRunOut) {
  App().CreateForm<TFailer>();  // its creation installs the idle hook
  App().CreateForm<TRecorder>();
  std::vector<TAppMessage> messages{Message(13), Message(2)};
  Queue(messages);
  for (int attempt = 1; attempt <= kAppMessageAttempts; ++attempt) {
    ASSERT_TRUE(PumpUntil([&] { return errors_.size() == static_cast<size_t>(attempt); })) << attempt;
    EXPECT_EQ(errors_.back(), L"处理失败");
    size_t left = attempt < kAppMessageAttempts ? 2 : 1;
    EXPECT_EQ(AppMessageQueue->size(), left) << attempt;
  }
  ASSERT_TRUE(PumpUntil([] { return AppMessageQueue->empty(); }));
  EXPECT_EQ(deliveries, (std::vector<std::wstring>{L"F13", L"F13", L"F13", L"F2", L"R2"}));
  EXPECT_EQ(errors_.size(), static_cast<size_t>(kAppMessageAttempts));
}

TEST_F(FormsTest, BaseDefinitionComesFirstAndCreationSeesTheDerivedOne) {
  auto* base = App().CreateForm<TAppMsgForm>();
  EXPECT_EQ(base->Name(), L"appMsgForm");
  EXPECT_EQ(base->Caption(), L"appMsgForm");
  EXPECT_EQ(base->ClientWidth(), 732);
  EXPECT_EQ(base->ClientHeight(), 486);
  EXPECT_EQ(base->GetColor(), ui::colors::BtnFace);
  const ui::Font& font = base->GetFont();
  EXPECT_EQ(font.name, L"微软雅黑");
  EXPECT_EQ(font.charset, GB2312_CHARSET);
  EXPECT_EQ(font.height, -13);
  EXPECT_EQ(font.color, ui::colors::WindowText);
  EXPECT_FALSE(font.style.bold || font.style.italic || font.style.underline || font.style.strikeOut);
  EXPECT_EQ(base->Position(), ui::FormPosition::ScreenCenter);
  EXPECT_EQ(base->HelpId, -1.0L);
  EXPECT_TRUE(base->HelpIdStr.empty());
  auto* hook = App().OnIdle.target<void (*)(ui::Object*, bool&)>();
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(*hook, &TAppMsgForm::appIDleHandle);

  auto* main = App().CreateForm<TFm_Main>();
  EXPECT_EQ(main->createdWithName, L"Fm_ToviSetup");
  EXPECT_EQ(main->createdWithWidth, 807);
  EXPECT_EQ(main->helpIdAtCreate, -1.0L);
  bool canClose = false;
  main->OnCloseQuery(main, canClose);
  EXPECT_TRUE(canClose);
}

TEST_F(FormsTest, HelpKeyIsTheTrimmedTitleAndNameBuiltAtShow) {
  App().SetTitle(L"  企业浏览器安装升级 \t");
  auto* main = App().CreateForm<TFm_Main>();
  EXPECT_TRUE(main->HelpIdStr.empty());
  main->Show();
  EXPECT_EQ(main->HelpIdStr, L"企业浏览器安装升级Fm_ToviSetup");
  main->Hide();
  main->SetName(L" Fm_Other ");
  main->Show();
  EXPECT_EQ(main->HelpIdStr, L"企业浏览器安装升级Fm_Other");
}

// Publishes ImeMode and ImeName without being a windowed control.
struct NonWindowed : ui::Component {
  using ui::Component::Component;
  std::wstring name = L"原名";
  std::optional<std::wstring> GetPropertyText(std::wstring_view prop) const override {
    if (prop == L"ImeMode") return std::wstring(L"imChinese");
    if (prop == L"ImeName") return name;
    return std::nullopt;
  }
  bool SetPropertyText(std::wstring_view, const std::wstring& value) override {
    name = value;
    return true;
  }
};

TEST_F(FormsTest, ActivationGivesTheChineseImeNameToImChineseEditsThroughOwnership) {
  for (const wchar_t* imeName : {L"", L"中文 - 测试输入法"}) {
    ChineseImeName = imeName;
    auto* form = App().CreateForm<TAppMsgForm>();
    auto* frame = new ui::Component(form);  // owned in between, not a window
    auto* deep = new ui::Edit(frame, form);
    auto* direct = new ui::Edit(form, form);
    auto* dontCare = new ui::Edit(form, form);
    auto* other = new NonWindowed(frame);
    for (ui::Edit* e : {deep, direct, dontCare}) e->SetImeName(L"原名");
    deep->SetImeMode(ui::ImeMode::Chinese);
    direct->SetImeMode(ui::ImeMode::Chinese);
    int activations = 0;
    auto baseActivate = form->OnActivate;
    form->OnActivate = [&](ui::Object* Sender) {
      baseActivate(Sender);
      ++activations;
    };
    form->Show();
    ASSERT_TRUE(PumpUntil([&] { return activations > 0; }));
    EXPECT_EQ(deep->ImeName(), imeName);
    EXPECT_EQ(direct->ImeName(), imeName);
    EXPECT_EQ(dontCare->ImeName(), L"原名");
    EXPECT_EQ(other->name, L"原名");
    App().DestroyComponents();
  }
}

TEST_F(FormsTest, ShowFormMakesANewModalInstanceOwnedByTheApplicationEachCall) {
  ui::RegisterFormClass<TModalForm>(L"TModalForm");
  auto* main = App().CreateForm<TFm_Main>();
  main->Show();
  std::vector<ui::Component*> made;
  for (int call = 0; call < 2; ++call) {
    mainEnabledDuringModal = true;
    main->ShowForm(L"TModalForm");  // returns when the form has closed itself
    ASSERT_EQ(App().ComponentCount(), 2 + call);
    auto* form = dynamic_cast<TModalForm*>(App().Components(1 + call));
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(mainEnabledDuringModal);
    EXPECT_TRUE(IsWindowEnabled(main->Handle()));
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->HelpIdStr, L"企业浏览器安装升级appMsgForm");
    made.push_back(form);
  }
  EXPECT_NE(made[0], made[1]);
}

TEST_F(FormsTest, ShowFormShowsAnMdiChildModelessly) {
  ui::RegisterFormClass<TMdiChild>(L"TMdiChild");
  auto* main = App().CreateForm<TFm_Main>();
  main->Show();
  main->ShowForm(L"TMdiChild");
  ASSERT_EQ(App().ComponentCount(), 2);
  auto* child = dynamic_cast<TMdiChild*>(App().Components(1));
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->Visible());
  EXPECT_FALSE(child->Modal());
  EXPECT_EQ(GetParent(child->Handle()), main->Handle());
  EXPECT_TRUE(IsWindowEnabled(main->Handle()));
}

TEST_F(FormsTest, UnknownClassNameGivesNothing) {
  auto* main = App().CreateForm<TFm_Main>();
  EXPECT_EQ(main->GetClassName(L"TNoSuchForm"), nullptr);
  main->ShowForm(L"TNoSuchForm");
  EXPECT_EQ(App().ComponentCount(), 1);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace tovi

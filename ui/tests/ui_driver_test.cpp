// tovi-uidriver against a live form of this process: what a person sees and
// does, from another program.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "ui/aalabel.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/form.h"
#include "ui/stdctrls.h"
#include "ui/tests/support.h"

namespace tovi::ui {
namespace {

const wchar_t kTitle[] = L"驱动测试窗口";

std::wstring Driver() {
  std::wstring path = L"Z:" + Utf8ToWide(TOVI_UIDRIVER);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return L"\"" + path + L"\"";
}

test::ProcessResult RunDriver(const std::wstring& args) { return test::RunPumping(Driver() + L" " + args); }

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().Initialize();
    App().SetTitle(L"驱动测试");
    form_ = App().CreateForm<Form>();
    form_->SetCaption(kTitle);
    form_->SetClientSize(400, 200);
    start_ = new Button(form_, form_);
    start_->SetCaption(L"开始安装");
    start_->SetBounds(20, 20, 120, 30);
    hidden_ = new Button(form_, form_);
    hidden_->SetCaption(L"运行企业浏览器");
    hidden_->SetVisible(false);
    auto* label = new AALabel(form_, form_);
    label->SetCaption(L"安装进度描述");
    label->SetBounds(20, 80, 0, 0);
    form_->Show();
  }
  void TearDown() override { App().DestroyComponents(); }

  Form* form_ = nullptr;
  Button* start_ = nullptr;
  Button* hidden_ = nullptr;
};

TEST_F(DriverTest, ListsTheControlsWithTheirTexts) {
  test::ProcessResult r = RunDriver(L"list " + std::wstring(kTitle));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0u);
  std::wstring out = Utf8ToWide(r.output);
  EXPECT_NE(out.find(L"Button\t"), std::wstring::npos) << r.output;
  EXPECT_NE(out.find(L"\tvisible\t开始安装\n"), std::wstring::npos) << r.output;
  EXPECT_NE(out.find(L"\thidden\t运行企业浏览器\n"), std::wstring::npos) << r.output;
  EXPECT_NE(out.find(L"\tvisible\t安装进度描述\n"), std::wstring::npos) << r.output;
}

TEST_F(DriverTest, ItsClickRunsWhatClickRuns) {
  std::vector<Object*> senders;
  start_->OnClick = [&](Object* sender) { senders.push_back(sender); };
  start_->Click();
  test::ProcessResult r = RunDriver(L"click " + std::wstring(kTitle) + L" 开始安装");
  EXPECT_EQ(r.exitCode, 0u);
  ASSERT_TRUE(test::PumpUntil([&] { return senders.size() == 2; }));
  EXPECT_EQ(senders, (std::vector<Object*>{start_, start_}));

  // Nobody can click what is not shown, nor a button of a window that a
  // modal one has disabled.
  int hiddenClicks = 0;
  hidden_->OnClick = [&](Object*) { ++hiddenClicks; };
  r = RunDriver(L"--timeout 500 click " + std::wstring(kTitle) + L" 运行企业浏览器");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(hiddenClicks, 0);
  EnableWindow(form_->Handle(), FALSE);
  r = RunDriver(L"--timeout 500 click " + std::wstring(kTitle) + L" 开始安装");
  EnableWindow(form_->Handle(), TRUE);
  EXPECT_EQ(r.exitCode, 1u);
  App().ProcessMessages();
  EXPECT_EQ(senders.size(), 2u);
}

TEST_F(DriverTest, AnswersTheMessageBoxAClickOpens) {
  struct {
    const wchar_t* answer;
    int expected;
  } cases[] = {{L"yes", mrYes}, {L"no", mrNo}};
  for (auto c : cases) {
    int chosen = 0;
    start_->OnClick = [&](Object*) { chosen = ConfirmDialog(L"企业浏览器安装完毕，是否要立即启动？"); };
    test::ProcessResult r =
        RunDriver(L"click " + std::wstring(kTitle) + L" 开始安装 ; answer 驱动测试 " + c.answer);
    EXPECT_EQ(r.exitCode, 0u) << c.answer;
    ASSERT_TRUE(test::PumpUntil([&] { return chosen != 0; })) << c.answer;
    EXPECT_EQ(chosen, c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace tovi::ui

// The application's message loop: its own program, since a loop that has
// ended stays ended.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "ui/application.h"
#include "ui/form.h"

namespace tovi::ui {
namespace {

int ticks = 0;
void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) { ++ticks; }

TEST(Run, IdlesShowsTheMainFormAndEndsWhenTheMainFormCloses) {
  Application& app = App();
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  Form* main = app.CreateForm<Form>();
  Form* second = app.CreateForm<Form>();
  EXPECT_TRUE(GetWindowLongW(main->Handle(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_EQ(GetWindow(second->Handle(), GW_OWNER), main->Handle());

  std::vector<std::wstring> errors;
  app.OnException = [&](Object*, const std::exception& e) { errors.push_back(ErrorMessageOf(e)); };
  int idles = 0, ticksByThirdIdle = -1;
  bool mainVisible = false;
  app.OnIdle = [&](Object* sender, bool& done) {
    EXPECT_EQ(sender, &app);
    ++idles;
    mainVisible = main->Visible();
    if (idles <= 3) {
      done = false;  // called again without waiting for a message
      if (idles == 3) ticksByThirdIdle = ticks;
      return;
    }
    if (idles == 4) throw Exception(L"空闲时出错");  // shown, and the loop goes on
    if (idles == 5) PostMessageW(main->Handle(), WM_CLOSE, 0, 0);
  };
  struct Watched : Form {
    using Form::Form;
    ~Watched() override { ++*freed; }
    int* freed = nullptr;
  };
  int freed = 0;
  auto* still = app.CreateForm<Watched>();
  still->freed = &freed;
  HWND stillWindow = still->Handle();

  // The only message that can end a wait.
  UINT_PTR timer = SetTimer(nullptr, 0, 300, &Tick);
  app.Run();
  KillTimer(nullptr, timer);

  // What is still alive goes as the loop ends, not after the program entry.
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(IsWindow(stillWindow));
  EXPECT_EQ(app.ComponentCount(), 0);
  EXPECT_EQ(app.MainForm(), nullptr);
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(mainVisible);
  EXPECT_EQ(ticksByThirdIdle, 0);
  EXPECT_GE(idles, 5);
  EXPECT_EQ(errors, (std::vector<std::wstring>{L"空闲时出错"}));
  app.OnIdle = nullptr;
  app.OnException = nullptr;
}

}  // namespace
}  // namespace tovi::ui

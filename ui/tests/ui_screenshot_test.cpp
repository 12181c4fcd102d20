// A form with every kind of control, Chinese texts and the shadowed heading,
// rendered on the display and saved as ui_screenshot.png beside this
// program. Fails when a label's area comes out blank.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/win/program_path.h"
#include "ui/aalabel.h"
#include "ui/application.h"
#include "ui/form.h"
#include "ui/image.h"
#include "ui/stdctrls.h"
#include "ui/tests/png.h"
#include "ui/tests/support.h"

namespace tovi::ui {
namespace {

const Color kBackground = Rgb(164, 209, 255);

Font Chinese(const wchar_t* name, int height, Color color, bool bold = true) {
  Font f;
  f.name = name;
  f.height = height;
  f.charset = GB2312_CHARSET;
  f.color = color;
  f.style.bold = bold;
  f.quality = FontQuality::Antialiased;
  return f;
}

AALabel* Label(Form* form, const wchar_t* text, int x, int y, const Font& font) {
  auto* label = new AALabel(form, form);
  label->SetFont(font);
  label->SetCaption(text);
  label->SetBounds(x, y, label->Width(), label->Height());
  return label;
}

// Pixels of a control's area (in the form's client coordinates) that pass `test`.
template <typename Test>
int Count(const Pixels& shot, WinControl* c, Test test) {
  int n = 0;
  for (int y = c->Top(); y < c->Top() + c->Height(); ++y) {
    for (int x = c->Left(); x < c->Left() + c->Width(); ++x) {
      if (x >= 0 && y >= 0 && x < shot.width && y < shot.height && test(shot.at(x, y))) ++n;
    }
  }
  return n;
}

// Pixels on a control's outermost rows and columns that pass `test`: text
// there was cut by the control's edge.
template <typename Test>
int CountOnEdges(const Pixels& shot, WinControl* c, Test test) {
  int n = 0, left = c->Left(), top = c->Top(), right = left + c->Width() - 1, bottom = top + c->Height() - 1;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      bool edge = x == left || x == right || y == top || y == bottom;
      if (edge && x >= 0 && y >= 0 && x < shot.width && y < shot.height && test(shot.at(x, y))) ++n;
    }
  }
  return n;
}

TEST(Screenshot, EveryControlRendersWithChineseTextAndTheShadowedHeading) {
  App().Initialize();
  auto* form = App().CreateForm<Form>();
  form->SetCaption(L"企业浏览器安装升级");
  form->SetBorderStyle(BorderStyle::Dialog);
  form->SetClientSize(807, 355);
  form->SetColor(kBackground);

  auto* logo = new Image(form, form);
  logo->LoadFromResource(GetModuleHandleW(nullptr), L"TESTLOGO");
  logo->SetBounds(34, 27, 44, 44);
  logo->SetCursor(Cursor::HandPoint);
  Label(form, L"澄远企业浏览器", 96, 24, Chinese(L"微软雅黑", -21, colors::WindowText))->SetCursor(Cursor::HandPoint);
  Label(form, L"© 2021 澄远软件 版权所有", 96, 56, Chinese(L"Tahoma", -11, colors::WindowText, false));

  auto* heading = new AALabel(form, form);
  heading->SetFont(Chinese(L"黑体", -40, colors::White));
  heading->SetAutoSize(false);
  heading->SetBounds(312, 24, 243, 42);
  heading->SetLayout(VerticalAlignment::Center);
  Shadow shadow;
  shadow.enabled = true;
  shadow.color = colors::Black;
  shadow.offsetX = shadow.offsetY = 1;
  shadow.blur = 100;
  heading->SetShadow(shadow);
  heading->SetCaption(L"网络安装程序");

  AALabel* title = Label(form, L"安装内容:", 112, 160, Chinese(L"黑体", -16, colors::WindowText));
  AALabel* progress = Label(form, L"正在解压缩浏览器文件", 216, 160, Chinese(L"黑体", -16, colors::Maroon));
  auto* bar = new ProgressBar(form, form);
  bar->SetBounds(112, 200, 585, 25);
  bar->SetPosition(57);
  auto* percent = new AALabel(form, form);
  percent->SetFont(Chinese(L"黑体", -16, colors::Maroon));
  percent->SetAutoSize(false);
  percent->SetBounds(336, 248, 113, 16);
  percent->SetAlignment(Alignment::Center);
  percent->SetCaption(L"57%");
  auto* open = new Button(form, form);
  open->SetFont(Chinese(L"微软雅黑", -16, colors::WindowText));
  open->SetCaption(L"运行企业浏览器");
  open->SetBounds(560, 153, 137, 41);
  auto* start = new Button(form, form);
  start->SetFont(Chinese(L"微软雅黑", -16, colors::WindowText));
  start->SetCaption(L"开始安装");
  start->SetBounds(560, 264, 137, 41);
  auto* edit = new Edit(form, form);
  edit->SetBounds(112, 300, 200, 24);
  SetWindowTextW(edit->Handle(), L"中文输入框");

  form->Show();
  RedrawWindow(form->Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  App().ProcessMessages();

  // The client area as it is on the screen.
  POINT origin{0, 0};
  ClientToScreen(form->Handle(), &origin);
  Dib capture(form->ClientWidth(), form->ClientHeight());
  {
    ScopedWindowDc screen(nullptr);
    ASSERT_TRUE(BitBlt(capture.Dc(), 0, 0, capture.Width(), capture.Height(), screen.Get(), origin.x, origin.y, SRCCOPY));
  }
  Pixels shot = capture.Read();
  std::vector<uint8_t> png = test::EncodePng(shot);
  std::wstring path = ProgramDir() + L"ui_screenshot.png";
  FILE* file = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(file, nullptr);
  fwrite(png.data(), 1, png.size(), file);
  fclose(file);

  const uint32_t bg = ToPixel(kBackground);
  auto notBackground = [bg](uint32_t p) { return (p & 0xFFFFFF) != bg; };
  for (WinControl* label : {static_cast<WinControl*>(title), static_cast<WinControl*>(progress),
                            static_cast<WinControl*>(percent)}) {
    EXPECT_GT(Count(shot, label, notBackground), 20) << label->Left() << "," << label->Top();
  }
  // The heading: white glyphs and their dark shadow.
  EXPECT_GT(Count(shot, heading, [](uint32_t p) { return RedOf(p) > 230 && GreenOf(p) > 230 && BlueOf(p) > 230; }), 200);
  EXPECT_GT(Count(shot, heading, [](uint32_t p) { return RedOf(p) < 80 && GreenOf(p) < 80 && BlueOf(p) < 80; }), 100);
  // Nothing of it is cut: its glyphs reach past their advance and the blurred
  // shadow past them, and the designed 243 x 42 is too small for that.
  auto textPixel = [bg](uint32_t p) {
    return std::abs(RedOf(p) - RedOf(bg)) > 16 || std::abs(GreenOf(p) - GreenOf(bg)) > 16 ||
           std::abs(BlueOf(p) - BlueOf(bg)) > 16;
  };
  EXPECT_EQ(CountOnEdges(shot, heading, textPixel), 0)
      << heading->Left() << "," << heading->Top() << " " << heading->Width() << "x" << heading->Height();
  // Maroon text is drawn in maroon, on the form's colour around it.
  EXPECT_GT(Count(shot, progress, [](uint32_t p) { return RedOf(p) > 100 && GreenOf(p) < 60 && BlueOf(p) < 60; }), 20);
  EXPECT_GT(Count(shot, progress, [bg](uint32_t p) { return (p & 0xFFFFFF) == bg; }), 100);
  // The picture: its blue disc.
  EXPECT_GT(Count(shot, logo, [](uint32_t p) { return BlueOf(p) > 180 && RedOf(p) < 80; }), 500);
  for (WinControl* c : {static_cast<WinControl*>(bar), static_cast<WinControl*>(open),
                        static_cast<WinControl*>(start), static_cast<WinControl*>(edit)}) {
    EXPECT_GT(Count(shot, c, notBackground), 100);
  }
}

}  // namespace
}  // namespace tovi::ui

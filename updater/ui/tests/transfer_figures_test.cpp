// The download window's figures: units, rounding, the "not yet" case and
// how the rate and time left follow a transfer.
#include "updater/ui/transfer_figures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>

namespace tovi::updater {
namespace {

constexpr std::int64_t KB = 1024;
constexpr std::int64_t MB = 1024 * KB;

TEST(TransferFigures, SizesAndRatesInKbMbWithOneDecimal) {
  struct {
    std::int64_t bytes;
    const wchar_t* text;
  } cases[] = {
      {-5, L"0.0 KB"},           {0, L"0.0 KB"},
      {100, L"0.1 KB"},          {1536, L"1.5 KB"},
      {1023 * KB, L"1023.0 KB"}, {MB - 51, L"1.0 MB"},  // 1023.95 KB rounds up into the next unit
      {MB, L"1.0 MB"},           {3 * MB + MB / 4, L"3.3 MB"},
      {157 * MB, L"157.0 MB"},   {5 * 1024 * MB, L"5.0 GB"},
  };
  for (auto c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(FormatRate(0), L"0.0 KB/s");
  EXPECT_EQ(FormatRate(-1), L"0.0 KB/s");
  EXPECT_EQ(FormatRate(1.5 * MB), L"1.5 MB/s");
  EXPECT_EQ(FormatRate(700), L"0.7 KB/s");
}

TEST(TransferFigures, TimeLeftInMinutesAndSecondsInBothLanguages) {
  struct {
    double seconds;
    const wchar_t* english;
    const wchar_t* chinese;
  } cases[] = {
      {0, L"0 s", L"0 秒"},
      {0.2, L"1 s", L"1 秒"},
      {44.1, L"45 s", L"45 秒"},
      {59.5, L"1 min 00 s", L"1 分 00 秒"},
      {61, L"1 min 05 s", L"1 分 05 秒"},
      {125, L"2 min 05 s", L"2 分 05 秒"},
      {3599, L"60 min 00 s", L"60 分 00 秒"},
      {1e12, L"5940 min 00 s", L"5940 分 00 秒"},
  };
  for (auto c : cases) {
    EXPECT_EQ(FormatTimeLeft(c.seconds, TextsFor(UpgradeLanguage::English)), c.english) << c.seconds;
    EXPECT_EQ(FormatTimeLeft(c.seconds, TextsFor(UpgradeLanguage::Chinese)), c.chinese) << c.seconds;
  }
}

// Feeds a transfer sampled every `step` seconds from `from` to `to` at the
// rate `bytesPerSecond(t)`; returns the bytes at the end.
std::int64_t Feed(TransferFigures& f, double from, double to, double step, std::int64_t bytes,
                  const std::function<double(double)>& bytesPerSecond) {
  double exact = static_cast<double>(bytes);
  for (double t = from + step; t <= to + 1e-9; t += step) {
    exact += bytesPerSecond(t) * step;
    f.Add(t, static_cast<std::int64_t>(exact));
  }
  return static_cast<std::int64_t>(exact);
}

TEST(TransferFigures, NothingToShowUntilASecondAfterTheFirstByte) {
  TransferFigures f;
  f.Add(0.2, 100 * KB);
  f.Add(1.1, 400 * KB);
  EXPECT_FALSE(f.Rate());
  EXPECT_FALSE(f.SecondsLeft(MB));

  // Two seconds of connecting do not lower the rate.
  TransferFigures slowStart;
  slowStart.Add(2.0, 0);
  slowStart.Add(2.5, 50 * KB);
  slowStart.Add(3.0, 100 * KB);
  EXPECT_FALSE(slowStart.Rate());
  slowStart.Add(3.5, 150 * KB);
  ASSERT_TRUE(slowStart.Rate());
  EXPECT_NEAR(*slowStart.Rate(), 100 * KB, 1);
  EXPECT_EQ(slowStart.SecondsLeft(0), 0.0);
}

TEST(TransferFigures, SteadyJitteryChangingAndStalledTransfers) {
  // Steady 1 MB/s, sampled densely (samples under 0.1 s apart are held over,
  // not lost) and sparsely.
  for (double step : {0.01, 0.25, 1.0}) {
    TransferFigures f;
    Feed(f, 0, 10, step, 0, [](double) { return double(MB); });
    ASSERT_TRUE(f.Rate()) << step;
    EXPECT_NEAR(*f.Rate(), MB, MB * 0.01) << step;
    EXPECT_NEAR(*f.SecondsLeft(5 * MB), 5.0, 0.05) << step;
  }

  // Reads that alternate between half and one and a half times the rate:
  // the time left stays within 5%.
  {
    TransferFigures f;
    int n = 0;
    std::int64_t done = Feed(f, 0, 2, 0.25, 0, [](double) { return double(MB); });
    double lo = 1e30, hi = 0;
    for (double t = 2.25; t <= 30; t += 0.25) {
      done += (n++ % 2 ? 3 : 1) * MB / 8;
      f.Add(t, done);
      lo = std::min(lo, *f.SecondsLeft(60 * MB));
      hi = std::max(hi, *f.SecondsLeft(60 * MB));
    }
    EXPECT_GT(lo, 60 * 0.95);
    EXPECT_LT(hi, 60 * 1.05);
  }

  // The line doubles its speed: the rate follows within ten seconds.
  {
    TransferFigures f;
    std::int64_t done = Feed(f, 0, 10, 0.25, 0, [](double) { return double(MB); });
    Feed(f, 10, 20, 0.25, done, [](double) { return double(2 * MB); });
    EXPECT_NEAR(*f.Rate(), 2 * MB, 2 * MB * 0.05);
  }

  // Nothing comes in: the rate sinks, and after 5 s there is no time left to give.
  {
    TransferFigures f;
    std::int64_t done = Feed(f, 0, 10, 0.25, 0, [](double) { return double(MB); });
    Feed(f, 10, 14.5, 0.25, done, [](double) { return 0.0; });
    ASSERT_TRUE(f.SecondsLeft(MB));
    EXPECT_LT(*f.Rate(), MB * 0.3);
    Feed(f, 14.5, 15.5, 0.25, done, [](double) { return 0.0; });
    EXPECT_FALSE(f.SecondsLeft(MB));
    ASSERT_TRUE(f.Rate());
    f.Add(16.0, done + 100 * KB);  // moving again
    EXPECT_TRUE(f.SecondsLeft(MB));
  }
}

TEST(TransferFigures, FillInPutsValuesInOrder) {
  EXPECT_EQ(FillIn(L"%2 of %1, 100%%", {L"a", L"b"}), L"b of a, 100%");
  EXPECT_EQ(FillIn(L"%3|%", {L"a"}), L"|%");
}

}  // namespace
}  // namespace tovi::updater

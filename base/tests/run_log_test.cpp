#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log.h"

namespace tovi {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::string all = ReadAll(p), line;
  std::istringstream in(all);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovi-runlog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RunLogTest, EachRunRotatesTheEarlierOnesAndKeepsAFew) {
  const fs::path path = dir_ / "logs" / "tovisetup.log";
  for (int run = 1; run <= 5; ++run) {
    RunLog log;
    ASSERT_TRUE(log.Open(path, {3, 1 << 20}));
    log.Line(L"run " + std::to_wstring(run));
  }
  EXPECT_NE(ReadAll(path).find("run 5"), std::string::npos);
  EXPECT_NE(ReadAll(RunLog::RotatedName(path, 1)).find("run 4"), std::string::npos);
  EXPECT_NE(ReadAll(RunLog::RotatedName(path, 2)).find("run 3"), std::string::npos);
  EXPECT_FALSE(fs::exists(RunLog::RotatedName(path, 3)));
  EXPECT_EQ(RunLog::RotatedName(path, 2).filename(), "tovisetup.2.log");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(RunLogTest, OneLinePerStepWithItsTimeInUtf8) {
  const fs::path path = dir_ / "a.log";
  RunLog log;
  log.SetClock([] { return std::string("2026-12-17 11:03:00.123 +08:00"); });
  ASSERT_TRUE(log.Open(path));
  log.Line(L"企业浏览器 1.0.3\r\nsecond part");
  log.Final(L"exit code 0");
  log.Close();
  EXPECT_EQ(ReadAll(path),
            "2026-12-17 11:03:00.123 +08:00  \xE4\xBC\x81\xE4\xB8\x9A\xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8 1.0.3  second part\r\n"
            "2026-12-17 11:03:00.123 +08:00  exit code 0\r\n");
}

TEST_F(RunLogTest, ARunPastItsSizeCountsWhatItLeavesOutAndStillWritesTheOutcome) {
  const fs::path path = dir_ / "a.log";
  RunLog log;
  ASSERT_TRUE(log.Open(path, {2, 4096}));
  for (int i = 0; i < 1000; ++i) log.Line(L"request " + std::to_wstring(i) + L" 206 65536 bytes");
  log.Final(L"outcome: installed, exit code 0");
  log.Close();
  const auto lines = Lines(path);
  EXPECT_LE(ReadAll(path).size(), 4096u + 200u);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[lines.size() - 2].find("lines left out"), std::string::npos);
  EXPECT_NE(lines.back().find("outcome: installed, exit code 0"), std::string::npos);
}

TEST_F(RunLogTest, ThreadsWriteWholeLines) {
  const fs::path path = dir_ / "a.log";
  RunLog log;
  ASSERT_TRUE(log.Open(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Line(L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L" end");
    });
  for (auto& t : threads) t.join();
  log.Close();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 4), "end\r") << l;
}

TEST_F(RunLogTest, ALogThatCannotBeMadeWritesNothingAndRaisesNothing) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  RunLog log;
  EXPECT_FALSE(log.Open(dir_ / "file" / "a.log"));
  EXPECT_FALSE(log.IsOpen());
  log.Line(L"nothing");
  log.Final(L"nothing");
}

TEST(RunLogText, TimeStampShape) {
  const std::string s = LocalTimeStamp();
  ASSERT_EQ(s.size(), 30u) << s;
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], ' ');
  EXPECT_EQ(s[19], '.');
  EXPECT_TRUE(s[24] == '+' || s[24] == '-') << s;
}

TEST(RunLogText, AddressesLoseTheirLogin) {
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"https://user:secret@dist.example.com/app/tovi/tovi.inf", L"https://dist.example.com/app/tovi/tovi.inf"},
      {L"https://a@b:p%40ss@host:8443/x?y=@z", L"https://host:8443/x?y=@z"},
      {L"https://dist.example.com/a@b/tovi.zip", L"https://dist.example.com/a@b/tovi.zip"},
      {L"https://host", L"https://host"},
      {L"not an address", L"not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovi

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fleet/access_log.h"
#include "fleet/fleet.h"
#include "fleet/render.h"
#include "fleet/report.h"

namespace tovi::fleet {
namespace {

const char kId1[] = "0123456789abcdef0123456789abcdef";
const char kId2[] = "fedcba9876543210fedcba9876543210";
const char kId3[] = "00000000000000000000000000000003";

Report MakeReport(const std::string& id, const std::string& browser, int code, const std::string& step = "") {
  Report r;
  r.id = id;
  r.browser = browser;
  r.runtime = "2.1.0";
  r.installer = "1.0.0";
  r.code = code;
  r.outcome = OutcomeWord(code);
  r.step = step;
  r.ring = "broad";
  r.duration_ms = 1234;
  return r;
}

// An access-log line as nginx writes it, `day` in December 2026, UTC+8.
std::string Line(int day, int hour, const std::string& target, int status = 204) {
  char t[64];
  std::snprintf(t, sizeof t, "%02d/Dec/2026:%02d:00:00 +0800", day, hour);
  return "10.0.0.7 - - [" + std::string(t) + "] \"GET " + target + " HTTP/1.1\" " + std::to_string(status) +
         " 0 \"-\" \"ToviSetup/1.0\"";
}

std::string ReportLine(int day, int hour, const Report& r) { return Line(day, hour, "/app/tovi/report?" + ReportQuery(r)); }

TEST(ReportQuery, RoundTripsEveryFieldThroughPercentEncoding) {
  Report r = MakeReport(kId1, "1.0.4+build.7", 6, "install");
  r.ring = "pilot_2";
  std::string q = ReportQuery(r);
  EXPECT_NE(q.find("b=1.0.4%2Bbuild.7"), std::string::npos) << q;
  Report back;
  std::string why;
  ASSERT_TRUE(ParseReportQuery(q, back, &why)) << why;
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.browser, r.browser);
  EXPECT_EQ(back.runtime, r.runtime);
  EXPECT_EQ(back.installer, r.installer);
  EXPECT_EQ(back.outcome, "write-failed");
  EXPECT_EQ(back.code, 6);
  EXPECT_EQ(back.step, "install");
  EXPECT_EQ(back.ring, "pilot_2");
  EXPECT_EQ(back.duration_ms, 1234);
}

TEST(ReportQuery, ReadsLaterFormatsFieldsAndUppercaseIds) {
  Report r;
  ASSERT_TRUE(ParseReportQuery("v=1&id=0123456789ABCDEF0123456789ABCDEF&o=installed&c=0&k=abc&&bucket=7", r));
  EXPECT_EQ(r.id, kId1);
  EXPECT_EQ(r.browser, "");
}

TEST(ReportQuery, RefusesMalformedQueries) {
  const std::string ok = std::string("id=") + kId1 + "&o=installed&c=0";
  const char* bad[] = {
      "id=0123&o=installed&c=0&v=1",                              // short id
      "v=2&id=0123456789abcdef0123456789abcdef&o=installed&c=0",  // another format
      "id=0123456789abcdef0123456789abcdef&o=installed&c=0",      // no version
      "v=1&id=0123456789abcdef0123456789abcdeg&o=installed&c=0",  // not hex
      "v=1&v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0",
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=-1",
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0&d=x",
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0&b=1.0%2",
      "v=1&id=0123456789abcdef0123456789abcdef&o=&c=0",
      "v=1&id=0123456789abcdef0123456789abcdef&o=%3Cscript%3E&c=0",  // markup as a word
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0&s=a%20b",
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c=0&b=%1B%5B31m",  // terminal escape
      "v=1&id=0123456789abcdef0123456789abcdef&o=installed&c",
  };
  Report r;
  ASSERT_TRUE(ParseReportQuery("v=1&" + ok, r));
  for (const char* q : bad) {
    std::string why;
    EXPECT_FALSE(ParseReportQuery(q, r, &why)) << q;
    EXPECT_FALSE(why.empty()) << q;
  }
}

TEST(AccessLog, ReadsCombinedLinesInUtc) {
  AccessLine a;
  ASSERT_TRUE(ParseCombinedLine(
      "192.0.2.1 - alice [17/Dec/2026:08:03:00 +0800] \"GET /app/tovi/report?v=1 HTTP/1.1\" 204 0 \"-\" \"Mozilla/5.0 (x)\"",
      a));
  EXPECT_EQ(DateTimeText(a.time), "2026-12-17 00:03 UTC");
  EXPECT_EQ(a.method, "GET");
  EXPECT_EQ(a.target, "/app/tovi/report?v=1");
  EXPECT_EQ(a.status, 204);
  ASSERT_TRUE(ParseCombinedLine("::1 - - [01/Jan/2027:00:30:00 -0500] \"-\" 400 150 \"-\" \"-\" range=\"-\"", a));
  EXPECT_EQ(DateTimeText(a.time), "2027-01-01 05:30 UTC");
  EXPECT_TRUE(a.method.empty());

  const char* bad[] = {
      "",
      "garbage",
      "1.2.3.4 - - 17/Dec/2026:08:03:00 +0800 \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"",
      "1.2.3.4 - - [17/Foo/2026:08:03:00 +0800] \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"",
      "1.2.3.4 - - [17/Dec/2026:25:03:00 +0800] \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"",
      "1.2.3.4 - - [17/Dec/2026:08:03:00 +0800] \"GET / HTTP/1.1\" 2x0 5 \"-\" \"-\"",
      "1.2.3.4 - - [17/Dec/2026:08:03:00 +0800] \"GET / HTTP/1.1\" 200 5 \"-\"",
      "1.2.3.4 - - [17/Dec/2026:08:03:00 +0800] \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"x",
      "1.2.3.4 - - [17/Dec/2026:08:03:00 +0800] \"GET / HTTP/1.1",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseCombinedLine(line, a)) << line;
}

TEST(Versions, CompareNumbersAsNumbers) {
  EXPECT_GT(CompareVersions("1.0.10", "1.0.9"), 0);
  EXPECT_LT(CompareVersions("1.0", "1.0.1"), 0);
  EXPECT_EQ(CompareVersions("1.02", "1.2"), 0);
  EXPECT_LT(CompareVersions("1.0.4-beta", "1.0.5"), 0);
}

// The same reports in reverse order (a rotated file read first) give the
// same picture: each machine by its latest report.
TEST(Fleet, LatestReportWinsWhateverTheOrderRead) {
  std::vector<std::string> lines = {
      ReportLine(1, 10, MakeReport(kId1, "1.0.3", 0)),
      ReportLine(2, 10, MakeReport(kId2, "1.0.3", 3, "check")),
      ReportLine(2, 11, MakeReport(kId1, "1.0.3", 7, "close")),
      Line(2, 12, "/app/tovi/tovi.inf", 200),
      ReportLine(3, 10, MakeReport(kId1, "1.0.10", 0, "done")),
      ReportLine(3, 12, MakeReport(kId2, "1.0.3", 3, "check")),
      "not a log line",
      Line(3, 13, "/app/tovi/report?v=1&id=bad&o=installed&c=0"),
      ReportLine(20, 10, MakeReport(kId3, "1.0.9", 0)),
  };
  auto summarize = [](const std::vector<std::string>& in) {
    Fleet fleet;
    for (const auto& l : in) fleet.AddLine(l);
    Options o;
    o.targets.push_back({"1.0.9", 50});
    return fleet.Summarize(o);
  };
  Summary a = summarize(lines);
  std::reverse(lines.begin(), lines.end());
  Summary b = summarize(lines);
  EXPECT_EQ(TextReport(a, 0), TextReport(b, 0));
  EXPECT_EQ(HtmlReport(a, 0), HtmlReport(b, 0));

  EXPECT_EQ(a.counts.lines, 9u);
  EXPECT_EQ(a.counts.reports, 6u);
  EXPECT_EQ(a.counts.other_requests, 1u);
  EXPECT_EQ(a.counts.bad_lines, 2u);
  EXPECT_EQ(a.counts.bad_reports, 1u);
  EXPECT_EQ(a.machines, 3u);

  ASSERT_EQ(a.browsers.size(), 3u);
  EXPECT_EQ(a.browsers[0].version, "1.0.10");
  EXPECT_EQ(a.browsers[2].version, "1.0.3");
  EXPECT_EQ(a.newest_browser, "1.0.10");

  ASSERT_EQ(a.rollouts.size(), 2u);
  EXPECT_EQ(a.rollouts[0].machines, 1u);   // at 1.0.10
  EXPECT_EQ(a.rollouts[1].version, "1.0.9");
  EXPECT_EQ(a.rollouts[1].machines, 2u);   // 1.0.9 or newer
  EXPECT_DOUBLE_EQ(a.rollouts[1].target_percent, 50);

  // Day by day, from the first report's day (UTC) to the last line's.
  EXPECT_EQ(DateText(a.days.front() * 86400), "2026-12-01");
  EXPECT_EQ(DateText(a.days.back() * 86400), "2026-12-20");
  ASSERT_EQ(a.daily_versions, (std::vector<std::string>{"1.0.10", "1.0.9", "1.0.3"}));
  EXPECT_EQ(a.daily_browsers[0], (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(a.daily_browsers[2], (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(a.daily_browsers.back(), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_DOUBLE_EQ(a.rollouts[0].daily_percent[2], 50.0);

  ASSERT_EQ(a.failures.size(), 2u);
  EXPECT_EQ(a.failures[0].code, 3);
  EXPECT_EQ(a.failures[0].step, "check");
  EXPECT_EQ(a.failures[0].reports, 2u);
  ASSERT_EQ(a.failures[0].machines.size(), 1u);
  EXPECT_EQ(a.failures[0].machines[0].id, kId2);
  EXPECT_TRUE(a.failures[0].machines[0].still);
  EXPECT_EQ(a.failures[1].code, 7);
  EXPECT_EQ(a.failures[1].still_failing, 0u);  // installed since

  // Not seen for 7 days before the newest line (Dec 20).
  ASSERT_EQ(a.stale.size(), 2u);
  EXPECT_EQ(a.stale[0].id, kId1);  // the longest unseen first
}

TEST(Fleet, StaleMachinesCountFromTheGivenNow) {
  Fleet fleet;
  fleet.AddLine(ReportLine(1, 10, MakeReport(kId1, "1.0.3", 0)));
  fleet.AddLine(ReportLine(9, 10, MakeReport(kId2, "1.0.3", 0)));
  Options o;
  o.now = DaysFromCivil(2026, 12, 10) * 86400;
  o.stale_days = 3;
  Summary s = fleet.Summarize(o);
  ASSERT_EQ(s.stale.size(), 1u);
  EXPECT_EQ(s.stale[0].id, kId1);
  EXPECT_EQ(DateText(s.days.back() * 86400), "2026-12-10");
}

// Whatever got into the summary, the page shows it as text: no markup, no
// script, nothing fetched.
TEST(Html, EscapesEverythingFromTheLogs) {
  Summary s;
  s.machines = 1;
  s.newest_browser = "<script>alert(1)</script>";
  s.browsers = {{"<img src=x onerror=alert(1)>", 1}};
  s.daily_versions = {"\"><svg onload=alert(1)>"};
  s.days = {20000};
  s.daily_browsers = {{1}};
  Rollout r;
  r.version = "'><script>";
  r.target_percent = 10;
  r.of = 1;
  r.daily_percent = {0};
  s.rollouts = {r};
  FailureGroup g;
  g.code = 3;
  g.outcome = "<b>x</b>";
  g.step = "</svg><script>";
  g.machines = {{"<i>id</i>", 0, true}};
  s.failures = {g};
  s.stale = {{"<u>id</u>", 0, "&lt;", "", "", "<o>", "", 1}};
  std::string html = HtmlReport(s, 0);
  for (const char* raw : {"<script", "<img", "<svg onload", "<b>", "<i>", "<u>", "<o>", "'>", "&lt;<"}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("&amp;lt;"), std::string::npos);
  EXPECT_EQ(html.find("://"), std::string::npos);
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fleet_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text, bool gzip) {
    std::string path = (dir_ / name).string();
    if (gzip) {
      gzFile f = gzopen(path.c_str(), "wb");
      gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
      gzclose(f);
    } else {
      std::ofstream(path, std::ios::binary) << text;
    }
    return path;
  }

  static std::vector<std::string> Lines(const std::string& path, std::size_t max_line, LogReadResult* result,
                                        std::vector<bool>* overlong = nullptr) {
    std::vector<std::string> out;
    *result = ReadLogFile(path, [&](std::string_view l, bool o) {
      out.emplace_back(l);
      if (overlong) overlong->push_back(o);
    }, max_line);
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(LogFiles, PlainAndGzipGiveTheSameLines) {
  std::string text = "one\r\ntwo\n\n" + std::string(3 << 20, 'x') + "\nlast without newline";
  LogReadResult r1, r2;
  std::vector<bool> o1, o2;
  auto plain = Lines(Write("access.log", text, false), 16, &r1, &o1);
  auto gz = Lines(Write("access.log.2.gz", text, true), 16, &r2, &o2);
  ASSERT_TRUE(r1.ok) << r1.error;
  ASSERT_TRUE(r2.ok) << r2.error;
  EXPECT_EQ(plain, gz);
  EXPECT_EQ(o1, o2);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[0], "one");
  EXPECT_EQ(plain[2], "");
  EXPECT_EQ(plain[3], std::string(16, 'x'));
  EXPECT_EQ(o1, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(plain[4], "last without new");
}

TEST_F(LogFiles, DamagedOrMissingFilesAreReported) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a rotated log\n";
  std::string path = Write("access.log.3.gz", text, true);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  LogReadResult r;
  auto lines = Lines(path, 100, &r);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_LT(lines.size(), 20000u);
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], "line 0 of a rotated log");
  }

  Lines((dir_ / "missing.log").string(), 100, &r);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace tovi::fleet

// Which entry names may be written, which entries are refused, and when
// progress is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip/entry_name.h"
#include "zip/progress.h"

namespace tovi::zip {
namespace {

TEST(EntryName, AcceptedNamesSplitIntoSegments) {
  struct {
    const char* name;
    std::vector<std::string> segments;
    bool folder;
  } cases[] = {
      {"a.txt", {"a.txt"}, false},
      {"bin/locales/zh-CN.pak", {"bin", "locales", "zh-CN.pak"}, false},
      {"bin\\libcef.dll", {"bin", "libcef.dll"}, false},  // Windows writers use '\'
      {"swiftshader/", {"swiftshader"}, true},
      {"./a//b/./c", {"a", "b", "c"}, false},
      {"\xE6\x96\x87\xE6\xA1\xA3/\xE8\xAF\xB4\xE6\x98\x8E.txt", {"\xE6\x96\x87\xE6\xA1\xA3", "\xE8\xAF\xB4\xE6\x98\x8E.txt"}, false},
      {"..a/b..c/.hidden", {"..a", "b..c", ".hidden"}, false},
      {"CONFIG.sys", {"CONFIG.sys"}, false},  // only the exact device names
      {"COM10", {"COM10"}, false},
      {"LPT0.txt", {"LPT0.txt"}, false},
  };
  for (const auto& c : cases) {
    EntryPath p = ParseEntryName(c.name);
    EXPECT_TRUE(p.Safe()) << c.name << ": " << p.refusal;
    EXPECT_EQ(p.segments, c.segments) << c.name;
    EXPECT_EQ(p.isFolder, c.folder) << c.name;
  }
}

TEST(EntryName, RefusedNames) {
  const char* cases[] = {
      "",
      "a/../../x",
      "..",
      "../x",
      "a/..",
      "..\\x",
      "a\\..\\..\\x",
      "/etc/passwd",
      "\\x",
      "C:x",
      "C:\\Windows\\x.dll",
      "c:/x",
      "\\\\server\\share\\x",
      "//server/share/x",
      "\\\\?\\C:\\x",
      "\\\\.\\PhysicalDrive0",
      "x:stream",
      "a/b.txt::$DATA",
      "CON",
      "con",
      "nul.txt",
      "NUL .txt",
      "a/AUX/b",
      "prn.tar.gz",
      "COM1",
      "lpt9.log",
      "CONIN$",
      "COM\xC2\xB9",
      "a./b",
      "a/b ",
      "...",
      "a/. ./b",
      "a<b",
      "a|b",
      "a?",
      "a*",
      "a\"b",
      "tab\there",
      "tovi.exe.0000abcd.tovi-part",
      "a/b.TOVI-PART",
      "./",
  };
  for (const char* name : cases) {
    EntryPath p = ParseEntryName(name);
    if (std::string(name) == "./") {
      // Nothing but the destination itself: a harmless folder entry.
      EXPECT_TRUE(p.Safe());
      EXPECT_TRUE(p.segments.empty());
      continue;
    }
    EXPECT_FALSE(p.Safe()) << "accepted: " << name;
    EXPECT_TRUE(p.segments.empty()) << name;
  }
}

TEST(EntryName, SpecialFileEntries) {
  constexpr std::uint8_t kDos = 0, kUnix = 3, kNtfs = 10, kDarwin = 19;
  struct {
    std::uint8_t host;
    std::uint32_t attributes;
    bool special;
  } cases[] = {
      {kUnix, 0100644u << 16, false},  // regular file
      {kUnix, 0040755u << 16, false},  // folder
      {kUnix, 0, false},               // no mode stored
      {kUnix, 0120777u << 16, true},   // symbolic link
      {kDarwin, 0120755u << 16, true},
      {kUnix, 0020644u << 16, true},  // character device
      {kUnix, 0060644u << 16, true},  // block device
      {kUnix, 0010644u << 16, true},  // pipe
      {kUnix, 0140755u << 16, true},  // socket
      {kDos, 0xA0000020u, false},     // the high half means nothing for DOS
      {kNtfs, 0120777u << 16, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSpecialFileEntry(c.host, c.attributes), c.special) << int(c.host) << " " << std::oct << c.attributes;
}

TEST(Progress, PercentOfTotal) {
  struct {
    std::int64_t done, total;
    std::int32_t percent;
  } cases[] = {
      {0, 1000, 0}, {9, 1000, 0}, {10, 1000, 1}, {999, 1000, 99}, {1000, 1000, 100}, {2000, 1000, 100},
      {-5, 1000, 0}, {0, 0, 100},  // an archive of empty files
      {6000000000000, 12000000000000, 50}, {INT64_MAX - 1, INT64_MAX, 99}, {INT64_MAX, INT64_MAX, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(Progress, ThrottleReportsNewPercentagesAndHeartbeats) {
  using namespace std::chrono_literals;
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  ProgressThrottle t(1000, 50ms);
  std::int32_t p = -1;
  EXPECT_TRUE(t.Due(0, t0, p));
  EXPECT_EQ(p, 0);
  EXPECT_FALSE(t.Due(9, t0 + 10ms, p));  // same percentage, too soon
  EXPECT_TRUE(t.Due(10, t0 + 11ms, p));  // a new one is reported at once
  EXPECT_EQ(p, 1);
  EXPECT_FALSE(t.Due(15, t0 + 60ms, p));
  EXPECT_TRUE(t.Due(15, t0 + 61ms, p));  // a heartbeat: same percentage, 50 ms on
  EXPECT_EQ(p, 1);
  EXPECT_TRUE(t.Due(5, t0 + 200ms, p));  // never backwards
  EXPECT_EQ(p, 1);
  EXPECT_TRUE(t.Due(1000, t0 + 201ms, p));  // 100 waits for the end of the run
  EXPECT_EQ(p, 99);
  EXPECT_FALSE(t.Due(1000, t0 + 202ms, p));
}

}  // namespace
}  // namespace tovi::zip

// Package extraction against real archives: what lands where, what is
// refused before anything is written, what a failure leaves, and progress.
// Portable: runs natively and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "setup/extract.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include "zip/tests/test_archive.h"

namespace tovi {
namespace {

using namespace test;

bool NoTempFiles(const fs::path& root) {
  for (const std::string& f : FilesBelow(root))
    if (f.find(".tovi-part") != std::string::npos) return false;
  return true;
}

void ExpectMessageHasCode(const EipzZip& e) {
  EXPECT_EQ(e.Message().rfind(std::to_wstring(e.Code) + L": ", 0), 0u) << WideToUtf8(e.Message());
}

class ExtractPackageTest : public TempFolderTest {
 protected:
  fs::path Archive(const std::vector<TestEntry>& entries, const std::string& name = "package.zip") {
    fs::path p = dir_ / U8(name);
    WriteArchive(p, entries);
    return p;
  }
  fs::path Dest() const { return dir_ / "dest"; }
};

TEST_F(ExtractPackageTest, WritesTreeReplacesFilesKeepsForeignOnes) {
  WriteFile(Dest() / "a.txt", "old");
  WriteFile(Dest() / "foreign.txt", "mine");
  WriteFile(Dest() / "sub" / "foreign.dat", "mine too");
  fs::path zip = Archive({{"a.txt", "new"},
                          {"sub/b.txt", "b", ZIP_CM_STORE},
                          {"sub/deep/er/c.bin", SampleData(300000)},
                          {"empty/", ""},
                          {"zero.txt", ""}});

  // An empty handler: extraction runs in full without reports.
  ExtractPackage(W(zip), W(Dest()), {});

  EXPECT_EQ(FilesBelow(Dest()), (std::vector<std::string>{"a.txt", "foreign.txt", "sub/b.txt", "sub/deep/er/c.bin",
                                                           "sub/foreign.dat", "zero.txt"}));
  EXPECT_EQ(ReadFile(Dest() / "a.txt"), "new");
  EXPECT_EQ(ReadFile(Dest() / "foreign.txt"), "mine");
  EXPECT_EQ(ReadFile(Dest() / "sub" / "b.txt"), "b");
  EXPECT_EQ(ReadFile(Dest() / "sub" / "deep" / "er" / "c.bin"), SampleData(300000));
  EXPECT_TRUE(fs::is_directory(Dest() / "empty"));
  EXPECT_EQ(fs::file_size(Dest() / "zero.txt"), 0u);
  EXPECT_TRUE(fs::exists(zip));  // the package stays where it is
}

TEST_F(ExtractPackageTest, StoredAndDeflatedEntriesOfEverySize) {
  std::vector<TestEntry> entries;
  for (zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE})
    for (std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{(1 << 20) + 7}, std::size_t{3 << 20}})
      entries.push_back({std::to_string(method) + "/" + std::to_string(size), SampleData(size, unsigned(size)), method});
  ExtractPackage(W(Archive(entries)), W(Dest()), {});
  for (const TestEntry& e : entries) EXPECT_EQ(ReadFile(Dest() / U8(e.name)), e.data) << e.name;
}

TEST_F(ExtractPackageTest, NameOfTheLongestLegalLength) {
  // 244 characters: legal everywhere, yet not with an ending added to it.
  const std::string name = "sub/" + std::string(240, 'n') + ".dll";
  ExtractPackage(W(Archive({{name, "long"}})), W(Dest()), {});
  EXPECT_EQ(FilesBelow(Dest()), std::vector<std::string>{name});
}

TEST_F(ExtractPackageTest, ChineseNames) {
  // 企业浏览器/说明.txt in a folder 中文 (UTF-8 flag set by libzip).
  const std::string folder = "\xE4\xB8\xAD\xE6\x96\x87";
  const std::string name = "\xE4\xBC\x81\xE4\xB8\x9A\xE6\xB5\x8F\xE8\xA7\x88\xE5\x99\xA8/\xE8\xAF\xB4\xE6\x98\x8E.txt";
  fs::path zip = Archive({{name, "zh"}}, folder + ".zip");
  ExtractPackage(W(zip), W(Dest() / U8(folder)), {});
  EXPECT_EQ(ReadFile(Dest() / U8(folder) / U8(name)), "zh");
}

TEST_F(ExtractPackageTest, MissingOrNonZipArchiveFailsAtScanWritingNothing) {
  WriteFile(dir_ / "not-a-zip.zip", SampleData(5000));
  fs::create_directories(Dest());
  for (const char* name : {"missing.zip", "not-a-zip.zip"}) {
    TipzZip zip;
    zip.ArchiveFile = W(dir_ / name);
    try {
      zip.Scan();
      ADD_FAILURE() << name << " scanned";
    } catch (const EipzZip& e) {
      ExpectMessageHasCode(e);
      if (std::string(name) == "not-a-zip.zip") {
        EXPECT_EQ(e.Code, ZIP_ER_NOZIP);
      }
    }
    EXPECT_THROW(ExtractPackage(W(dir_ / name), W(Dest()), {}), EipzZip) << name;
    EXPECT_TRUE(fs::is_empty(Dest())) << name;
  }
}

TEST_F(ExtractPackageTest, EmptyFileIsNoArchive) {
  // A download cut to nothing: taken for an archive without entries, the
  // install would go on with none.
  WriteFile(dir_ / "tovi.zip", "");
  try {
    ExtractPackage(W(dir_ / "tovi.zip"), W(Dest()), {});
    ADD_FAILURE() << "extracted";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, ZIP_ER_NOZIP);
  }
}

TEST_F(ExtractPackageTest, UnsafeEntryRefusesWholeArchiveBeforeWriting) {
  struct {
    TestEntry bad;
    int code;
  } cases[] = {
      {{"a/../../x", "evil"}, zip::kUnsafeEntryName},
      {{"..\\x", "evil"}, zip::kUnsafeEntryName},
      {{"C:x", "evil"}, zip::kUnsafeEntryName},
      {{"nul.txt", "evil"}, zip::kUnsafeEntryName},
      {{"link", "/etc/passwd", ZIP_CM_STORE, true}, zip::kSpecialEntry},
  };
  for (const auto& c : cases) {
    // Safe entries first: none of them may be written either.
    fs::path zip = Archive({{"good.txt", "good"}, {"sub/good.txt", "good"}, c.bad});
    try {
      ExtractPackage(W(zip), W(Dest()), {});
      ADD_FAILURE() << c.bad.name << " extracted";
    } catch (const EipzZip& e) {
      EXPECT_EQ(e.Code, c.code) << c.bad.name;
      ExpectMessageHasCode(e);
    }
    EXPECT_FALSE(fs::exists(Dest())) << c.bad.name;
    EXPECT_FALSE(fs::exists(dir_ / "x")) << c.bad.name;
  }
}

TEST_F(ExtractPackageTest, EntriesSharingDataRefusedAtScan) {
  // Two central records for one local entry: the same bytes written twice,
  // the way a small archive writes gigabytes.
  const std::string data = SampleData(4000);
  std::string same = ReadFile(Archive({{"a.txt", data}, {"b.txt", data}}));
  std::vector<CentralRecord> records = CentralRecords(same);
  PutU32(same, records[1].at + 42, records[0].localOffset);

  // A record pointing into another entry's data, where a complete local
  // entry of its own is stored.
  std::string inner = ReadFile(Archive({{"b.txt", "hello", ZIP_CM_STORE}}, "inner.zip"));
  inner.resize(30 + GetU16(inner, 26) + GetU16(inner, 28) + 5);
  std::string nested = ReadFile(Archive({{"a.bin", inner, ZIP_CM_STORE}, {"b.txt", "hello", ZIP_CM_STORE}}));
  records = CentralRecords(nested);
  std::size_t aData = records[0].localOffset + 30 + GetU16(nested, records[0].localOffset + 26) +
                      GetU16(nested, records[0].localOffset + 28);
  ASSERT_EQ(nested.compare(aData, inner.size(), inner), 0);
  PutU32(nested, records[1].at + 42, static_cast<std::uint32_t>(aData));

  for (const std::string& bytes : {same, nested}) {
    WriteFile(dir_ / "package.zip", bytes);
    TipzZip zip;
    zip.ArchiveFile = W(dir_ / "package.zip");
    try {
      zip.Scan();
      ADD_FAILURE() << "scanned";
    } catch (const EipzZip& e) {
      EXPECT_EQ(e.Code, zip::kOverlappingEntries);
      ExpectMessageHasCode(e);
      EXPECT_NE(e.Message().find(L"b.txt"), std::wstring::npos) << WideToUtf8(e.Message());
    }
    EXPECT_THROW(ExtractPackage(W(dir_ / "package.zip"), W(Dest()), {}), EipzZip);
    EXPECT_FALSE(fs::exists(Dest()));
  }
}

TEST_F(ExtractPackageTest, MoreThanTheVolumeHoldsRefusedBeforeWriting) {
  // Entries that declare nearly 4 GiB each, twice the free space in all.
  const std::uint64_t free = fs::space(dir_).available, each = 0xFFFFFFFEu;
  const std::uint64_t count = 2 * free / each + 1;
  if (count > 4096) GTEST_SKIP() << "too much free space to fill with declared sizes";
  std::vector<TestEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) entries.push_back({std::to_string(i) + ".bin", "x"});
  std::string bytes = ReadFile(Archive(entries));
  for (const CentralRecord& r : CentralRecords(bytes)) PutU32(bytes, r.at + 24, static_cast<std::uint32_t>(each));
  WriteFile(dir_ / "package.zip", bytes);

  try {
    ExtractPackage(W(dir_ / "package.zip"), W(Dest()), {});
    ADD_FAILURE() << "extracted";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, zip::kNoSpace);
    EXPECT_NE(e.Message().find(L"MB free"), std::wstring::npos) << WideToUtf8(e.Message());
  }
  EXPECT_FALSE(fs::exists(Dest()));
}

TEST_F(ExtractPackageTest, CorruptEntryKeepsOldFileAndLeavesNoTemporaryFile) {
  const std::string fresh = SampleData(2 << 20, 7);
  fs::path zip = Archive({{"big.dll", fresh, ZIP_CM_STORE}, {"other.txt", "other"}});
  // One flipped byte in the middle of the stored data: only the CRC tells.
  std::string bytes = ReadFile(zip);
  std::size_t at = bytes.find(fresh.substr(1 << 20, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  WriteFile(zip, bytes);
  WriteFile(Dest() / "big.dll", "old version");

  try {
    ExtractPackage(W(zip), W(Dest()), {});
    ADD_FAILURE() << "corrupt entry extracted";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, ZIP_ER_CRC);
    ExpectMessageHasCode(e);
    EXPECT_NE(e.Message().find(L"big.dll"), std::wstring::npos);
  }
  EXPECT_EQ(ReadFile(Dest() / "big.dll"), "old version");
  EXPECT_TRUE(NoTempFiles(Dest()));
}

TEST_F(ExtractPackageTest, BrokenDeflateStreamFailsAndKeepsOldFile) {
  const std::string fresh = SampleData(3 << 20, 13);
  const std::string good = ReadFile(Archive({{"big.dll", fresh}}));
  const CentralRecord r = CentralRecords(good).at(0);
  const std::uint32_t compressed = GetU32(good, r.at + 20);
  const std::size_t data = r.localOffset + 30 + GetU16(good, r.localOffset + 26) + GetU16(good, r.localOffset + 28);
  struct {
    const char* what;
    std::string bytes;
    std::vector<int> codes;
  } cases[] = {{"garbled", good, {ZIP_ER_ZLIB, ZIP_ER_CRC}}, {"cut short", good, {ZIP_ER_EOF}}};
  for (std::size_t i = data + compressed / 2; i < data + compressed / 2 + 64; ++i) cases[0].bytes[i] = '\x55';
  PutU32(cases[1].bytes, r.at + 20, compressed / 2);
  PutU32(cases[1].bytes, r.localOffset + 18, compressed / 2);

  for (const auto& c : cases) {
    WriteFile(dir_ / "package.zip", c.bytes);
    WriteFile(Dest() / "big.dll", "old version");
    try {
      ExtractPackage(W(dir_ / "package.zip"), W(Dest()), {});
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const EipzZip& e) {
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.Code), c.codes.end())
          << c.what << ": " << WideToUtf8(e.Message());
      EXPECT_NE(e.Message().find(L"big.dll"), std::wstring::npos) << c.what;
    }
    EXPECT_EQ(ReadFile(Dest() / "big.dll"), "old version") << c.what;
    EXPECT_TRUE(NoTempFiles(Dest())) << c.what;
  }
}

TEST_F(ExtractPackageTest, FailureStopsTheOtherWorkerBeforeItReplacesAFile) {
  // One worker inflates the large entry while the other fails on a small
  // corrupt one: the call fails, so the large file may not be replaced.
  const std::string corrupt = SampleData(1 << 20, 11);
  fs::path zip = Archive({{"libcef.dll", SampleData(64 << 20, 12)}, {"bad.pak", corrupt, ZIP_CM_STORE}});
  std::string bytes = ReadFile(zip);
  std::size_t at = bytes.find(corrupt.substr(1 << 19, 64));
  ASSERT_NE(at, std::string::npos);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  WriteFile(zip, bytes);
  WriteFile(Dest() / "libcef.dll", "old version");

  try {
    ExtractPackage(W(zip), W(Dest()), {});
    ADD_FAILURE() << "corrupt entry extracted";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, ZIP_ER_CRC);
    EXPECT_NE(e.Message().find(L"bad.pak"), std::wstring::npos) << WideToUtf8(e.Message());
  }
  EXPECT_TRUE(ReadFile(Dest() / "libcef.dll") == "old version");  // not printed: 64 MB
  EXPECT_TRUE(NoTempFiles(Dest()));
}

struct Report {
  std::wstring filename;
  std::int64_t bytes;
  std::int32_t percent;
  std::thread::id thread;
};

class Recorder {
 public:
  void OnProgress(TipzZip* Sender, const std::wstring& Data, const std::vector<std::uint8_t>& DataB,
                  const std::wstring& Filename, std::int64_t BytesProcessed, std::int32_t PercentProcessed) {
    EXPECT_NE(Sender, nullptr);
    EXPECT_TRUE(Data.empty() && DataB.empty());
    reports.push_back({Filename, BytesProcessed, PercentProcessed, std::this_thread::get_id()});
    if (throwAt >= 0 && PercentProcessed >= throwAt) throw std::runtime_error("stopped by the handler");
  }
  std::vector<Report> reports;
  std::int32_t throwAt = -1;
};

TEST_F(ExtractPackageTest, ProgressIsMonotonicMovesInsideLargeEntryAndEndsAt100) {
  const std::size_t big = 48 << 20;
  std::vector<TestEntry> entries{{"libcef.dll", SampleData(big, 3)}};
  for (int i = 0; i < 20; ++i) entries.push_back({"locales/" + std::to_string(i) + ".pak", SampleData(50000, unsigned(i))});
  fs::path zip = Archive(entries);
  Recorder rec;

  ExtractPackage(W(zip), W(Dest()), BindProgress(&rec, &Recorder::OnProgress));

  ASSERT_FALSE(rec.reports.empty());
  int insideBig = 0;
  for (std::size_t i = 0; i < rec.reports.size(); ++i) {
    const Report& r = rec.reports[i];
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    if (i > 0) {
      EXPECT_GE(r.percent, rec.reports[i - 1].percent);
      EXPECT_GE(r.bytes, rec.reports[i - 1].bytes);
    }
    if (i + 1 < rec.reports.size()) {
      EXPECT_LT(r.percent, 100);
    }
    if (r.percent > 0 && r.percent < 100 && r.filename == L"libcef.dll") ++insideBig;
  }
  EXPECT_GE(insideBig, 3);
  EXPECT_EQ(rec.reports.back().percent, 100);
  EXPECT_EQ(rec.reports.back().bytes, std::int64_t(big + 20 * 50000));
  EXPECT_EQ(ReadFile(Dest() / "libcef.dll").size(), big);
}

TEST_F(ExtractPackageTest, ErrorFromHandlerStopsExtractionAndPassesUnchanged) {
  fs::path zip = Archive({{"libcef.dll", SampleData(24 << 20, 5)}, {"a.txt", "a"}, {"b.txt", "b"}});
  WriteFile(Dest() / "libcef.dll", "old");
  Recorder rec;
  rec.throwAt = 1;
  EXPECT_THROW(ExtractPackage(W(zip), W(Dest()), BindProgress(&rec, &Recorder::OnProgress)), std::runtime_error);
  EXPECT_EQ(rec.reports.back().percent < 100, true);
  EXPECT_TRUE(NoTempFiles(Dest()));
}

TEST_F(ExtractPackageTest, LaterEntryForTheSameFileWins) {
  // libzip will not add a name twice: written under stand-in names, renamed
  // in the bytes. Large first and large last, so that either entry may end
  // last when both are inflated at once.
  const std::string big = std::string(3 << 20, 'x'), small = "later";
  std::string sameName = "same.txt";
#ifdef _WIN32
  sameName = "SAME.txt";  // one file there, whatever the case of its name
#endif
  struct {
    std::string first, last;
  } cases[] = {{big, small}, {small, big}};
  for (const auto& c : cases) {
    for (int round = 0; round < 8; ++round) {
      fs::path zip = Archive({{"same.txt", c.first, ZIP_CM_STORE}, {"SAME.tmp", c.last, ZIP_CM_STORE}});
      std::string bytes = ReadFile(zip);
      for (std::size_t at; (at = bytes.find("SAME.tmp")) != std::string::npos;) bytes.replace(at, 8, sameName);
      WriteFile(zip, bytes);
      Recorder rec;
      ExtractPackage(W(zip), W(Dest()), BindProgress(&rec, &Recorder::OnProgress));
      ASSERT_EQ(FilesBelow(Dest()).size(), 1u);
      ASSERT_TRUE(ReadFile(Dest() / "same.txt") == c.last) << "round " << round << ", first " << c.first.size();
      EXPECT_EQ(rec.reports.back().percent, 100);
      fs::remove_all(Dest());
    }
  }
}

#ifndef _WIN32
// The destination may hold links made by anyone before the install: nothing
// is written through one, and the refusal comes before anything is written.
TEST_F(ExtractPackageTest, LinkOnTheWayRefusedBeforeWriting) {
  const fs::path elsewhere = dir_ / "elsewhere";
  struct {
    const char* what;
    fs::path link;  // made as a link to `elsewhere` (or a file in it)
    bool toFile;
  } cases[] = {
      {"folder below the destination", Dest() / "bin", false},
      {"the target file itself", Dest() / "a.txt", true},
      {"the destination itself", Dest(), false},
  };
  fs::path zip = Archive({{"good.txt", "good"}, {"bin/x.dll", "evil"}, {"a.txt", "evil"}});
  for (const auto& c : cases) {
    fs::remove_all(Dest());
    fs::remove_all(elsewhere);
    WriteFile(elsewhere / "outside.txt", "outside");
    fs::create_directories(c.link.parent_path());
    if (c.toFile) {
      fs::create_symlink(elsewhere / "outside.txt", c.link);
    } else {
      fs::create_directory_symlink(elsewhere, c.link);
    }
    try {
      ExtractPackage(W(zip), W(Dest()), {});
      ADD_FAILURE() << c.what << ": extracted";
    } catch (const EipzZip& e) {
      EXPECT_EQ(e.Code, zip::kLinkOnTheWay) << c.what;
      ExpectMessageHasCode(e);
    }
    EXPECT_EQ(FilesBelow(elsewhere), std::vector<std::string>{"outside.txt"}) << c.what;
    EXPECT_EQ(ReadFile(elsewhere / "outside.txt"), "outside") << c.what;
    EXPECT_FALSE(fs::exists(Dest() / "good.txt")) << c.what;
  }
}

// An entry that inflates past its declared size is cut off there: libzip
// compares the size only at the end, so a lying entry would fill the disk
// first. The disk here: a file size limit for this process.
TEST_F(ExtractPackageTest, EntryLongerThanDeclaredStopsAtThatSize) {
  std::string bytes = ReadFile(Archive({{"bomb.bin", std::string(64 << 20, '\0')}}));
  const CentralRecord r = CentralRecords(bytes).at(0);
  PutU32(bytes, r.at + 24, 1000);
  PutU32(bytes, r.localOffset + 22, 1000);
  WriteFile(dir_ / "package.zip", bytes);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 16 << 20;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int code = 0;
  try {
    ExtractPackage(W(dir_ / "package.zip"), W(Dest()), {});
  } catch (const EipzZip& e) {
    code = e.Code;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(code, ZIP_ER_INCONS);  // not ZIP_ER_WRITE from the full "disk"
  EXPECT_TRUE(NoTempFiles(Dest()));
}

// Archives from Info-ZIP's zip: ZIP64 records and its way of storing UTF-8
// names. The tool runs on the host only.
TEST_F(ExtractPackageTest, Zip64ArchiveFromZipTool) {
  const std::string zh = "\xE8\xAF\xB4\xE6\x98\x8E.txt";  // 说明.txt
  WriteFile(dir_ / "src" / "bin" / "libcef.dll", SampleData(1 << 20, 9));
  WriteFile(dir_ / "src" / U8(zh), "zh");
  std::string cmd = "cd '" + (dir_ / "src").string() + "' && zip -q -r -fz ../z64.zip . >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "zip tool missing";
  std::string bytes = ReadFile(dir_ / "z64.zip");
  ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";

  ExtractPackage(W(dir_ / "z64.zip"), W(Dest()), {});
  EXPECT_EQ(ReadFile(Dest() / "bin" / "libcef.dll"), SampleData(1 << 20, 9));
  EXPECT_EQ(ReadFile(Dest() / U8(zh)), "zh");
}

// Scan reads the central directory and the local headers itself: archives
// as other writers make them must still pass (data descriptors of a piped
// zip, ZIP64 records, extra fields). Writers missing on the host are left out.
TEST_F(ExtractPackageTest, ArchivesFromOtherWriters) {
  const std::string zh = "\xE8\xAF\xB4\xE6\x98\x8E.txt";  // 说明.txt
  WriteFile(dir_ / "src" / "bin" / "libcef.dll", SampleData(1 << 20, 14));
  WriteFile(dir_ / "src" / U8(zh), "zh");
  WriteFile(dir_ / "src" / "empty.txt", "");
  const std::string in = "cd '" + (dir_ / "src").string() + "' && ";
  const char* writers[][2] = {
      {"zip, piped", "zip -q -r - . > ../w.zip"},
      {"zip, piped ZIP64", "zip -q -r -fz - . > ../w.zip"},
      {"bsdtar", "bsdtar --format zip -cf ../w.zip ."},
      {"7z", "7z a -tzip -bso0 -bsp0 ../w.zip ."},
      {"python", "python3 -c \"import shutil; shutil.make_archive('../w', 'zip', '.')\""},
  };
  int ran = 0;
  for (const auto& w : writers) {
    fs::remove(dir_ / "w.zip");
    if (std::system((in + "(" + w[1] + ") >/dev/null 2>&1").c_str()) != 0) continue;
    ++ran;
    fs::remove_all(Dest());
    EXPECT_NO_THROW(ExtractPackage(W(dir_ / "w.zip"), W(Dest()), {})) << w[0];
    EXPECT_EQ(FilesBelow(Dest()), (std::vector<std::string>{"bin/libcef.dll", "empty.txt", zh})) << w[0];
    EXPECT_TRUE(ReadFile(Dest() / "bin" / "libcef.dll") == SampleData(1 << 20, 14)) << w[0];
  }
  if (ran == 0) GTEST_SKIP() << "no ZIP writer on the host";
}
#endif

}  // namespace
}  // namespace tovi

// The component's settings that extraction honours, and its code page.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>

#include "zip/ipz_zip.h"
#include "zip/tests/test_archive.h"

namespace tovi {
namespace {

using namespace test;

using ZipComponentTest = TempFolderTest;

TEST_F(ZipComponentTest, OverwriteOffKeepsExistingFilesAndExcludedEntriesStayOut) {
  WriteArchive(dir_ / "p.zip", {{"keep.txt", "new"}, {"fresh.txt", "new"}, {"Skip/Me.txt", "new"}});
  WriteFile(dir_ / "out" / "keep.txt", "old");
  TipzZip zip;
  zip.OverwriteFiles = false;
  zip.ExcludedFiles = {L"skip/me.TXT"};  // ASCII case folded
  zip.ArchiveFile = W(dir_ / "p.zip");
  zip.Scan();
  zip.ExtractToPath = W(dir_ / "out");
  std::int32_t last = -1;
  zip.OnProgress = [&](TipzZip*, const std::wstring&, const std::vector<std::uint8_t>&, const std::wstring&,
                       std::int64_t, std::int32_t percent) { last = percent; };
  zip.ExtractAll();
  EXPECT_EQ(FilesBelow(dir_ / "out"), (std::vector<std::string>{"fresh.txt", "keep.txt"}));
  EXPECT_EQ(ReadFile(dir_ / "out" / "keep.txt"), "old");
  EXPECT_EQ(last, 100);
}

TEST_F(ZipComponentTest, CodePageDecidesHowUnflaggedNamesRead) {
  // UTF-8 bytes of 说明.txt stored raw, without the UTF-8 flag, as many
  // Windows tools do.
  const std::string raw = "\xE8\xAF\xB4\xE6\x98\x8E.txt";
  WriteArchive(dir_ / "p.zip", {{raw, "x"}});
  // libzip flags the name as UTF-8: take the flag off in both headers.
  std::string bytes = ReadFile(dir_ / "p.zip");
  for (auto [signature, at] : {std::pair<const char*, std::size_t>{"PK\x03\x04", 7}, {"PK\x01\x02", 9}}) {
    std::size_t header = bytes.find(signature);
    ASSERT_NE(header, std::string::npos);
    ASSERT_TRUE(bytes[header + at] & 0x08);
    bytes[header + at] = static_cast<char>(bytes[header + at] & ~0x08);
  }
  WriteFile(dir_ / "p.zip", bytes);

  TipzZip utf8;
  EXPECT_EQ(utf8.CodePage(), 65001);
  utf8.ArchiveFile = W(dir_ / "p.zip");
  utf8.Scan();
  EXPECT_EQ(utf8.Entries().at(0).name, Utf8ToWide(raw));

  TipzZip oem;
  oem.Config(L"CodePage=437");
  oem.ArchiveFile = W(dir_ / "p.zip");
  oem.Scan();
  EXPECT_NE(oem.Entries().at(0).name, Utf8ToWide(raw));

  EXPECT_THROW(oem.Config(L"CodePage=936"), EipzZip);
}

// NameAsExtracted, which tools that index entries by their raw names judge
// archives by, says what this component does: a Unicode path field that
// renames an entry (its CRC matches the raw name) makes the archive refused,
// one that does not is ignored.
TEST_F(ZipComponentTest, UnicodePathFieldThatRenamesAnEntryIsRefusedAsNameAsExtractedSays) {
  const std::string raw = "readme.txt";
  const std::uint32_t rawCrc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), 10));
  for (std::uint32_t crc : {rawCrc, rawCrc ^ 1}) {
    std::string field = std::string("\x01") + "0000" + "tovi.exe";
    PutU32(field, 1, crc);
    int err = 0;
    zip_t* za = zip_open((dir_ / "u.zip").u8string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    zip_int64_t i = zip_file_add(za, raw.c_str(), zip_source_buffer(za, "x", 1, 0), 0);
    ASSERT_GE(i, 0);
    // libzip writes no 0x7075 field of its own: written under another id, renamed below.
    ASSERT_EQ(zip_file_extra_field_set(za, static_cast<zip_uint64_t>(i), 0x6666, ZIP_EXTRA_FIELD_NEW,
                                       reinterpret_cast<const zip_uint8_t*>(field.data()),
                                       static_cast<zip_uint16_t>(field.size()), ZIP_FL_CENTRAL | ZIP_FL_LOCAL),
              0);
    ASSERT_EQ(zip_close(za), 0);
    std::string bytes = ReadFile(dir_ / "u.zip");
    for (std::size_t at = 0; (at = bytes.find("\x66\x66\x0d\x00", at)) != std::string::npos;) {
      bytes[at++] = '\x75';
      bytes[at++] = '\x70';
    }
    WriteFile(dir_ / "u.zip", bytes);

    const CentralRecord record = CentralRecords(bytes).at(0);
    const auto* extra = reinterpret_cast<const std::uint8_t*>(bytes.data() + record.at + 46 + raw.size());
    std::string expected = zip::NameAsExtracted(raw, extra, GetU16(bytes, record.at + 30));
    EXPECT_EQ(expected, crc == rawCrc ? "tovi.exe" : raw);
    TipzZip zip;
    zip.ArchiveFile = W(dir_ / "u.zip");
    if (expected != raw) {
      EXPECT_THROW(zip.Scan(), EipzZip);
    } else {
      zip.Scan();
      EXPECT_EQ(zip.Entries().at(0).name, Utf8ToWide(raw));
    }
  }
}

#ifndef _WIN32
// Encrypted entries take libzip's own reading. Info-ZIP's zip makes them; it
// runs on the host only.
TEST_F(ZipComponentTest, EncryptedEntryWithPassword) {
  WriteFile(dir_ / "src" / "secret.txt", SampleData(200000, 4));
  std::string cmd = "cd '" + (dir_ / "src").string() + "' && zip -q -P hush ../p.zip secret.txt >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "zip tool missing";
  auto extract = [&](const std::wstring& password) {
    TipzZip zip;
    zip.Password = password;
    zip.ArchiveFile = W(dir_ / "p.zip");
    zip.Scan();
    zip.ExtractToPath = W(dir_ / "out");
    zip.ExtractAll();
  };
  try {
    extract(L"");
    ADD_FAILURE() << "extracted without a password";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, ZIP_ER_NOPASSWD);
  }
  EXPECT_THROW(extract(L"wrong"), EipzZip);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "secret.txt"));
  extract(L"hush");
  EXPECT_EQ(ReadFile(dir_ / "out" / "secret.txt"), SampleData(200000, 4));
}
#endif

}  // namespace
}  // namespace tovi

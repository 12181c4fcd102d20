// Package extraction against Windows paths and file sharing: the path forms
// the install sequence builds, and a target that another process holds open.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/win/dll.h"
#include "base/win/scoped.h"
#include "setup/extract.h"
#include "zip/tests/test_archive.h"

namespace tovi {
namespace {

using namespace test;

// A symbolic link to a folder, removed again at the end. Wine's
// CreateSymbolicLinkW reports success and makes nothing, and Wine makes no
// junctions (FSCTL_SET_REPARSE_POINT fails): there a Unix symbolic link
// stands in, which Wine shows as a folder with the reparse-point attribute,
// as Windows shows a link or junction.
class FolderLink {
 public:
  FolderLink(const std::wstring& link, const std::wstring& target) : link_(link) {
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) && Made()) return;
    char* from = UnixName(link);
    char* to = UnixName(target);
    if (from && to) Unix({"ln", "-s", to, from});
    HeapFree(GetProcessHeap(), 0, from);
    HeapFree(GetProcessHeap(), 0, to);
    unix_ = true;
  }
  ~FolderLink() {
    if (!unix_) {
      RemoveDirectoryW(link_.c_str());
    } else if (char* name = UnixName(link_)) {
      Unix({"rm", "-f", name});
      HeapFree(GetProcessHeap(), 0, name);
    }
  }
  bool Made() const {
    DWORD a = GetFileAttributesW(link_.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  }

 private:
  static char* UnixName(const std::wstring& path) {
    auto f = win::GetProc<char* (*)(const wchar_t*)>(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    return f ? f(path.c_str()) : nullptr;
  }
  static void Unix(std::vector<std::string> args) {
    auto spawn = win::GetProc<int (*)(char* const*, int)>(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp");
    if (!spawn) return;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawn(argv.data(), 1);
  }
  std::wstring link_;
  bool unix_ = false;
};

class ExtractPackageWinTest : public TempFolderTest {
 protected:
  // The folder as the install sequence spells folders: backslashes, and
  // with a trailing one.
  std::wstring Folder() const { return W(dir_.lexically_normal()) + L"\\"; }
};

TEST_F(ExtractPackageWinTest, ChineseArchivePathWithDoubledBackslash) {
  // ExeDir (ending in a backslash) + "\" + package name, in a folder 企业浏览器.
  const std::wstring exeDir = Folder() + L"\x4F01\x4E1A\x6D4F\x89C8\x5668\\";
  ASSERT_TRUE(CreateDirectoryW(exeDir.c_str(), nullptr));
  WriteArchive(dir_ / "made.zip", {{"tovi.exe", "exe"}, {"locales/zh-CN.pak", "pak"}});
  const std::wstring archive = exeDir + L"\\" + L"tovi.zip";
  ASSERT_TRUE(MoveFileW(W(dir_ / "made.zip").c_str(), (exeDir + L"tovi.zip").c_str()));

  ExtractPackage(archive, Folder() + L"out", {});
  EXPECT_EQ(ReadFile(dir_ / "out" / "tovi.exe"), "exe");
  EXPECT_EQ(ReadFile(dir_ / "out" / "locales" / "zh-CN.pak"), "pak");
}

TEST_F(ExtractPackageWinTest, DestinationWithAndWithoutTrailingBackslash) {
  fs::path zip = dir_ / "p.zip";
  WriteArchive(zip, {{"a.txt", "a"}, {"sub/b.txt", "b"}});
  // InstallDir "c:\tovi\" and RuntimeDir "c:\tovi\bin", as the callers pass them.
  const std::wstring installDir = Folder() + L"tovi\\";
  const std::wstring runtimeDir = installDir + L"bin";
  ASSERT_TRUE(CreateDirectoryW(installDir.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(runtimeDir.c_str(), nullptr));

  ExtractPackage(W(zip), runtimeDir, {});
  ExtractPackage(W(zip), installDir, {});
  EXPECT_EQ(FilesBelow(dir_ / "tovi"), (std::vector<std::string>{"a.txt", "bin/a.txt", "bin/sub/b.txt", "sub/b.txt"}));
}

TEST_F(ExtractPackageWinTest, TargetOpenWithoutWriteSharingFailsAndKeepsOldFile) {
  fs::path zip = dir_ / "p.zip";
  WriteArchive(zip, {{"tovi.exe", SampleData(200000)}, {"other.txt", "other"}});
  const std::wstring dest = Folder() + L"tovi";
  WriteFile(dir_ / "tovi" / "tovi.exe", "running");
  // As a running program holds its exe: readers welcome, no writing or deleting.
  win::ScopedHandle held(CreateFileW((dest + L"\\tovi.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);

  try {
    ExtractPackage(W(zip), dest, {});
    ADD_FAILURE() << "replaced a file held open";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, ZIP_ER_RENAME);
    EXPECT_NE(e.Message().find(L"tovi.exe"), std::wstring::npos) << WideToUtf8(e.Message());
  }
  held.Reset();
  EXPECT_EQ(ReadFile(dir_ / "tovi" / "tovi.exe"), "running");
  for (const std::string& f : FilesBelow(dir_ / "tovi")) EXPECT_EQ(f.find(".tovi-part"), std::string::npos) << f;
}

TEST_F(ExtractPackageWinTest, ReparsePointUnderDestinationRefusedBeforeWriting) {
  fs::path zip = dir_ / "p.zip";
  WriteArchive(zip, {{"good.txt", "good"}, {"bin/x.dll", "evil"}});
  const std::wstring dest = Folder() + L"tovi", elsewhere = Folder() + L"elsewhere";
  ASSERT_TRUE(CreateDirectoryW(dest.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  FolderLink link(dest + L"\\bin", elsewhere);
  if (!link.Made()) GTEST_SKIP() << "no folder link can be made here";

  try {
    ExtractPackage(W(zip), dest, {});
    ADD_FAILURE() << "extracted through a reparse point";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, zip::kLinkOnTheWay);
    EXPECT_NE(e.Message().find(L"bin"), std::wstring::npos) << WideToUtf8(e.Message());
  }
  EXPECT_TRUE(FilesBelow(dir_ / "elsewhere").empty());
  EXPECT_FALSE(fs::exists(dir_ / "tovi" / "good.txt"));
}

}  // namespace
}  // namespace tovi

// The desktop shortcut against the real shell link object and real .lnk files
// on the test environment's desktop.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <thread>

#include "base/win/scoped.h"
#include "setup/shortcut.h"

namespace tovi {
namespace {

using win::ScopedComPtr;

// Chinese like the real name: the file name must survive as UTF-16.
const std::wstring kName = L"企业浏览器 shortcut test";
const std::wstring kTarget = L"c:\\tovi\\tovi.exe";

std::wstring Desktop() {
  wchar_t path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  return path;
}

std::wstring LinkPath(const std::wstring& name) { return Desktop() + L"\\" + name + L".lnk"; }

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct Link {
  std::wstring target, arguments, workingFolder;
};

// Opens a link object, loaded from `path` when it is given.
void OpenLink(ScopedComPtr<IShellLinkW>& link, ScopedComPtr<IPersistFile>& file, const std::wstring& path = {}) {
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.ReceiveVoid()),
            S_OK);
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.ReceiveVoid()), S_OK);
  if (!path.empty()) {
    ASSERT_EQ(file->Load(path.c_str(), STGM_READ), S_OK);
  }
}

Link ReadLink(const std::wstring& path) {
  ScopedComPtr<IShellLinkW> link;
  ScopedComPtr<IPersistFile> file;
  OpenLink(link, file, path);
  Link out;
  if (!link) return out;
  wchar_t buf[MAX_PATH] = {};
  link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH);
  out.target = buf;
  buf[0] = 0;
  link->GetArguments(buf, MAX_PATH);
  out.arguments = buf;
  buf[0] = 0;
  link->GetWorkingDirectory(buf, MAX_PATH);
  out.workingFolder = buf;
  return out;
}

FILETIME LastWrite(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}

// Back-dated, so that any rewrite shows in the file time.
const FILETIME kOldTime{0xC89DC000, 0x01C07385};  // 2001-01-01 00:00 UTC

void BackDate(const std::wstring& path) {
  win::ScopedHandle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  ASSERT_TRUE(h);
  ASSERT_TRUE(SetFileTime(h.Get(), nullptr, nullptr, &kOldTime));
}

class DesktopShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    DeleteFileW(LinkPath(kName).c_str());
    DeleteFileW(LinkPath(L"tovi test ab").c_str());
  }

  win::ScopedCoInit com_;
};

TEST_F(DesktopShortcut, NoneThereIsWrittenWithTheTargetsFolder) {
  EXPECT_EQ(GetDesktopShortcutTarget(kName), L"");
  CreateDesktopShortcut(kTarget, L"", kName, false);
  ASSERT_TRUE(FileExists(LinkPath(kName)));
  Link link = ReadLink(LinkPath(kName));
  EXPECT_EQ(link.target, kTarget);
  EXPECT_EQ(link.arguments, L"");
  EXPECT_EQ(link.workingFolder, L"c:\\tovi\\");
  EXPECT_EQ(GetDesktopShortcutTarget(kName), kTarget);
}

TEST_F(DesktopShortcut, SameTargetInAnotherAsciiCaseIsLeftUntouched) {
  CreateDesktopShortcut(L"C:\\TOVI\\tovi.exe", L"", kName, false);
  BackDate(LinkPath(kName));
  CreateDesktopShortcut(kTarget, L"", kName, false);
  FILETIME after = LastWrite(LinkPath(kName));
  EXPECT_EQ(CompareFileTime(&after, &kOldTime), 0) << "the shortcut was rewritten";
  EXPECT_EQ(ReadLink(LinkPath(kName)).target, L"C:\\TOVI\\tovi.exe");
}

TEST_F(DesktopShortcut, AnotherTargetIsReplacedWithEmptyArgumentsAndItsFolder) {
  CreateDesktopShortcut(L"d:\\old\\browser.exe", L"--old", kName, false);
  ASSERT_EQ(ReadLink(LinkPath(kName)).arguments, L"--old");
  CreateDesktopShortcut(kTarget, L"", kName, false);
  Link link = ReadLink(LinkPath(kName));
  EXPECT_EQ(link.target, kTarget);
  EXPECT_EQ(link.arguments, L"");
  EXPECT_EQ(link.workingFolder, L"c:\\tovi\\");
}

TEST_F(DesktopShortcut, BackslashesAreDroppedFromTheName) {
  CreateDesktopShortcut(kTarget, L"", L"tovi test a\\b", false);
  EXPECT_TRUE(FileExists(LinkPath(L"tovi test ab")));
  EXPECT_EQ(GetDesktopShortcutTarget(L"tovi test ab"), kTarget);
  CreateDesktopShortcut(kTarget, L"", L"tovi test a\\b", true);
  EXPECT_FALSE(FileExists(LinkPath(L"tovi test ab")));
}

TEST_F(DesktopShortcut, DeleteRemovesItWhateverItsTargetAndIsQuietWithoutOne) {
  CreateDesktopShortcut(kTarget, L"", kName, false);
  ASSERT_TRUE(FileExists(LinkPath(kName)));
  CreateDesktopShortcut(L"d:\\other\\x.exe", L"", kName, true);
  EXPECT_FALSE(FileExists(LinkPath(kName)));
  EXPECT_NO_THROW(CreateDesktopShortcut(kTarget, L"", kName, true));
  EXPECT_FALSE(FileExists(LinkPath(kName)));
}

TEST_F(DesktopShortcut, AnEmptyOrUnreadableTargetReadsEmptyAndIsReplaced) {
  {
    // A link that points nowhere.
    ScopedComPtr<IShellLinkW> link;
    ScopedComPtr<IPersistFile> file;
    OpenLink(link, file);
    ASSERT_TRUE(file);
    link->SetArguments(L"--nothing");
    ASSERT_EQ(file->Save(LinkPath(kName).c_str(), FALSE), S_OK);
  }
  EXPECT_EQ(GetDesktopShortcutTarget(kName), L"");
  CreateDesktopShortcut(kTarget, L"", kName, false);
  EXPECT_EQ(ReadLink(LinkPath(kName)).target, kTarget);

  // A file of that name that is no link at all.
  ASSERT_TRUE(DeleteFileW(LinkPath(kName).c_str()));
  {
    win::ScopedHandle h(CreateFileW(LinkPath(kName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(h);
    const char junk[] = "not a shell link";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h.Get(), junk, sizeof junk - 1, &written, nullptr));
  }
  ASSERT_TRUE(FileExists(LinkPath(kName)));
  EXPECT_EQ(GetDesktopShortcutTarget(kName), L"");
  CreateDesktopShortcut(kTarget, L"", kName, false);
  EXPECT_EQ(ReadLink(LinkPath(kName)).target, kTarget);
}

TEST_F(DesktopShortcut, AThreadWithoutComGetsItsShortcutAndIsLeftWithoutCom) {
  // The program starts no COM of its own: the shortcut starts it where the
  // link is made, and ends it again.
  HRESULT afterwards = E_FAIL;
  std::thread([&] {
    CreateDesktopShortcut(kTarget, L"", kName, false);
    afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(afterwards)) CoUninitialize();
  }).join();
  EXPECT_EQ(ReadLink(LinkPath(kName)).target, kTarget);
  EXPECT_EQ(afterwards, S_OK) << "COM was left initialised on the thread";
}

}  // namespace
}  // namespace tovi

// The install tree under Wine: descriptors as the rules read them, a root
// that is not the administrators' renamed aside, links and hard links in a
// kept tree moved aside, and programs running from the tree found, ended
// and waited for, or left alone when the user says No. Wine 8 keeps no
// security descriptors on files (everything reads back as owned by the Wine
// user who runs it all), so what the access rules decide is judged on
// descriptors made here and in the native tree_rules_test.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <set>
#include <string>
#include <vector>

#include "app/run.h"
#include "install/transaction.h"
#include "install/win/folder_access.h"
#include "install/win/run_temp.h"
#include "install/win/tree_guard.h"
#include "base/exception.h"
#include "base/run_log.h"
#include "base/text.h"
#include "base/win/dll.h"
#include "base/win/program_path.h"
#include "base/win/scoped.h"
#include "ui/application.h"
#include "ui/tests/support.h"
#include "zip/error.h"

namespace tovi {
namespace {

using ui::test::Exists;
using ui::test::ReadAll;
using ui::test::WriteAll;

const wchar_t* const kTitle = L"企业浏览器安装升级";

bool IsPlainFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

int RunUnix(std::vector<std::string> args) {
  auto spawn = win::GetProc<int (*)(char* const*, int)>(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp");
  if (!spawn) return -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return spawn(argv.data(), 1);
}

std::string UnixName(const std::wstring& path) {
  auto unixName = win::GetProc<char* (*)(const wchar_t*)>(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  char* name = unixName ? unixName(path.c_str()) : nullptr;
  std::string r = name ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return r;
}

void RemoveTree(const std::wstring& dir) {
  DWORD a = GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The link only (a Unix link under Wine), never what it points at.
    std::string name = UnixName(dir);
    if (!name.empty()) RunUnix({"rm", "-f", name});
    return;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(dir.c_str());
    return;
  }
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name != L"." && name != L"..") RemoveTree(dir + L"\\" + name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

// Everything in c:\ whose name starts with `prefix`.
std::vector<std::wstring> RootEntries(const std::wstring& prefix) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((L"c:\\" + prefix + L"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(L"c:\\" + std::wstring(fd.cFileName));
  while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

// A link to a folder. Wine's CreateSymbolicLinkW reports success and makes
// nothing, and Wine makes no junctions: a Unix symbolic link stands in,
// which Wine shows as a folder with the reparse-point attribute, as Windows
// shows a link or junction.
void MakeFolderLink(const std::wstring& link, const std::wstring& target) {
  // The link's own name does not exist yet: name its parent.
  size_t cut = link.find_last_of(L'\\');
  std::string parent = UnixName(link.substr(0, cut));
  std::string to = UnixName(target);
  ASSERT_TRUE(!parent.empty() && !to.empty());
  RunUnix({"ln", "-s", to, parent + "/" + WideToUtf8(link.substr(cut + 1))});
  DWORD a = GetFileAttributesW(link.c_str());
  ASSERT_TRUE(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) << "no link made";
}

TEST(TreeDescriptors, TheTreesAccessAndWhatTheRulesReadInDescriptors) {
  auto sddl = [](const std::vector<BYTE>& acl) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(const_cast<BYTE*>(acl.data())), FALSE);
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::wstring r = text ? text : L"";
    LocalFree(text);
    return WideToUtf8(r);
  };
  EXPECT_EQ(sddl(InstallTreeAcl(true)), "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(sddl(InstallTreeAcl(false)), "D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;BU)");
  EXPECT_EQ(sddl(InstallTreeAcl(true, true)), "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");

  struct {
    const wchar_t* sddl;
    bool open;
  } cases[] = {
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false},
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;OICI;FA;;;BA)", false},
      {L"O:BUD:P(A;OICI;FA;;;BA)", true},
      {L"O:BAD:(A;OICI;FA;;;BA)(A;ID;0x1301bf;;;AU)", true},
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICIIO;FA;;;OW)", false},
      {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;0x1301bf;;;BU)", true},
      {L"O:BAD:P(A;OICI;FA;;;BA)(D;OICI;FA;;;WD)", false},
      {L"O:BA", true},
  };
  for (auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
        << WideToUtf8(c.sddl);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    EXPECT_EQ(SecurityOpenToOthers(SecurityFactsOf(owner, dacl, present)), c.open) << WideToUtf8(c.sddl);
    LocalFree(sd);
  }
  // A present but null list grants everyone everything.
  SECURITY_DESCRIPTOR nullDacl;
  InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE);
  std::vector<BYTE> admins(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size));
  EXPECT_TRUE(SecurityOpenToOthers(SecurityFactsOf(admins.data(), nullptr, true)));
  EXPECT_FALSE(
      SecurityOpenToOthers(SecurityFactsOf(admins.data(), reinterpret_cast<PACL>(InstallTreeAcl(true).data()), true)));
}

// The recorded identity of the tree judged last: each case plants its own.
void ForgetRecordedTree() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTreeRecordKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kTreeRecordValue);
    RegCloseKey(key);
  }
}

bool TreeRecorded() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTreeRecordKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return false;
  bool found = RegQueryValueExW(key, kTreeRecordValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

class InstallTree : public ::testing::Test {
 protected:
  const std::wstring root_ = L"c:\\tovi-tree";
  const std::wstring outside_ = L"c:\\tovi-outside";
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  void Clean() {
    for (const auto& e : RootEntries(L"tovi-tree")) RemoveTree(e);
    RemoveTree(outside_);
    ForgetRecordedTree();
  }
};

TEST_F(InstallTree, AMissingRootIsMadeAndAFileInTheWayRefused) {
  TreeOutcome outcome = SecureInstallTree(root_ + L"\\", {});
  EXPECT_TRUE(IsPlainFolder(root_));
  EXPECT_TRUE(outcome.renamedAside.empty());
  PrepareProtectedFolder(root_ + L"\\bin\\sub\\");
  EXPECT_TRUE(IsPlainFolder(root_ + L"\\bin\\sub"));
  PrepareProtectedFolder(root_ + L"\\bin");  // an existing folder
  ASSERT_TRUE(WriteAll(root_ + L"\\file", "x"));
  EXPECT_THROW(PrepareProtectedFolder(root_ + L"\\file"), Exception);
}

TEST_F(InstallTree, ARootThatIsAFileIsRenamedAside) {
  ASSERT_TRUE(WriteAll(root_, "a file in the way"));
  TreeOutcome outcome = SecureInstallTree(root_ + L"\\", {});
  EXPECT_TRUE(StartsWith(outcome.renamedAside, root_ + L".untrusted-")) << WideToUtf8(outcome.renamedAside);
  EXPECT_EQ(ReadAll(outcome.renamedAside), "a file in the way");
  EXPECT_TRUE(IsPlainFolder(root_));

  RemoveTree(root_);
  ASSERT_TRUE(WriteAll(root_, "another"));
  TreeOutcome second = SecureInstallTree(root_, {});
  EXPECT_NE(second.renamedAside, outcome.renamedAside);  // the first one aside is kept
  EXPECT_EQ(ReadAll(second.renamedAside), "another");
  EXPECT_EQ(ReadAll(outcome.renamedAside), "a file in the way");
}

// Windows renames a link or junction itself. Wine opens and renames a Unix
// link's target instead, so there the installer must stop without touching
// either: what Wine can show is that a link is never followed.
TEST_F(InstallTree, ALinkIsNeverFollowed) {
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(outside_ + L"\\tovi.exe", "MZ somebody's program"));
  MakeFolderLink(root_, outside_);
  EXPECT_THROW(SecureInstallTree(root_, {}), Exception);
  EXPECT_EQ(ReadAll(outside_ + L"\\tovi.exe"), "MZ somebody's program");
  EXPECT_EQ(RootEntries(L"tovi-tree.untrusted-").size(), 0u);
  EXPECT_EQ(RootEntries(L"tovi-outside").size(), 1u);

  RemoveTree(root_);
  CreateDirectoryW(root_.c_str(), nullptr);
  MakeFolderLink(root_ + L"\\plugins", outside_);
  EXPECT_THROW(SecureInstallTree(root_, {}), Exception);
  EXPECT_THROW(PrepareProtectedFolder(root_ + L"\\plugins"), Exception);
  EXPECT_EQ(ReadAll(outside_ + L"\\tovi.exe"), "MZ somebody's program");
  EXPECT_FALSE(Exists(root_ + L"\\quarantine"));
}

TEST_F(InstallTree, HardLinksInAKeptTreeAreMovedIntoTheQuarantine) {
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW((root_ + L"\\bin").c_str(), nullptr);
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(root_ + L"\\tovi.exe", "MZ the browser"));
  ASSERT_TRUE(WriteAll(root_ + L"\\bin\\libcef.dll", "MZ the runtime"));
  ASSERT_TRUE(WriteAll(root_ + L"\\bin\\unrecorded.dll", "MZ made by the account that installs"));
  ASSERT_TRUE(WriteAll(root_ + L"\\notes.txt", "data"));
  ASSERT_TRUE(WriteAll(outside_ + L"\\profile.dat", "a file of somebody's elsewhere"));
  ASSERT_TRUE(CreateHardLinkW((root_ + L"\\bin\\linked.dat").c_str(), (outside_ + L"\\profile.dat").c_str(), nullptr));

  TreeOutcome outcome = SecureInstallTree(root_, [] { return std::set<std::wstring>{L"tovi.exe", L"bin\\libcef.dll"}; });
  EXPECT_TRUE(outcome.renamedAside.empty());
  ASSERT_EQ(outcome.quarantined.size(), 1u);
  std::wstring quarantine = ExtractFileDirPart(outcome.quarantined[0]);
  EXPECT_TRUE(StartsWith(quarantine, root_ + L"\\quarantine-")) << WideToUtf8(quarantine);
  for (const std::wstring& moved : outcome.quarantined) EXPECT_TRUE(Exists(moved)) << WideToUtf8(moved);
  EXPECT_FALSE(Exists(root_ + L"\\bin\\linked.dat"));
  // Moved: the file behind the other name is as it was.
  EXPECT_EQ(ReadAll(outside_ + L"\\profile.dat"), "a file of somebody's elsewhere");
  EXPECT_TRUE(Exists(outside_ + L"\\profile.dat"));
  // Wine shows every file as the installing account's: those stay.
  EXPECT_EQ(ReadAll(root_ + L"\\tovi.exe"), "MZ the browser");
  EXPECT_EQ(ReadAll(root_ + L"\\bin\\unrecorded.dll"), "MZ made by the account that installs");
  EXPECT_EQ(ReadAll(root_ + L"\\notes.txt"), "data");

  // A second run leaves the quarantine as it is.
  TreeOutcome again = SecureInstallTree(root_, [] { return std::set<std::wstring>{L"tovi.exe", L"bin\\libcef.dll"}; });
  EXPECT_TRUE(again.quarantined.empty());
  for (const std::wstring& moved : outcome.quarantined) EXPECT_TRUE(Exists(moved)) << WideToUtf8(moved);
}

TEST_F(InstallTree, AFileARunningProgramHoldsWithoutSharingIsStillTakenOver) {
  CreateDirectoryW(root_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(root_ + L"\\cache.dat", "held"));
  win::ScopedHandle held(CreateFileW((root_ + L"\\cache.dat").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  TreeOutcome outcome = SecureInstallTree(root_, {});
  EXPECT_TRUE(outcome.quarantined.empty());
  held.Reset();
  EXPECT_EQ(ReadAll(root_ + L"\\cache.dat"), "held");
}

// Wine keeps no owners, so a .tovi fails there by its shape: a second hard
// link to a file in it (whoever holds the other name changes the record), or
// a file where the folder belongs. Either way it moves whole into a fresh
// quarantine folder and nothing in it is read: the planted journal is never
// recovered, the record never consulted.
TEST_F(InstallTree, AStateFolderThatIsNotTheAdministratorsAloneMovesAsideWhole) {
  const std::wstring state = root_ + L"\\.tovi";
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW(state.c_str(), nullptr);
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(state + L"\\journal", "tovi-journal 1\nput .tovi/stage/0/x.dll bin/x.dll\n"));
  ASSERT_TRUE(WriteAll(outside_ + L"\\installed", "a record somebody keeps writing"));
  ASSERT_TRUE(CreateHardLinkW((state + L"\\installed").c_str(), (outside_ + L"\\installed").c_str(), nullptr));
  ASSERT_TRUE(WriteAll(root_ + L"\\planted.dll", "MZ listed by the planted record"));

  bool recordAsked = false;
  TreeOutcome outcome = SecureInstallTree(root_, [&] {
    recordAsked = true;
    return std::set<std::wstring>{L"planted.dll"};
  });
  EXPECT_FALSE(recordAsked);
  EXPECT_TRUE(StartsWith(outcome.stateAside, root_ + L"\\quarantine-")) << WideToUtf8(outcome.stateAside);
  EXPECT_EQ(ReadAll(outcome.stateAside + L"\\journal"), "tovi-journal 1\nput .tovi/stage/0/x.dll bin/x.dll\n");
  EXPECT_EQ(ReadAll(outside_ + L"\\installed"), "a record somebody keeps writing");
  // A fresh state folder, empty: nothing to recover.
  EXPECT_TRUE(IsPlainFolder(state));
  EXPECT_FALSE(Exists(state + L"\\journal"));
  EXPECT_EQ(RecoverInstall(root_), RecoveryOutcome::Nothing);
  EXPECT_TRUE(InstallRootJudged(root_));

  // The administrators' folder now: a second judgement keeps it.
  ASSERT_TRUE(WriteAll(state + L"\\installed", "ours"));
  EXPECT_TRUE(SecureInstallRoot(root_).stateAside.empty());
  EXPECT_EQ(ReadAll(state + L"\\installed"), "ours");

  // A file where the folder belongs.
  RemoveTree(state);
  ASSERT_TRUE(WriteAll(state, "not a folder"));
  TreeOutcome file = SecureInstallRoot(root_);
  EXPECT_EQ(ReadAll(file.stateAside), "not a folder");
  EXPECT_TRUE(IsPlainFolder(state));
}

// Wine keeps no owners, so a tree assembled elsewhere passes every rule of
// shape and owner there, as an administrators-owned one would on Windows.
// Only the recorded identity tells it from the tree the installer made.
TEST_F(InstallTree, OnlyTheRecordedRootAndStateFolderAreTrusted) {
  const std::wstring state = root_ + L"\\.tovi";
  const std::string journal = "tovi-journal 1\nput .tovi/stage/0/x.dll bin/x.dll\n";
  auto plantTree = [&](const std::wstring& at) {
    CreateDirectoryW(at.c_str(), nullptr);
    CreateDirectoryW((at + L"\\.tovi").c_str(), nullptr);
    ASSERT_TRUE(WriteAll(at + L"\\.tovi\\journal", journal));
    ASSERT_TRUE(WriteAll(at + L"\\.tovi\\installed", "planted record"));
  };
  // An install from before records were kept: adopted once, then recorded.
  plantTree(root_);
  TreeOutcome adopted = SecureInstallRoot(root_);
  EXPECT_TRUE(adopted.renamedAside.empty() && adopted.stateAside.empty());
  EXPECT_TRUE(TreeRecorded());
  EXPECT_TRUE(SecureInstallRoot(root_).stateAside.empty()) << "the recorded folders stay trusted";

  // The state folder swapped for one assembled elsewhere.
  ASSERT_TRUE(MoveFileExW(state.c_str(), (root_ + L"-old-state").c_str(), 0));
  plantTree(root_);
  TreeOutcome swapped = SecureInstallRoot(root_);
  EXPECT_TRUE(swapped.renamedAside.empty());
  EXPECT_TRUE(StartsWith(swapped.stateAside, root_ + L"\\quarantine-")) << WideToUtf8(swapped.stateAside);
  EXPECT_EQ(ReadAll(swapped.stateAside + L"\\journal"), journal);
  EXPECT_FALSE(Exists(state + L"\\journal"));
  EXPECT_EQ(RecoverInstall(root_), RecoveryOutcome::Nothing);
  EXPECT_TRUE(SecureInstallRoot(root_).stateAside.empty()) << "the fresh state folder is recorded";

  // The whole root: moved away and another put in its place.
  ASSERT_TRUE(MoveFileExW(root_.c_str(), (root_ + L"-old").c_str(), 0));
  plantTree(root_);
  ASSERT_TRUE(WriteAll(root_ + L"\\version.dll", "MZ planted beside the browser"));
  TreeOutcome replaced = SecureInstallRoot(root_);
  EXPECT_TRUE(StartsWith(replaced.renamedAside, root_ + L".untrusted-")) << WideToUtf8(replaced.renamedAside);
  EXPECT_EQ(ReadAll(replaced.renamedAside + L"\\.tovi\\journal"), journal);
  EXPECT_TRUE(IsPlainFolder(root_));
  EXPECT_FALSE(Exists(root_ + L"\\version.dll"));
  EXPECT_FALSE(Exists(state + L"\\journal"));
  EXPECT_TRUE(InstallRootJudged(root_));
}

// The account's temporary folder is its unelevated side's to rearrange:
// here it is a link to a folder of someone else's holding files of the
// log's names. Before, the run rotated and wrote them by those names; now
// it makes a folder of its own there and creates the log, and moves the
// running kept copy, only relative to that folder.
TEST_F(InstallTree, TheRunsTemporaryFilesGoIntoAFolderOfItsOwn) {
  // The run's folder is held until the process ends: made in a place of
  // its own, not the outside folder the other cases look at.
  const std::wstring outside = L"c:\\tovi-temp-outside";
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW(outside.c_str(), nullptr);
  const std::vector<std::string> planted = {"tovisetup.log", "tovisetup.1.log", "tovisetup.4.log", "tovisetup.exe"};
  for (const std::string& name : planted) ASSERT_TRUE(WriteAll(outside + L"\\" + Utf8ToWide(name), "somebody's " + name));
  MakeFolderLink(root_ + L"\\temp", outside);
  wchar_t oldTmp[MAX_PATH] = {}, oldTemp[MAX_PATH] = {};
  GetEnvironmentVariableW(L"TMP", oldTmp, MAX_PATH);
  GetEnvironmentVariableW(L"TEMP", oldTemp, MAX_PATH);
  SetEnvironmentVariableW(L"TMP", (root_ + L"\\temp").c_str());
  SetEnvironmentVariableW(L"TEMP", (root_ + L"\\temp").c_str());

  Switches uninstall;
  uninstall.uninstall = true;
  OpenRunLog(uninstall);
  LogLine(L"a line of the uninstall");
  const std::wstring log = TheRunLog().Path().wstring();
  ASSERT_TRUE(WriteAll(root_ + L"\\kept.exe", "MZ the kept copy"));
  std::wstring why;
  EXPECT_TRUE(MoveIntoRunTemp(root_ + L"\\kept.exe", L"tovisetup.exe", why)) << WideToUtf8(why);
  const std::wstring folder = RunTempFolder(why);
  TheRunLog().Close();
  SetEnvironmentVariableW(L"TMP", oldTmp);
  SetEnvironmentVariableW(L"TEMP", oldTemp);

  for (const std::string& name : planted)
    EXPECT_EQ(ReadAll(outside + L"\\" + Utf8ToWide(name)), "somebody's " + name) << name;
  EXPECT_TRUE(StartsWith(folder, root_ + L"\\temp\\tovisetup-")) << WideToUtf8(folder);
  EXPECT_EQ(log, folder + L"\\tovisetup.log");
  EXPECT_NE(ReadAll(log).find("a line of the uninstall"), std::string::npos);
  EXPECT_EQ(ReadAll(folder + L"\\tovisetup.exe"), "MZ the kept copy");
  EXPECT_FALSE(Exists(root_ + L"\\kept.exe"));
  // Nothing of an existing name is ever taken: not the folder, not a file in it.
  EXPECT_EQ(CreateInRunTemp(L"tovisetup.log", why), nullptr);
}

// Users may read c:\tovi, so one may hold it open without sharing from a
// process of theirs: the judgement stops at once, as busy (the same run
// succeeds once the folder is let go), with nothing moved or changed.
TEST_F(InstallTree, ARootHeldOpenWithoutSharingIsRefusedAsBusy) {
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(root_ + L"\\tovi.exe", "MZ the browser"));
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring marker = outside_ + L"\\held.txt";
  std::wstring cmd = L"\"" + std::wstring(system) + L"\\rundll32.exe\" " + ProgramDir() + L"guard\\plugin.dll,Hold " +
                     marker + L" " + root_;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  win::ScopedHandle holder(pi.hProcess);
  // A second program's start: minutes where it is emulated.
  ASSERT_TRUE(ui::test::PumpUntil([&] { return Exists(marker); }, 300000));

  for (int run = 0; run < 2; ++run) {
    try {
      run == 0 ? SecureInstallTree(root_, {}) : SecureInstallRoot(root_);
      ADD_FAILURE() << "judged a root another process holds";
    } catch (const EipzZip& e) {
      EXPECT_EQ(e.Code, zip::kInstallBusy) << WideToUtf8(e.Message());
    }
  }
  EXPECT_FALSE(InstallRootJudged(root_));
  // The transaction's own walk from the root, as once the judgement passed.
  try {
    RecoverInstall(root_);
    ADD_FAILURE() << "walked a root another process holds";
  } catch (const EipzZip& e) {
    EXPECT_EQ(e.Code, zip::kInstallBusy) << WideToUtf8(e.Message());
  }
  EXPECT_TRUE(RootEntries(L"tovi-tree.untrusted-").empty());
  EXPECT_EQ(ReadAll(root_ + L"\\tovi.exe"), "MZ the browser");

  TerminateProcess(holder.Get(), 0);
  ASSERT_EQ(WaitForSingleObject(holder.Get(), 300000), WAIT_OBJECT_0);
  EXPECT_TRUE(SecureInstallTree(root_, {}).renamedAside.empty());
  EXPECT_TRUE(InstallRootJudged(root_));
}

// A link named quarantine (as a standard user could leave in a tree made
// before the installer ran) is never where entries go: the quarantine is a
// folder this run makes.
TEST_F(InstallTree, AQuarantineLinkIsNeverUsed) {
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(outside_ + L"\\profile.dat", "somebody's"));
  for (const wchar_t* name : {L"a.dat", L"m.dat", L"z.dat"})
    ASSERT_TRUE(CreateHardLinkW((root_ + L"\\" + name).c_str(), (outside_ + L"\\profile.dat").c_str(), nullptr));
  MakeFolderLink(root_ + L"\\quarantine", outside_);
  // Wine cannot open the link as itself: the walk stops at it, having moved
  // what it met before into a quarantine of its own.
  try {
    TreeOutcome outcome = SecureInstallTree(root_, {});
    for (const auto& moved : outcome.quarantined) EXPECT_TRUE(StartsWith(moved, root_ + L"\\quarantine-"));
  } catch (const Exception&) {
  }
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((outside_ + L"\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do names.push_back(fd.cFileName);
  while (FindNextFileW(h, &fd));
  FindClose(h);
  EXPECT_EQ(names.size(), 3u) << "only ., .. and profile.dat outside";
  EXPECT_EQ(ReadAll(outside_ + L"\\profile.dat"), "somebody's");
}

// /purge's deletion: a link at the top is refused, a link below is never
// listed or followed.
TEST_F(InstallTree, DeletingTheTreeNeverGoesThroughALink) {
  CreateDirectoryW(outside_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(outside_ + L"\\profile.dat", "somebody's"));
  MakeFolderLink(root_, outside_);
  EXPECT_FALSE(DeleteTreeNoFollow(root_ + L"\\"));
  EXPECT_EQ(ReadAll(outside_ + L"\\profile.dat"), "somebody's");

  RemoveTree(root_);
  CreateDirectoryW(root_.c_str(), nullptr);
  CreateDirectoryW((root_ + L"\\bin").c_str(), nullptr);
  ASSERT_TRUE(WriteAll(root_ + L"\\bin\\libcef.dll", "MZ"));
  ASSERT_TRUE(WriteAll(root_ + L"\\tovi.exe", "MZ"));
  SetFileAttributesW((root_ + L"\\tovi.exe").c_str(), FILE_ATTRIBUTE_READONLY);
  MakeFolderLink(root_ + L"\\bin\\plugins", outside_);
  DeleteTreeNoFollow(root_);
  EXPECT_EQ(ReadAll(outside_ + L"\\profile.dat"), "somebody's");
  EXPECT_FALSE(Exists(root_ + L"\\tovi.exe"));
  EXPECT_FALSE(Exists(root_ + L"\\bin\\libcef.dll"));

  RemoveTree(root_);
  CreateDirectoryW(root_.c_str(), nullptr);
  ASSERT_TRUE(WriteAll(root_ + L"\\x", "x"));
  EXPECT_TRUE(DeleteTreeNoFollow(root_));
  EXPECT_FALSE(Exists(root_));
}

// The kept installer copy: the program's file while it is the image that
// runs; once renamed and replaced (a running program can be renamed in a
// folder its user may write, Downloads say), never kept.
TEST_F(InstallTree, TheKeptCopyIsTheRunningImageOrNothing) {
  CreateDirectoryW(root_.c_str(), nullptr);
  const std::wstring dll = root_ + L"\\plugin.dll", kept = root_ + L"\\kept.dll";
  ASSERT_TRUE(CopyFileW((ProgramDir() + L"guard\\plugin.dll").c_str(), dll.c_str(), FALSE));
  HMODULE module = LoadLibraryW(dll.c_str());
  ASSERT_TRUE(module);
  std::wstring why;
  EXPECT_TRUE(KeepRunningImage(module, kept, why)) << WideToUtf8(why);
  EXPECT_EQ(ReadAll(kept), ReadAll(dll));
  // The program itself, running now, as its kept copy would be taken.
  std::wstring self = root_ + L"\\self.exe";
  EXPECT_TRUE(KeepRunningImage(GetModuleHandleW(nullptr), self, why)) << WideToUtf8(why);
  EXPECT_EQ(ReadAll(self), ReadAll(ProgramPath()));

  DeleteFileW(kept.c_str());
  ASSERT_TRUE(MoveFileExW(dll.c_str(), (root_ + L"\\renamed.dll").c_str(), 0)) << "Wine renames a loaded image";
  ASSERT_TRUE(CopyFileW((ProgramDir() + L"guard\\tovi.exe").c_str(), dll.c_str(), FALSE));
  EXPECT_FALSE(KeepRunningImage(module, kept, why));
  EXPECT_NE(why.find(L"is not the running program"), std::wstring::npos) << WideToUtf8(why);
  EXPECT_FALSE(Exists(kept));
  EXPECT_FALSE(Exists(kept + L".tovi-part"));
  // The same program with one byte changed: in its read-only data, and in
  // the name of a DLL it imports (a writable section the loader only reads).
  const std::string bytes = ReadAll(root_ + L"\\renamed.dll");
  for (const char* text : {"Wait", "KERNEL32.dll"}) {
    std::string changed = bytes;
    size_t at = changed.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    changed[at] = 'X';
    ASSERT_TRUE(WriteAll(dll, changed));
    EXPECT_FALSE(KeepRunningImage(module, kept, why)) << text;
  }
  FreeLibrary(module);
}

// A copy of the demo browser running from a tree of its own.
class RunningTree : public ::testing::Test {
 protected:
  const std::wstring root_ = L"c:\\tovi-guard";
  void SetUp() override {
    ui::App().Initialize();
    ui::App().SetTitle(kTitle);
    RemoveTree(root_);
    CreateDirectoryW(root_.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW((ProgramDir() + L"guard\\tovi.exe").c_str(), (root_ + L"\\tovi.exe").c_str(), FALSE));
  }
  void TearDown() override {
    for (auto& p : started_) {
      TerminateProcess(p.Get(), 0);
      WaitForSingleObject(p.Get(), 5000);
    }
    started_.clear();
    RemoveTree(root_);
  }
  HANDLE Start() {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + root_ + L"\\tovi.exe\"";
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, root_.c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    started_.emplace_back(pi.hProcess);
    // Up once it has left its mark.
    ui::test::PumpUntil([&] { return Exists(root_ + L"\\tovi-started.txt"); });
    return pi.hProcess;
  }
  bool Ended(HANDLE process, DWORD ms = 0) { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }
  std::vector<win::ScopedHandle> started_;
};

TEST_F(RunningTree, ProgramsFoundByTheirImageUnderTheRootOnly) {
  HANDLE browser = Start();
  std::vector<RunningProgram> found = ProgramsRunningFrom(root_ + L"\\");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].processId, GetProcessId(browser));
  EXPECT_TRUE(SameTextAscii(found[0].image, root_ + L"\\tovi.exe")) << WideToUtf8(found[0].image);
  EXPECT_TRUE(found[0].inTree.empty());
  EXPECT_TRUE(ProgramsRunningFrom(L"c:\\tovi-guar").empty());
  EXPECT_TRUE(ProgramsRunningFrom(root_ + L"\\bin").empty());
}

TEST_F(RunningTree, AProgramFromElsewhereThatLoadsAFileOfTheTreeIsFoundAndEnded) {
  CreateDirectoryW((root_ + L"\\bin").c_str(), nullptr);
  ASSERT_TRUE(CopyFileW((ProgramDir() + L"guard\\plugin.dll").c_str(), (root_ + L"\\bin\\plugin.dll").c_str(), FALSE));
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring host = std::wstring(system) + L"\\rundll32.exe";
  std::wstring cmd = L"\"" + host + L"\" " + root_ + L"\\bin\\plugin.dll,Wait " + root_ + L"\\loaded.txt";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  started_.emplace_back(pi.hProcess);
  ASSERT_TRUE(ui::test::PumpUntil([&] { return Exists(root_ + L"\\loaded.txt"); }));

  std::vector<RunningProgram> found = ProgramsRunningFrom(root_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].processId, pi.dwProcessId);
  EXPECT_TRUE(SameTextAscii(ExtractFileNamePart(found[0].image), L"rundll32.exe")) << WideToUtf8(found[0].image);
  EXPECT_TRUE(SameTextAscii(found[0].inTree, root_ + L"\\bin\\plugin.dll")) << WideToUtf8(found[0].inTree);
  EXPECT_EQ(ClearTreeForCommit(root_, true), TreeClearance::Clear);
  EXPECT_TRUE(Ended(pi.hProcess));
}

TEST_F(RunningTree, StartedByTheBrowserTheyAreEndedAndWaitedFor) {
  HANDLE first = Start();
  HANDLE second = Start();
  EXPECT_EQ(ClearTreeForCommit(root_, true), TreeClearance::Clear);
  // Waited for: both have ended when it returns.
  EXPECT_TRUE(Ended(first));
  EXPECT_TRUE(Ended(second));
  EXPECT_TRUE(ProgramsRunningFrom(root_).empty());
  EXPECT_EQ(ClearTreeForCommit(root_, true), TreeClearance::Clear);  // nothing running: nothing asked
}

TEST_F(RunningTree, StartedByHandTheUserIsAskedNamingThem) {
  HANDLE browser = Start();
  std::vector<std::wstring> texts;
  int answer = IDNO;
  ui::test::Every answerer(30, [&] {
    HWND box = ui::test::FindMessageBox(kTitle);
    if (!box) return false;
    texts.push_back(ui::test::MessageBoxText(box));
    // No is the default button: Enter alone declines.
    EXPECT_TRUE(GetWindowLongW(GetDlgItem(box, IDNO), GWL_STYLE) & BS_DEFPUSHBUTTON);
    PostMessageW(GetDlgItem(box, answer), BM_CLICK, 0, 0);
    return true;
  });
  EXPECT_EQ(ClearTreeForCommit(root_, false), TreeClearance::Declined);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(L"tovi.exe（进程 " + std::to_wstring(GetProcessId(browser)) + L"）"), std::wstring::npos)
      << WideToUtf8(texts[0]);
  // No: left running. Its ending would be waited for before
  // ClearTreeForCommit returned, so it would be gone by now.
  EXPECT_FALSE(Ended(browser));

  texts.clear();
  answer = IDYES;
  ui::test::Every yes(30, [&] {
    HWND box = ui::test::FindMessageBox(kTitle);
    if (!box) return false;
    texts.push_back(ui::test::MessageBoxText(box));
    PostMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0);
    return true;
  });
  EXPECT_EQ(ClearTreeForCommit(root_, false), TreeClearance::Clear);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(std::to_wstring(GetProcessId(browser))), std::wstring::npos) << "the same browser, left running";
  EXPECT_TRUE(Ended(browser));
}

}  // namespace
}  // namespace tovi

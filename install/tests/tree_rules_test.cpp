#include "install/tree_rules.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tovi {
namespace {

constexpr uint32_t OI = 0x01, CI = 0x02, IO = 0x08, INHERITED = 0x10;
constexpr uint32_t kFull = 0x1f01ff, kReadExecute = 0x1200a9, kModify = 0x1301bf, kAddFile = 0x1200ab;
constexpr uint32_t kGenericAll = 0x10000000, kGenericWrite = 0x40000000;
const wchar_t* const kUsers = L"S-1-5-32-545";
const wchar_t* const kAuthenticatedUsers = L"S-1-5-11";
const wchar_t* const kEveryone = L"S-1-1-0";
const wchar_t* const kSomeUser = L"S-1-5-21-1-2-3-1001";
const wchar_t* const kInstallingAdmin = L"S-1-5-21-1-2-3-500";

AceFacts Allow(uint32_t flags, uint32_t mask, const wchar_t* sid) { return {AceKind::Allow, flags, mask, sid}; }
AceFacts Deny(uint32_t flags, uint32_t mask, const wchar_t* sid) { return {AceKind::Deny, flags, mask, sid}; }

std::vector<AceFacts> InstallAccess() {
  return {Allow(OI | CI, kFull, kSidAdministrators), Allow(OI | CI, kFull, kSidSystem),
          Allow(OI | CI, kReadExecute, kUsers)};
}

std::vector<AceFacts> With(std::vector<AceFacts> list, AceFacts extra) {
  list.push_back(extra);
  return list;
}

TEST(TreeSecurity, WhatCountsAsOpenToOthers) {
  struct {
    const char* name;
    SecurityFacts security;
    bool open;
  } cases[] = {
      {"the install access", {kSidAdministrators, true, InstallAccess()}, false},
      {"owned by SYSTEM", {kSidSystem, true, InstallAccess()}, false},
      {"owned by TrustedInstaller", {kSidTrustedInstaller, true, InstallAccess()}, false},
      {"owned by a user: an owner keeps WRITE_DAC", {kSomeUser, true, InstallAccess()}, true},
      {"owned by the installing admin's own account", {kInstallingAdmin, true, InstallAccess()}, true},
      {"no owner", {L"", true, InstallAccess()}, true},
      {"no access list: everyone everything", {kSidAdministrators, false, {}}, true},
      {"an empty list: no one", {kSidAdministrators, true, {}}, false},
      {"made under c:\\ (authenticated users modify, inherited)",
       {kSidAdministrators, true, With(InstallAccess(), Allow(INHERITED, kModify, kAuthenticatedUsers))},
       true},
      {"users may add files",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | CI, kAddFile, kUsers))},
       true},
      {"everyone generic write",
       {kSidAdministrators, true, With(InstallAccess(), Allow(0, kGenericWrite, kEveryone))},
       true},
      {"a user's explicit full control on a file",
       {kSidAdministrators, true, With(InstallAccess(), Allow(0, kFull, kSomeUser))},
       true},
      {"users read only", {kSidAdministrators, true, {Allow(0, kReadExecute, kUsers)}}, false},
      {"CREATOR OWNER, inherit only",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | CI | IO, kGenericAll, kSidCreatorOwner))},
       false},
      {"OWNER RIGHTS, inherit only",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | CI | IO, kFull, kSidOwnerRights))},
       false},
      {"CREATOR OWNER, effective (not inherit only)",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | CI, kGenericAll, kSidCreatorOwner))},
       true},
      {"Users, inherit only: every new file writable",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | CI | IO, kModify, kUsers))},
       true},
      {"a user, inherit only",
       {kSidAdministrators, true, With(InstallAccess(), Allow(OI | IO, kFull, kSomeUser))},
       true},
      {"a denial opens nothing",
       {kSidAdministrators, true, With(InstallAccess(), Deny(OI | CI, kFull, kEveryone))},
       false},
      {"an entry of another kind is not judged harmless",
       {kSidAdministrators, true, With(InstallAccess(), AceFacts{AceKind::Other, 0, kReadExecute, kUsers})},
       true},
      {"SID text compared without case", {L"s-1-5-32-544", true, InstallAccess()}, false},
  };
  for (auto& c : cases) EXPECT_EQ(SecurityOpenToOthers(c.security), c.open) << c.name;
}

TEST(TreeSecurity, AnExistingRootIsAdoptedOnlyAsAPlainFolderOfTheAdministrators) {
  struct {
    const char* name;
    bool plainFolder;
    const wchar_t* owner;
    RootVerdict verdict;
  } cases[] = {
      {"administrators", true, kSidAdministrators, RootVerdict::Adopt},
      {"SYSTEM", true, kSidSystem, RootVerdict::Adopt},
      {"TrustedInstaller", true, kSidTrustedInstaller, RootVerdict::Adopt},
      // Its SID is the same in the person's unelevated processes.
      {"the installing account", true, kInstallingAdmin, RootVerdict::RenameAside},
      {"another user's folder", true, kSomeUser, RootVerdict::RenameAside},
      {"Users (a group a user owns through)", true, kUsers, RootVerdict::RenameAside},
      {"owner unreadable", true, L"", RootVerdict::RenameAside},
      {"a link or junction, even an administrator's", false, kSidAdministrators, RootVerdict::RenameAside},
  };
  for (auto& c : cases) EXPECT_EQ(JudgeExistingRoot(c.plainFolder, c.owner), c.verdict) << c.name;
  // Where owners say nothing (Wine), only the shape counts.
  EXPECT_EQ(JudgeExistingRoot(true, kSomeUser, false), RootVerdict::Adopt);
  EXPECT_EQ(JudgeExistingRoot(false, kSidAdministrators, false), RootVerdict::RenameAside);
}

TEST(TreeSecurity, PlantedImagesLinksAndHardLinksAreQuarantined) {
  auto file = [](bool mz, bool recorded, const wchar_t* owner, uint32_t links = 1) {
    EntryFacts e;
    e.executableImage = mz;
    e.recorded = recorded;
    e.owner = owner;
    e.links = links;
    return e;
  };
  EntryFacts folder;
  folder.directory = true;
  folder.owner = kSomeUser;
  EntryFacts junction = folder;
  junction.reparsePoint = true;
  EntryFacts fileLink = file(false, true, kSidAdministrators);
  fileLink.reparsePoint = true;
  struct {
    const char* name;
    EntryFacts entry;
    EntryVerdict verdict;
    EntryVerdict unjudged;  // where owners say nothing
  } cases[] = {
      {"a user's folder gets the root's access", folder, EntryVerdict::Normalise, EntryVerdict::Normalise},
      {"a junction is never followed", junction, EntryVerdict::Quarantine, EntryVerdict::Quarantine},
      {"a symbolic link to a file", fileLink, EntryVerdict::Quarantine, EntryVerdict::Quarantine},
      {"a user's data file", file(false, false, kSomeUser), EntryVerdict::Normalise, EntryVerdict::Normalise},
      {"a user's DLL planted", file(true, false, kSomeUser), EntryVerdict::Quarantine, EntryVerdict::Normalise},
      {"a user's DLL that the record lists (the package replaces it)", file(true, true, kSomeUser),
       EntryVerdict::Normalise, EntryVerdict::Normalise},
      {"an administrator's unrecorded tool", file(true, false, kSidAdministrators), EntryVerdict::Normalise,
       EntryVerdict::Normalise},
      {"TrustedInstaller's unrecorded tool", file(true, false, kSidTrustedInstaller), EntryVerdict::Normalise,
       EntryVerdict::Normalise},
      {"the installing account's unrecorded image", file(true, false, kInstallingAdmin), EntryVerdict::Quarantine,
       EntryVerdict::Normalise},
      {"an image whose owner cannot be read", file(true, false, L""), EntryVerdict::Quarantine,
       EntryVerdict::Normalise},
      {"a hard-linked recorded file", file(false, true, kSidAdministrators, 2), EntryVerdict::Quarantine,
       EntryVerdict::Quarantine},
      {"a hard-linked image", file(true, true, kSidSystem, 3), EntryVerdict::Quarantine, EntryVerdict::Quarantine},
  };
  for (auto& c : cases) {
    EXPECT_EQ(JudgeEntry(c.entry), c.verdict) << c.name;
    EXPECT_EQ(JudgeEntry(c.entry, false), c.unjudged) << c.name << " (owners not judged)";
  }
}

// The state folder (.tovi): the lock, journal, record and logs are the
// administrators' alone; tree files in transit and the kept installer copy
// keep the tree's access.
TEST(TreeSecurity, WhatInTheStateFolderIsTrusted) {
  const std::vector<AceFacts> adminsOnly = {Allow(OI | CI, kFull, kSidAdministrators), Allow(OI | CI, kFull, kSidSystem)};
  struct {
    const char* name;
    const wchar_t* relative;
    SecurityFacts security;
    bool trusted;
  } cases[] = {
      {"the folder, admins only", L"", {kSidAdministrators, true, adminsOnly}, true},
      {"the lock, SYSTEM's", L"lock", {kSidSystem, true, adminsOnly}, true},
      {"TrustedInstaller's record", L"installed", {kSidTrustedInstaller, true, adminsOnly}, true},
      {"the folder with Users read (anyone could hold the lock)", L"", {kSidAdministrators, true, InstallAccess()},
       false},
      {"the lock with Users read", L"lock", {kSidAdministrators, true, InstallAccess()}, false},
      {"the journal, Everyone read", L"journal",
       {kSidAdministrators, true, With(adminsOnly, Allow(0, kReadExecute, kEveryone))}, false},
      {"a log, a user's inherit-only entry", L"logs\\tovisetup.log",
       {kSidAdministrators, true, With(adminsOnly, Allow(OI | IO, kReadExecute, kSomeUser))}, false},
      {"CREATOR OWNER inherit only", L"installed",
       {kSidAdministrators, true, With(adminsOnly, Allow(OI | CI | IO, kGenericAll, kSidCreatorOwner))}, true},
      {"a denial", L"lock", {kSidAdministrators, true, With(adminsOnly, Deny(0, kFull, kEveryone))}, true},
      {"an entry of another kind", L"lock",
       {kSidAdministrators, true, With(adminsOnly, AceFacts{AceKind::Other, 0, kFull, kSidAdministrators})}, false},
      {"no access list", L"lock", {kSidAdministrators, false, {}}, false},
      {"owned by the installing account", L"installed", {kInstallingAdmin, true, adminsOnly}, false},
      {"owned by a user", L"", {kSomeUser, true, adminsOnly}, false},
      {"a staged file, the tree's access", L"stage\\0\\tovi.exe", {kSidAdministrators, true, InstallAccess()},
       true},
      {"an aside file, the tree's access", L"aside\\bin\\libcef.dll", {kSidAdministrators, true, InstallAccess()},
       true},
      {"an aside file users may write", L"aside\\tovi.exe",
       {kSidAdministrators, true, With(InstallAccess(), Allow(0, kModify, kUsers))}, false},
      {"the stage folder itself is the administrators'", L"stage", {kSidAdministrators, true, InstallAccess()}, false},
      {"the kept installer copy, the tree's access", L"TOVISETUP.EXE", {kSidAdministrators, true, InstallAccess()},
       true},
      {"a user's kept installer copy", L"tovisetup.exe", {kSomeUser, true, InstallAccess()}, false},
  };
  for (auto& c : cases) {
    EntryFacts entry;
    entry.directory = std::wstring_view(c.relative).empty();
    EXPECT_EQ(StateEntryTrusted(entry, c.security, StateEntryAccess(c.relative)), c.trusted) << c.name;
    // Where owners say nothing, any plain entry passes.
    EXPECT_TRUE(StateEntryTrusted(entry, c.security, StateEntryAccess(c.relative), false)) << c.name;
  }
  EntryFacts linked;
  linked.links = 2;
  EntryFacts junction;
  junction.directory = true;
  junction.reparsePoint = true;
  for (bool judged : {true, false}) {
    EXPECT_FALSE(StateEntryTrusted(linked, {kSidAdministrators, true, adminsOnly}, StateAccess::AdminsOnly, judged));
    EXPECT_FALSE(StateEntryTrusted(junction, {kSidAdministrators, true, adminsOnly}, StateAccess::AdminsOnly, judged));
  }
}

TEST(TreeRecord, KeysMatchWhateverTheSpellingOfThePath) {
  auto keys = RecordKeys({L"tovi.exe", L"bin/libcef.dll", L"\\Locales\\zh-CN.pak"});
  for (const wchar_t* p : {L"TOVI.EXE", L"bin\\libcef.dll", L"BIN\\\\LibCef.dll", L"locales\\zh-cn.pak"}) {
    EXPECT_EQ(keys.count(RecordKey(p)), 1u) << WideToUtf8(p);
  }
  EXPECT_EQ(keys.count(RecordKey(L"bin\\libcef.dll.bak")), 0u);
  EXPECT_EQ(keys.count(RecordKey(L"libcef.dll")), 0u);
}

TEST(TreeNames, UntrustedRootAndStamp) {
  Stamp s{2026, 12, 7, 9, 5, 3};
  EXPECT_EQ(StampText(s), L"20261207-090503");
  EXPECT_EQ(UntrustedRootName(L"c:\\tovi\\", s, 1), L"c:\\tovi.untrusted-20261207-090503");
  EXPECT_EQ(UntrustedRootName(L"c:\\tovi", s, 3), L"c:\\tovi.untrusted-20261207-090503-3");
  EXPECT_EQ(QuarantineFolderName(s, 1), L"quarantine-20261207-090503");
  EXPECT_EQ(QuarantineFolderName(s, 2), L"quarantine-20261207-090503-2");
  for (const wchar_t* name : {L"quarantine", L"Quarantine-20261207-090503", L"quarantine-x"})
    EXPECT_TRUE(IsQuarantineFolderName(name)) << WideToUtf8(name);
  for (const wchar_t* name : {L"quarantined", L"quarantine-", L"bin", L""})
    EXPECT_FALSE(IsQuarantineFolderName(name)) << WideToUtf8(name);
}

TEST(RunningFromTree, PathsUnderTheRoot) {
  struct {
    const wchar_t* path;
    bool under;
  } cases[] = {
      {L"c:\\tovi\\tovi.exe", true},
      {L"C:\\TOVI\\bin\\libcef.dll", true},
      {L"\\\\?\\C:\\tovi\\tovi.exe", true},
      {L"\\??\\c:\\tovi\\bin\\x.dll", true},
      {L"c:/tovi/tovi.exe", true},
      {L"c:\\tovi", false},
      {L"c:\\tovi\\", false},
      {L"c:\\tovi2\\tovi.exe", false},
      {L"c:\\tovi.untrusted-20261207-090503\\tovi.exe", false},
      {L"d:\\tovi\\tovi.exe", false},
      {L"c:\\windows\\system32\\kernel32.dll", false},
      {L"", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(PathUnderRoot(c.path, L"c:\\tovi\\"), c.under) << WideToUtf8(c.path);
    EXPECT_EQ(PathUnderRoot(c.path, L"c:\\tovi"), c.under) << WideToUtf8(c.path);
  }
  EXPECT_FALSE(PathUnderRoot(L"c:\\tovi\\tovi.exe", L""));
}

TEST(RunningFromTree, TheQuestionNamesEveryProgram) {
  std::vector<RunningProgram> programs = {{1234, L"c:\\tovi\\tovi.exe", L""},
                                          {88, L"C:\\Windows\\explorer.exe", L"c:\\tovi\\bin\\libcef.dll"}};
  EXPECT_EQ(RunningProgramsQuestion(programs),
            L"以下程序正在运行，需要关闭后才能继续安装：\n\n"
            L"tovi.exe（进程 1234）\n"
            L"explorer.exe（进程 88，使用 c:\\tovi\\bin\\libcef.dll）\n"
            L"\n是否关闭它们并继续？");
  std::vector<RunningProgram> many(13, RunningProgram{7, L"c:\\tovi\\tovi.exe", L""});
  std::wstring text = RunningProgramsQuestion(many, 10);
  size_t lines = 0;
  for (size_t at = 0; (at = text.find(L"tovi.exe（进程 7）", at)) != std::wstring::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(text.find(L"……另有 3 个程序"), std::wstring::npos);
}

// The tree the installer made or adopted, as its administrators-only key
// keeps it: only that root and that state folder are trusted; a record of
// another root (or none) is an install from before records were kept.
TEST(TreeIdentityRecord, ReadBackAndJudged) {
  TreeIdentity kept{L"c:\\tovi", {0x1234abcd, 0x5000000000001a}, {0x1234abcd, 0x22}};
  std::optional<TreeIdentity> read = ParseTreeIdentity(TreeIdentityText(kept));
  ASSERT_TRUE(read);
  EXPECT_EQ(TreeIdentityText(*read), L"tree 1 1234abcd 5000000000001a 1234abcd 22 c:\\tovi");
  EXPECT_EQ(ParseTreeIdentity(L"tree 1 1 2 3 4 C:\\Program Files\\Tovi\\")->root, L"c:\\program files\\tovi");
  for (const wchar_t* bad : {L"", L"tree 2 1 2 3 4 c:\\tovi", L"tree 1 1 2 3 c:\\tovi", L"tree 1 1 2 3 4 ",
                             L"tree 1 100000000 2 3 4 c:\\tovi", L"tree 1 1 2 3 x4 c:\\tovi", L"tree 1 1  2 3 4 c:\\tovi",
                             L"tree 1 1 10000000000000000 3 4 c:\\tovi"}) {
    EXPECT_FALSE(ParseTreeIdentity(bad)) << WideToUtf8(bad);
  }

  const FolderIdentity root = kept.rootId, state = kept.stateId, other{0x1234abcd, 0x23};
  struct {
    const char* name;
    std::optional<TreeIdentity> record;
    const wchar_t* path;
    FolderIdentity now;
    RecordedFolder rootVerdict, stateVerdict;
  } cases[] = {
      {"no record yet", std::nullopt, L"c:\\tovi", root, RecordedFolder::NoRecord, RecordedFolder::NoRecord},
      {"a record of another root", kept, L"d:\\tovi", root, RecordedFolder::NoRecord, RecordedFolder::NoRecord},
      {"the recorded root, named another way", kept, L"C:\\TOVI\\", root, RecordedFolder::Same, RecordedFolder::Other},
      {"the recorded state folder", kept, L"c:\\tovi", state, RecordedFolder::Other, RecordedFolder::Same},
      {"a folder moved into place", kept, L"c:\\tovi", other, RecordedFolder::Other, RecordedFolder::Other},
      {"the same file number on another volume", kept, L"c:\\tovi", {1, root.file}, RecordedFolder::Other,
       RecordedFolder::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordedRoot(c.record, c.path, c.now), c.rootVerdict) << c.name;
    EXPECT_EQ(RecordedState(c.record, c.path, c.now), c.stateVerdict) << c.name;
  }
}

}  // namespace
}  // namespace tovi

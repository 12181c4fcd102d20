// Installations as one transaction, through tovi-unpack in a process of its
// own: killed at every step of the staging and of the commit, then
// recovered; failing in each way the commit can fail. Whatever happens, the
// folder holds exactly release 1 or exactly release 2 and nothing else of
// the installer. Portable: runs natively and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "install/transaction.h"
#include "zip/platform.h"
#include "zip/tests/test_archive.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tovi {
namespace {

using namespace test;
using Env = std::map<std::string, std::string>;

#ifdef _WIN32
// The build's Unix path as Wine's Z: drive shows it.
std::wstring UnpackTool() {
  std::wstring path = L"Z:" + Utf8ToWide(TOVI_UNPACK);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

// The exit code; a hard stop (TerminateProcess with 137) reads as 137.
int Unpack(const std::vector<fs::path>& args, const Env& env = {}) {
  std::wstring line = L"\"" + UnpackTool() + L"\"";
  for (const fs::path& a : args) line += L" \"" + a.wstring() + L"\"";
  for (const auto& [k, v] : env) SetEnvironmentVariableW(Utf8ToWide(k).c_str(), Utf8ToWide(v).c_str());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = nul;
  si.hStdError = nul;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  for (const auto& [k, v] : env) SetEnvironmentVariableW(Utf8ToWide(k).c_str(), nullptr);
  CloseHandle(nul);
  if (!ok) return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
#else
// The exit code, or 128 + the signal that ended it. `fileLimit` > 0 makes
// writes beyond that many bytes fail, as a full disk does.
int Unpack(const std::vector<fs::path>& args, const Env& env = {}, rlim_t fileLimit = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (fileLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{fileLimit, fileLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    std::vector<std::string> text{TOVI_UNPACK};
    for (const fs::path& a : args) text.push_back(a.string());
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// A symbolic link to a folder, as a standard user plants one, and its
// removal. Under Wine the link is a Unix one in the drive (made by the
// host's ln: Wine's CreateSymbolicLinkW makes nothing); Wine shows it as a
// reparse point by name only. False where no link can be made.
#ifdef _WIN32
std::string UnixPath(const fs::path& path) {
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return {};
  char* unix = toUnix(path.c_str());
  std::string out = unix ? unix : "";
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}
// Wine starts a host program without a handle to wait on: the caller waits
// for what it does.
bool RunHost(const std::string& command) {
  std::wstring line = Utf8ToWide(command);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}
bool Await(const std::function<bool()>& done) {
  for (int i = 0; i < 600 && !done(); ++i) Sleep(50);
  return done();
}
bool MakeLink(const fs::path& link, const fs::path& target) {
  std::string l = UnixPath(link), t = UnixPath(target);
  return !l.empty() && !t.empty() && RunHost("/bin/ln -s " + t + " " + l) &&
         Await([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}
void RemoveLink(const fs::path& link) {
  std::string l = UnixPath(link);
  if (!l.empty() && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES && RunHost("/bin/rm -f " + l))
    Await([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
}
#else
bool MakeLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}
void RemoveLink(const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
}
#endif

std::string Sha256Hex(const std::string& text) {
  auto hash = NewFileSha256();
  hash->Update(text.data(), text.size());
  return HexOf(hash->Final());
}

// Every file below `folder` with (a short digest of) its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file())
      files[fs::relative(it->path(), folder).generic_u8string()] = Sha256Hex(ReadFile(it->path())).substr(0, 16);
  return files;
}

// A journal as the installer seals it: what a planted one must pass.
std::string Sealed(const std::string& body) { return body + "end\t" + Sha256Hex(body) + "\n"; }

// A release: two packages, the second larger (a runtime beside the browser).
using Release = std::map<std::string, std::string>;  // path -> content

struct Packages {
  Release files;
  std::vector<fs::path> archives;
};

class TransactionTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Release 2 changes most files, adds some and drops one of each package.
    r1_ = Make("r1", {{"tovi.exe", "browser 1"}, {"res/ui.pak", SampleData(30000, 1)}, {"old-only.txt", "gone in 2"}},
               {{"bin/libcef.dll", SampleData(400000, 2)},
                {"bin/locales/zh-CN.pak", SampleData(20000, 3)},
                {"bin/old.dat", "gone in 2"},
                {"bin/same.dat", "unchanged"}});
    r2_ = Make("r2", {{"tovi.exe", "browser 2"}, {"res/ui.pak", SampleData(31000, 4)}, {"res/new/extra.pak", "new"}},
               {{"bin/libcef.dll", SampleData(410000, 5)},
                {"bin/locales/zh-CN.pak", SampleData(21000, 6)},
                {"bin/locales/en-US.pak", "new locale"},
                {"bin/same.dat", "unchanged"}});
  }

  Packages Make(const std::string& tag, const Release& browser, const Release& runtime) {
    Packages p;
    for (const auto* part : {&browser, &runtime}) {
      std::vector<TestEntry> entries;
      for (const auto& [name, data] : *part) {
        entries.push_back({name, data});
        p.files[name] = data;
      }
      // The same names in every release, as the installer's packages have.
      fs::create_directories(dir_ / tag);
      p.archives.push_back(dir_ / tag / (part == &browser ? "tovi.zip" : "bin.zip"));
      WriteArchive(p.archives.back(), entries);
    }
    return p;
  }

  fs::path Dest() const { return dir_ / "tovi"; }

  std::vector<fs::path> Args(const Packages& p) const { return {p.archives[0], p.archives[1], Dest()}; }

  // A fresh folder with release 1 installed and a file of the user's; made
  // once, then copied.
  void InstallRelease1() {
    std::error_code ec;
    fs::remove_all(Dest(), ec);
    fs::path made = dir_ / "release1-installed";
    if (!fs::exists(made)) {
      WriteFile(Dest() / "settings.ini", "user's");
      ASSERT_EQ(Unpack(Args(r1_)), 0);
      ExpectExactly(r1_, "release 1");
      fs::copy(Dest(), made, fs::copy_options::recursive);
    } else {
      fs::copy(made, Dest(), fs::copy_options::recursive);
    }
  }

  // The folder holds every file of `r` with its content, the user's file,
  // the record and the lock, and nothing else.
  ::testing::AssertionResult Holds(const Packages& r) const {
    std::vector<std::string> expected{".tovi/installed", ".tovi/lock", "settings.ini"};
    for (const auto& [name, data] : r.files) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = FilesBelow(Dest());
    if (found != expected) {
      std::string list;
      for (const std::string& f : found) list += " " + f;
      return ::testing::AssertionFailure() << "files:" << list;
    }
    for (const auto& [name, data] : r.files)
      if (ReadFile(Dest() / U8(name)) != data) return ::testing::AssertionFailure() << name << " differs";
    if (ReadFile(Dest() / "settings.ini") != "user's") return ::testing::AssertionFailure() << "settings.ini changed";
    // No folder is left that holds nothing of this release.
    for (const auto& e : fs::recursive_directory_iterator(Dest())) {
      if (!e.is_directory()) continue;
      std::string folder = fs::relative(e.path(), Dest()).generic_u8string() + "/";
      bool used = folder == ".tovi/";
      for (const std::string& f : expected) used = used || f.rfind(folder, 0) == 0;
      if (!used) return ::testing::AssertionFailure() << folder << " left";
    }
    // The record lists exactly this release.
    std::set<std::string> recorded;
    for (const InstalledPackage& p : ReadInstallRecord(W(Dest())))
      for (const InstalledFile& f : p.files) {
        if (!r.files.count(f.path) || f.size != r.files.at(f.path).size())
          return ::testing::AssertionFailure() << "record: " << f.path;
        auto hash = NewFileSha256();
        hash->Update(r.files.at(f.path).data(), f.size);
        if (hash->Final() != f.sha256) return ::testing::AssertionFailure() << "record: SHA-256 of " << f.path;
        recorded.insert(f.path);
      }
    if (recorded.size() != r.files.size()) return ::testing::AssertionFailure() << "record incomplete";
    return ::testing::AssertionSuccess();
  }

  // Release 2 as an upgrade fetched by its changed entries hands it over:
  // the runtime's archive without bin/same.dat, which its kept list names.
  std::vector<fs::path> DeltaArgs() {
    fs::path folder = dir_ / "r2-delta";
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      std::vector<TestEntry> entries;
      for (const auto& [name, data] : r2_.files)
        if (name.rfind("bin/", 0) == 0 && name != "bin/same.dat") entries.push_back({name, data});
      WriteArchive(folder / "bin.zip", entries);
      WriteFile(folder / "bin.zip.kept", KeptLine("bin/same.dat", "unchanged"));
    }
    return {r2_.archives[0], "--kept", folder / "bin.zip.kept", folder / "bin.zip", Dest()};
  }

  static std::string KeptLine(const std::string& path, const std::string& content) {
    auto hash = NewFileSha256();
    hash->Update(content.data(), content.size());
    return FormatKeptList({{path, content.size(), hash->Final()}});
  }

  void ExpectExactly(const Packages& r, const std::string& what) { EXPECT_TRUE(Holds(r)) << what; }

  // 1: release 1, 2: release 2, 0: neither.
  int Which() const { return Holds(r1_) ? 1 : Holds(r2_) ? 2 : 0; }

  // Killed at every step and recovered: release 1 or release 2, and once 2,
  // never 1 again. The number of steps that left release 1.
  int KillAtEveryStep(const std::vector<fs::path>& args) {
    int sawFirst = 0, sawSecond = 0, last = 1;
    for (int step = 1;; ++step) {
      InstallRelease1();
      int code = Unpack(args, {{"TOVI_TEST_HALT_AT", std::to_string(step)}});
      if (code != 0 && code != 137) {
        // Once under Wine a self-kill from an extraction worker read as exit
        // code -1; the step is tried again from release 1, and must then halt.
        InstallRelease1();
        code = Unpack(args, {{"TOVI_TEST_HALT_AT", std::to_string(step)}});
      }
      if (code == 0) break;  // past the last step
      EXPECT_EQ(code, 137) << "step " << step;
      EXPECT_EQ(Unpack({"--recover", Dest()}), 0) << "step " << step;
      int which = Which();
      EXPECT_NE(which, 0) << "step " << step << ": " << Holds(r1_).message() << " / " << Holds(r2_).message();
      // Once a kill leaves release 2, every later one does: the commit point.
      EXPECT_GE(which, last) << "step " << step;
      if (which == 0 || which < last || code != 137 || step >= 500) return -1;
      last = which;
      (which == 1 ? sawFirst : sawSecond)++;
    }
    ExpectExactly(r2_, "not killed");
    EXPECT_GT(sawFirst, 5);
    EXPECT_GT(sawSecond, 0);
    return sawFirst;
  }

  Packages r1_, r2_;
};

TEST(FileSha256Test, KnownDigestsInPiecesOfEverySize) {
  struct {
    std::string data;
    const char* sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
      for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
        auto hash = NewFileSha256();
        for (std::size_t at = 0; at < c.data.size(); at += piece)
          hash->Update(c.data.data() + at, std::min(piece, c.data.size() - at));
        EXPECT_EQ(HexOf(hash->Final()), c.sha256) << c.data.size() << " bytes in pieces of " << piece;
      }
}

TEST_F(TransactionTest, UpgradeReplacesRemovesAndRecords) {
  InstallRelease1();
  ASSERT_EQ(Unpack(Args(r2_)), 0);
  ExpectExactly(r2_, "release 2");
  // A release may be installed again over itself, and back.
  ASSERT_EQ(Unpack(Args(r2_)), 0);
  ExpectExactly(r2_, "release 2 again");
  ASSERT_EQ(Unpack(Args(r1_)), 0);
  ExpectExactly(r1_, "back to release 1");

  // (Holds checks each file's size and SHA-256 in the record.)
  std::vector<InstalledPackage> record = ReadInstallRecord(W(Dest()));
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(WideToUtf8(record[0].name), "tovi.zip");
  EXPECT_EQ(WideToUtf8(record[1].name), "bin.zip");
}

// The newest publication time accepted for a package is written by the
// commit that installs it, never goes back, and a record from before stamps
// reads as none accepted.
TEST_F(TransactionTest, ThePublicationTimeAcceptedOnlyMovesOnWithACommit) {
  auto install = [&](const Packages& r, const std::wstring& published) {
    InstallTransaction t(W(Dest()));
    t.Add({W(r.archives[0]), L"browser", L"1", L"", {}, {}, published});
    t.Stage(nullptr);
    t.Commit();
  };
  WriteFile(Dest() / ".tovi" / "installed", "tovi-installed 1\npackage\tbrowser\t1.0.1\t\n");
  ASSERT_EQ(ReadInstallRecord(W(Dest())).size(), 1u);
  EXPECT_EQ(AcceptedPublication(W(Dest()), L"browser"), L"");

  const std::wstring day1 = L"2026-12-01T08:00:00Z", day2 = L"2026-12-17T14:05:00Z";
  struct {
    const Packages* release;
    std::wstring published;
    std::wstring accepted;  // afterwards
  } steps[] = {
      {&r1_, day1, day1},
      {&r2_, day2, day2},
      {&r1_, day1, day2},  // an older stamp does not take it back
      {&r2_, L"", day2},   // nor a package without one
  };
  for (const auto& step : steps) {
    install(*step.release, step.published);
    EXPECT_EQ(AcceptedPublication(W(Dest()), L"browser"), step.accepted) << WideToUtf8(step.published);
  }
  // A failed installation leaves it as it was.
  WriteFile(dir_ / "broken.zip", "not an archive");
  InstallTransaction t(W(Dest()));
  t.Add({W(dir_ / "broken.zip"), L"browser", L"3", L"", {}, {}, L"2027-01-01T00:00:00Z"});
  EXPECT_ANY_THROW(t.Stage(nullptr));
  EXPECT_EQ(AcceptedPublication(W(Dest()), L"browser"), day2);
}

TEST_F(TransactionTest, KilledAtEveryStepThenRecoveredIsOneReleaseOrTheOther) {
  int sawFirst = KillAtEveryStep(Args(r2_));
  ASSERT_GT(sawFirst, 0);

  // A kill is also finished or undone by the next installation itself.
  InstallRelease1();
  ASSERT_EQ(Unpack(Args(r2_), {{"TOVI_TEST_HALT_AT", std::to_string(sawFirst)}}), 137);
  ASSERT_EQ(Unpack(Args(r2_)), 0);
  ExpectExactly(r2_, "installed after a kill");
}

TEST_F(TransactionTest, ADeltaKilledAtEveryStepIsOneReleaseOrTheOther) { EXPECT_GT(KillAtEveryStep(DeltaArgs()), 0); }

// The upgrade from release 1 fetched by its changed entries: the kept file
// is neither staged nor moved, and the record lists it all the same.
TEST_F(TransactionTest, KeptFilesStayUntouchedAndAreRecorded) {
  InstallRelease1();
  fs::path same = Dest() / "bin" / "same.dat";
  // A time no extraction would give it: a file moved in would not have it.
  const fs::file_time_type stamp = fs::last_write_time(same) - std::chrono::hours(24 * 400);
  fs::last_write_time(same, stamp);
#ifndef _WIN32
  struct stat before {};
  ASSERT_EQ(stat(same.c_str(), &before), 0);
#endif
  ASSERT_EQ(Unpack(DeltaArgs()), 0);
  ExpectExactly(r2_, "upgraded by its changed entries");
  EXPECT_EQ(fs::last_write_time(same), stamp);
#ifndef _WIN32
  struct stat after {};
  ASSERT_EQ(stat(same.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
#endif
}

// A kept file that is no longer what was checked, or a list that names what
// it may not, ends the installation before anything changes.
TEST_F(TransactionTest, AKeptFileChangedOrAListThatLiesIsRefused) {
  fs::path same = Dest() / "bin" / "same.dat";
  fs::path list = dir_ / "lying.kept";
  std::string sameLine = KeptLine("bin/same.dat", "unchanged");
  struct {
    const char* what;
    std::function<void()> spoil;
    std::string list;
  } cases[] = {
      {"the kept file grew", [&] { WriteFile(same, "unchanged, or not"); }, sameLine},
      // The list's hash was taken before the lock: the file is hashed again.
      {"the kept file changed after its hash, same size", [&] { WriteFile(same, "unchangeD"); }, sameLine},
      // What the plan saw is not what the record says now: another release's
      // file, of the same size, would be recorded as the new one.
      {"the list's digest is not the record's", [] {}, KeptLine("bin/same.dat", "unchangeD")},
      {"the list names a file no record lists (the user's)", [] {}, KeptLine("settings.ini", "user's")},
      {"the kept file is gone", [&] { fs::remove(same); }, sameLine},
      {"a folder where the kept file was", [&] { fs::remove(same), fs::create_directory(same); }, sameLine},
      {"the list leaves the folder", [] {}, KeptLine("../outside.dat", "unchanged")},
      {"the list names the installer's own record", [] {}, KeptLine(".tovi/installed", "unchanged")},
      {"not a kept list", [] {}, "file\t9\tnot-a-digest\tbin/same.dat\n"},
  };
  for (const auto& c : cases) {
    InstallRelease1();
    c.spoil();
    WriteFile(list, c.list);
    std::vector<fs::path> args = DeltaArgs();
    args[args.size() - 3] = list;
    EXPECT_EQ(Unpack(args), 1) << c.what;
    std::error_code ec;
    fs::remove_all(same, ec);
    WriteFile(same, "unchanged");
    ExpectExactly(r1_, c.what);
  }
}

#ifndef _WIN32
// A kept file's folders are checked as a staged file's are: through a link
// the record would list a file outside the folder as installed.
TEST_F(TransactionTest, AKeptFileBehindALinkIsRefused) {
  InstallRelease1();
  fs::path locales = Dest() / "bin" / "locales", elsewhere = dir_ / "elsewhere";
  fs::rename(locales, elsewhere);
  fs::create_directory_symlink(elsewhere, locales);
  // Only kept files go below the link; the staged one goes beside it.
  fs::path archive = dir_ / "behind-link" / "bin.zip", list = dir_ / "behind-link" / "bin.zip.kept";
  fs::create_directories(archive.parent_path());
  WriteArchive(archive, {{"bin/same.dat", "unchanged"}});
  WriteFile(list, KeptLine("bin/locales/zh-CN.pak", r1_.files.at("bin/locales/zh-CN.pak")));
  EXPECT_EQ(Unpack({"--kept", list, archive, Dest()}), 1);
  fs::remove(locales);
  fs::rename(elsewhere, locales);
  ExpectExactly(r1_, "a kept file behind a link");
}
#endif

// A second --kept where the archive of the first belongs is refused as a
// wrong command line, not taken for an archive.
TEST_F(TransactionTest, AnOptionWhereTheKeptListsArchiveBelongsIsAUsageError) {
  InstallRelease1();
  std::vector<fs::path> delta = DeltaArgs();
  EXPECT_EQ(Unpack({"--kept", delta[2], "--kept", delta[2], delta[3], Dest()}), 2);
  ExpectExactly(r1_, "a wrong command line");
}

// The removal is one commit too: killed at any step and recovered, the
// folder holds release 1 whole or nothing of it, and the user's file stays.
TEST_F(TransactionTest, RemovalKilledAtEveryStepLeavesAllOrNothing) {
  auto removed = [&] {
    std::vector<std::string> found = FilesBelow(Dest());
    return found == std::vector<std::string>{".tovi/lock", "settings.ini"} && ReadFile(Dest() / "settings.ini") == "user's";
  };
  int sawInstalled = 0, sawRemoved = 0;
  bool wasRemoved = false;
  for (int step = 1;; ++step) {
    InstallRelease1();
    int code = Unpack({"--remove", Dest()}, {{"TOVI_TEST_HALT_AT", std::to_string(step)}});
    if (code == 0) break;
    ASSERT_EQ(code, 137) << "step " << step;
    ASSERT_EQ(Unpack({"--recover", Dest()}), 0) << "step " << step;
    bool gone = removed();
    ASSERT_TRUE(gone || Holds(r1_)) << "step " << step << ": " << Holds(r1_).message();
    ASSERT_TRUE(gone || !wasRemoved) << "step " << step << ": back after the commit point";
    wasRemoved = gone;
    (gone ? sawRemoved : sawInstalled)++;
    ASSERT_LT(step, 100);
  }
  EXPECT_TRUE(removed()) << "not killed";
  EXPECT_TRUE(ReadInstallRecord(W(Dest())).empty());
  EXPECT_GT(sawInstalled, 5);
  EXPECT_GT(sawRemoved, 0);
  // Nothing installed: removing again changes nothing.
  ASSERT_EQ(Unpack({"--remove", Dest()}), 0);
  EXPECT_TRUE(removed());
}

TEST_F(TransactionTest, FailuresLeaveExactlyTheOldRelease) {
  // The second package damaged: the staging fails.
  std::string bytes = ReadFile(r2_.archives[1]);
  Packages damaged = r2_;
  fs::create_directories(dir_ / "damaged");
  damaged.archives[1] = dir_ / "damaged" / "bin.zip";
  bytes[bytes.size() / 3] ^= 0x55;
  WriteFile(damaged.archives[1], bytes);

  struct Case {
    const char* what;
    const Packages* release;
    Env env;
  } cases[] = {
      {"damaged second package", &damaged, {}},
      {"first move of the commit fails", &r2_, {{"TOVI_TEST_FAIL_MOVE_AT", "1"}}},
      {"a move half-way fails", &r2_, {{"TOVI_TEST_FAIL_MOVE_AT", "6"}}},
      // 5 files replaced (2 moves each), 2 new, 2 removed, the record replaced.
      {"the last move (the record) fails", &r2_, {{"TOVI_TEST_FAIL_MOVE_AT", "16"}}},
  };
  for (const Case& c : cases) {
    InstallRelease1();
    EXPECT_EQ(Unpack(Args(*c.release), c.env), 1) << c.what;
    ExpectExactly(r1_, c.what);
  }
}

TEST_F(TransactionTest, SecondInstallationIntoTheSameFolderIsRefused) {
  InstallRelease1();
  {
    zip::FileLock held(Dest() / ".tovi" / "lock");
    ASSERT_TRUE(held.Held());
    EXPECT_EQ(Unpack(Args(r2_)), 1);
    EXPECT_EQ(Unpack({"--recover", Dest()}), 0);
  }
  ExpectExactly(r1_, "busy");
}

// By any name Windows takes for it: another case, trailing dots or blanks
// (dropped by Windows), the short 8.3 name of ".tovi".
TEST_F(TransactionTest, EntriesMayNotReachTheInstallersOwnFolder) {
  for (const char* name : {".TOVI/installed", "TOVI~1/installed", ".tovi./installed", ".tovi /installed"}) {
    InstallRelease1();
    fs::path evil = dir_ / "evil.zip";
    WriteArchive(evil, {{"tovi.exe", "x"}, {name, "forged"}});
    EXPECT_EQ(Unpack({evil, Dest()}), 1) << name;
    ExpectExactly(r1_, name);
  }
}

// Two packages install one path: the later one owns it, and a release of
// the first without it leaves it in place and in the record.
TEST_F(TransactionTest, APathHasOneOwnerInTheRecord) {
  auto archive = [&](const std::string& tag, const std::string& name, const std::vector<TestEntry>& entries) {
    fs::create_directories(dir_ / tag);
    WriteArchive(dir_ / tag / name, entries);
    return dir_ / tag / name;
  };
  fs::path a1 = archive("a1", "a.zip", {{"a.txt", "a1"}, {"shared.dat", "from A"}});
  fs::path b = archive("b", "b.zip", {{"b.txt", "b"}, {"shared.dat", "from B"}});
  fs::path a2 = archive("a2", "a.zip", {{"a.txt", "a2"}});
  auto owners = [&] {
    std::string out;
    for (const InstalledPackage& p : ReadInstallRecord(W(Dest())))
      for (const InstalledFile& f : p.files)
        if (f.path == "shared.dat") out += WideToUtf8(p.name) + " ";
    return out;
  };
  ASSERT_EQ(Unpack({a1, Dest()}), 0);
  ASSERT_EQ(Unpack({b, Dest()}), 0);
  EXPECT_EQ(owners(), "b.zip ");
  // As a record from before paths had one owner would list it: under both.
  std::string record = ReadFile(Dest() / ".tovi" / "installed");
  std::size_t a = record.find("package\ta.zip");
  ASSERT_NE(a, std::string::npos);
  record.insert(record.find('\n', a) + 1, "file\t6\t" + Sha256Hex("from B") + "\tshared.dat\n");
  WriteFile(Dest() / ".tovi" / "installed", record);
  EXPECT_EQ(owners(), "a.zip b.zip ");
  ASSERT_EQ(Unpack({a2, Dest()}), 0);
  EXPECT_EQ(ReadFile(Dest() / "shared.dat"), "from B");
  EXPECT_EQ(owners(), "b.zip ");
  ASSERT_EQ(Unpack({"--remove", Dest()}), 0);
  EXPECT_FALSE(fs::exists(Dest() / "shared.dat"));
}

// What a user may plant in the tree: a link on the way of a journal's or a
// record's path, a journal cut, damaged, foreign or naming the state folder
// by a short name. Nothing outside the tree changes; a refused journal
// moves nothing inside it either.
TEST_F(TransactionTest, NothingPlantedLeadsOutOfTheTree) {
  const fs::path outside = dir_ / "outside", state = Dest() / ".tovi";
  const std::string victim = "outside file";
  auto link = [&] { ASSERT_TRUE(MakeLink(Dest() / "linked", outside)); };
  auto journal = [&](const std::string& text) {
    fs::create_directories(state / "stage" / "0");
    fs::create_directories(state / "aside");
    WriteFile(state / "journal", text);
  };
  // The record's browser package lists a file through the link, as if
  // installed there.
  auto recordThroughLink = [&] {
    link();
    std::string record = ReadFile(state / "installed");
    std::size_t next = record.find("\npackage", record.find("package\ttovi.zip"));
    record.insert(next == std::string::npos ? record.size() : next + 1,
                  "file\t" + std::to_string(victim.size()) + "\t" + Sha256Hex(victim) + "\tlinked/victim.dat\n");
    WriteFile(state / "installed", record);
  };
  // A sound move first: nothing of a journal moves before all of it is judged.
  const std::string putThroughLink =
      "tovi-journal 2\nput\t0\t.tovi/stage/0/y\t.tovi/aside/0\tnew.dat\nput\t0\t.tovi/stage/0/x\t.tovi/aside/1\t"
      "linked/victim.dat\n";
  struct {
    const char* what;
    std::function<void()> plant;
    std::vector<fs::path> args;
    int exit;
    bool refused;  // nothing in the tree moves
  } cases[] = {
      {"a committed journal puts through a link",
       [&] {
         link();
         journal(Sealed(putThroughLink + "committed\n"));
         WriteFile(state / "stage" / "0" / "x", "planted");
         WriteFile(state / "stage" / "0" / "y", "planted too");
       },
       {"--recover", Dest()}, 1, true},
      {"an uncommitted journal undoes through a link",
       [&] {
         link();
         journal(Sealed("tovi-journal 2\nput\t1\t.tovi/stage/0/x\t.tovi/aside/0\tlinked/victim.dat\n"));
         WriteFile(state / "aside" / "0", "planted");
       },
       {"--recover", Dest()}, 1, true},
      // Read as a whole line once, "bi" named a new file to take away.
      {"a journal cut in its last line",
       [&] {
         WriteFile(Dest() / "bi", "the user's");
         journal("tovi-journal 2\nput\t0\t.tovi/stage/0/bin/x\t.tovi/aside/0\tbi");
       },
       {"--recover", Dest()}, 1, true},
      {"a damaged journal",
       [&] {
         WriteFile(Dest() / "bi", "the user's");
         std::string text = Sealed("tovi-journal 2\nput\t0\t.tovi/stage/0/bin/x\t.tovi/aside/0\tbi\n");
         text[20] ^= 1;
         journal(text);
       },
       {"--recover", Dest()}, 1, true},
      {"a journal of another format",
       [&] {
         WriteFile(Dest() / "bi", "the user's");
         journal(Sealed("tovi-journal 1\nput\t0\t.tovi/stage/0/bin/x\t.tovi/aside/0\tbi\n"));
       },
       {"--recover", Dest()}, 1, true},
      // Natively a folder of that name stands in for the alias.
      {"a journal that reaches the record by its short name",
       [&] {
         fs::create_directories(Dest() / "TOVI~1");
         journal(Sealed("tovi-journal 2\nput\t1\t.tovi/stage/0/x\t.tovi/aside/0\tTOVI~1/installed\n"));
         WriteFile(state / "aside" / "0", "forged");
       },
       {"--recover", Dest()}, 1, true},
      {"a record line through a link, --remove", recordThroughLink, {"--remove", Dest()}, 0, false},
      {"a record line through a link, an upgrade", recordThroughLink, Args(r2_), 0, false},
  };
  for (const auto& c : cases) {
    InstallRelease1();
    std::error_code ec;
    fs::remove_all(outside, ec);
    WriteFile(outside / "victim.dat", victim);
    WriteFile(outside / "folder" / "kept.dat", "outside too");
    c.plant();
    std::map<std::string, std::string> tree = Snapshot(Dest()), before = Snapshot(outside);
    EXPECT_EQ(Unpack(c.args), c.exit) << c.what;
    EXPECT_EQ(Snapshot(outside), before) << c.what;
    if (c.refused) {
      EXPECT_EQ(Snapshot(Dest()), tree) << c.what;
    }
    RemoveLink(Dest() / "linked");
  }
}

#ifdef _WIN32
TEST_F(TransactionTest, FileHeldOpenUndoesTheCommit) {
  InstallRelease1();
  // As a running browser's DLL is held: no delete sharing, so it cannot be moved.
  HANDLE held = CreateFileW((Dest() / "bin" / "locales" / "zh-CN.pak").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Unpack(Args(r2_)), 1);
  CloseHandle(held);
  ExpectExactly(r1_, "held file");
}
#else
TEST_F(TransactionTest, DiskFullDuringStagingLeavesTheOldRelease) {
  InstallRelease1();
  // Writes beyond 100 KB fail with EFBIG, as on a full disk: the runtime's
  // large library cannot be staged.
  EXPECT_EQ(Unpack(Args(r2_), {}, 100000), 1);
  ExpectExactly(r1_, "disk full");
}

TEST_F(TransactionTest, KilledAtRandomMomentsThenRecovered) {
  // Outside kills at moments no step marks: inside a write, between two.
  // The large entries are hashed on threads of their own.
  Packages big = Make("big", {{"tovi.exe", "browser 3"}, {"res/ui.pak", SampleData(3 << 20, 7)}},
                      {{"bin/libcef.dll", SampleData(24 << 20, 8)}, {"bin/same.dat", "unchanged"}});
  for (int delayMs : {5, 20, 40, 60, 80, 100, 150, 200, 300}) {
    InstallRelease1();
    pid_t pid = fork();
    if (pid == 0) {
      int nul = open("/dev/null", O_WRONLY);
      dup2(nul, 1);
      std::vector<std::string> text{TOVI_UNPACK, big.archives[0].string(), big.archives[1].string(), Dest().string()};
      std::vector<char*> argv;
      for (std::string& t : text) argv.push_back(t.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(Unpack({"--recover", Dest()}), 0);
    EXPECT_TRUE(Holds(r1_) || Holds(big)) << delayMs << " ms: " << Holds(r1_).message();
  }
}
#endif

}  // namespace
}  // namespace tovi

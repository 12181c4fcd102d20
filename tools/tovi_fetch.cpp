// tovi-fetch [--key PUBLIC_KEY_FILE] [--delta-from INSTALL_DIR] INFO_URL
// DEST_FOLDER: runs the update agent without windows. Fetches and verifies
// the information file, downloads and verifies its packages into
// DEST_FOLDER with a text progress line (with --delta-from, only the
// entries a tree tovi-unpack installed lacks: the package then holds those,
// and PACKAGE.kept lists the files to keep, for tovi-unpack --kept),
// and exits 1 with the reason on any failure; each package's entry index is
// checked against the package. Admins use it to test a published release;
// the benchmark uses it. Warns of an expiry within 30 days. --stall-window,
// --min-rate and --deadline-allowance set the transfers' watchdog
// (updater/stall_watchdog.h).
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "base/win/dll.h"
#include "install/win/delta_source.h"
#include "base/win/scoped.h"
#include "install/transaction.h"
#include "zip/platform.h"
#include "updater/auAutoUpgrader.h"
#include "updater/delta_fetch.h"
#include "updater/release_rules.h"
#include "updater/transfer.h"
#include "updater/win/system_platform.h"

namespace {

using tovi::updater::Credentials;
using tovi::updater::DownloadProgress;

void Print(std::FILE* out, const std::wstring& text) {
  std::string utf8 = tovi::WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), out);
  std::fflush(out);
}

class ConsoleView : public tovi::updater::UpgradeView {
 public:
  bool AskUpgrade(const std::wstring&, const std::wstring&) override { return true; }
  void DownloadStarted(int, std::int64_t) override {}
  void FileStarted(const DownloadProgress& p) override { Line(p); }
  void Progress(const DownloadProgress& p) override { Line(p); }
  void DownloadFinished() override { EndLine(); }
  void DownloadClosed() override { EndLine(); }
  void ConnectionLost(const std::wstring&, const std::wstring&) override {}
  bool SkipLostFile(const std::wstring&, const std::wstring&) override { return false; }
  bool RequestLogin(const std::wstring&, const std::wstring&, int, Credentials&) override { return false; }
  bool RequestProxyLogin(const std::wstring&, const std::wstring&, int, Credentials&) override { return false; }

 private:
  void Line(const DownloadProgress& p) {
    double mb = static_cast<double>(p.fileDone) / 1048576.0;
    double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.allDone) / 1048576.0 / p.elapsedSeconds : 0;
    wchar_t text[160];
    std::swprintf(text, 160, L"\r%ls  %.1f / %.1f MB  %.1f MB/s   ", p.url.substr(p.url.rfind(L'/') + 1).c_str(), mb,
                  static_cast<double>(p.fileSize) / 1048576.0, rate);
    Print(stdout, text);
    open_ = true;
  }
  void EndLine() {
    if (open_) Print(stdout, L"\n");
    open_ = false;
  }
  bool open_ = false;
};

const wchar_t kUsage[] =
    L"usage: tovi-fetch [--key PUBLIC_KEY_FILE] [--delta-from INSTALL_DIR] [--stall-window SECONDS (30)]\n"
    L"                  [--min-rate KIB_PER_SECOND (64)] [--deadline-allowance SECONDS (300)] INFO_URL DEST_FOLDER\n";

int Fail(const std::wstring& why) {
  Print(stderr, L"tovi-fetch: " + why + L"\n");
  return 1;
}

// Each package's entry index, as upgrades will read it, checked entry by
// entry against the package just verified. Empty when all agree.
std::wstring CheckIndexes(tovi::updater::Platform& platform, const tovi::TauAutoUpgrader& agent, bool delta) {
  using namespace tovi::updater;
  std::wstring address = agent.InfoFileURL;
  if (!tovi::StartsWith(tovi::AsciiLowerCase(address), L"https://")) address = L"https://" + agent.ServerHost + address;
  auto url = ParseHttpsUrl(tovi::WideToUtf8(address), false);
  if (!url) return L"the information file's address";
  JobControl control;
  InfoFetch info = FetchInfoFile(platform, control, *url, false, {}, agent.TrustedKeys());
  if (info.kind != InfoFetch::Ok) return L"the information file, fetched again: " + info.detail;
  for (const PackageEntry& package : info.file.packages) {
    std::wstring name = tovi::Utf8ToWide(package.fileName);
    const tovi::TauPackageResult* result = nullptr;
    for (const auto& r : agent.PackageResults())
      if (r.Name == name) result = &r;
    if (!result) return name + L": the release changed on the server meanwhile";
    if (delta && result->Sha256 != package.sha256) {
      // Not the published file but the entries to put in place: its offsets
      // are its own, and every fetched entry was checked as it arrived.
      Print(stdout, name + L": the changed entries, " + std::to_wstring(result->Kept.size()) +
                        L" unchanged files kept in place\n");
      continue;
    }
    if (result->Sha256 != package.sha256) return name + L": the release changed on the server meanwhile";
    if (!package.index) {
      Print(stdout, name + L": no entry index (upgrades fetch it whole)\n");
      continue;
    }
    IndexFetch index = FetchEntryIndex(platform, control, package, false, {});
    if (!index.index) return name + L": " + index.detail;
    tovi::win::ScopedHandle file(CreateFileW(result->Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return result->Path + L": cannot be read";
    std::string why = CheckIndexedPackage(platform, *index.index, [&](std::int64_t offset, char* out, std::size_t size) {
      LARGE_INTEGER at;
      at.QuadPart = offset;
      DWORD got = 0;
      return SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN) &&
             ReadFile(file.Get(), out, static_cast<DWORD>(size), &got, nullptr) && got == size;
    });
    if (!why.empty()) return name + L": the entry index does not match the package: " + tovi::Utf8ToWide(why);
    Print(stdout, name + L": entry index of " + std::to_wstring(index.index->entries.size()) +
                      L" entries checked against the package\n");
  }
  return {};
}

// PACKAGE.kept beside each package fetched by its changed entries; none
// beside a whole one, so that no earlier run's list is taken for it.
std::wstring WriteKeptLists(const tovi::TauAutoUpgrader& agent) {
  for (const tovi::TauPackageResult& r : agent.PackageResults()) {
    if (r.State != tovi::TauPackageState::Verified) continue;
    std::wstring list = r.Path + L".kept";
    if (r.Kept.empty()) {
      if (!DeleteFileW(list.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return list + L": cannot be removed";
      continue;
    }
    std::vector<tovi::InstalledFile> files;
    for (const tovi::TauKeptFile& k : r.Kept) files.push_back({k.Path, k.Size, k.Sha256});
    std::string text = tovi::FormatKeptList(files);
    try {
      tovi::zip::AtomicFile file{std::filesystem::path(list)};
      file.Write(text.data(), text.size());
      file.Commit(true);
    } catch (const std::exception&) {
      return list + L": cannot be written";
    }
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  tovi::win::HardenDllSearch();
  SetConsoleOutputCP(CP_UTF8);
  int i = 1;
  std::wstring keyFile, deltaFrom;
  tovi::updater::TransferTiming& timing = tovi::updater::Timing();
  while (i + 1 < argc && std::wstring(argv[i]).rfind(L"--", 0) == 0) {
    std::wstring option = argv[i], value = argv[i + 1];
    // Whole positive numbers for the watchdog's settings.
    long long n = 0;
    bool number = !value.empty() && value.size() <= 9 && value.find_first_not_of(L"0123456789") == std::wstring::npos &&
                  (n = std::stoll(value)) > 0;
    if (option == L"--key") {
      keyFile = value;
    } else if (option == L"--delta-from") {
      deltaFrom = value;
    } else if (option == L"--stall-window" && number) {
      timing.stallWindow = std::chrono::seconds(n);
    } else if (option == L"--min-rate" && number) {
      timing.minAverageRate = n * 1024;
    } else if (option == L"--deadline-allowance" && number) {
      timing.deadlineAllowance = std::chrono::seconds(n);
    } else {
      Print(stderr, kUsage);
      return 2;
    }
    i += 2;
  }
  if (argc - i != 2) {
    Print(stderr, kUsage);
    return 2;
  }

  // No window: the agent's events run from a queue this thread waits on, so
  // user32 never loads its display driver.
  auto queue = std::make_shared<tovi::updater::FunctionQueue>();
  std::shared_ptr<tovi::updater::Platform> platform = tovi::updater::SystemPlatform(queue);
  tovi::TauAutoUpgrader agent(nullptr, platform);
  if (!keyFile.empty()) {
    // Plain stdio: the iostreams would add most of a megabyte to the image,
    // which Wine reads into memory whole.
    std::string text;
    std::FILE* in = _wfopen(keyFile.c_str(), L"rb");
    if (in) {
      char block[512];
      std::size_t n = 0;
      while (text.size() < 4096 && (n = std::fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
      std::fclose(in);
    }
    std::wstring key = tovi::Trim(tovi::Utf8ToWide(text));
    if (!in || key.size() != 128) return Fail(L"the key file " + keyFile + L" does not hold 128 hex digits");
    agent.DistPublicKey = key;
  }
  agent.ApplicationTitle = L"tovi-fetch";
  agent.InfoFileURL = argv[i];
  agent.DownloadDir = argv[i + 1];
  agent.VersionNumber = L"0.0.0";
  agent.ShowMessages = tovi::mConnLost | tovi::mLostFile;
  agent.SetView(std::make_unique<ConsoleView>());
  if (!deltaFrom.empty()) {
    // A tree tovi-unpack installed: its record names each package by its
    // file name, its entries at the tree's root.
    if (deltaFrom.back() != L'\\') deltaFrom += L'\\';
    agent.DeltaSourceFor = [deltaFrom](const std::wstring& name) {
      return tovi::InstalledDeltaSource(deltaFrom, name, "", true);
    };
  }
  DWORD attrs = GetFileAttributesW(agent.DownloadDir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(L"the folder " + agent.DownloadDir + L" does not exist");
  }
  agent.OnFinished = [queue](tovi::TauAutoUpgrader*, tovi::TauOutcome, const std::wstring&) { queue->Quit(); };
  agent.CheckUpdate();
  queue->RunUntilQuit();
  if (agent.LastOutcome() != tovi::TauOutcome::Upgraded) return Fail(agent.LastError());
  std::wstring indexes = CheckIndexes(*platform, agent, !deltaFrom.empty());
  if (!indexes.empty()) return Fail(indexes);
  std::wstring kept = WriteKeptLists(agent);
  if (!kept.empty()) return Fail(kept);
  // Time for the administrator to renew before the desktops refuse it.
  auto expires = tovi::updater::ParseUtcTime(tovi::WideToUtf8(agent.RemoteExpires()));
  std::int64_t now = tovi::updater::Platform::Now();
  if (expires && *expires - now < tovi::updater::kExpiryWarningSeconds) {
    Print(stderr, L"tovi-fetch: warning: the release expires on " + agent.RemoteExpires() + L" (UTC), in " +
                      std::to_wstring((*expires - now) / 86400) + L" day(s): renew it (tovi-publish renew)\n");
  }
  Print(stdout, L"version " + agent.RemoteVersionNumber() + L" verified and saved in " + agent.DownloadDir + L"\n");
  return 0;
}

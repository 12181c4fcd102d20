// tovi-fetch [--key PUBLIC_KEY_FILE] INFO_URL DEST_FOLDER: runs the update
// agent without windows. Fetches and verifies the information file, downloads
// and verifies its packages into DEST_FOLDER with a text progress line, and
// exits 1 with the reason on any failure; warns of an expiry within 30 days.
// Admins use it to test a published release; the benchmark uses it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "base/win/dll.h"
#include "updater/auAutoUpgrader.h"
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

const wchar_t kUsage[] = L"usage: tovi-fetch [--key PUBLIC_KEY_FILE] INFO_URL DEST_FOLDER\n";

int Fail(const std::wstring& why) {
  Print(stderr, L"tovi-fetch: " + why + L"\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  tovi::win::HardenDllSearch();
  SetConsoleOutputCP(CP_UTF8);
  int i = 1;
  std::wstring keyFile;
  if (argc > 1 && std::wstring(argv[1]) == L"--key") {
    if (argc < 3) {
      Print(stderr, kUsage);
      return 2;
    }
    keyFile = argv[2];
    i = 3;
  }
  if (argc - i != 2) {
    Print(stderr, kUsage);
    return 2;
  }

  // No window: the agent's events run from a queue this thread waits on, so
  // user32 never loads its display driver.
  auto queue = std::make_shared<tovi::updater::FunctionQueue>();
  tovi::TauAutoUpgrader agent(nullptr, tovi::updater::SystemPlatform(queue));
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
  DWORD attrs = GetFileAttributesW(agent.DownloadDir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(L"the folder " + agent.DownloadDir + L" does not exist");
  }
  agent.OnFinished = [queue](tovi::TauAutoUpgrader*, tovi::TauOutcome, const std::wstring&) { queue->Quit(); };
  agent.CheckUpdate();
  queue->RunUntilQuit();
  if (agent.LastOutcome() != tovi::TauOutcome::Upgraded) return Fail(agent.LastError());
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

// tovi-unpack [--kept LIST] ARCHIVE... DEST: installs packages into DEST as
// one transaction, the way the installer does, with a text progress line
// (--kept: the files of the next archive that tovi-fetch --delta-from found
// installed already, left out of it, to be kept in place);
// tovi-unpack --recover DEST finishes or undoes an interrupted one;
// tovi-unpack --remove DEST removes what the record lists. Admins
// use it to test a package before publishing it; the benchmark and the kill
// tests use it.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/text.h"
#include "install/transaction.h"
#include "zip/error.h"
#include "zip/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void Print(std::FILE* out, const std::wstring& text) {
  std::string utf8 = tovi::WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), out);
  std::fflush(out);
}

class ProgressLine {
 public:
  void OnProgress(tovi::TipzZip*, const std::wstring&, const std::vector<std::uint8_t>&, const std::wstring& Filename,
                  std::int64_t BytesProcessed, std::int32_t PercentProcessed) {
    if (PercentProcessed == shown_) return;
    shown_ = PercentProcessed;
    wchar_t head[64];
    std::swprintf(head, 64, L"\r%3d%%  %lld MB  ", static_cast<int>(PercentProcessed),
                  static_cast<long long>(BytesProcessed >> 20));
    // The line is rewritten in place: pad over a longer name before it.
    std::wstring line = head + Filename;
    std::wstring padded = line + std::wstring(width_ > line.size() ? width_ - line.size() : 0, L' ');
    width_ = line.size();
    Print(stdout, padded);
  }
  bool Started() const { return shown_ >= 0; }

 private:
  std::int32_t shown_ = -1;
  std::size_t width_ = 0;
};

std::wstring FileName(const std::wstring& path) {
  std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::vector<tovi::InstalledFile> ReadKeptList(const std::wstring& path) {
  std::ifstream in(tovi::zip::PathFromUtf8(tovi::WideToUtf8(path)), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::vector<tovi::InstalledFile>> kept = tovi::ParseKeptList(text);
  if (!in.good() && !in.eof()) tovi::zip::ThrowError(tovi::zip::kPackageChanged, L"Cannot read the kept list", path);
  if (!kept) tovi::zip::ThrowError(tovi::zip::kPackageChanged, L"Not a kept list", path);
  return *kept;
}

int Run(const std::vector<std::wstring>& args) {
  ProgressLine progress;
  try {
    if (args[0] == L"--recover") {
      Print(stdout, L"tovi-unpack: " + tovi::DescribeRecovery(tovi::RecoverInstall(args[1])) + L"\n");
      return 0;
    }
    if (args[0] == L"--remove") {
      tovi::InstallTransaction transaction(args[1]);
      if (transaction.Recovered() != tovi::RecoveryOutcome::Nothing)
        Print(stdout, L"tovi-unpack: " + tovi::DescribeRecovery(transaction.Recovered()) + L"\n");
      transaction.CommitRemoval();
      Print(stdout, L"tovi-unpack: " + std::to_wstring(transaction.FilesRemoved()) + L" files removed\n");
      return 0;
    }
    const std::wstring& dest = args.back();
    // Each archive is a package of its own name in the record.
    std::vector<tovi::InstallPackage> packages;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      tovi::InstallPackage p{};
      if (args[i] == L"--kept") {
        p.kept = ReadKeptList(args[i + 1]);
        i += 2;
      }
      p.archive = args[i];
      p.name = FileName(args[i]);
      packages.push_back(std::move(p));
    }
    tovi::InstallTransaction transaction(dest);
    if (transaction.Recovered() != tovi::RecoveryOutcome::Nothing)
      Print(stdout, L"tovi-unpack: " + tovi::DescribeRecovery(transaction.Recovered()) + L"\n");
    for (tovi::InstallPackage& p : packages) transaction.Add(std::move(p));
    transaction.Stage(tovi::BindProgress(&progress, &ProgressLine::OnProgress));
    transaction.Commit();
    Print(stdout, L"\ntovi-unpack: " + std::to_wstring(transaction.FilesInstalled()) + L" files installed, " +
                      std::to_wstring(transaction.FilesKept()) + L" kept, " +
                      std::to_wstring(transaction.FilesRemoved()) + L" removed\n");
    return 0;
  } catch (const std::exception& e) {
    if (progress.Started()) Print(stdout, L"\n");
    Print(stderr, L"tovi-unpack: " + tovi::ErrorMessageOf(e) + L"\n");
    return 1;
  }
}

const wchar_t kUsage[] = L"usage: tovi-unpack [[--kept LIST] ARCHIVE]... DEST\n       tovi-unpack --recover DEST\n       tovi-unpack --remove DEST\n";

bool Valid(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return false;
  if (args[0] == L"--recover" || args[0] == L"--remove") return args.size() == 2;
  // --kept LIST belongs to the archive after it.
  bool archive = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == L"--kept") {
      // The list, then the archive it belongs to: an option there would be
      // taken for that archive.
      if (i + 3 >= args.size() || args[i + 1].rfind(L"--", 0) == 0 || args[i + 2].rfind(L"--", 0) == 0) return false;
      ++i;
      continue;
    }
    if (args[i].rfind(L"--", 0) == 0) return false;
    archive = true;
  }
  return archive && args.back().rfind(L"--", 0) != 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Texts go out as UTF-8: set the console to match.
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (!Valid(args)) {
    Print(stderr, kUsage);
    return 2;
  }
  return Run(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(tovi::Utf8ToWide(argv[i]));
  if (!Valid(args)) {
    Print(stderr, kUsage);
    return 2;
  }
  return Run(args);
}
#endif

// tovi-unpack ARCHIVE... DEST: installs packages into DEST as one
// transaction, the way the installer does, with a text progress line;
// tovi-unpack --recover DEST finishes or undoes an interrupted one;
// tovi-unpack --remove DEST removes what the record lists. Admins
// use it to test a package before publishing it; the benchmark and the kill
// tests use it.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/text.h"
#include "setup/transaction.h"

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
    tovi::InstallTransaction transaction(dest);
    if (transaction.Recovered() != tovi::RecoveryOutcome::Nothing)
      Print(stdout, L"tovi-unpack: " + tovi::DescribeRecovery(transaction.Recovered()) + L"\n");
    // Each archive is a package of its own name in the record.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) transaction.Add({args[i], FileName(args[i]), L"", L"", {}, {}, L""});
    transaction.Stage(tovi::BindProgress(&progress, &ProgressLine::OnProgress));
    transaction.Commit();
    Print(stdout, L"\ntovi-unpack: " + std::to_wstring(transaction.FilesInstalled()) + L" files installed, " +
                      std::to_wstring(transaction.FilesRemoved()) + L" removed\n");
    return 0;
  } catch (const std::exception& e) {
    if (progress.Started()) Print(stdout, L"\n");
    Print(stderr, L"tovi-unpack: " + tovi::ErrorMessageOf(e) + L"\n");
    return 1;
  }
}

const wchar_t kUsage[] = L"usage: tovi-unpack ARCHIVE... DEST\n       tovi-unpack --recover DEST\n       tovi-unpack --remove DEST\n";

bool Valid(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return false;
  if (args[0] == L"--recover" || args[0] == L"--remove") return args.size() == 2;
  for (const std::wstring& a : args)
    if (a.rfind(L"--", 0) == 0) return false;
  return true;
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

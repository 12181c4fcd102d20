// tovi-unpack ARCHIVE DEST: extracts a package the way the installer does,
// with a text progress line. Admins use it to test a package before
// publishing it; the benchmark uses it.
#include <cstdio>
#include <exception>
#include <string>

#include "base/exception.h"
#include "base/text.h"
#include "setup/extract.h"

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

int Run(const std::wstring& archive, const std::wstring& dest) {
  ProgressLine progress;
  try {
    tovi::ExtractPackage(archive, dest, tovi::BindProgress(&progress, &ProgressLine::OnProgress));
    Print(stdout, L"\n");
    return 0;
  } catch (const std::exception& e) {
    if (progress.Started()) Print(stdout, L"\n");
    Print(stderr, L"tovi-unpack: " + tovi::ErrorMessageOf(e) + L"\n");
    return 1;
  }
}

const wchar_t kUsage[] = L"usage: tovi-unpack ARCHIVE DEST\n";

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Texts go out as UTF-8: set the console to match.
  SetConsoleOutputCP(CP_UTF8);
  if (argc != 3) {
    Print(stderr, kUsage);
    return 2;
  }
  return Run(argv[1], argv[2]);
}
#else
int main(int argc, char** argv) {
  if (argc != 3) {
    Print(stderr, kUsage);
    return 2;
  }
  return Run(tovi::Utf8ToWide(argv[1]), tovi::Utf8ToWide(argv[2]));
}
#endif

#include "base/run_log.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "base/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::FILE* OpenForWrite(const fs::path& path) {
#ifdef _WIN32
  // Shared for deletion too: the installer re-secures the tree it lies in
  // (a handle with DELETE access to each file) while the log is open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (!stream) _close(fd);
  return stream;
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

RunLog::~RunLog() { Close(); }

fs::path RunLog::RotatedName(const fs::path& path, int n) {
  if (n == 0) return path;
  fs::path name = path.stem();
  name += "." + std::to_string(n);
  name += path.extension();
  return path.parent_path() / name;
}

bool RunLog::Open(const fs::path& path, RunLogLimits limits) {
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
  if (limits_.keepRuns < 1) limits_.keepRuns = 1;
  written_ = dropped_ = 0;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Oldest first, so that every rename finds its target free.
  fs::remove(RotatedName(path, limits_.keepRuns - 1), ec);
  for (int n = limits_.keepRuns - 2; n >= 0; --n) {
    const fs::path from = RotatedName(path, n);
    if (fs::exists(from, ec)) fs::rename(from, RotatedName(path, n + 1), ec);
  }
  file_ = OpenForWrite(path);
  path_ = file_ ? path : fs::path();
  return file_ != nullptr;
}

bool RunLog::Adopt(std::FILE* file, const fs::path& path, RunLogLimits limits) {
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
  written_ = dropped_ = 0;
  file_ = file;
  path_ = file_ ? path : fs::path();
  return file_ != nullptr;
}

fs::path RunLog::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool RunLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

void RunLog::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void RunLog::Line(std::wstring_view text) { Write(text, false); }
void RunLog::Final(std::wstring_view text) { Write(text, true); }

void RunLog::Write(std::wstring_view text, bool always) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::string line = clock_ ? clock_() : LocalTimeStamp();
  line += "  ";
  std::wstring flat(text);
  for (wchar_t& c : flat) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  line += WideToUtf8(flat);
  line += "\r\n";
  if (!always && written_ + line.size() > limits_.maxBytes) {
    ++dropped_;
    return;
  }
  if (always && dropped_ > 0) {
    std::string note = (clock_ ? clock_() : LocalTimeStamp()) + "  (" + std::to_string(dropped_) +
                       " lines left out: the log of one run is kept under " +
                       std::to_string(limits_.maxBytes / 1024) + " KB)\r\n";
    std::fwrite(note.data(), 1, note.size(), file_);
    dropped_ = 0;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  written_ += line.size();
}

void RunLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
}

std::string LocalTimeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{}, utc{};
#ifdef _WIN32
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
#else
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
#endif
  // The offset from the two broken-down times, as mktime reads both as local.
  utc.tm_isdst = local.tm_isdst;
  long offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)) / 60);
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms, sign, offset / 60,
                offset % 60);
  return buf;
}

std::wstring UrlForLog(std::wstring_view url) {
  const size_t scheme = url.find(L"://");
  if (scheme == std::wstring_view::npos) return std::wstring(url);
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of(L"/?#", hostStart);
  if (hostEnd == std::wstring_view::npos) hostEnd = url.size();
  const size_t at = url.rfind(L'@', hostEnd == 0 ? 0 : hostEnd - 1);
  if (at == std::wstring_view::npos || at < hostStart) return std::wstring(url);
  std::wstring out(url.substr(0, hostStart));
  out += url.substr(at + 1);
  return out;
}

RunLog& TheRunLog() {
  static RunLog log;
  return log;
}

}  // namespace tovi

// The log of one run, for administrators reading it after the fact: one line
// per step, each with its local time and offset from UTC, UTF-8, written
// through at once so that a run that is killed keeps every line it wrote.
// Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tovi {

struct RunLogLimits {
  int keepRuns = 5;                      // this run's file and four earlier ones
  std::uint64_t maxBytes = 1024 * 1024;  // one run's lines beyond this are counted, not written
};

class RunLog {
 public:
  using Clock = std::function<std::string()>;  // the time stamp of a line

  RunLog() = default;
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Starts a run's log at `path`: the earlier runs' files move up one number
  // (`x.log` becomes `x.1.log`, …) and the oldest beyond `keepRuns` goes.
  // False when the file cannot be made; the log then writes nothing and the
  // run goes on.
  bool Open(const std::filesystem::path& path, RunLogLimits limits = {});
  // Starts a run's log in `file`, already open for writing (made where no
  // earlier run's file can be; nothing is rotated). `path` is what Path()
  // tells. Takes the stream over; false when it is null.
  bool Adopt(std::FILE* file, const std::filesystem::path& path, RunLogLimits limits = {});
  bool IsOpen() const;
  // The file of the last Open that succeeded (kept after Close); empty
  // before one.
  std::filesystem::path Path() const;

  // One line. Line breaks in `text` become spaces, so that every line of the
  // file is one step.
  void Line(std::wstring_view text);
  // A line that is written even past the size limit: the run's outcome.
  void Final(std::wstring_view text);
  void Close();

  // Tests set a fixed clock.
  void SetClock(Clock clock);

  // The file name that rotation gives run `n` back (0 is `path` itself).
  static std::filesystem::path RotatedName(const std::filesystem::path& path, int n);

 private:
  void Write(std::wstring_view text, bool always);

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  RunLogLimits limits_;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  Clock clock_;
};

// Local time with milliseconds and UTC offset: 2026-12-17 11:03:00.123 +08:00.
std::string LocalTimeStamp();

// An address as it may be logged: any user name and password before the host
// are dropped (https://user:secret@host/ -> https://host/).
std::wstring UrlForLog(std::wstring_view url);

// The run's one log: the program opens it at start (or not, and every line
// goes nowhere); every part of the program writes to it from any thread.
RunLog& TheRunLog();
inline void LogLine(std::wstring_view text) { TheRunLog().Line(text); }

}  // namespace tovi

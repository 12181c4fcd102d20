// nginx's access log in its `combined` format, and the files it rotates to:
//   ADDR - USER [10/Oct/2026:13:55:36 +0800] "GET /path?q HTTP/1.1" 204 0 "REFERER" "AGENT"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tovi::fleet {

struct AccessLine {
  std::int64_t time = 0;    // seconds since 1970, UTC
  std::string_view method;  // empty when the request was not one ("-", garbage)
  std::string_view target;  // path and query as sent
  int status = 0;
};

// One line (without its newline). False for a line not in the format.
bool ParseCombinedLine(std::string_view line, AccessLine& out);

// "10/Oct/2026:13:55:36 +0800" to seconds since 1970, UTC.
bool ParseLogTime(std::string_view text, std::int64_t& seconds);

// Days since 1970 of a UTC date, and back ("2026-12-17").
std::int64_t DaysFromCivil(int year, int month, int day);
std::string DateText(std::int64_t seconds);
std::string DateTimeText(std::int64_t seconds);  // "2026-12-17 11:03 UTC"

// Calls `line` for each line of a log file, plain or gzip-compressed (told
// apart by its contents, not its name). Lines longer than `max_line` are
// passed on cut short, with `overlong` set, so that they can be counted.
// False with *error set when the file cannot be opened or its compressed
// stream is damaged; the lines before the damage have been passed on.
struct LogReadResult {
  bool ok = true;
  std::string error;
};
using LineSink = std::function<void(std::string_view line, bool overlong)>;
LogReadResult ReadLogFile(const std::string& path, const LineSink& line, std::size_t max_line = 16384);

}  // namespace tovi::fleet

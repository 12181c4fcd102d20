#include "fleet/access_log.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tovi::fleet {
namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int MonthNumber(std::string_view m) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int i = 0; i < 12; ++i) {
    if (m == std::string_view(kMonths + 3 * i, 3)) return i + 1;
  }
  return 0;
}

// Skips one space-separated field; false at the end of the line.
bool SkipField(std::string_view line, std::size_t& pos) {
  std::size_t sp = line.find(' ', pos);
  if (sp == std::string_view::npos) return false;
  pos = sp + 1;
  return true;
}

}  // namespace

std::int64_t DaysFromCivil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned mp = static_cast<unsigned>(month + (month > 2 ? -3 : 9));
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::string DateText(std::int64_t seconds) {
  int y, m, d;
  CivilFromDays(FloorDiv(seconds, 86400), y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

std::string DateTimeText(std::int64_t seconds) {
  std::int64_t in_day = seconds - FloorDiv(seconds, 86400) * 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02d:%02d UTC", static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60));
  return DateText(seconds) + buf;
}

bool ParseLogTime(std::string_view t, std::int64_t& seconds) {
  // dd/Mon/yyyy:hh:mm:ss +hhmm
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' || t[17] != ':' || t[20] != ' ')
    return false;
  int day, year, hour, minute, second, oh, om;
  if (!Digits(t, 0, 2, day) || !Digits(t, 7, 4, year) || !Digits(t, 12, 2, hour) || !Digits(t, 15, 2, minute) ||
      !Digits(t, 18, 2, second) || !Digits(t, 22, 2, oh) || !Digits(t, 24, 2, om))
    return false;
  int month = MonthNumber(t.substr(3, 3));
  if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || oh > 23 || om > 59) return false;
  if (t[21] != '+' && t[21] != '-') return false;
  std::int64_t offset = (oh * 60 + om) * 60;
  if (t[21] == '-') offset = -offset;
  seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

bool ParseCombinedLine(std::string_view line, AccessLine& out) {
  std::size_t pos = 0;
  // remote address, "-", remote user (a user name has no space in nginx's log)
  if (!SkipField(line, pos) || !SkipField(line, pos) || !SkipField(line, pos)) return false;
  if (pos >= line.size() || line[pos] != '[') return false;
  std::size_t close = line.find(']', pos);
  if (close == std::string_view::npos) return false;
  std::string_view time_text = line.substr(pos + 1, close - pos - 1);
  // Lines of one second come together: their time is read once.
  static thread_local char last_text[26];
  static thread_local std::int64_t last_seconds = 0;
  static thread_local bool have_last = false;
  if (time_text.size() == 26 && have_last && std::memcmp(time_text.data(), last_text, 26) == 0) {
    out.time = last_seconds;
  } else {
    if (!ParseLogTime(time_text, out.time)) return false;
    std::memcpy(last_text, time_text.data(), 26);
    last_seconds = out.time;
    have_last = true;
  }
  pos = close + 1;
  if (line.substr(pos, 2) != " \"") return false;
  pos += 2;
  // nginx writes a '"' inside the request as \x22, so the next one ends it.
  std::size_t end = line.find('"', pos);
  if (end == std::string_view::npos) return false;
  std::string_view request = line.substr(pos, end - pos);
  pos = end + 1;
  if (pos >= line.size() || line[pos] != ' ') return false;
  int status = 0;
  if (!Digits(line, pos + 1, 3, status)) return false;
  pos += 4;
  if (pos >= line.size() || line[pos] != ' ') return false;
  // bytes sent, then the quoted referer and agent
  ++pos;
  std::size_t sp = line.find(' ', pos);
  if (sp == std::string_view::npos || sp == pos || line.substr(sp, 2) != " \"") return false;
  std::size_t referer_end = line.find('"', sp + 2);
  if (referer_end == std::string_view::npos || line.substr(referer_end, 3) != "\" \"") return false;
  std::size_t agent_end = line.find('"', referer_end + 3);
  // Fields a server adds after the agent (range="…") are let be.
  if (agent_end == std::string_view::npos || (agent_end != line.size() - 1 && line[agent_end + 1] != ' ')) return false;
  out.status = status;
  out.method = {};
  out.target = {};
  std::size_t s1 = request.find(' ');
  if (s1 != std::string_view::npos) {
    std::size_t s2 = request.find(' ', s1 + 1);
    out.method = request.substr(0, s1);
    out.target = request.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1);
  }
  return true;
}

LogReadResult ReadLogFile(const std::string& path, const LineSink& sink, std::size_t max_line) {
  LogReadResult result;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) {
    result.ok = false;
    result.error = std::string("cannot open: ") + std::strerror(errno);
    return result;
  }
  gzbuffer(file, 1 << 18);
  std::vector<char> buffer(1 << 20);
  std::string carry;  // a line cut by the end of a block, at most max_line
  bool carry_overlong = false;
  auto emit = [&](std::string_view l, bool overlong) {
    if (!overlong && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    overlong = overlong || l.size() > max_line;
    sink(l.substr(0, std::min(l.size(), max_line)), overlong);
  };
  auto keep = [&](std::string_view piece) {
    if (carry_overlong) return;
    carry.append(piece.substr(0, std::min(piece.size(), max_line + 1 - carry.size())));
    if (carry.size() > max_line) {
      carry.resize(max_line);
      carry_overlong = true;
    }
  };
  for (;;) {
    int n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    int code = Z_OK;
    // A cut stream ends with 0 bytes read and the error kept (Z_BUF_ERROR).
    const char* text = n <= 0 ? gzerror(file, &code) : nullptr;
    if (n < 0 || (code != Z_OK && code != Z_STREAM_END)) {
      result.ok = false;
      result.error = std::string("damaged: ") + (text ? text : "read error");
      break;
    }
    if (n == 0) break;
    std::string_view block(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(block.data() + start, '\n', block.size() - start);
      if (!nl) break;
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
      std::string_view piece = block.substr(start, end - start);
      if (carry.empty() && !carry_overlong) {
        emit(piece, false);
      } else {
        keep(piece);
        emit(carry, carry_overlong);
        carry.clear();
        carry_overlong = false;
      }
      start = end + 1;
    }
    keep(block.substr(start));
  }
  // A last line without its newline.
  if (result.ok && (!carry.empty() || carry_overlong)) emit(carry, carry_overlong);
  gzclose(file);
  return result;
}

}  // namespace tovi::fleet

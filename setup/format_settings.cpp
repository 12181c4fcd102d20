#include "setup/format_settings.h"

#include <array>
#include <cwchar>
#include <vector>

#include "base/text.h"

namespace tovi {

TFormatSettings FormatSettings;

void ApplyInstallerFormatSettings() {
  FormatSettings.DateSeparator = L'-';
  FormatSettings.TimeSeparator = L':';
  FormatSettings.ShortDateFormat = L"yyyy-mm-dd";
  FormatSettings.ShortTimeFormat = L"hh:mm:ss";
}

namespace {

std::wstring Digits(int value, size_t width) {
  std::wstring s = std::to_wstring(value < 0 ? -value : value);
  if (s.size() < width) s.insert(0, width - s.size(), L'0');
  return value < 0 ? L"-" + s : s;
}

size_t RunLength(std::wstring_view f, size_t i) {
  size_t n = 1;
  while (i + n < f.size() && AsciiLower(f[i + n]) == AsciiLower(f[i])) ++n;
  return n;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Splits on `sep` into unsigned decimal fields; false on anything else.
bool SplitNumbers(std::wstring_view text, wchar_t sep, std::vector<int>& out) {
  std::wstring_view t = text;
  while (!t.empty() && t.front() == L' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == L' ') t.remove_suffix(1);
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != sep) {
      if (t[i] < L'0' || t[i] > L'9') return false;
      continue;
    }
    if (i == start || i - start > 4) return false;
    int v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (t[k] - L'0');
    out.push_back(v);
    start = i + 1;
  }
  return true;
}

}  // namespace

std::wstring FormatDateTime(std::wstring_view f, const DateTime& t, const TFormatSettings& fs) {
  std::wstring out;
  bool afterHour = false;  // "mm" right after an hour field means minutes
  for (size_t i = 0; i < f.size();) {
    wchar_t c = f[i];
    wchar_t lc = AsciiLower(c);
    if (c == L'"' || c == L'\'') {
      size_t end = f.find(c, i + 1);
      if (end == std::wstring_view::npos) end = f.size();
      out.append(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t n = RunLength(f, i);
    switch (lc) {
      case L'y':
        out += n <= 2 ? Digits(t.Year % 100, 2) : Digits(t.Year, 4);
        afterHour = false;
        break;
      case L'm':
        out += Digits(afterHour ? t.Minute : t.Month, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case L'n':
        out += Digits(t.Minute, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case L'd':
        out += Digits(t.Day, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case L'h':
        out += Digits(t.Hour, n >= 2 ? 2 : 1);
        afterHour = true;
        break;
      case L's':
        out += Digits(t.Second, n >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case L'/':
        out.append(n, fs.DateSeparator);
        break;
      case L':':
        out.append(n, fs.TimeSeparator);
        break;
      default:
        out.append(f.substr(i, n));
        break;
    }
    i += n;
  }
  return out;
}

std::wstring DateToStr(const DateTime& t, const TFormatSettings& fs) { return FormatDateTime(fs.ShortDateFormat, t, fs); }
std::wstring TimeToStr(const DateTime& t, const TFormatSettings& fs) { return FormatDateTime(fs.ShortTimeFormat, t, fs); }

bool TryStrToDate(std::wstring_view text, DateTime& out, const TFormatSettings& fs) {
  // Field order from the short date format: the order of its y, m and d.
  std::array<wchar_t, 3> order{};
  size_t found = 0;
  for (wchar_t c : fs.ShortDateFormat) {
    wchar_t lc = AsciiLower(c);
    if ((lc == L'y' || lc == L'm' || lc == L'd') && (found == 0 || order[found - 1] != lc)) {
      if (found == 3) return false;
      order[found++] = lc;
    }
  }
  std::vector<int> v;
  if (found != 3 || !SplitNumbers(text, fs.DateSeparator, v) || v.size() != 3) return false;
  DateTime r = out;
  for (size_t k = 0; k < 3; ++k) {
    if (order[k] == L'y') r.Year = v[k];
    if (order[k] == L'm') r.Month = v[k];
    if (order[k] == L'd') r.Day = v[k];
  }
  if (r.Year < 1 || r.Month < 1 || r.Month > 12 || r.Day < 1 || r.Day > DaysInMonth(r.Year, r.Month)) return false;
  out = r;
  return true;
}

bool TryStrToTime(std::wstring_view text, DateTime& out, const TFormatSettings& fs) {
  std::vector<int> v;
  if (!SplitNumbers(text, fs.TimeSeparator, v) || v.size() < 2 || v.size() > 3) return false;
  int h = v[0], m = v[1], s = v.size() == 3 ? v[2] : 0;
  if (h > 23 || m > 59 || s > 59) return false;
  out.Hour = h;
  out.Minute = m;
  out.Second = s;
  return true;
}

}  // namespace tovi

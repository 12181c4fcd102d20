// Process-wide date and time text settings. Every date or time text that the
// program formats or parses goes through these, never through the user's
// locale, so texts read the same on every machine. Portable.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

struct TFormatSettings {
  wchar_t DateSeparator = L'/';
  wchar_t TimeSeparator = L':';
  std::wstring ShortDateFormat = L"m/d/yyyy";
  std::wstring ShortTimeFormat = L"h:nn:ss";
};

// Start-up replaces the defaults with the installer's fixed formats.
extern TFormatSettings FormatSettings;
void ApplyInstallerFormatSettings();

struct DateTime {
  int Year = 0, Month = 1, Day = 1;
  int Hour = 0, Minute = 0, Second = 0;
};

// Format letters: yyyy yy (year), mm m (month; minutes right after an hour),
// dd d, hh h (24-hour), nn n (minutes), ss s; '/' and ':' stand for the
// separators; text in single or double quotes is copied as it is.
std::wstring FormatDateTime(std::wstring_view format, const DateTime& t,
                            const TFormatSettings& fs = FormatSettings);
std::wstring DateToStr(const DateTime& t, const TFormatSettings& fs = FormatSettings);
std::wstring TimeToStr(const DateTime& t, const TFormatSettings& fs = FormatSettings);

// Parse with the short formats' field order and the separators. False, with
// `out` untouched, when the text is not a valid date or time.
bool TryStrToDate(std::wstring_view text, DateTime& out, const TFormatSettings& fs = FormatSettings);
bool TryStrToTime(std::wstring_view text, DateTime& out, const TFormatSettings& fs = FormatSettings);

}  // namespace tovi

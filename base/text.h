// Text rules shared by every layer. Portable: no Windows headers.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// File and process names compare with ASCII-only case folding: only A-Z and
// a-z fold, every other character must match as it is.
wchar_t AsciiUpper(wchar_t c);
wchar_t AsciiLower(wchar_t c);
std::wstring AsciiUpperCase(std::wstring_view s);
std::wstring AsciiLowerCase(std::wstring_view s);
bool SameTextAscii(std::wstring_view a, std::wstring_view b);

// Removes leading and trailing blanks and control characters (<= U+0020).
std::wstring Trim(std::wstring_view s);

// Every occurrence of `from` removed or replaced, left to right, no rescanning.
std::wstring ReplaceAll(std::wstring_view s, std::wstring_view from, std::wstring_view to);

bool StartsWith(std::wstring_view s, std::wstring_view prefix);
bool Contains(std::wstring_view s, std::wstring_view part);

// The text after the last backslash or colon; the whole text without either.
std::wstring ExtractFileNamePart(std::wstring_view path);
// The text up to and including the last backslash or colon; empty without either.
std::wstring ExtractFileDirPart(std::wstring_view path);

// UTF-8 <-> UTF-16/32 (wchar_t) for byte-oriented library boundaries.
// Invalid input bytes become U+FFFD.
std::wstring Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::wstring_view s);

}  // namespace tovi

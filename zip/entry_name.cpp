#include "zip/entry_name.h"

#include <zlib.h>

#include <array>

namespace tovi::zip {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Characters that Windows refuses in a file name; ':' is handled on its own.
bool IsForbiddenChar(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

}  // namespace

bool IsReservedDeviceName(std::string_view segment) {
  // Windows matches the part before the first dot, trailing blanks ignored.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view r : kPlain)
    if (EqualsAsciiNoCase(stem, r)) return true;
  if (stem.size() == 4 && (EqualsAsciiNoCase(stem.substr(0, 3), "COM") || EqualsAsciiNoCase(stem.substr(0, 3), "LPT")))
    return stem[3] >= '1' && stem[3] <= '9';
  // COM and LPT followed by superscript one, two or three (UTF-8) are devices too.
  if (stem.size() == 5 && (EqualsAsciiNoCase(stem.substr(0, 3), "COM") || EqualsAsciiNoCase(stem.substr(0, 3), "LPT")))
    return stem.substr(3) == "\xC2\xB9" || stem.substr(3) == "\xC2\xB2" || stem.substr(3) == "\xC2\xB3";
  return false;
}

EntryPath ParseEntryName(std::string_view name) {
  EntryPath out;
  auto refuse = [&out](const char* why) {
    out.refusal = why;
    out.segments.clear();
    return out;
  };
  if (name.empty()) return refuse("empty name");
  if (IsSeparator(name.front())) return refuse("absolute path");
  if (name.find(':') != std::string_view::npos) return refuse("drive letter or stream name (':')");
  for (char c : name)
    if (IsForbiddenChar(static_cast<unsigned char>(c))) return refuse("character not allowed in a file name");

  out.isFolder = IsSeparator(name.back());
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view seg = name.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return refuse("'..' segment");
    if (seg.back() == '.' || seg.back() == ' ') return refuse("name ending in '.' or ' '");
    if (IsReservedDeviceName(seg)) return refuse("reserved device name");
    if (seg.size() >= kTempSuffix.size() && EqualsAsciiNoCase(seg.substr(seg.size() - kTempSuffix.size()), kTempSuffix))
      return refuse("name reserved for temporary files");
    out.segments.emplace_back(seg);
  }
  if (out.segments.empty() && !out.isFolder) return refuse("empty name");
  return out;
}

bool IsSpecialFileEntry(std::uint8_t madeByHost, std::uint32_t externalAttributes) {
  // Hosts whose writers keep a Unix mode in the high half: Unix and macOS.
  constexpr std::uint8_t kUnix = 3, kDarwin = 19;
  if (madeByHost != kUnix && madeByHost != kDarwin) return false;
  std::uint32_t type = (externalAttributes >> 16) & 0170000u;
  // No type at all is what some writers store: a plain file.
  return type != 0 && type != 0100000u && type != 0040000u;
}

std::string NameAsExtracted(std::string_view rawName, const std::uint8_t* extra, std::size_t extraSize) {
  std::size_t at = 0;
  while (at + 4 <= extraSize) {
    unsigned id = extra[at] | (extra[at + 1] << 8);
    std::size_t size = extra[at + 2] | (extra[at + 3] << 8);
    const std::uint8_t* data = extra + at + 4;
    if (at + 4 + size > extraSize) break;
    if (id == 0x7075 && size >= 5 && data[0] == 1) {
      std::uint32_t crc = data[1] | (data[2] << 8) | (data[3] << 16) | (std::uint32_t{data[4]} << 24);
      auto raw = crc32(0L, reinterpret_cast<const Bytef*>(rawName.data()), static_cast<uInt>(rawName.size()));
      if (crc == raw) return std::string(reinterpret_cast<const char*>(data + 5), size - 5);
    }
    at += 4 + size;
  }
  return std::string(rawName);
}

}  // namespace tovi::zip

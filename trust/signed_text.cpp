#include "trust/signed_text.h"

namespace tovi::trust::detail {

std::string AtLine(int number, std::string_view why) {
  return number > 0 ? "line " + std::to_string(number) + ": " + std::string(why) : std::string(why);
}

bool LowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Fields(std::string_view value, std::size_t count, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t space = value.find(' ', start);
    std::string_view field = value.substr(start, space == std::string_view::npos ? space : space - start);
    if (field.empty()) return false;
    out.push_back(field);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out.size() == count;
}

std::optional<SignedText> SplitSigned(std::string_view bytes, std::size_t maxSize, std::string& why) {
  if (bytes.size() > maxSize) {
    why = "the file is larger than " + std::to_string(maxSize / 1024) + " KiB";
    return std::nullopt;
  }
  if (bytes.find('\0') != std::string_view::npos || bytes.find('\r') != std::string_view::npos ||
      !updater::IsValidUtf8(bytes)) {
    why = "the file holds a NUL, a CR or bytes that are not UTF-8";
    return std::nullopt;
  }
  if (bytes.empty() || bytes.back() != '\n') {
    why = "the file does not end in a line break";
    return std::nullopt;
  }
  SignedText text;
  std::size_t pos = 0;
  int number = 0;
  bool signedSeen = false;
  while (pos < bytes.size()) {
    ++number;
    std::size_t eol = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, eol - pos);
    std::size_t start = pos;
    pos = eol + 1;
    if (signedSeen) {
      why = AtLine(number, "nothing may follow the signature");
      return std::nullopt;
    }
    std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0) {
      why = AtLine(number, "not a \"key: value\" line");
      return std::nullopt;
    }
    std::string_view key = line.substr(0, sep), value = line.substr(sep + 2);
    if (key == "signature") {
      if (!LowerHex(value, 128) || !updater::DecodeHex(value, text.signature) ||
          !updater::IsCanonicalP256Signature(text.signature)) {
        why = AtLine(number, "the signature is not 128 lower-case hex digits of a canonical low-S r||s");
        return std::nullopt;
      }
      text.signedLength = start;
      signedSeen = true;
      continue;
    }
    text.lines.push_back({number, key, value});
  }
  if (!signedSeen) {
    why = AtLine(number, "the file is not signed (no signature line at the end)");
    return std::nullopt;
  }
  return text;
}

}  // namespace tovi::trust::detail

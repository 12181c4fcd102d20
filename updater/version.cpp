#include "updater/version.h"

namespace tovi::updater {

namespace {

template <typename Char>
std::optional<Version> Parse(std::basic_string_view<Char> text) {
  Version v{};
  std::size_t part = 0, digits = 0;
  std::uint32_t value = 0;
  for (Char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    } else if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      v[part++] = value;
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  v[part] = value;
  return v;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) { return Parse(text); }
std::optional<Version> ParseVersion(std::wstring_view text) { return Parse(text); }

int CompareVersions(const Version& a, const Version& b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool IsNewer(const Version& server, std::wstring_view local) {
  auto mine = ParseVersion(local);
  return !mine || CompareVersions(server, *mine) > 0;
}

}  // namespace tovi::updater

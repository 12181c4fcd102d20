// Version numbers as the agent compares them (byNumber): up to four
// dot-separated decimal parts, compared part by part, missing parts counting
// as 0 (1.10.0 > 1.9.9, 1.0 = 1.0.0). Portable: no Windows headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi::updater {

using Version = std::array<std::uint32_t, 4>;

// 1 to 4 parts of 1 to 9 digits each (0..999999999); no sign, blank or
// anything else. Empty when `text` is not a version.
std::optional<Version> ParseVersion(std::string_view text);
std::optional<Version> ParseVersion(std::wstring_view text);

// <0, 0 or >0 as a is older, the same or newer than b.
int CompareVersions(const Version& a, const Version& b) noexcept;

// Whether the server's version is to replace the local one. A local text
// that is not a version counts as older than any server version: the program
// hands its version over from a command line, and a broken one must not
// block an upgrade that would repair it.
bool IsNewer(const Version& server, std::wstring_view local);

}  // namespace tovi::updater

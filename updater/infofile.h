// The information file the distribution server publishes beside each
// package (docs/information-file.md): parsed strictly, and anything that
// departs from the format is refused with a reason. The signature is checked
// by the caller over `signedLength` bytes. Portable: no Windows headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rollout/rollout.h"
#include "updater/url.h"
#include "updater/version.h"

namespace tovi::updater {

inline constexpr std::size_t kMaxInfoFileSize = 64 * 1024;
inline constexpr std::size_t kMaxPackages = 16;
inline constexpr std::size_t kMaxServedReleases = 64;
inline constexpr std::int64_t kMaxPackageSize = std::int64_t{1} << 40;

using Sha256Digest = std::array<std::uint8_t, 32>;
using P256Signature = std::array<std::uint8_t, 64>;  // r||s
using P256PublicKey = std::array<std::uint8_t, 64>;  // X||Y
using KeyId = std::array<std::uint8_t, 8>;  // the first 8 bytes of SHA-256 over X||Y

enum class UpgradeMethod { DownloadOnly, ExternalSetup, SelfUpgrade };

// The entry index published beside a ZIP package (the `index:` line).
struct PackageIndexRef {
  HttpsUrl url;  // the package's address with ".idx" appended
  std::int64_t size = 0;
  Sha256Digest sha256{};
};

struct PackageEntry {
  HttpsUrl url;
  std::string fileName;  // the last segment of the address
  std::int64_t size = 0;
  Sha256Digest sha256{};
  std::optional<PackageIndexRef> index;
};

struct InfoFile {
  int format = 1;
  // Format 2 only: what makes a signed file current and bound to its place.
  KeyId keyId{};
  std::string forProduct, forPackage;
  std::int64_t published = 0, expires = 0;  // seconds since 1970, UTC
  std::string publishedText, expiresText;
  Version version{};
  std::string versionText;
  // Format 2: a signed, deliberate step down from this version (and any
  // between it and `version`): what lets an agent go below the highest
  // version it has accepted.
  std::optional<Version> downgradeFrom;
  std::string downgradeText;
  // Format 2: a staged rollout (`rollout:`) and its pause (`pause:`), signed
  // with the rest; none: offered to every machine.
  std::optional<rollout::Rollout> rollout;
  std::string rolloutText, pauseText;
  // Format 2: the releases still served, each in its own folder beside the
  // file (VERSION/NAME), newest first (`release:` lines): what a machine
  // pinned to a version prefix chooses from.
  std::vector<std::string> servedReleases;
  // Format 2, the browser's file: the lowest runtime version this release
  // runs on. Signed with the rest, so the pairing cannot be mixed.
  std::optional<Version> runtimeMinimum;
  std::string runtimeMinimumText;
  UpgradeMethod method = UpgradeMethod::DownloadOnly;
  std::vector<PackageEntry> packages;
  std::string notes;  // UTF-8, lines joined by LF
  std::size_t signedLength = 0;  // bytes before the signature line
  P256Signature signature{};
};

struct InfoFileResult {
  std::optional<InfoFile> file;
  std::string error;  // "line N: why" when refused
};

// `infoUrl` is where the file came from: every package must be on the same
// server.
InfoFileResult ParseInfoFile(std::string_view bytes, const HttpsUrl& infoUrl);

// r and s in [1, n-1] and s at most n/2 (the low one of the two values that
// verify), n the order of P-256: one signature per message, whatever the
// verifier makes of the edges.
bool IsCanonicalP256Signature(const P256Signature& signature);

// Lower-case or upper-case hex of exactly out.size()*2 digits.
bool DecodeHex(std::string_view hex, std::uint8_t* out, std::size_t size);
template <std::size_t N>
bool DecodeHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
  return DecodeHex(hex, out.data(), N);
}
std::string EncodeHex(const std::uint8_t* data, std::size_t size);

// "2026-12-17T14:05:00Z" exactly (UTC, a real date from 1970 on) as seconds
// since 1970, and back.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);
std::string FormatUtcTime(std::int64_t seconds);

// The product and package an information file is for, from the file name it
// is published under: the agent expects what its own address gives, and
// tovi-publish writes what its output's name gives, unless told otherwise.
inline constexpr char kProductName[] = "tovi";
std::string PackageForInfoFile(std::string_view fileName);
// A product or package name: 1 to 64 of a-z 0-9 . _ -
bool IsReleaseName(std::string_view name);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool IsValidUtf8(std::string_view s);

}  // namespace tovi::updater

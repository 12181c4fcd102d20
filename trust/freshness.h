// The freshness file (tovi.fresh): a short-lived statement, signed with the
// key list's freshness key, of which information files and which key list
// are current. Re-signed daily on the publishing host (tovi-publish
// refresh), so that anyone who can answer for the server can hold a desktop
// on an old release only until it expires (7 days by default), not until the
// release's own expiry. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/key_list.h"

namespace tovi::trust {

inline constexpr std::size_t kMaxFreshnessSize = 32 * 1024;
inline constexpr std::size_t kMaxFreshFiles = 128;
inline constexpr std::int64_t kDefaultFreshnessDays = 7;

struct FreshFile {
  // Relative to the product's folder, where the key list and this file are
  // served: tovi.inf, or 1.0.4/tovi.inf for a release kept in its own folder.
  std::string name;
  Sha256Digest sha256{};
};

struct Freshness {
  KeyId keyId{};
  std::int64_t published = 0, expires = 0;
  std::string publishedText, expiresText;
  Sha256Digest keyList{};
  std::vector<FreshFile> files;
  std::size_t signedLength = 0;
  P256Signature signature{};
};

struct FreshnessParse {
  std::optional<Freshness> file;
  std::string error;
};
FreshnessParse ParseFreshness(std::string_view bytes);

enum class FreshnessRefusal {
  None,
  Malformed,     // does not parse
  WrongKey,      // not signed with the key list's freshness key, or that key expired
  BadSignature,
  Stale,         // past its expiry, or naming another key list
  FromFuture,
};

struct FreshnessVerdict {
  FreshnessRefusal kind = FreshnessRefusal::None;
  std::string why;
  std::optional<Freshness> file;
};

// Against the key list accepted in the same run (and the SHA-256 of its
// bytes as fetched).
FreshnessVerdict JudgeFreshness(std::string_view bytes, const KeyList& list, const Sha256Digest& keyListSha256,
                                std::int64_t now, const Crypto& crypto);

// Whether the freshness file names the information file fetched at `path`
// (relative to the product's folder) with these bytes' hash; why not, for
// the log, otherwise empty. The path is matched whole: the file of a kept
// release served at the live address is not the live file.
std::string NotNamedWhy(const Freshness& fresh, std::string_view path, const Sha256Digest& sha256);

// A path a freshness line may name: NAME.inf, or FOLDER/NAME.inf one folder
// down, each part a plain name of letters, digits and -._~+ (no "..", no
// backslash, no escape, nothing absolute).
bool IsFreshPath(std::string_view path);

}  // namespace tovi::trust

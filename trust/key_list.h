// Two levels of keys. Root keys, carried by the build, sign a key list that
// the distribution server publishes beside the information files (tovi.keys):
// it names the release keys that may sign an information file and the
// freshness key that signs tovi.fresh, each with its own expiry. A release key
// is replaced or revoked by a new list signed offline with a root key, with no
// new build. Parsed strictly, like the information file
// (docs/information-file.md). Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/infofile.h"

namespace tovi::trust {

using updater::KeyId;
using updater::P256PublicKey;
using updater::P256Signature;
using updater::Sha256Digest;

// Published beside the information files, in the same folder.
inline constexpr char kKeyListName[] = "tovi.keys";
inline constexpr char kFreshnessName[] = "tovi.fresh";

inline constexpr std::size_t kMaxKeyListSize = 16 * 1024;
inline constexpr std::size_t kMaxReleaseKeys = 16;
inline constexpr std::size_t kMaxRevoked = 64;

// The system's SHA-256 and ECDSA P-256, as the agent's platform gives them.
struct Crypto {
  std::function<std::optional<Sha256Digest>(std::string_view bytes)> sha256;
  std::function<bool(std::string_view message, const P256Signature&, const P256PublicKey&)> verify;
};

struct Key {
  KeyId id{};
  P256PublicKey key{};
  bool operator==(const Key& o) const { return id == o.id && key == o.key; }
};

// A release or freshness key as the list names it.
struct ListedKey {
  Key key;
  std::int64_t expires = 0;
  std::string expiresText;
};

struct KeyList {
  KeyId rootId{};  // the root key that signed it
  std::int64_t published = 0, expires = 0;
  std::string publishedText, expiresText;
  std::vector<ListedKey> release;
  ListedKey freshness;
  std::vector<KeyId> revoked;
  std::optional<Key> nextRoot;  // the root that is to sign later lists
  std::size_t signedLength = 0;
  P256Signature signature{};
};

struct KeyListParse {
  std::optional<KeyList> list;
  std::string error;  // "line N: why"
};
KeyListParse ParseKeyList(std::string_view bytes);

// What a machine keeps of the key lists it accepted, so that an older one
// is not taken again and a retired root signs nothing more.
struct KeyListState {
  std::optional<std::int64_t> published;  // of the newest list accepted
  std::optional<Key> root;                // the root that signed it
  std::optional<Key> next;                // the next root it named
  std::vector<KeyId> retired;             // roots a later list's root replaced
};
inline constexpr std::size_t kMaxRetiredRoots = 8;
// One line of text, for the registry; empty state: empty text.
std::string FormatKeyListState(const KeyListState& state);
std::optional<KeyListState> ParseKeyListState(std::string_view text);

enum class KeyListRefusal {
  None,
  Malformed,     // does not parse, or a key's id is not its hash
  UnknownRoot,   // signed by a root this machine does not trust
  RetiredRoot,   // signed by a root that a later root replaced
  BadSignature,  // the named root's signature does not match
  Expired,       // the list itself is past its expiry
  Older,         // published before the newest list accepted: a replay
  FromFuture,    // published too far ahead of this machine's clock
};
const char* KeyListRefusalName(KeyListRefusal kind);

struct KeyListVerdict {
  KeyListRefusal kind = KeyListRefusal::None;
  std::string why;
  std::optional<KeyList> list;  // when accepted
  KeyListState state;           // what to keep once accepted
};

// The build's roots (current and next) and the ones the machine learned
// from earlier lists sign; a root retired by a later one does not. A list
// published before the newest accepted is refused; the same one is taken.
KeyListVerdict JudgeKeyList(std::string_view bytes, const std::vector<Key>& buildRoots, const KeyListState& state,
                            std::int64_t now, const Crypto& crypto);

enum class KeyUse { Trusted, Unlisted, Revoked, Expired };
struct ReleaseKeyVerdict {
  KeyUse use = KeyUse::Unlisted;
  const ListedKey* key = nullptr;  // when Trusted
  std::string why;
};
// Whether an information file naming `id` may be taken at `now`.
ReleaseKeyVerdict ReleaseKeyFor(const KeyList& list, const KeyId& id, std::int64_t now);

// The id of a key: the first 8 bytes of SHA-256 over X||Y.
std::optional<Key> MakeKey(const P256PublicKey& xy, const Crypto& crypto);
std::string IdText(const KeyId& id);

}  // namespace tovi::trust

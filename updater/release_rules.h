// Whether a signed information file is current and meant for the agent that
// fetched it: a valid signature proves who made a release, not that it is the
// newest one nor which package it belongs to. Portable: no Windows headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/infofile.h"

namespace tovi::updater {

// Why an information file was refused; the program maps it to its exit code
// (Expired and Older: the release is stale; the rest: the file is refused).
enum class InfoRefusal {
  None,
  Malformed,     // does not parse, or an address is refused
  Unstamped,     // format 1: no publication time, nothing to judge a replay by
  UnknownKey,    // names a key this build does not trust
  BadSignature,  // the named key's signature does not match
  WrongPackage,  // signed for another product or package
  Expired,       // past its expiry
  Older,         // published before the newest one already accepted
  FromFuture,    // published further ahead of this machine's clock than the skew allows
  // With root keys (trust/): the key list is missing or refused, or the
  // file's key is not a listed, unexpired, unrevoked release key.
  KeyListRefused,
  KeyNotListed,
  // The freshness file is stale, or does not name this very file: the
  // server's releases are stale (their own exit code).
  NotFresh,
};

bool IsStale(InfoRefusal kind);
bool IsNotFresh(InfoRefusal kind);
const wchar_t* InfoRefusalName(InfoRefusal kind);

// A machine's clock may run behind the publisher's by this much.
inline constexpr std::int64_t kPublishedSkewSeconds = 24 * 3600;
// tovi-fetch warns of an expiry closer than this.
inline constexpr std::int64_t kExpiryWarningSeconds = 30 * 24 * 3600;

// The trusted public keys, current first; a file's `key:` id picks one.
struct TrustedKey {
  KeyId id{};
  P256PublicKey key{};
};
const TrustedKey* FindKey(const std::vector<TrustedKey>& keys, const KeyId& id);

struct ReleaseExpectation {
  std::string product = kProductName;
  std::string package;                      // e.g. "browser"
  std::optional<std::int64_t> newestAccepted;  // the publication time already accepted, if any
};

struct ReleaseVerdict {
  InfoRefusal kind = InfoRefusal::None;
  std::string why;  // for a person, when refused
};

// For a file whose signature has been checked: its package, expiry and
// publication time against what this machine expects and has accepted.
// Equal publication times are accepted: a run again, or a second package of
// one release.
ReleaseVerdict JudgeRelease(const InfoFile& file, const ReleaseExpectation& expected, std::int64_t now);

// An "X||Y" key's id; sha256 is SHA-256 over its 64 bytes.
KeyId KeyIdFromDigest(const Sha256Digest& sha256);

}  // namespace tovi::updater

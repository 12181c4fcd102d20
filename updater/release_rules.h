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
  BelowFloor,    // a lower version than this machine has accepted, with no signed downgrade from it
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
  std::optional<Version> floor;                // the highest version accepted, if any
};

struct ReleaseVerdict {
  InfoRefusal kind = InfoRefusal::None;
  std::string why;  // for a person, when refused
};

// For a file whose signature has been checked: its package, expiry and
// publication time against what this machine expects and has accepted.
// Equal publication times are accepted: a run again, or a second package of
// one release. A version below the floor is taken only when the file's
// signed downgrade line comes from the floor or above.
ReleaseVerdict JudgeRelease(const InfoFile& file, const ReleaseExpectation& expected, std::int64_t now);

// What a machine has accepted of one package: the highest version and the
// newest publication time. Kept in the record of what is installed and in
// the registry; each read that fails (missing, damaged) gives nothing, and
// the two together give the higher of each, so losing one loses nothing.
struct ReleaseFloor {
  std::optional<Version> version;
  std::optional<std::int64_t> published;
};
// From the texts as kept (a version, a UTC time); a text that is not one
// gives nothing for its field.
ReleaseFloor FloorFromTexts(std::string_view version, std::string_view published);
ReleaseFloor HigherFloor(const ReleaseFloor& a, const ReleaseFloor& b);
// The floor once `file` is installed: its version, also when a signed
// downgrade takes it below the old floor, and the later publication time.
ReleaseFloor FloorAfter(const ReleaseFloor& before, const InfoFile& file);

std::string VersionText(const Version& v);

// What a run installs, from what is installed and what the server offers:
// the browser when its offered release differs from the installed one (a
// lower one has passed the floor by its signed downgrade) or by hand as a
// repair; the runtime when it is missing, differs, or its version is unknown
// while the browser names a minimum. The runtime goes in only with the
// browser (one transaction). A runtime that would end below the browser's
// minimum refuses the pairing, and nothing is installed.
struct InstallInput {
  std::optional<Version> browserInstalled;  // none: nothing installed, or not known
  Version browserOffered{};
  std::optional<Version> runtimeRequired;   // the browser file's runtime line
  bool runtimePresent = false;
  std::optional<Version> runtimeInstalled;  // none: not known
  Version runtimeOffered{};
  bool repair = false;  // by hand: an installed release is installed again
};
struct InstallPlan {
  bool browser = false, runtime = false;
  std::string refusal;  // the pairing refused: nothing is installed
  std::string why;      // for the log
  bool NothingNewer() const { return refusal.empty() && !browser && !runtime; }
};
InstallPlan PlanInstall(const InstallInput& in);

// An "X||Y" key's id; sha256 is SHA-256 over its 64 bytes.
KeyId KeyIdFromDigest(const Sha256Digest& sha256);

}  // namespace tovi::updater

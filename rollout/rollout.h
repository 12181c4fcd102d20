// A machine's place in a staged rollout, and when it asks the server again.
// Everything here is arithmetic on signed inputs and the machine's own
// random id: the server holds nothing but files. Portable: no Windows headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::rollout {

using MachineId = std::array<std::uint8_t, 16>;  // 128 random bits
inline constexpr int kBuckets = 10000;              // a share is counted in these (0.01 points each)

// 32 lower-case hex digits and back.
std::string FormatMachineId(const MachineId& id);
std::optional<MachineId> ParseMachineId(std::string_view hex);

// The machine's bucket 0..9999 for one release. Mixed with the version so
// that the same desktops are not the first to meet every release; within a
// release a machine's bucket never changes, which is what keeps a rising
// share monotone.
int Bucket(const MachineId& id, std::string_view version);

// The policy ring: early machines take a rollout from its first phase, late
// ones only once it reaches everyone; normal ones by their bucket.
enum class Ring { Early, Normal, Late };
std::optional<Ring> ParseRing(std::string_view text);  // "early" | "normal" | "late"
const char* RingName(Ring ring);

struct Phase {
  int share = 0;                 // 0..10000 buckets
  std::int64_t seconds = 0;      // how long it lasts; 0 for the last phase
};

// The signed `rollout:` line and `pause:` line of an information file.
//   rollout: 25%
//   rollout: 2026-12-17T14:05:00Z 5% 1d, 25% 2d, 100%
struct Rollout {
  std::optional<std::int64_t> start;  // phases only: when the first one began
  std::vector<Phase> phases;          // one (a plain percentage) or more; shares never fall
  std::optional<std::int64_t> pausedAt;  // the share is held at its value at this time
};

// Parses the value of a rollout line ("why" says what is wrong); shares are
// written 0 to 100 with at most two decimals, durations as Nd or Nh.
std::optional<Rollout> ParseRollout(std::string_view value, std::string* why = nullptr);
// The value again, as tovi-publish writes it.
std::string FormatRollout(const Rollout& rollout);
// "12.5%" from 1250.
std::string FormatShare(int share);

// The share offered at `now` (buckets, 0..10000): before the start, nothing;
// a pause holds it at its value when the pause began.
int ShareAt(const Rollout& rollout, std::int64_t now);
// When the share next changes after `now`, if it does (for `status`).
std::optional<std::int64_t> NextChangeAfter(const Rollout& rollout, std::int64_t now);

// Whether this machine is offered the release now. No rollout: everyone.
bool Offered(const std::optional<Rollout>& rollout, int bucket, Ring ring, std::int64_t now);

// What the agent does with a judged release: take it, or "nothing newer for
// this machine" with a reason for the log. A machine with nothing installed
// always takes the newest release: a rollout stages upgrades, not installs.
struct Decision {
  bool take = true;
  bool pinMissed = false;  // held back because the policy's pin does not match
  std::string why;         // for the log, either way
};
Decision Decide(const std::optional<Rollout>& rollout, const MachineId& id, std::string_view version, Ring ring,
                bool installed, std::int64_t now);

// The whole of a machine's answer to one judged release: its pin first (a
// release whose version the pin's prefix does not match is never taken),
// then the rollout. Without an id the machine counts as the last bucket: it
// takes a staged release only once everyone is offered it.
struct Placement {
  std::optional<MachineId> id;
  Ring ring = Ring::Normal;
  std::string pin;  // TargetVersionPrefix; empty: none
};
Decision DecideRelease(const std::optional<Rollout>& rollout, std::string_view version, const Placement& placement,
                       bool installed, std::int64_t now);

// For a machine pinned to `prefix`: the newest of `served` (newest first)
// that the prefix matches; none when nothing does.
std::optional<std::string> NewestMatching(const std::vector<std::string>& served, std::string_view prefix);

// -- Load on the server ------------------------------------------------------
// Periodic checks are spread by a fresh random draw `u` in [0, 1) each time:
// the first one after a start waits u * period, the next ones period * (0.9 +
// 0.2 u). After `failures` checks in a row failed, the wait doubles from 30
// minutes up to a day, drawn in its upper half; a server's Retry-After is a
// floor, itself capped at a day. The first check that succeeds after
// failures waits like a first one (u * period): a fleet that an outage
// gathered is spread again at once rather than returning in waves.
inline constexpr std::int64_t kBackoffBaseSeconds = 30 * 60;
inline constexpr std::int64_t kBackoffCapSeconds = 24 * 3600;
std::int64_t FirstCheckDelay(std::int64_t period, double u);
std::int64_t NextCheckDelay(std::int64_t period, double u);
// The wait after a check that succeeded, `failuresBefore` being how many
// failed in a row before it.
std::int64_t CheckDelayAfterSuccess(std::int64_t period, int failuresBefore, double u);
std::int64_t BackoffDelay(int failures, double u, std::optional<std::int64_t> retryAfter = std::nullopt);

// A Retry-After header's value as seconds from `now`: delta-seconds, or an
// HTTP date ("Fri, 18 Dec 2026 04:00:00 GMT"). Nullopt when it is neither.
std::optional<std::int64_t> ParseRetryAfter(std::string_view value, std::int64_t now);

// -- Pins ----------------------------------------------------------------------
// A version prefix "1.0" matches 1.0, 1.0.2, 1.0.2.7 but not 1.01 or 1.1:
// whole dot-separated parts.
bool MatchesPrefix(std::string_view version, std::string_view prefix);
// A pin prefix is 1 to 4 dot-separated numbers (as a version).
bool IsVersionPrefix(std::string_view prefix);

}  // namespace tovi::rollout

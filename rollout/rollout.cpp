#include "rollout/rollout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "updater/infofile.h"

namespace tovi::rollout {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "25%", "12.5%", "0.01%": 0..10000 buckets; no sign, no leading zero but
// for "0", at most two decimals.
std::optional<int> ParseShare(std::string_view s) {
  if (s.size() < 2 || s.back() != '%') return std::nullopt;
  s.remove_suffix(1);
  std::string_view whole = s, frac;
  if (std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 2 || !AllDigits(frac)) return std::nullopt;
  }
  if (!AllDigits(whole) || whole.size() > 3 || (whole.size() > 1 && whole[0] == '0')) return std::nullopt;
  int v = std::stoi(std::string(whole)) * 100;
  if (!frac.empty()) v += std::stoi(std::string(frac)) * (frac.size() == 1 ? 10 : 1);
  if (v > kBuckets) return std::nullopt;
  return v;
}

// "1d", "12h": 1 to 999 of either.
std::optional<std::int64_t> ParseDuration(std::string_view s) {
  if (s.size() < 2 || (s.back() != 'd' && s.back() != 'h')) return std::nullopt;
  std::string_view n = s.substr(0, s.size() - 1);
  if (!AllDigits(n) || n.size() > 3 || n[0] == '0') return std::nullopt;
  return std::stoll(std::string(n)) * (s.back() == 'd' ? 86400 : 3600);
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
  return std::to_string(seconds / 3600) + "h";
}

std::optional<Rollout> Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return std::nullopt;
}

std::uint64_t Mix(std::uint64_t x) {  // the SplitMix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::string FormatMachineId(const MachineId& id) { return updater::EncodeHex(id.data(), id.size()); }

std::optional<MachineId> ParseMachineId(std::string_view hex) {
  MachineId id{};
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  if (!updater::DecodeHex(hex, id)) return std::nullopt;
  return id;
}

int Bucket(const MachineId& id, std::string_view version) {
  // FNV-1a over the version, folded into the id's two halves: the id is
  // random already, the mixing only decorrelates one release from another.
  std::uint64_t salt = 0xcbf29ce484222325ULL;
  for (char c : version) {
    salt ^= static_cast<unsigned char>(c);
    salt *= 0x100000001b3ULL;
  }
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = hi << 8 | id[i];
    lo = lo << 8 | id[8 + i];
  }
  std::uint64_t h = Mix(hi ^ Mix(lo ^ Mix(salt)));
  // 2^64 is 1.8e15 times 10000: the modulo's bias is far below a bucket.
  return static_cast<int>(h % kBuckets);
}

std::optional<Ring> ParseRing(std::string_view text) {
  if (text == "early") return Ring::Early;
  if (text == "normal") return Ring::Normal;
  if (text == "late") return Ring::Late;
  return std::nullopt;
}

const char* RingName(Ring ring) {
  switch (ring) {
    case Ring::Early: return "early";
    case Ring::Normal: return "normal";
    case Ring::Late: return "late";
  }
  return "normal";
}

std::optional<Rollout> ParseRollout(std::string_view value, std::string* why) {
  Rollout r;
  std::string_view rest = value;
  if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9' && rest.size() > 20 && rest[20] == ' ' &&
      rest.find('%') > 20) {
    auto t = updater::ParseUtcTime(rest.substr(0, 20));
    if (!t) return Fail(why, "the rollout's start is not a UTC time like 2026-12-17T14:05:00Z");
    r.start = *t;
    rest.remove_prefix(21);
  }
  // Phases, ", " between them; each but the last with its duration.
  for (;;) {
    std::size_t comma = rest.find(", ");
    std::string_view item = rest.substr(0, comma);
    Phase p;
    std::size_t space = item.find(' ');
    auto share = ParseShare(item.substr(0, space));
    if (!share) return Fail(why, "a rollout share is 0% to 100%, at most two decimals (e.g. 5%, 12.5%)");
    p.share = *share;
    if (space != std::string_view::npos) {
      auto d = ParseDuration(item.substr(space + 1));
      if (!d) return Fail(why, "a phase lasts 1 to 999 days or hours (e.g. 1d, 12h)");
      p.seconds = *d;
    }
    if (!r.phases.empty() && p.share < r.phases.back().share)
      return Fail(why, "a rollout's shares never fall from one phase to the next");
    r.phases.push_back(p);
    if (comma == std::string_view::npos) break;
    if (p.seconds == 0) return Fail(why, "every phase but the last says how long it lasts");
    rest.remove_prefix(comma + 2);
    if (r.phases.size() == 16) return Fail(why, "more than 16 phases");
  }
  if (r.phases.back().seconds != 0) return Fail(why, "the last phase has no duration (it lasts)");
  if (r.phases.size() > 1 && !r.start) return Fail(why, "phases need their start time first");
  if (r.phases.size() == 1 && r.start) return Fail(why, "a single share takes no start time");
  return r;
}

std::string FormatShare(int share) {
  std::string s = std::to_string(share / 100);
  if (share % 100) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02d", share % 100);
    std::string f = frac;
    if (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "%";
}

std::string FormatRollout(const Rollout& rollout) {
  std::string s;
  if (rollout.start) s = updater::FormatUtcTime(*rollout.start) + " ";
  for (std::size_t i = 0; i < rollout.phases.size(); ++i) {
    if (i) s += ", ";
    s += FormatShare(rollout.phases[i].share);
    if (rollout.phases[i].seconds) s += " " + FormatDuration(rollout.phases[i].seconds);
  }
  return s;
}

int ShareAt(const Rollout& rollout, std::int64_t now) {
  if (rollout.pausedAt) now = std::min(now, *rollout.pausedAt);
  if (!rollout.start) return rollout.phases.front().share;
  if (now < *rollout.start) return 0;
  std::int64_t end = *rollout.start;
  for (const Phase& p : rollout.phases) {
    if (p.seconds == 0) return p.share;
    end += p.seconds;
    if (now < end) return p.share;
  }
  return rollout.phases.back().share;
}

std::optional<std::int64_t> NextChangeAfter(const Rollout& rollout, std::int64_t now) {
  if (rollout.pausedAt || !rollout.start) return std::nullopt;
  if (now < *rollout.start) return *rollout.start;
  std::int64_t end = *rollout.start;
  for (const Phase& p : rollout.phases) {
    if (p.seconds == 0) break;
    end += p.seconds;
    if (now < end) return end;
  }
  return std::nullopt;
}

bool Offered(const std::optional<Rollout>& rollout, int bucket, Ring ring, std::int64_t now) {
  if (!rollout) return true;
  int share = ShareAt(*rollout, now);
  switch (ring) {
    case Ring::Early: return share > 0;
    case Ring::Late: return share >= kBuckets;
    case Ring::Normal: break;
  }
  return bucket < share;
}

Decision Decide(const std::optional<Rollout>& rollout, const MachineId& id, std::string_view version, Ring ring,
                bool installed, std::int64_t now) {
  Decision d;
  if (!rollout) {
    d.why = "offered to every machine";
    return d;
  }
  const int bucket = Bucket(id, version);
  const int share = ShareAt(*rollout, now);
  std::string place = "bucket " + std::to_string(bucket) + ", ring " + RingName(ring) + ", share now " +
                      FormatShare(share) + (rollout->pausedAt ? " (paused)" : "");
  if (!installed) {
    d.why = "nothing installed: a first install takes the newest release (" + place + ")";
    return d;
  }
  d.take = Offered(rollout, bucket, ring, now);
  d.why = (d.take ? "in the rollout (" : "not in the rollout yet (") + place + ")";
  return d;
}

Decision DecideRelease(const std::optional<Rollout>& rollout, std::string_view version, const Placement& placement,
                       bool installed, std::int64_t now) {
  if (!placement.pin.empty() && !MatchesPrefix(version, placement.pin)) {
    return {false, true, "pinned to " + placement.pin + " by policy: release " + std::string(version) + " does not match"};
  }
  if (placement.id) return Decide(rollout, *placement.id, version, placement.ring, installed, now);
  MachineId none{};
  Decision d = Decide(rollout, none, version, placement.ring, installed, now);
  if (rollout && installed) {
    d.take = Offered(rollout, kBuckets - 1, placement.ring, now);
    d.why = std::string(d.take ? "in the rollout" : "not in the rollout yet") +
            " (no rollout id: counted as the last machine; share now " + FormatShare(ShareAt(*rollout, now)) + ")";
  }
  return d;
}

std::optional<std::string> NewestMatching(const std::vector<std::string>& served, std::string_view prefix) {
  std::optional<std::string> best;
  for (const std::string& v : served) {
    if (!MatchesPrefix(v, prefix)) continue;
    if (!best || updater::CompareVersions(*updater::ParseVersion(v), *updater::ParseVersion(*best)) > 0) best = v;
  }
  return best;
}

std::int64_t FirstCheckDelay(std::int64_t period, double u) {
  return static_cast<std::int64_t>(static_cast<double>(period) * std::clamp(u, 0.0, 1.0));
}

std::int64_t NextCheckDelay(std::int64_t period, double u) {
  return static_cast<std::int64_t>(static_cast<double>(period) * (0.9 + 0.2 * std::clamp(u, 0.0, 1.0)));
}

std::int64_t CheckDelayAfterSuccess(std::int64_t period, int failuresBefore, double u) {
  return failuresBefore > 0 ? FirstCheckDelay(period, u) : NextCheckDelay(period, u);
}

std::int64_t BackoffDelay(int failures, double u, std::optional<std::int64_t> retryAfter) {
  std::int64_t ceiling = kBackoffBaseSeconds;
  for (int i = 1; i < failures && ceiling < kBackoffCapSeconds; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kBackoffCapSeconds);
  // The upper half: never hammering, yet spread.
  auto wait = static_cast<std::int64_t>(static_cast<double>(ceiling) * (0.5 + 0.5 * std::clamp(u, 0.0, 1.0)));
  if (retryAfter) wait = std::max(wait, std::min(*retryAfter, kBackoffCapSeconds));
  return std::max<std::int64_t>(wait, 1);
}

std::optional<std::int64_t> ParseRetryAfter(std::string_view value, std::int64_t now) {
  if (AllDigits(value)) {
    if (value.size() > 9) return kBackoffCapSeconds;
    return std::stoll(std::string(value));
  }
  // IMF-fixdate: "Fri, 18 Dec 2026 04:00:00 GMT"
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") return std::nullopt;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view mon = value.substr(8, 3);
  int m = 0;
  while (m < 12 && mon != kMonths[m]) ++m;
  if (m == 12 || value[7] != ' ' || value[11] != ' ' || value[16] != ' ') return std::nullopt;
  char iso[40];  // room for whatever the compiler assumes of the month
  std::snprintf(iso, sizeof iso, "%.4s-%02d-%.2sT%.8sZ", value.data() + 12, m + 1, value.data() + 5,
                value.data() + 17);
  auto t = updater::ParseUtcTime(iso);
  if (!t) return std::nullopt;
  return std::max<std::int64_t>(0, *t - now);
}

bool IsVersionPrefix(std::string_view prefix) { return updater::ParseVersion(prefix).has_value(); }

bool MatchesPrefix(std::string_view version, std::string_view prefix) {
  auto v = updater::ParseVersion(version), p = updater::ParseVersion(prefix);
  if (!v || !p) return false;
  // The prefix's own parts, numerically: "1.0" is 1.0.x.y, not 1.0.0.0 alone.
  const std::size_t parts = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '.')) + 1;
  for (std::size_t i = 0; i < parts; ++i)
    if ((*v)[i] != (*p)[i]) return false;
  return true;
}

}  // namespace tovi::rollout

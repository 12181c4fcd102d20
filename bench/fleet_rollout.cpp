// The rollout's rules over a fleet: 100,000 random machine ids through the
// phases "5% 1d, 25% 2d, 100%", a pause, and the check schedule of 10,000
// desktops. Prints the figures bench/README.md keeps; exits 1 when a share
// misses its target by more than 0.5 points, a machine loses a release as
// the share rises, or a pause lets the set change.
//   tovi-fleet-rollout [MACHINES]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "rollout/rollout.h"
#include "updater/infofile.h"

using namespace tovi::rollout;

int main(int argc, char** argv) {
  const int machines = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::mt19937_64 rng(20261218);
  std::vector<MachineId> ids(static_cast<std::size_t>(machines));
  for (auto& id : ids)
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  const std::string version = "1.0.4";
  const std::int64_t start = *tovi::updater::ParseUtcTime("2026-12-18T00:00:00Z");
  Rollout phases = *ParseRollout("2026-12-18T00:00:00Z 1% 6h, 5% 1d, 25% 2d, 50% 1d, 100%");
  int bad = 0;

  // Each hour for five days: the share against its target, and no machine
  // that had the release losing it.
  std::vector<char> had(ids.size(), 0);
  std::printf("phase share (target) across %d machines:\n", machines);
  int lastTarget = -1;
  for (std::int64_t t = start; t <= start + 5 * 86400; t += 3600) {
    int offered = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      bool now = Decide(phases, ids[i], version, Ring::Normal, true, t).take;
      if (had[i] && !now) ++bad;
      had[i] = had[i] || now;
      offered += now;
    }
    const int target = ShareAt(phases, t);
    const double got = 100.0 * offered / machines, want = target / 100.0;
    if (std::fabs(got - want) > 0.5) ++bad;
    if (target != lastTarget)
      std::printf("  %s  %6.2f%% (%s)%s\n", tovi::updater::FormatUtcTime(t).c_str(), got, FormatShare(target).c_str(),
                  std::fabs(got - want) > 0.5 ? "  OUT OF BOUNDS" : "");
    lastTarget = target;
  }

  // A pause during the 25% phase holds exactly that set for a month.
  Rollout paused = phases;
  paused.pausedAt = start + 2 * 86400;
  std::vector<char> atPause(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) atPause[i] = Decide(paused, ids[i], version, Ring::Normal, true, *paused.pausedAt).take;
  int changed = 0;
  for (std::int64_t t = *paused.pausedAt; t <= *paused.pausedAt + 30 * 86400; t += 86400)
    for (std::size_t i = 0; i < ids.size(); ++i)
      changed += Decide(paused, ids[i], version, Ring::Normal, true, t).take != static_cast<bool>(atPause[i]);
  bad += changed;
  std::printf("machines that lost the release as the share rose: %s; paused for 30 days, the set changed for %d\n",
              bad == changed ? "0" : "SOME", changed);

  // Time per decision.
  auto t0 = std::chrono::steady_clock::now();
  int sink = 0;
  const int rounds = 10;
  for (int r = 0; r < rounds; ++r)
    for (const MachineId& id : ids) sink += Decide(phases, id, version, Ring::Normal, true, start + r * 36000).take;
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    (static_cast<double>(rounds) * machines);
  std::printf("time per decision: %.0f ns (%d decisions)\n", ns, rounds * machines + (sink & 0));

  // 10,000 desktops started within one morning quarter of an hour, checking
  // every 6 hours with the jitter rule, for two days: the checks per hour.
  const int desktops = 10000;
  const std::int64_t period = 6 * 3600, horizon = 48 * 3600;
  std::vector<int> perHour(horizon / 3600, 0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int d = 0; d < desktops; ++d) {
    std::int64_t t = static_cast<std::int64_t>(u(rng) * 900) + FirstCheckDelay(period, u(rng));
    while (t < horizon) {
      ++perHour[static_cast<std::size_t>(t / 3600)];
      t += NextCheckDelay(period, u(rng));
    }
  }
  int lo = desktops, hi = 0, total = 0;
  for (int c : perHour) {
    lo = std::min(lo, c);
    hi = std::max(hi, c);
    total += c;
  }
  std::printf("checks per hour, %d desktops every %llds with jitter, over 48 h: min %d, max %d, mean %.0f "
              "(without jitter: %d in one hour, then none for %lld)\n",
              desktops, static_cast<long long>(period), lo, hi, static_cast<double>(total) / static_cast<double>(perHour.size()), desktops,
              static_cast<long long>(period / 3600 - 1));

  // The server down for 6 hours: the failed checks' retries per hour.
  std::vector<int> retries(horizon / 3600, 0);
  const std::int64_t downUntil = 6 * 3600;
  for (int d = 0; d < desktops; ++d) {
    std::int64_t t = FirstCheckDelay(period, u(rng));
    int failures = 0;
    while (t < horizon) {
      ++retries[static_cast<std::size_t>(t / 3600)];
      if (t < downUntil) {
        t += BackoffDelay(++failures, u(rng));
      } else {
        t += CheckDelayAfterSuccess(period, failures, u(rng));
        failures = 0;
      }
    }
  }
  int peak = 0;
  for (int c : retries) peak = std::max(peak, c);
  if (std::getenv("TOVI_BENCH_HOURS"))
    for (std::size_t h = 0; h < retries.size(); ++h) std::printf("  hour %zu: %d\n", h, retries[h]);
  std::printf("server down 6 h: at most %d requests in an hour (%d in the first), then at most %d an hour from 12 h on\n", peak,
              retries[0], *std::max_element(retries.begin() + 12, retries.end()));
  return bad ? 1 : 0;
}

#include <gtest/gtest.h>

#include <random>

#include "rollout/rollout.h"
#include "updater/infofile.h"

namespace tovi::rollout {
namespace {

std::int64_t T(const char* text) { return *updater::ParseUtcTime(text); }

MachineId RandomId(std::mt19937_64& rng) {
  MachineId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

TEST(RolloutLine, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    bool ok;
    const char* why;  // a word of the refusal
  } cases[] = {
      {"25%", true, ""},
      {"0%", true, ""},
      {"100%", true, ""},
      {"12.5%", true, ""},
      {"0.01%", true, ""},
      {"2026-12-17T14:05:00Z 5% 1d, 25% 2d, 100%", true, ""},
      {"2026-12-17T14:05:00Z 1% 12h, 50% 3d, 80%", true, ""},
      {"101%", false, "share"},
      {"25", false, "share"},
      {"025%", false, "share"},
      {"-5%", false, "share"},
      {"12.345%", false, "share"},
      {"2026-12-17T14:05:00Z 50% 1d, 25%", false, "never fall"},
      {"2026-12-17T14:05:00Z 5%, 100%", false, "how long"},
      {"2026-12-17T14:05:00Z 5% 1d", false, "last phase"},
      {"5% 1d, 100%", false, "start"},
      {"2026-12-17T14:05:00Z 25%", false, "single share"},
      {"2026-12-17T14:05:00Z 5% 0d, 100%", false, "days or hours"},
      {"2026-12-17T14:05:00Z 5% 1w, 100%", false, "days or hours"},
      {"2026-13-17T14:05:00Z 5% 1d, 100%", false, "UTC time"},
      {"2026-12-17T14:05:00Z 5% 1d,100%", false, ""},
      {"", false, "share"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto r = ParseRollout(c.text, &why);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(FormatRollout(*r), c.text);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

TEST(RolloutShare, FollowsPhasesAndHoldsAtPause) {
  Rollout r = *ParseRollout("2026-12-17T00:00:00Z 5% 1d, 25% 2d, 100%");
  EXPECT_EQ(ShareAt(r, T("2026-12-16T23:59:59Z")), 0);
  EXPECT_EQ(ShareAt(r, T("2026-12-17T00:00:00Z")), 500);
  EXPECT_EQ(ShareAt(r, T("2026-12-17T23:59:59Z")), 500);
  EXPECT_EQ(ShareAt(r, T("2026-12-18T00:00:00Z")), 2500);
  EXPECT_EQ(ShareAt(r, T("2026-12-20T00:00:00Z")), 10000);
  EXPECT_EQ(*NextChangeAfter(r, T("2026-12-17T06:00:00Z")), T("2026-12-18T00:00:00Z"));
  EXPECT_FALSE(NextChangeAfter(r, T("2026-12-21T00:00:00Z")));
  r.pausedAt = T("2026-12-18T12:00:00Z");
  EXPECT_EQ(ShareAt(r, T("2026-12-17T12:00:00Z")), 500);
  EXPECT_EQ(ShareAt(r, T("2027-06-01T00:00:00Z")), 2500);
  EXPECT_FALSE(NextChangeAfter(r, T("2026-12-19T00:00:00Z")));
}

TEST(RolloutDecision, RingsAndFirstInstalls) {
  MachineId id{};
  id[0] = 7;
  const std::string version = "1.0.4";
  const int bucket = Bucket(id, version);
  ASSERT_GE(bucket, 0);
  ASSERT_LT(bucket, kBuckets);
  EXPECT_EQ(Bucket(id, version), bucket);  // the same every run
  auto at = [](int share) {
    Rollout r;
    r.phases.push_back({share, 0});
    return std::optional<Rollout>(r);
  };
  const std::int64_t now = T("2026-12-18T00:00:00Z");
  EXPECT_TRUE(Offered(std::nullopt, bucket, Ring::Late, now));
  EXPECT_FALSE(Offered(at(bucket), bucket, Ring::Normal, now));
  EXPECT_TRUE(Offered(at(bucket + 1), bucket, Ring::Normal, now));
  EXPECT_FALSE(Offered(at(0), bucket, Ring::Early, now));
  EXPECT_TRUE(Offered(at(1), bucket, Ring::Early, now));
  EXPECT_FALSE(Offered(at(9999), bucket, Ring::Late, now));
  EXPECT_TRUE(Offered(at(10000), bucket, Ring::Late, now));

  Decision held = Decide(at(0), id, version, Ring::Normal, true, now);
  EXPECT_FALSE(held.take);
  EXPECT_NE(held.why.find("not in the rollout"), std::string::npos) << held.why;
  EXPECT_TRUE(Decide(at(0), id, version, Ring::Normal, false, now).take);  // nothing installed
  EXPECT_TRUE(Decide(std::nullopt, id, version, Ring::Late, true, now).take);
}

// The rules the fleet bench measures at scale, on a smaller fleet: shares
// near their target and never losing a machine as they rise.
TEST(RolloutDecision, ShareIsNearTargetAndMonotone) {
  std::mt19937_64 rng(42);
  std::vector<int> buckets;
  for (int i = 0; i < 20000; ++i) buckets.push_back(Bucket(RandomId(rng), "2.3.1"));
  int previous = 0;
  for (int share : {100, 500, 2500, 5000, 10000}) {
    Rollout r;
    r.phases.push_back({share, 0});
    int offered = 0;
    for (int b : buckets) offered += Offered(r, b, Ring::Normal, 0);
    EXPECT_NEAR(offered * 100.0 / static_cast<double>(buckets.size()), share / 100.0, 1.0) << share;
    EXPECT_GE(offered, previous);
    previous = offered;
  }
  // Another version orders the fleet differently.
  MachineId id = RandomId(rng);
  int same = 0;
  for (int v = 0; v < 50; ++v) same += Bucket(id, "1.0." + std::to_string(v)) == Bucket(id, "1.0.99");
  EXPECT_LT(same, 3);
}

// The Wine test plays two machines with these ids at 50% of release 1.0.3.
TEST(RolloutDecision, TheEndToEndTestsMachines) {
  EXPECT_EQ(Bucket(*ParseMachineId("202122232425262728292a2b2c2d2e2f"), "1.0.3"), 2705);
  EXPECT_EQ(Bucket(*ParseMachineId("808182838485868788898a8b8c8d8e8f"), "1.0.3"), 9338);
}

TEST(MachineIdText, RoundTripsAndRefuses) {
  MachineId id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(*ParseMachineId(FormatMachineId(id)), id);
  EXPECT_FALSE(ParseMachineId(std::string(31, 'a')));
  EXPECT_FALSE(ParseMachineId(std::string(32, 'A')));
  EXPECT_FALSE(ParseMachineId(std::string(32, 'g')));
}

TEST(CheckSchedule, JitterBackoffAndRetryAfter) {
  const std::int64_t period = 6 * 3600;
  EXPECT_EQ(FirstCheckDelay(period, 0.0), 0);
  EXPECT_EQ(FirstCheckDelay(period, 0.5), period / 2);
  EXPECT_EQ(NextCheckDelay(period, 0.0), period * 9 / 10);
  EXPECT_EQ(NextCheckDelay(period, 1.0), period * 11 / 10);
  // After an outage the fleet is spread over a whole period again.
  EXPECT_EQ(CheckDelayAfterSuccess(period, 0, 0.0), period * 9 / 10);
  EXPECT_EQ(CheckDelayAfterSuccess(period, 3, 0.0), 0);
  // 30 minutes doubling, in the upper half, never past a day.
  EXPECT_EQ(BackoffDelay(1, 1.0), 30 * 60);
  EXPECT_EQ(BackoffDelay(1, 0.0), 30 * 60 / 2);
  EXPECT_EQ(BackoffDelay(3, 1.0), 2 * 60 * 60);
  EXPECT_EQ(BackoffDelay(20, 1.0), 24 * 3600);
  EXPECT_EQ(BackoffDelay(1000, 1.0), 24 * 3600);
  // Retry-After is a floor, capped at a day.
  EXPECT_EQ(BackoffDelay(1, 0.0, 7200), 7200);
  EXPECT_EQ(BackoffDelay(1, 0.0, 30 * 86400), 86400);
  EXPECT_EQ(BackoffDelay(10, 1.0, 60), BackoffDelay(10, 1.0));

  const std::int64_t now = T("2026-12-18T04:00:00Z");
  EXPECT_EQ(*ParseRetryAfter("120", now), 120);
  EXPECT_EQ(*ParseRetryAfter("Fri, 18 Dec 2026 05:00:00 GMT", now), 3600);
  EXPECT_EQ(*ParseRetryAfter("Fri, 18 Dec 2026 03:00:00 GMT", now), 0);
  EXPECT_EQ(*ParseRetryAfter("99999999999999", now), kBackoffCapSeconds);
  for (const char* bad : {"", "-1", "1.5", "soon", "Fri, 18 Dxx 2026 05:00:00 GMT", "Fri, 18 Dec 2026 25:00:00 GMT"})
    EXPECT_FALSE(ParseRetryAfter(bad, now)) << bad;
}

TEST(Pins, PrefixMatchesWholeParts) {
  struct Case {
    const char* version;
    const char* prefix;
    bool match;
  } cases[] = {
      {"1.0.2", "1.0", true},     {"1.0", "1.0", true},     {"1.0.2.7", "1.0.2", true}, {"1.01.2", "1.1", true},
      {"1.10.2", "1.1", false},   {"1.1", "1.0", false},    {"2.0", "1", false},        {"1.0.2", "1.0.2.0", true},
      {"1.0.3", "1.0.2.0", false}, {"1.0.2", "1.x", false}, {"1.0.2", "", false},       {"1.0.2", "1.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPrefix(c.version, c.prefix), c.match) << c.version << " " << c.prefix;
  const std::vector<std::string> served = {"1.1.0", "1.0.10", "1.0.9", "0.9"};
  EXPECT_EQ(NewestMatching(served, "1.0"), "1.0.10");
  EXPECT_EQ(NewestMatching(served, "1"), "1.1.0");
  EXPECT_EQ(NewestMatching(served, "1.0.9"), "1.0.9");
  EXPECT_FALSE(NewestMatching(served, "1.2"));
  EXPECT_FALSE(NewestMatching({}, "1"));
}

// The signed lines as the agent's parser reads them.
TEST(InfoFileRollout, LinesInTheirPlace) {
  const auto from = *updater::ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false);
  const std::string head =
      "tovi-inf: 2\nkey: 0123456789abcdef\nfor: tovi browser\npublished: 2026-12-17T00:00:00Z\n"
      "expires: 2027-06-15T00:00:00Z\nversion: 1.0.4\n";
  const std::string tail = "method: download-only\npackage: https://dist.example.com/app/tovi/tovi.zip 10 " +
                           std::string(64, 'a') + "\nsignature: " + std::string(64, 'a') + std::string(64, '1') + "\n";
  struct Case {
    std::string middle;
    bool ok;
    const char* why;
  } cases[] = {
      {"", true, ""},
      {"rollout: 50%\n", true, ""},
      {"rollout: 50%\nrelease: 1.0.4\nrelease: 1.0.3\n", true, ""},
      {"release: 1.0.3\nrelease: 1.0.3\n", false, "newest version down"},
      {"release: 1.0.2\nrelease: 1.0.3\n", false, "newest version down"},
      {"release: 1.0.x\n", false, "names a version"},
      {"release: 1.0.3\nrollout: 50%\n", false, "rollout out of order"},
      {"rollout: 2026-12-17T00:00:00Z 5% 1d, 100%\npause: 2026-12-17T12:00:00Z\n", true, ""},
      {"downgrade: 1.0.5\nrollout: 50%\n", true, ""},
      {"rollout: 50%\ndowngrade: 1.0.5\n", false, "downgrade out of order"},
      {"pause: 2026-12-17T12:00:00Z\n", false, "pause out of order"},
      {"rollout: 50%\nrollout: 60%\n", false, "rollout out of order"},
      {"rollout: 50%\npause: yesterday\n", false, "UTC time"},
      {"rollout: 50 %\n", false, "rollout is refused"},
  };
  for (const Case& c : cases) {
    auto r = updater::ParseInfoFile(head + c.middle + tail, from);
    EXPECT_EQ(r.file.has_value(), c.ok) << c.middle << r.error;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
    }
  }
  auto paused = updater::ParseInfoFile(head + "rollout: 2026-12-17T00:00:00Z 5% 1d, 100%\npause: 2026-12-17T12:00:00Z\n" + tail, from);
  ASSERT_TRUE(paused.file && paused.file->rollout);
  EXPECT_EQ(ShareAt(*paused.file->rollout, T("2027-01-01T00:00:00Z")), 500);
  // Format 1 has no room for them.
  std::string one = head;
  one.replace(0, 12, "tovi-inf: 1\n");
  one.erase(one.find("key:"), one.find("version:") - one.find("key:"));
  EXPECT_FALSE(updater::ParseInfoFile(one + "rollout: 50%\n" + tail, from).file);
}

}  // namespace
}  // namespace tovi::rollout

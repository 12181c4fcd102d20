// The version floor and the pairing of browser and runtime: what a run may
// install, from the record, the registry and the signed files.
#include <gtest/gtest.h>

#include "updater/release_rules.h"

namespace tovi::updater {
namespace {

Version V(const char* text) { return *ParseVersion(std::string_view(text)); }

InfoFile Release(const char* version, const char* downgrade = nullptr, const char* published = "2026-12-17T14:05:00Z") {
  InfoFile f;
  f.format = 2;
  f.forProduct = "tovi";
  f.forPackage = "browser";
  f.published = *ParseUtcTime(published);
  f.publishedText = published;
  f.expires = f.published + 180 * 86400;
  f.expiresText = FormatUtcTime(f.expires);
  f.version = V(version);
  f.versionText = version;
  if (downgrade) {
    f.downgradeFrom = V(downgrade);
    f.downgradeText = downgrade;
  }
  return f;
}

// The floor as a run reads it: the record's and the registry's, each of
// which may be missing or damaged, the higher of each field.
TEST(VersionFloor, TheRecordAndTheRegistryTogetherFailClosed) {
  struct {
    const char* what;
    const char *recordVersion, *recordPublished, *registryVersion, *registryPublished;
    std::optional<const char*> version, published;
  } cases[] = {
      {"both agree", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3", "2026-12-17T14:05:00Z"},
      {"record deleted", "", "", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3", "2026-12-17T14:05:00Z"},
      {"record truncated (no stamp)", "1.0.3", "", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3", "2026-12-17T14:05:00Z"},
      {"record corrupted", "1.0.x", "2026-13-01T00:00:00Z", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3",
       "2026-12-17T14:05:00Z"},
      {"record older than the registry", "1.0.2", "2026-01-01T00:00:00Z", "1.0.3", "2026-12-17T14:05:00Z", "1.0.3",
       "2026-12-17T14:05:00Z"},
      {"registry deleted", "1.0.3", "2026-12-17T14:05:00Z", "", "", "1.0.3", "2026-12-17T14:05:00Z"},
      {"neither: a first install", "", "", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ReleaseFloor floor = HigherFloor(FloorFromTexts(c.recordVersion, c.recordPublished),
                                     FloorFromTexts(c.registryVersion, c.registryPublished));
    EXPECT_EQ(floor.version.has_value(), c.version.has_value()) << c.what;
    if (floor.version && c.version) {
      EXPECT_EQ(VersionText(*floor.version), *c.version) << c.what;
    }
    EXPECT_EQ(floor.published.has_value(), c.published.has_value()) << c.what;
    if (floor.published && c.published) {
      EXPECT_EQ(FormatUtcTime(*floor.published), *c.published) << c.what;
    }
  }
}

TEST(VersionFloor, BelowItOnlyBySignedDowngradeFromItOrAbove) {
  struct {
    const char* floor;  // empty: none
    const char* version;
    const char* downgrade;
    InfoRefusal expected;
  } cases[] = {
      {"", "1.0.2", nullptr, InfoRefusal::None},  // a first install takes any version
      {"1.0.3", "1.0.3", nullptr, InfoRefusal::None},
      {"1.0.3", "1.0.4", nullptr, InfoRefusal::None},
      {"1.0.3", "1.0.2", nullptr, InfoRefusal::BelowFloor},
      {"1.0.3", "1.0.2", "1.0.3", InfoRefusal::None},
      {"1.0.3", "1.0.1", "1.0.5", InfoRefusal::None},
      {"1.0.4", "1.0.2", "1.0.3", InfoRefusal::BelowFloor},  // the downgrade does not reach down from the floor
      {"1.10", "1.9.9", nullptr, InfoRefusal::BelowFloor},
  };
  const std::int64_t now = *ParseUtcTime("2027-01-01T00:00:00Z");
  for (const auto& c : cases) {
    ReleaseExpectation expected;
    expected.package = "browser";
    if (*c.floor) expected.floor = V(c.floor);
    ReleaseVerdict verdict = JudgeRelease(Release(c.version, c.downgrade), expected, now);
    EXPECT_EQ(verdict.kind, c.expected) << c.floor << " " << c.version << " " << (c.downgrade ? c.downgrade : "-");
    if (verdict.kind == InfoRefusal::BelowFloor) {
      EXPECT_TRUE(IsStale(verdict.kind));
      EXPECT_NE(verdict.why.find(c.floor), std::string::npos) << verdict.why;
    }
  }
}

TEST(VersionFloor, MovesWithWhatIsInstalledAndTheStampNeverGoesBack) {
  ReleaseFloor before{V("1.0.3"), *ParseUtcTime("2026-12-17T14:05:00Z")};
  ReleaseFloor up = FloorAfter(before, Release("1.0.4", nullptr, "2026-12-20T00:00:00Z"));
  EXPECT_EQ(VersionText(*up.version), "1.0.4");
  EXPECT_EQ(FormatUtcTime(*up.published), "2026-12-20T00:00:00Z");
  // A signed downgrade moves the version floor down with it: the release
  // above it is not taken back by a replay of its own file.
  ReleaseFloor down = FloorAfter(before, Release("1.0.2", "1.0.3", "2026-12-20T00:00:00Z"));
  EXPECT_EQ(VersionText(*down.version), "1.0.2");
  ReleaseFloor earlier = FloorAfter(before, Release("1.0.3", nullptr, "2026-12-01T00:00:00Z"));
  EXPECT_EQ(FormatUtcTime(*earlier.published), "2026-12-17T14:05:00Z");
}

TEST(InstallPlan, InstallsWhatDiffersAndRefusesARuntimeBelowTheBrowsersMinimum) {
  struct Case {
    const char* what;
    const char* browserInstalled;  // "" none
    const char* browserOffered;
    const char* required;          // "" none
    bool runtimePresent;
    const char* runtimeInstalled;  // "" unknown
    const char* runtimeOffered;
    bool repair;
    bool browser, runtime, refused;
  } cases[] = {
      {"first install", "", "1.0.3", "2.0.1", false, "", "2.0.1", false, true, true, false},
      {"current: nothing newer", "1.0.3", "1.0.3", "", true, "2.0.1", "2.0.1", false, false, false, false},
      {"current with its runtime line", "1.0.3", "1.0.3", "2.0.1", true, "2.0.1", "2.0.1", false, false, false, false},
      {"by hand: repair", "1.0.3", "1.0.3", "", true, "2.0.1", "2.0.1", true, true, false, false},
      {"browser newer", "1.0.3", "1.0.4", "", true, "2.0.1", "2.0.1", false, true, false, false},
      {"signed browser downgrade", "1.0.3", "1.0.2", "", true, "2.0.1", "2.0.1", false, true, false, false},
      {"runtime newer alone: both in one transaction", "1.0.3", "1.0.3", "", true, "2.0.1", "2.0.2", false, true,
       true, false},
      {"runtime downgrade", "1.0.3", "1.0.3", "", true, "2.0.2", "2.0.1", false, true, true, false},
      {"runtime missing", "1.0.3", "1.0.3", "", false, "", "2.0.1", false, true, true, false},
      {"runtime of unknown version kept", "1.0.3", "1.0.4", "", true, "", "2.0.1", false, true, false, false},
      {"runtime of unknown version replaced for a minimum", "1.0.3", "1.0.4", "2.0.1", true, "", "2.0.1", false,
       true, true, false},
      {"offered runtime below the minimum", "1.0.3", "1.0.4", "2.0.2", true, "2.0.1", "2.0.1", false, false, false,
       true},
      {"installed runtime satisfies, offered downgrade does not", "1.0.3", "1.0.4", "2.0.2", true, "2.0.2", "2.0.1",
       false, false, false, true},
      {"first install below the minimum", "", "1.0.4", "2.0.2", false, "", "2.0.1", false, false, false, true},
      {"minimum met by the offered runtime", "1.0.3", "1.0.4", "2.0.2", true, "2.0.1", "2.0.2", false, true, true,
       false},
  };
  for (const Case& c : cases) {
    InstallInput in;
    if (*c.browserInstalled) in.browserInstalled = V(c.browserInstalled);
    in.browserOffered = V(c.browserOffered);
    if (*c.required) in.runtimeRequired = V(c.required);
    in.runtimePresent = c.runtimePresent;
    if (*c.runtimeInstalled) in.runtimeInstalled = V(c.runtimeInstalled);
    in.runtimeOffered = V(c.runtimeOffered);
    in.repair = c.repair;
    InstallPlan plan = PlanInstall(in);
    EXPECT_EQ(plan.browser, c.browser) << c.what << ": " << plan.why;
    EXPECT_EQ(plan.runtime, c.runtime) << c.what << ": " << plan.why;
    EXPECT_EQ(!plan.refusal.empty(), c.refused) << c.what << ": " << plan.refusal;
    EXPECT_EQ(plan.NothingNewer(), !c.browser && !c.runtime && !c.refused) << c.what;
    if (c.refused) {
      EXPECT_NE(plan.refusal.find(std::string("needs runtime ") + c.required), std::string::npos) << plan.refusal;
    }
  }
}

}  // namespace
}  // namespace tovi::updater

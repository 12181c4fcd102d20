// The key list and the freshness file against keys made per run: who may
// sign what, until when, and what a machine keeps between runs.
#include <gtest/gtest.h>

#include <functional>

#include "trust/freshness.h"
#include "trust/key_list.h"
#include "trust/tests/test_keys.h"

namespace tovi::trust {
namespace {

using testing::KeyListSpec;
using testing::OpenSslCrypto;
using testing::TestKey;

const std::int64_t kNow = *updater::ParseUtcTime("2026-12-17T12:00:00Z");
const std::int64_t kDay = 86400;

struct Keys {
  TestKey root, nextRoot, other, releaseA, releaseB, fresh;
  KeyListSpec Spec() const {
    KeyListSpec s;
    s.root = &root;
    s.published = kNow - kDay;
    s.expires = kNow + 365 * kDay;
    s.release = {{&releaseA, kNow + 300 * kDay}, {&releaseB, kNow + 300 * kDay}};
    s.freshness = {&fresh, kNow + 300 * kDay};
    return s;
  }
};

Keys& K() {
  static Keys keys;
  return keys;
}

KeyListVerdict Judge(const std::string& bytes, const KeyListState& state = {}, std::int64_t now = kNow) {
  return JudgeKeyList(bytes, {K().root.AsKey()}, state, now, OpenSslCrypto());
}

TEST(KeyList, WhoMaySignAListAndWhatItMustHold) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    KeyListRefusal kind;
  };
  const Case cases[] = {
      {"signed by the root", [] { return K().Spec().Signed(); }, KeyListRefusal::None},
      {"signed by a key that is not a root",
       [] {
         KeyListSpec s = K().Spec();
         s.root = &K().other;
         return s.Signed();
       },
       KeyListRefusal::UnknownRoot},
      {"naming the root but signed by a release key",
       [] { return K().releaseA.Sign(K().Spec().Text()); }, KeyListRefusal::BadSignature},
      {"a release key added after signing",
       [] {
         std::string t = K().Spec().Signed();
         std::string extra = "release: " + K().other.IdHex() + " 2027-06-01T00:00:00Z " + K().other.Hex() + "\n";
         return t.insert(t.find("freshness: "), extra);
       },
       KeyListRefusal::BadSignature},
      {"stripped of its signature",
       [] { return K().Spec().Text(); }, KeyListRefusal::Malformed},
      {"empty", [] { return std::string(); }, KeyListRefusal::Malformed},
      {"an id that is not its key's hash",
       [] {
         std::string t = K().Spec().Text();
         t.replace(t.find(K().releaseB.IdHex()), 16, K().other.IdHex());
         return K().root.Sign(t);
       },
       KeyListRefusal::Malformed},
      {"expired",
       [] {
         KeyListSpec s = K().Spec();
         s.published = kNow - 400 * kDay;
         s.expires = kNow - kDay;
         return s.Signed();
       },
       KeyListRefusal::Expired},
      {"published two days ahead",
       [] {
         KeyListSpec s = K().Spec();
         s.published = kNow + 2 * kDay;
         return s.Signed();
       },
       KeyListRefusal::FromFuture},
      {"a key both listed and revoked",
       [] {
         KeyListSpec s = K().Spec();
         s.revoked = {K().releaseA.IdHex()};
         return s.Signed();
       },
       KeyListRefusal::Malformed},
      {"the freshness key also a release key",
       [] {
         KeyListSpec s = K().Spec();
         s.freshness = {&K().releaseA, kNow + kDay};
         return s.Signed();
       },
       KeyListRefusal::Malformed},
      {"an unknown line", [] { return K().root.Sign(K().Spec().Text() + "mirror: x\n"); }, KeyListRefusal::Malformed},
      {"no release key",
       [] {
         KeyListSpec s = K().Spec();
         s.release.clear();
         return s.Signed();
       },
       KeyListRefusal::Malformed},
  };
  for (const Case& c : cases) {
    KeyListVerdict v = Judge(c.bytes());
    EXPECT_EQ(v.kind, c.kind) << c.name << ": " << v.why;
    EXPECT_EQ(v.list.has_value(), c.kind == KeyListRefusal::None) << c.name;
  }
}

TEST(KeyList, ARevokedOrExpiredReleaseKeySignsNothing) {
  KeyListSpec s = K().Spec();
  s.release = {{&K().releaseB, kNow + 10 * kDay}, {&K().other, kNow - kDay}};
  s.revoked = {K().releaseA.IdHex()};
  KeyListVerdict v = Judge(s.Signed());
  ASSERT_TRUE(v.list) << v.why;
  struct Case {
    const TestKey* key;
    std::int64_t now;
    KeyUse use;
  } cases[] = {
      {&K().releaseB, kNow, KeyUse::Trusted},
      {&K().releaseB, kNow + 10 * kDay, KeyUse::Expired},
      {&K().releaseA, kNow, KeyUse::Revoked},
      {&K().other, kNow, KeyUse::Expired},
      {&K().fresh, kNow, KeyUse::Unlisted},  // the freshness key signs no release
      {&K().root, kNow, KeyUse::Unlisted},
  };
  for (const Case& c : cases) {
    ReleaseKeyVerdict r = ReleaseKeyFor(*v.list, c.key->AsKey().id, c.now);
    EXPECT_EQ(r.use, c.use) << c.key->IdHex() << ": " << r.why;
  }
}

TEST(KeyList, AnOlderListIsAReplayAndTheSameOneIsTaken) {
  KeyListSpec newer = K().Spec();
  KeyListSpec older = K().Spec();
  older.published = newer.published - kDay;
  KeyListVerdict first = Judge(newer.Signed());
  ASSERT_TRUE(first.list) << first.why;
  EXPECT_EQ(first.state.published, newer.published);
  EXPECT_EQ(Judge(newer.Signed(), first.state).kind, KeyListRefusal::None);
  KeyListVerdict replay = Judge(older.Signed(), first.state);
  EXPECT_EQ(replay.kind, KeyListRefusal::Older) << replay.why;
  // The state as the registry keeps it holds the same.
  auto kept = ParseKeyListState(FormatKeyListState(first.state));
  ASSERT_TRUE(kept);
  EXPECT_EQ(Judge(older.Signed(), *kept).kind, KeyListRefusal::Older);
}

// The root the build carries names its successor; lists signed by that one
// are taken from then on, and the old root signs nothing more.
TEST(KeyList, RootRotation) {
  KeyListSpec handover = K().Spec();
  handover.nextRoot = &K().nextRoot;
  KeyListSpec byNext = K().Spec();
  byNext.root = &K().nextRoot;
  byNext.published = handover.published + kDay;
  KeyListSpec byOld = K().Spec();
  byOld.published = byNext.published + kDay;

  // Without the handover, the next root is no root of this machine.
  EXPECT_EQ(Judge(byNext.Signed()).kind, KeyListRefusal::UnknownRoot);

  KeyListVerdict a = Judge(handover.Signed());
  ASSERT_TRUE(a.list) << a.why;
  auto state = ParseKeyListState(FormatKeyListState(a.state));
  ASSERT_TRUE(state);
  KeyListVerdict b = Judge(byNext.Signed(), *state);
  ASSERT_TRUE(b.list) << b.why;
  state = ParseKeyListState(FormatKeyListState(b.state));
  ASSERT_TRUE(state);
  KeyListVerdict c = Judge(byOld.Signed(), *state);
  EXPECT_EQ(c.kind, KeyListRefusal::RetiredRoot) << c.why;
  // A build that carries the next root as its own takes its lists at once.
  EXPECT_EQ(JudgeKeyList(byNext.Signed(), {K().root.AsKey(), K().nextRoot.AsKey()}, {}, kNow, OpenSslCrypto()).kind,
            KeyListRefusal::None);
}

TEST(KeyListState, DamagedTextIsRefused) {
  for (const char* text : {"published=2026-12-17T12:00:00Z root=00", "root=x published=2026-12-17T12:00:00Z",
                           "published=yesterday", "retired=0011223344556677,", "colour=red"}) {
    EXPECT_FALSE(ParseKeyListState(text)) << text;
  }
  EXPECT_TRUE(ParseKeyListState(""));
}

TEST(Freshness, BoundsHowLongAnOldReleaseCanBeServed) {
  const std::string list = K().Spec().Signed();
  KeyListVerdict keys = Judge(list);
  ASSERT_TRUE(keys.list) << keys.why;
  const std::string info = "tovi-inf: 2\n...the browser's file\n";
  struct Case {
    const char* name;
    std::string bytes;
    FreshnessRefusal kind;
    std::string named;  // NotNamedWhy for tovi.inf with `info`: empty when named
  } cases[] = {
      {"current", testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"tovi.inf", info}}),
       FreshnessRefusal::None, ""},
      {"stale", testing::FreshnessText(K().fresh, kNow - 8 * kDay, kNow - kDay, list, {{"tovi.inf", info}}),
       FreshnessRefusal::Stale, ""},
      {"signed by a release key",
       testing::FreshnessText(K().releaseA, kNow - kDay, kNow + 6 * kDay, list, {{"tovi.inf", info}}),
       FreshnessRefusal::WrongKey, ""},
      {"naming another key list",
       testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list + "x", {{"tovi.inf", info}}),
       FreshnessRefusal::Stale, ""},
      {"naming an older information file",
       testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"tovi.inf", info + "old"}}),
       FreshnessRefusal::None, "names another TOVI.INF"},
      {"not naming it",
       testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"tovi_bin.inf", info}}),
       FreshnessRefusal::None, "does not name TOVI.INF"},
  };
  for (const Case& c : cases) {
    FreshnessVerdict v = JudgeFreshness(c.bytes, *keys.list, testing::Sha256Of(list), kNow, OpenSslCrypto());
    EXPECT_EQ(v.kind, c.kind) << c.name << ": " << v.why;
    if (!v.file) continue;
    std::string why = NotNamedWhy(*v.file, "TOVI.INF", testing::Sha256Of(info));
    if (c.named.empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why.find(c.named), std::string::npos) << c.name << ": " << why;
    }
  }
  // A line changed after signing.
  std::string tampered = testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"tovi.inf", info}});
  tampered.replace(tampered.find("expires: ") + 9, 4, "2099");
  EXPECT_EQ(JudgeFreshness(tampered, *keys.list, testing::Sha256Of(list), kNow, OpenSslCrypto()).kind,
            FreshnessRefusal::BadSignature);
}

// One freshness file for the product's folder names the live file and the
// kept releases' files by their paths; a file answered at another path than
// the one it is named under is not taken, so a kept release cannot pass for
// the live one.
TEST(Freshness, NamesEachInformationFileByItsPathBelowTheProductFolder) {
  const std::string list = K().Spec().Signed();
  KeyListVerdict keys = Judge(list);
  ASSERT_TRUE(keys.list) << keys.why;
  const std::string live = "tovi-inf: 2\nversion: 1.0.5\n", kept = "tovi-inf: 2\nversion: 1.0.4\n";
  FreshnessVerdict v =
      JudgeFreshness(testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list,
                                            {{"tovi.inf", live}, {"1.0.4/tovi.inf", kept}}),
                     *keys.list, testing::Sha256Of(list), kNow, OpenSslCrypto());
  ASSERT_TRUE(v.file) << v.why;
  struct Case {
    const char* path;
    const std::string& bytes;
    const char* refused;  // empty: named
  } cases[] = {
      {"tovi.inf", live, ""},
      {"1.0.4/tovi.inf", kept, ""},
      {"1.0.4/TOVI.INF", kept, ""},
      {"tovi.inf", kept, "names another tovi.inf"},                // the kept file at the live address
      {"1.0.4/tovi.inf", live, "names another 1.0.4/tovi.inf"},
      {"1.0.3/tovi.inf", kept, "does not name 1.0.3/tovi.inf"},    // a folder it does not name
      {"1.0.4/tovi_bin.inf", kept, "does not name"},
      {"../tovi.inf", live, "not a path"},
      {"a/b/tovi.inf", live, "not a path"},
  };
  for (const Case& c : cases) {
    std::string why = NotNamedWhy(*v.file, c.path, testing::Sha256Of(c.bytes));
    if (*c.refused == 0) {
      EXPECT_EQ(why, "") << c.path;
    } else {
      EXPECT_NE(why.find(c.refused), std::string::npos) << c.path << ": " << why;
    }
  }
}

TEST(Freshness, FilePathsAreStrict) {
  const std::string list = K().Spec().Signed();
  for (const char* path : {"/tovi.inf", "../tovi.inf", "./tovi.inf", "1.0.4/../tovi.inf", "1.0.4\\tovi.inf",
                           "a/b/tovi.inf", "1.0.4//tovi.inf", "1.0.4/", "c:/tovi.inf", "1%2e0/tovi.inf",
                           "1.0.4/tovi.txt", "con/tovi.inf", "1 0/tovi.inf"}) {
    EXPECT_FALSE(IsFreshPath(path)) << path;
    EXPECT_FALSE(ParseFreshness(testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{path, "x"}})).file)
        << path;
  }
  for (const char* path : {"tovi.inf", "1.0.4/tovi.inf", "1.0.4/tovi_bin.inf", "TOVI_Reports_Upgrade.inf"})
    EXPECT_TRUE(IsFreshPath(path)) << path;
  // Format 1 names plain file names only.
  std::string one = testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"tovi.inf", "x"}});
  one.replace(0, 13, "tovi-fresh: 1");
  EXPECT_TRUE(ParseFreshness(one).file);
  std::string oneWithPath =
      testing::FreshnessText(K().fresh, kNow - kDay, kNow + 6 * kDay, list, {{"1.0.4/tovi.inf", "x"}});
  oneWithPath.replace(0, 13, "tovi-fresh: 1");
  EXPECT_FALSE(ParseFreshness(oneWithPath).file);
}

}  // namespace
}  // namespace tovi::trust

// Version rules, addresses, the information file's refusals, the resume
// decisions, and the queue a program without windows runs the agent's events
// from.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "updater/function_queue.h"
#include "updater/infofile.h"
#include "updater/parked_answers.h"
#include "updater/transfer.h"
#include "updater/url.h"
#include "updater/version.h"

namespace tovi::updater {
namespace {

TEST(Version, ComparesPartByPart) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.10.0", "1.9.9", 1}, {"1.0", "1.0.0", 0},   {"1", "1.0.0.0", 0},  {"1.0.0.1", "1.0", 1},
      {"0.0.0", "0.0.0", 0},  {"2", "10", -1},       {"1.01", "1.1", 0},   {"999999999", "1000.0", 1},
  };
  for (auto& c : cases) {
    auto a = ParseVersion(std::string_view(c.a)), b = ParseVersion(std::string_view(c.b));
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int order = CompareVersions(*a, *b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(Version, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "+1", "-1", " 1", "1 ", "1.2a", "1000000000", "v1",
                           "1,2", "\xef\xbc\x91"}) {
    EXPECT_FALSE(ParseVersion(std::string_view(text))) << "'" << text << "'";
  }
}

TEST(Version, ALocalTextThatIsNotAVersionIsOlder) {
  auto server = *ParseVersion(std::string_view("0.0.1"));
  EXPECT_TRUE(IsNewer(server, L"0.0.0"));
  EXPECT_FALSE(IsNewer(server, L"0.0.1"));
  EXPECT_TRUE(IsNewer(server, L"garbage"));
  EXPECT_FALSE(IsNewer(*ParseVersion(std::string_view("0.0.0")), L"0.0.0"));
}

TEST(Url, TakesHttpsAndJudgesPackagePaths) {
  struct {
    const char* text;
    bool plain;
    bool ok;
  } cases[] = {
      {"https://dist.example.com/app/tovi/tovi.zip", true, true},
      {"HTTPS://Dist.Example.com:8443/app/bin.zip", true, true},
      {"http://dist.example.com/app/tovi.zip", true, false},
      {"https://dist.example.com/app/../tovi.zip", true, false},
      {"https://dist.example.com/app/./tovi.zip", true, false},
      {"https://dist.example.com/app//tovi.zip", true, false},
      {"https://dist.example.com/app/tovi.zip?x=1", true, false},
      {"https://dist.example.com/app/%2e%2e/tovi.zip", true, false},
      {"https://dist.example.com/app\\tovi.zip", true, false},
      {"https://dist.example.com/app/", true, false},
      {"https://user@dist.example.com/tovi.zip", true, false},
      {"https://dist.example.com:0/tovi.zip", true, false},
      {"https://dist.example.com:65536/tovi.zip", true, false},
      {"https://:443/tovi.zip", true, false},
      {"https://dist.example.com/app/tovi.inf?v=1", false, true},
      {"https://dist.example.com/app/tovi inf", false, false},
  };
  for (auto& c : cases) EXPECT_EQ(ParseHttpsUrl(c.text, c.plain).has_value(), c.ok) << c.text;
  auto url = ParseHttpsUrl("https://Dist.Example.com:443/a/b.zip", true);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->Text(), "https://dist.example.com/a/b.zip");
}

TEST(Url, RedirectsStayOnHttpsAndTheServer) {
  HttpsUrl from = *ParseHttpsUrl("https://localhost:8443/app/tovi/tovi.zip", true);
  struct {
    const char* location;
    const char* to;  // null: refused
  } cases[] = {
      {"https://localhost:8443/mirror/tovi.zip", "https://localhost:8443/mirror/tovi.zip"},
      {"/mirror/tovi.zip", "https://localhost:8443/mirror/tovi.zip"},
      {"http://localhost:8443/app/tovi/tovi.zip", nullptr},
      {"https://localhost:9443/app/tovi/tovi.zip", nullptr},
      {"https://evil.example.com/tovi.zip", nullptr},
      {"//evil.example.com/tovi.zip", nullptr},
      {"", nullptr},
      {"ftp://localhost:8443/x", nullptr},
  };
  for (auto& c : cases) {
    auto to = ResolveRedirect(from, c.location);
    if (c.to) {
      ASSERT_TRUE(to) << c.location;
      EXPECT_EQ(to->Text(), c.to);
    } else {
      EXPECT_FALSE(to) << c.location;
    }
  }
}

const char* kGoodHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kSig = "signature: " + std::string(64, 'a') + std::string(64, '1') + "\n";

// P-256's group order n, and floor(n/2), in hex.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kHalfOrder = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";
std::string SigLine(const std::string& r, const std::string& s) { return "signature: " + r + s + "\n"; }

std::string Head(const std::string& packages = "") {
  return "tovi-inf: 1\nversion: 1.0.3\nmethod: download-only\n" +
         (packages.empty() ? "package: https://dist.example.com/app/tovi/tovi.zip 4 " + std::string(kGoodHash) + "\n"
                           : packages);
}

TEST(InfoFile, ReadsAWellFormedFile) {
  std::string body = Head() + "notes: 　　企业浏览器版本升级记录\nnotes: \nnotes: 1.0.0\n";
  std::string text = body + kSig;
  auto r = ParseInfoFile(text, *ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false));
  ASSERT_TRUE(r.file) << r.error;
  EXPECT_EQ(r.file->versionText, "1.0.3");
  EXPECT_EQ(r.file->method, UpgradeMethod::DownloadOnly);
  ASSERT_EQ(r.file->packages.size(), 1u);
  EXPECT_EQ(r.file->packages[0].fileName, "tovi.zip");
  EXPECT_EQ(r.file->packages[0].size, 4);
  EXPECT_EQ(EncodeHex(r.file->packages[0].sha256.data(), 32), kGoodHash);
  EXPECT_EQ(r.file->notes, "　　企业浏览器版本升级记录\n\n1.0.0");
  EXPECT_EQ(r.file->signedLength, body.size());
  EXPECT_EQ(r.file->signature[0], 0xaa);
}

// Sizes past what 32 bits hold, signed or not, read whole in every build.
TEST(InfoFile, SizesPastTwoAndFourGiBReadWhole) {
  HttpsUrl from = *ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false);
  for (std::int64_t size : {std::int64_t{2147483647}, std::int64_t{2147483648}, std::int64_t{4294967295},
                            std::int64_t{4294967296}, std::int64_t{4294967297}, std::int64_t{1099511627776}}) {
    std::string line = "package: https://dist.example.com/app/tovi.zip " + std::to_string(size) + " " + kGoodHash + "\n";
    auto r = ParseInfoFile(Head(line) + kSig, from);
    ASSERT_TRUE(r.file) << size << ": " << r.error;
    EXPECT_EQ(r.file->packages[0].size, size);
  }
}

// Format 2's lines between tovi-inf and version: all four, once, in order.
TEST(InfoFile, ReadsTheStampsOfFormatTwo) {
  HttpsUrl from = *ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false);
  const std::string key = "key: 0123456789abcdef\n", forLine = "for: tovi browser\n";
  const std::string published = "published: 2026-12-17T14:05:00Z\n", expires = "expires: 2027-06-15T14:05:00Z\n";
  auto file = [&](const std::string& stamps) { return "tovi-inf: 2\n" + stamps + Head().substr(12) + kSig; };
  auto r = ParseInfoFile(file(key + forLine + published + expires), from);
  ASSERT_TRUE(r.file) << r.error;
  EXPECT_EQ(r.file->format, 2);
  EXPECT_EQ(EncodeHex(r.file->keyId.data(), 8), "0123456789abcdef");
  EXPECT_EQ(r.file->forProduct + "/" + r.file->forPackage, "tovi/browser");
  EXPECT_EQ(FormatUtcTime(r.file->published), "2026-12-17T14:05:00Z");
  EXPECT_EQ(r.file->expires - r.file->published, 180 * 86400);

  struct {
    std::string stamps;
    const char* why;
  } cases[] = {
      {"", "version out of order"},
      {forLine + key + published + expires, "out of order"},
      {key + forLine + expires + published, "out of order"},
      {key + key + forLine + published + expires, "out of order"},
      {"key: 0123456789ABCDEF\n" + forLine + published + expires, "key id"},
      {key + "for: tovi\n" + published + expires, "PRODUCT PACKAGE"},
      {key + "for: Tovi browser\n" + published + expires, "PRODUCT PACKAGE"},
      {key + forLine + "published: 2026-12-17 14:05:00Z\n" + expires, "UTC time"},
      {key + forLine + "published: 2026-02-29T00:00:00Z\n" + expires, "UTC time"},
      {key + forLine + "published: 2026-12-17T24:00:00Z\n" + expires, "UTC time"},
      {key + forLine + published + "expires: 2026-12-17T14:05:00Z\n", "not after published"},
  };
  for (auto& c : cases) {
    auto bad = ParseInfoFile(file(c.stamps), from);
    EXPECT_FALSE(bad.file) << c.stamps;
    EXPECT_NE(bad.error.find(c.why), std::string::npos) << c.stamps << " -> " << bad.error;
  }
  // A format 1 file may not carry them.
  EXPECT_FALSE(ParseInfoFile("tovi-inf: 1\n" + key + Head().substr(12) + kSig, from).file);

  // The signed step down follows version (1.0.3 here), once, from a higher version.
  const std::string stamps = key + forLine + published + expires;
  auto withDowngrade = [&](const std::string& line) {
    std::string text = file(stamps);
    return text.insert(text.find("method: "), line);
  };
  auto down = ParseInfoFile(withDowngrade("downgrade: 1.0.10\n"), from);
  ASSERT_TRUE(down.file) << down.error;
  EXPECT_EQ(down.file->downgradeText, "1.0.10");
  EXPECT_FALSE(ParseInfoFile(file(stamps), from).file->downgradeFrom);
  for (const char* line : {"downgrade: 1.0.3\n", "downgrade: 1.0.2\n", "downgrade: 1.0.x\n",
                           "downgrade: 2\ndowngrade: 3\n"})
    EXPECT_FALSE(ParseInfoFile(withDowngrade(line), from).file) << line;
  std::string one = "tovi-inf: 1\nversion: 1.0.3\ndowngrade: 2\n" + Head().substr(27) + kSig;
  EXPECT_NE(ParseInfoFile(one, from).error.find("downgrade out of order"), std::string::npos) << one;

  // The runtime the browser needs: after version and downgrade, once, a version.
  auto paired = ParseInfoFile(withDowngrade("downgrade: 1.0.10\nruntime: 2.0.1\n"), from);
  ASSERT_TRUE(paired.file) << paired.error;
  EXPECT_EQ(paired.file->runtimeMinimumText, "2.0.1");
  EXPECT_TRUE(ParseInfoFile(withDowngrade("runtime: 2\n"), from).file);
  EXPECT_FALSE(ParseInfoFile(file(stamps), from).file->runtimeMinimum);
  for (const char* line : {"runtime: 2.0.x\n", "runtime: \n", "runtime: 2\nruntime: 3\n",
                           "runtime: 2\ndowngrade: 1.0.10\n"})
    EXPECT_FALSE(ParseInfoFile(withDowngrade(line), from).file) << line;
  std::string old = "tovi-inf: 1\nversion: 1.0.3\nruntime: 2\n" + Head().substr(27) + kSig;
  EXPECT_NE(ParseInfoFile(old, from).error.find("runtime out of order"), std::string::npos) << old;
}

TEST(InfoFile, UtcTimesAndTheNamesAFileIsPublishedUnder) {
  for (const char* t : {"1970-01-01T00:00:00Z", "2000-02-29T23:59:59Z", "2026-12-17T14:05:00Z", "2100-03-01T00:00:00Z"}) {
    auto v = ParseUtcTime(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(FormatUtcTime(*v), t);
  }
  EXPECT_EQ(*ParseUtcTime("2026-12-17T14:05:00Z"), 1797516300);
  EXPECT_FALSE(ParseUtcTime("1969-12-31T23:59:59Z"));
  EXPECT_FALSE(ParseUtcTime("2100-02-29T00:00:00Z"));
  EXPECT_EQ(PackageForInfoFile("tovi.inf"), "browser");
  EXPECT_EQ(PackageForInfoFile("tovi_bin.inf"), "runtime");
  EXPECT_EQ(PackageForInfoFile("Slow.inf"), "slow");
}

TEST(InfoFile, RefusesWhatDepartsFromTheFormat) {
  HttpsUrl from = *ParseHttpsUrl("https://dist.example.com/app/tovi/tovi.inf", false);
  std::string h = kGoodHash;
  std::string pkg = "package: https://dist.example.com/app/tovi/tovi.zip 4 " + h + "\n";
  struct {
    std::string text;
    const char* why;  // part of the error
  } cases[] = {
      {Head(), "not signed"},
      {Head() + kSig + "notes: late\n", "follow the signature"},
      {Head() + "signature: " + std::string(127, 'a') + "\n", "signature"},
      {Head() + "signature: " + std::string(128, 'A') + "\n", "signature"},
      // The edges of r and s, and the high S of a pair (one signature per message).
      {Head() + SigLine(std::string(64, '0'), std::string(64, '1')), "r or s"},
      {Head() + SigLine(std::string(64, 'a'), std::string(64, '0')), "r or s"},
      {Head() + SigLine(kOrder, std::string(64, '1')), "r or s"},
      {Head() + SigLine(std::string(64, 'f'), std::string(64, '1')), "r or s"},
      {Head() + SigLine(std::string(64, 'a'), kOrder), "r or s"},
      {Head() + SigLine(std::string(64, 'a'), kHalfOrder.substr(0, 63) + "9"), "low S"},
      {"tovi-inf: 3\n" + Head().substr(12) + kSig, "format version"},
      {"version: 1.0.3\ntovi-inf: 1\nmethod: download-only\n" + pkg + kSig, "first line"},
      {"tovi-inf: 1\nversion: 1.0.x\nmethod: download-only\n" + pkg + kSig, "not a version"},
      {"tovi-inf: 1\nversion: 1.0\nversion: 1.1\nmethod: download-only\n" + pkg + kSig, "out of order"},
      {"tovi-inf: 1\nversion: 1.0\nmethod: run-anything\n" + pkg + kSig, "unknown method"},
      {"tovi-inf: 1\nversion: 1.0\nmethod: download-only\n" + kSig, "out of order"},
      {Head() + "colour: blue\n" + kSig, "unknown key"},
      {Head() + "notes:missing blank\n" + kSig, "key: value"},
      {Head("package: http://dist.example.com/app/tovi/tovi.zip 4 " + h + "\n") + kSig, "https"},
      {Head("package: https://other.example.com/app/tovi/tovi.zip 4 " + h + "\n") + kSig, "not on the server"},
      {Head("package: https://dist.example.com:444/app/tovi/tovi.zip 4 " + h + "\n") + kSig, "not on the server"},
      {Head("package: https://dist.example.com/app/../tovi.zip 4 " + h + "\n") + kSig, "segment"},
      {Head("package: https://dist.example.com/app/CON 4 " + h + "\n") + kSig, "plain file name"},
      {Head("package: https://dist.example.com/app/nul.zip 4 " + h + "\n") + kSig, "plain file name"},
      {Head("package: https://dist.example.com/app/x.tovi-part 4 " + h + "\n") + kSig, "plain file name"},
      {Head(pkg + "package: https://dist.example.com/other/TOVI.zip 4 " + h + "\n") + kSig, "same file name"},
      {Head("package: https://dist.example.com/app/tovi.zip 0 " + h + "\n") + kSig, "size"},
      {Head("package: https://dist.example.com/app/tovi.zip 04 " + h + "\n") + kSig, "size"},
      {Head("package: https://dist.example.com/app/tovi.zip -4 " + h + "\n") + kSig, "size"},
      {Head("package: https://dist.example.com/app/tovi.zip 1099511627777 " + h + "\n") + kSig, "size"},
      {Head("package: https://dist.example.com/app/tovi.zip 4 " + h.substr(1) + "\n") + kSig, "SHA-256"},
      {Head("package: https://dist.example.com/app/tovi.zip 4  " + h + "\n") + kSig, "ADDRESS SIZE"},
      {Head("package: https://dist.example.com/app/tovi.zip 4\n") + kSig, "ADDRESS SIZE"},
      {Head() + "notes: a\r\n" + kSig, "CR"},
      {Head() + std::string("notes: a\0b\n", 11) + kSig, "NUL"},
      {Head() + "notes: \xc0\xaf\n" + kSig, "UTF-8"},
      {Head() + "notes: \xed\xa0\x80\n" + kSig, "UTF-8"},
      {Head() + "notes: \xe4\xbc\n" + kSig, "UTF-8"},
      {Head() + kSig.substr(0, kSig.size() - 1), "line break"},
      {Head() + "notes: " + std::string(70000, 'x') + "\n" + kSig, "64 KiB"},
      {"", "line break"},
  };
  std::string many;
  for (int i = 0; i < 17; ++i) many += "package: https://dist.example.com/app/p" + std::to_string(i) + ".zip 4 " + h + "\n";
  auto r17 = ParseInfoFile(Head(many) + kSig, from);
  EXPECT_NE(r17.error.find("16"), std::string::npos) << r17.error;
  for (auto& c : cases) {
    auto r = ParseInfoFile(c.text, from);
    EXPECT_FALSE(r.file) << c.text;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << "error \"" << r.error << "\" for:\n" << c.text;
  }
}

TEST(ResumePolicy, AFewTriesWithoutProgressWithGrowingPauses) {
  ResumePolicy p;
  std::chrono::milliseconds wait{};
  for (int expected : {250, 500, 1000}) {
    ASSERT_TRUE(p.Retry(false, wait));
    EXPECT_EQ(wait.count(), expected);
  }
  EXPECT_FALSE(p.Retry(false, wait));

  // Progress earns new tries, up to the cap.
  ResumePolicy q;
  int tries = 0;
  while (q.Retry(true, wait)) {
    EXPECT_EQ(wait.count(), 250);
    ++tries;
  }
  EXPECT_EQ(tries, ResumePolicy::kMaxAttempts - 1);
}

// A kept answer holds a connection for good: two on one server (or proxy)
// would leave none for the requests after them under WinINet's default
// limit of two.
TEST(ParkedAnswers, AtMostOnePerServerOrProxyAndAlwaysOneConnectionFree) {
  const std::string a = ParkingKey("dist.example.com", 443, ""), b = ParkingKey("mirror.example.com", 443, "");
  const std::string proxy = ParkingKey("dist.example.com", 443, "proxy.corp:8080");
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(ParkingKey("host" + std::to_string(i), 443, ""));
  struct {
    const char* what;
    std::vector<std::string> parked;
    std::string key;
    unsigned long limit;
    bool may;
  } cases[] = {
      {"first on a server", {}, a, 2, true},
      {"second on the same server", {a}, a, 2, false},
      {"second on the same server, a higher limit", {a}, a, 10, false},
      {"another server", {a}, b, 2, true},
      {"limit of one: none", {}, a, 1, false},
      {"limit unknown (0): none", {}, a, 0, false},
      {"first through a proxy", {a}, proxy, 4, true},
      {"second through the same proxy", {proxy}, ParkingKey("mirror.example.com", 443, "proxy.corp:8080"), 4, false},
      {"a few in all", eight, b, 2, false},
  };
  for (auto& c : cases) EXPECT_EQ(MayParkAnswer(c.parked, c.key, c.limit), c.may) << c.what;
  // One server however its name is written; the port tells servers apart.
  EXPECT_EQ(ParkingKey("Dist.Example.COM", 443, ""), a);
  EXPECT_NE(ParkingKey("dist.example.com", 8443, ""), a);
}

TEST(FunctionQueue, RunsPostsInOrderOnItsThreadUntilQuit) {
  auto queue = std::make_shared<FunctionQueue>();
  auto first = queue->NewDispatcher();
  auto second = queue->NewDispatcher();
  std::vector<int> ran;
  const auto self = std::this_thread::get_id();
  bool onThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      first->Post([&, i] {
        ran.push_back(i);
        onThread = onThread && std::this_thread::get_id() == self;
      });
    }
    second->Post([&] { queue->Quit(); });
  });
  queue->RunUntilQuit();
  poster.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(onThread);

  // What a freed dispatcher posted never runs; the others' posts still do.
  first->Post([&] { ran.push_back(-1); });
  first.reset();
  second->Post([&] { queue->Quit(); });
  queue->RunUntilQuit();
  EXPECT_EQ(ran.size(), 100u);
}

}  // namespace
}  // namespace tovi::updater

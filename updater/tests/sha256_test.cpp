// The package hash on the SHA extensions: the NIST vectors whole and fed in
// pieces split at awkward points, and (Windows) the same digests as CNG.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "updater/sha256_ni.h"
#ifdef _WIN32
#include "updater/win/system_platform.h"
#endif

namespace tovi::updater {
namespace {

std::string Hex(const Sha256Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// Fed in pieces of the given sizes, cycled; the rest in one.
std::string Digest(Sha256& hash, const std::string& data, const std::vector<std::size_t>& pieces = {}) {
  std::size_t at = 0;
  for (std::size_t i = 0; !pieces.empty() && at < data.size(); ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    hash.Update(data.data() + at, n);
    at += n;
  }
  hash.Update(data.data() + at, data.size() - at);
  return Hex(hash.Final());
}

class ShaInstructions : public testing::Test {
 protected:
  void SetUp() override {
    if (!HasShaInstructions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

TEST_F(ShaInstructions, NistVectorsWholeAndInPieces) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The padding's edges, which no NIST vector meets: the last length
      // that fits its block, a whole block, one short of two (coreutils).
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
  };
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {1}, {3}, {55}, {56}, {63}, {64}, {65}, {1, 127, 64, 0, 7}, {65537, 131071}};
  for (const auto& c : cases) {
    for (const auto& split : splits) {
      auto hash = NewShaInstructionsSha256();
      ASSERT_TRUE(hash);
      EXPECT_EQ(Digest(*hash, c.message, split), c.digest)
          << c.message.size() << " bytes, first piece " << (split.empty() ? 0 : split[0]);
    }
  }
}

#ifdef _WIN32
TEST_F(ShaInstructions, AgreesWithCngOnRandomData) {
  std::mt19937 random(20261217);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  std::vector<std::size_t> lengths = {data.size(), 1 << 20};
  for (int i = 0; i < 200; ++i) lengths.push_back(random() % 300);
  for (std::size_t length : lengths) {
    std::string part = data.substr(random() % 1000, length);
    std::vector<std::size_t> pieces = {1 + random() % 100, 1 + random() % 70000};
    auto ours = NewShaInstructionsSha256();
    auto cng = NewCngSha256();
    ASSERT_TRUE(ours && cng);
    EXPECT_EQ(Digest(*ours, part, pieces), Digest(*cng, part)) << length << " bytes";
  }
}
#endif

}  // namespace
}  // namespace tovi::updater

// Keys made per test run (OpenSSL) and the trust files they sign: a key
// list and a freshness file built line by line, so a test can change any
// line before signing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trust/key_list.h"

namespace tovi::trust::testing {

class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  P256PublicKey xy{};
  std::string Hex() const;    // X||Y, 128 hex digits
  std::string IdHex() const;  // 16 hex digits
  Key AsKey() const;
  // The text with its signature line.
  std::string Sign(const std::string& text) const;

 private:
  void* key_ = nullptr;
};

// OpenSSL's SHA-256 and ECDSA, as the platform gives the agent them.
Crypto OpenSslCrypto();
std::string Sha256Hex(const std::string& bytes);
Sha256Digest Sha256Of(const std::string& bytes);

// The unsigned lines of a key list signed by `root`.
struct KeyListSpec {
  const TestKey* root = nullptr;
  std::int64_t published = 0, expires = 0;
  struct Listed {
    const TestKey* key;
    std::int64_t expires;
  };
  std::vector<Listed> release;
  Listed freshness{nullptr, 0};
  std::vector<std::string> revoked;  // id hex
  const TestKey* nextRoot = nullptr;
  std::string Text() const;
  std::string Signed() const { return root->Sign(Text()); }
};

// A freshness file naming the key list's bytes and files (name, bytes).
std::string FreshnessText(const TestKey& key, std::int64_t published, std::int64_t expires, const std::string& keyList,
                          const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace tovi::trust::testing

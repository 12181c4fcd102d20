// SHA-256 of installed files in the native tools and tests: OpenSSL's, which
// picks the CPU's hash instructions.
#include <openssl/evp.h>

#include "base/exception.h"
#include "setup/file_hash.h"

namespace tovi {

namespace {

class OpenSslFileHash : public TipzFileHash {
 public:
  OpenSslFileHash() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw Exception(L"SHA-256 is not available");
  }
  ~OpenSslFileHash() override { EVP_MD_CTX_free(ctx_); }
  void Update(const void* data, std::size_t size) override {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) failed_ = true;
  }
  std::array<std::uint8_t, 32> Final() override {
    std::array<std::uint8_t, 32> d{};
    unsigned int n = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size()) throw Exception(L"SHA-256 failed");
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<TipzFileHash> NewFileSha256() { return std::make_unique<OpenSslFileHash>(); }

}  // namespace tovi

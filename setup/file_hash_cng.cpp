// SHA-256 of installed files through the system's CNG.
#include "base/exception.h"
#include "base/win/cng.h"
#include "setup/file_hash.h"

namespace tovi {

namespace {

class CngFileHash : public TipzFileHash {
 public:
  explicit CngFileHash(std::unique_ptr<win::CngSha256> hash) : hash_(std::move(hash)) {}
  void Update(const void* data, std::size_t size) override { hash_->Update(data, size); }
  std::array<std::uint8_t, 32> Final() override {
    std::array<std::uint8_t, 32> d{};
    // A digest that was not computed must never match a recorded one.
    if (!hash_->Finish(d)) throw Exception(L"SHA-256 through CNG failed");
    return d;
  }

 private:
  std::unique_ptr<win::CngSha256> hash_;
};

}  // namespace

std::unique_ptr<TipzFileHash> NewFileSha256() {
  auto hash = win::CngSha256::New();
  if (!hash) throw Exception(L"SHA-256 through CNG is not available");
  return std::make_unique<CngFileHash>(std::move(hash));
}

}  // namespace tovi

// SHA-256 of installed files through CNG (bcrypt.dll from System32): the
// system's own implementation, which picks the CPU's hash instructions.
#include <windows.h>
#include <bcrypt.h>

#include <mutex>

#include "base/exception.h"
#include "base/win/dll.h"
#include "setup/file_hash.h"

namespace tovi {

namespace {

struct Cng {
  decltype(&BCryptCreateHash) CreateHash = nullptr;
  decltype(&BCryptHashData) HashData = nullptr;
  decltype(&BCryptFinishHash) FinishHash = nullptr;
  decltype(&BCryptDestroyHash) DestroyHash = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
};

// Loaded once for the process: hash objects may outlive any caller.
const Cng* LoadCng() {
  static Cng cng;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = win::LoadSystemLibrary(L"bcrypt.dll").Take();
    if (!dll) return;
    auto open = win::GetProc<decltype(&BCryptOpenAlgorithmProvider)>(dll, "BCryptOpenAlgorithmProvider");
    cng.CreateHash = win::GetProc<decltype(cng.CreateHash)>(dll, "BCryptCreateHash");
    cng.HashData = win::GetProc<decltype(cng.HashData)>(dll, "BCryptHashData");
    cng.FinishHash = win::GetProc<decltype(cng.FinishHash)>(dll, "BCryptFinishHash");
    cng.DestroyHash = win::GetProc<decltype(cng.DestroyHash)>(dll, "BCryptDestroyHash");
    if (!open || !cng.CreateHash || !cng.HashData || !cng.FinishHash || !cng.DestroyHash) return;
    ok = open(&cng.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0;
  });
  return ok ? &cng : nullptr;
}

class CngFileHash : public TipzFileHash {
 public:
  CngFileHash(const Cng& cng, BCRYPT_HASH_HANDLE hash) : cng_(cng), hash_(hash) {}
  ~CngFileHash() override { cng_.DestroyHash(hash_); }
  void Update(const void* data, std::size_t size) override {
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
      ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      if (cng_.HashData(hash_, p, n, 0) < 0) failed_ = true;
      p += n;
      size -= n;
    }
  }
  std::array<std::uint8_t, 32> Final() override {
    std::array<std::uint8_t, 32> d{};
    // A digest that was not computed must never match a recorded one.
    if (failed_ || cng_.FinishHash(hash_, d.data(), static_cast<ULONG>(d.size()), 0) < 0)
      throw Exception(L"SHA-256 through CNG failed");
    return d;
  }

 private:
  const Cng& cng_;
  BCRYPT_HASH_HANDLE hash_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<TipzFileHash> NewFileSha256() {
  const Cng* cng = LoadCng();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!cng || cng->CreateHash(cng->sha256, &hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw Exception(L"SHA-256 through CNG is not available");
  return std::make_unique<CngFileHash>(*cng, hash);
}

}  // namespace tovi

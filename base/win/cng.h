// CNG (bcrypt.dll from System32), loaded once for the process: the system's
// own SHA-256, which picks the CPU's hash instructions, and ECDSA. One
// loader for every part of the program that hashes or verifies.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tovi::win {

struct CngApi {
  decltype(&BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&BCryptCreateHash) CreateHash = nullptr;
  decltype(&BCryptHashData) HashData = nullptr;
  decltype(&BCryptFinishHash) FinishHash = nullptr;
  decltype(&BCryptDestroyHash) DestroyHash = nullptr;
  decltype(&BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&BCryptVerifySignature) VerifySignature = nullptr;
  decltype(&BCryptDestroyKey) DestroyKey = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
};

// Null when bcrypt.dll, one of its functions or the SHA-256 provider is
// missing. Kept for the process: hash objects may outlive any caller.
const CngApi* Cng();

// One SHA-256 computation. A failure of any step is kept and reported by
// Finish, so that a digest that was not computed never passes for one.
class CngSha256 {
 public:
  // Null when CNG cannot make a hash object.
  static std::unique_ptr<CngSha256> New();
  ~CngSha256();
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  void Update(const void* data, std::size_t size);
  // False when any step failed or Finish ran before.
  bool Finish(std::array<std::uint8_t, 32>& digest);

 private:
  CngSha256(const CngApi& api, BCRYPT_HASH_HANDLE hash) : api_(api), hash_(hash) {}
  const CngApi& api_;
  BCRYPT_HASH_HANDLE hash_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace tovi::win

// SHA-256 and ECDSA P-256 through CNG (bcrypt.dll, loaded from System32).
#include <windows.h>
#include <bcrypt.h>

#include <mutex>

#include "base/win/dll.h"
#include "updater/win/system_platform.h"

namespace tovi::updater {

namespace {

#ifndef BCRYPT_ECDSA_PUBLIC_P256_MAGIC
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345
#endif

struct Cng {
  decltype(&BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&BCryptCreateHash) CreateHash = nullptr;
  decltype(&BCryptHashData) HashData = nullptr;
  decltype(&BCryptFinishHash) FinishHash = nullptr;
  decltype(&BCryptDestroyHash) DestroyHash = nullptr;
  decltype(&BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&BCryptVerifySignature) VerifySignature = nullptr;
  decltype(&BCryptDestroyKey) DestroyKey = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE ecdsa = nullptr;
};

// Loaded once and kept for the process: hash objects may outlive any caller.
const Cng* LoadCng() {
  static Cng cng;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = win::LoadSystemLibrary(L"bcrypt.dll").Take();
    if (!dll) return;
    cng.OpenAlgorithmProvider = win::GetProc<decltype(cng.OpenAlgorithmProvider)>(dll, "BCryptOpenAlgorithmProvider");
    cng.CreateHash = win::GetProc<decltype(cng.CreateHash)>(dll, "BCryptCreateHash");
    cng.HashData = win::GetProc<decltype(cng.HashData)>(dll, "BCryptHashData");
    cng.FinishHash = win::GetProc<decltype(cng.FinishHash)>(dll, "BCryptFinishHash");
    cng.DestroyHash = win::GetProc<decltype(cng.DestroyHash)>(dll, "BCryptDestroyHash");
    cng.ImportKeyPair = win::GetProc<decltype(cng.ImportKeyPair)>(dll, "BCryptImportKeyPair");
    cng.VerifySignature = win::GetProc<decltype(cng.VerifySignature)>(dll, "BCryptVerifySignature");
    cng.DestroyKey = win::GetProc<decltype(cng.DestroyKey)>(dll, "BCryptDestroyKey");
    if (!cng.OpenAlgorithmProvider || !cng.CreateHash || !cng.HashData || !cng.FinishHash || !cng.DestroyHash ||
        !cng.ImportKeyPair || !cng.VerifySignature || !cng.DestroyKey) {
      return;
    }
    if (cng.OpenAlgorithmProvider(&cng.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return;
    if (cng.OpenAlgorithmProvider(&cng.ecdsa, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) return;
    ok = true;
  });
  return ok ? &cng : nullptr;
}

class CngSha256 : public Sha256 {
 public:
  CngSha256(const Cng& cng, BCRYPT_HASH_HANDLE hash) : cng_(cng), hash_(hash) {}
  ~CngSha256() override { cng_.DestroyHash(hash_); }
  void Update(const void* data, std::size_t size) override {
    auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
      ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      cng_.HashData(hash_, p, n, 0);
      p += n;
      size -= n;
    }
  }
  Sha256Digest Final() override {
    Sha256Digest d{};
    cng_.FinishHash(hash_, d.data(), static_cast<ULONG>(d.size()), 0);
    return d;
  }

 private:
  const Cng& cng_;
  BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

std::unique_ptr<Sha256> NewCngSha256() {
  const Cng* cng = LoadCng();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!cng || cng->CreateHash(cng->sha256, &hash, nullptr, 0, nullptr, 0, 0) < 0) return nullptr;
  return std::make_unique<CngSha256>(*cng, hash);
}

bool CngVerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) {
  const Cng* cng = LoadCng();
  auto hasher = NewCngSha256();
  if (!cng || !hasher) return false;
  hasher->Update(message.data(), message.size());
  Sha256Digest digest = hasher->Final();

  struct {
    BCRYPT_ECCKEY_BLOB header;
    UCHAR xy[64];
  } blob{};
  blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  blob.header.cbKey = 32;
  std::copy(key.begin(), key.end(), blob.xy);
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (cng->ImportKeyPair(cng->ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, reinterpret_cast<UCHAR*>(&blob),
                         sizeof blob, 0) < 0) {
    return false;
  }
  P256Signature sig = signature;
  NTSTATUS status = cng->VerifySignature(handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()), sig.data(),
                                         static_cast<ULONG>(sig.size()), 0);
  cng->DestroyKey(handle);
  return status == 0;
}

}  // namespace tovi::updater

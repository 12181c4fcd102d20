// SHA-256 and ECDSA P-256 through CNG (bcrypt.dll, loaded from System32).
#include <windows.h>
#include <bcrypt.h>

#include <mutex>

#include "base/win/cng.h"
#include "updater/win/system_platform.h"

namespace tovi::updater {

namespace {

#ifndef BCRYPT_ECDSA_PUBLIC_P256_MAGIC
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345
#endif

class CngSha256 : public Sha256 {
 public:
  explicit CngSha256(std::unique_ptr<win::CngSha256> hash) : hash_(std::move(hash)) {}
  void Update(const void* data, std::size_t size) override { hash_->Update(data, size); }
  std::optional<Sha256Digest> Final() override {
    Sha256Digest d{};
    if (!hash_->Finish(d)) return std::nullopt;
    return d;
  }

 private:
  std::unique_ptr<win::CngSha256> hash_;
};

BCRYPT_ALG_HANDLE EcdsaP256() {
  static BCRYPT_ALG_HANDLE handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    const win::CngApi* api = win::Cng();
    if (api && api->OpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) handle = nullptr;
  });
  return handle;
}

}  // namespace

std::unique_ptr<Sha256> NewCngSha256() {
  auto hash = win::CngSha256::New();
  if (!hash) return nullptr;
  return std::make_unique<CngSha256>(std::move(hash));
}

bool CngVerifyP256(std::string_view message, const P256Signature& signature, const P256PublicKey& key) {
  const win::CngApi* cng = win::Cng();
  BCRYPT_ALG_HANDLE ecdsa = EcdsaP256();
  auto hasher = win::CngSha256::New();
  Sha256Digest digest{};
  if (!cng || !ecdsa || !hasher) return false;
  hasher->Update(message.data(), message.size());
  if (!hasher->Finish(digest)) return false;

  struct {
    BCRYPT_ECCKEY_BLOB header;
    UCHAR xy[64];
  } blob{};
  blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  blob.header.cbKey = 32;
  std::copy(key.begin(), key.end(), blob.xy);
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (cng->ImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, reinterpret_cast<UCHAR*>(&blob),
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

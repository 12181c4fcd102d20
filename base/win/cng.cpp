#include "base/win/cng.h"

#include <mutex>

#include "base/win/dll.h"

namespace tovi::win {

const CngApi* Cng() {
  static CngApi api;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = LoadSystemLibrary(L"bcrypt.dll").Take();
    if (!dll) return;
    api.OpenAlgorithmProvider = GetProc<decltype(api.OpenAlgorithmProvider)>(dll, "BCryptOpenAlgorithmProvider");
    api.CreateHash = GetProc<decltype(api.CreateHash)>(dll, "BCryptCreateHash");
    api.HashData = GetProc<decltype(api.HashData)>(dll, "BCryptHashData");
    api.FinishHash = GetProc<decltype(api.FinishHash)>(dll, "BCryptFinishHash");
    api.DestroyHash = GetProc<decltype(api.DestroyHash)>(dll, "BCryptDestroyHash");
    api.ImportKeyPair = GetProc<decltype(api.ImportKeyPair)>(dll, "BCryptImportKeyPair");
    api.VerifySignature = GetProc<decltype(api.VerifySignature)>(dll, "BCryptVerifySignature");
    api.DestroyKey = GetProc<decltype(api.DestroyKey)>(dll, "BCryptDestroyKey");
    if (!api.OpenAlgorithmProvider || !api.CreateHash || !api.HashData || !api.FinishHash || !api.DestroyHash ||
        !api.ImportKeyPair || !api.VerifySignature || !api.DestroyKey) {
      return;
    }
    ok = api.OpenAlgorithmProvider(&api.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0;
  });
  return ok ? &api : nullptr;
}

std::unique_ptr<CngSha256> CngSha256::New() {
  const CngApi* api = Cng();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!api || api->CreateHash(api->sha256, &hash, nullptr, 0, nullptr, 0, 0) < 0) return nullptr;
  return std::unique_ptr<CngSha256>(new CngSha256(*api, hash));
}

CngSha256::~CngSha256() { api_.DestroyHash(hash_); }

void CngSha256::Update(const void* data, std::size_t size) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0 && !failed_) {
    const ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (api_.HashData(hash_, p, n, 0) < 0) failed_ = true;
    p += n;
    size -= n;
  }
}

bool CngSha256::Finish(std::array<std::uint8_t, 32>& digest) {
  if (finished_) failed_ = true;
  finished_ = true;
  if (failed_) return false;
  if (api_.FinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) failed_ = true;
  return !failed_;
}

}  // namespace tovi::win

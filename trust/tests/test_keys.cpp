#define OPENSSL_SUPPRESS_DEPRECATED
#include "trust/tests/test_keys.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "updater/infofile.h"

namespace tovi::trust::testing {

TestKey::TestKey() {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EC_KEY_generate_key(key);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y, nullptr);
  BN_bn2binpad(x, xy.data(), 32);
  BN_bn2binpad(y, xy.data() + 32, 32);
  BN_free(x);
  BN_free(y);
  key_ = key;
}

TestKey::~TestKey() { EC_KEY_free(static_cast<EC_KEY*>(key_)); }

std::string TestKey::Hex() const { return updater::EncodeHex(xy.data(), xy.size()); }

std::string TestKey::IdHex() const {
  unsigned char digest[32];
  SHA256(xy.data(), xy.size(), digest);
  return updater::EncodeHex(digest, 8);
}

Key TestKey::AsKey() const {
  Key k;
  updater::DecodeHex(IdHex(), k.id);
  k.key = xy;
  return k;
}

std::string TestKey::Sign(const std::string& text) const {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  ECDSA_SIG* sig = ECDSA_do_sign(digest, 32, static_cast<EC_KEY*>(key_));
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  BIGNUM* low = BN_dup(s);
  BIGNUM* twice = BN_new();
  BN_lshift1(twice, low);
  if (BN_cmp(twice, order) > 0) BN_sub(low, order, low);
  std::uint8_t raw[64];
  BN_bn2binpad(r, raw, 32);
  BN_bn2binpad(low, raw + 32, 32);
  BN_free(order);
  BN_free(low);
  BN_free(twice);
  ECDSA_SIG_free(sig);
  return text + "signature: " + updater::EncodeHex(raw, 64) + "\n";
}

Sha256Digest Sha256Of(const std::string& bytes) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

std::string Sha256Hex(const std::string& bytes) {
  Sha256Digest d = Sha256Of(bytes);
  return updater::EncodeHex(d.data(), d.size());
}

Crypto OpenSslCrypto() {
  Crypto c;
  c.sha256 = [](std::string_view bytes) -> std::optional<Sha256Digest> { return Sha256Of(std::string(bytes)); };
  c.verify = [](std::string_view message, const P256Signature& signature, const P256PublicKey& key) {
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* x = BN_bin2bn(key.data(), 32, nullptr);
    BIGNUM* y = BN_bin2bn(key.data() + 32, 32, nullptr);
    bool ok = EC_KEY_set_public_key_affine_coordinates(k, x, y) == 1;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    ok = ok && ECDSA_do_verify(digest, 32, sig, k) == 1;
    ECDSA_SIG_free(sig);
    BN_free(x);
    BN_free(y);
    EC_KEY_free(k);
    return ok;
  };
  return c;
}

std::string KeyListSpec::Text() const {
  using updater::FormatUtcTime;
  std::string t = "tovi-keys: 1\nroot: " + root->IdHex() + "\npublished: " + FormatUtcTime(published) +
                  "\nexpires: " + FormatUtcTime(expires) + "\n";
  for (const Listed& r : release)
    t += "release: " + r.key->IdHex() + " " + FormatUtcTime(r.expires) + " " + r.key->Hex() + "\n";
  t += "freshness: " + freshness.key->IdHex() + " " + FormatUtcTime(freshness.expires) + " " + freshness.key->Hex() +
       "\n";
  for (const std::string& id : revoked) t += "revoked: " + id + "\n";
  if (nextRoot) t += "next-root: " + nextRoot->IdHex() + " " + nextRoot->Hex() + "\n";
  return t;
}

std::string FreshnessText(const TestKey& key, std::int64_t published, std::int64_t expires, const std::string& keyList,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::string t = "tovi-fresh: 2\nkey: " + key.IdHex() + "\npublished: " + updater::FormatUtcTime(published) +
                  "\nexpires: " + updater::FormatUtcTime(expires) + "\nkeys: " + Sha256Hex(keyList) + "\n";
  for (const auto& [name, bytes] : files) t += "file: " + name + " " + Sha256Hex(bytes) + "\n";
  return key.Sign(t);
}

}  // namespace tovi::trust::testing

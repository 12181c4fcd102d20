#include "updater/sha256_ni.h"

#include <cstdint>
#include <cstring>

// 64-bit only: the 32-bit build's only test lane (qemu-i386) has no SHA
// extensions, and code that cannot be run here does not ship.
#if defined(__x86_64__)
#define TOVI_HAVE_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tovi::updater {

#if TOVI_HAVE_SHA_NI

namespace {

// Only these functions use the extensions, so the rest of the program still
// runs on a baseline CPU.
#define TOVI_SHA_TARGET __attribute__((target("sha,ssse3")))

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// SHA256RNDS2 keeps the eight working variables as two vectors, (A,B,E,F) and
// (C,D,G,H), A and C in the top lane; the digest words are a..h in order.
class ShaNiSha256 : public Sha256 {
 public:
  ShaNiSha256() {
    const std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h_, h, sizeof h_);
  }

  void Update(const void* data, std::size_t size) override {
    auto* p = static_cast<const std::uint8_t*>(data);
    total_ += size;
    if (pending_ > 0) {
      std::size_t take = size < 64 - pending_ ? size : 64 - pending_;
      std::memcpy(block_ + pending_, p, take);
      pending_ += take;
      p += take;
      size -= take;
      if (pending_ < 64) return;
      Blocks(h_, block_, 1);
      pending_ = 0;
    }
    if (size >= 64) {
      Blocks(h_, p, size / 64);
      p += size / 64 * 64;
      size %= 64;
    }
    std::memcpy(block_, p, size);
    pending_ = size;
  }

  Sha256Digest Final() override {
    // 0x80, zeros up to 56 mod 64, then the length in bits, big-endian.
    std::uint64_t bits = total_ * 8;
    std::uint8_t tail[72] = {0x80};
    std::size_t padding = (pending_ < 56 ? 56 : 120) - pending_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(tail, padding + 8);
    Sha256Digest digest{};
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
    }
    return digest;
  }

 private:
  TOVI_SHA_TARGET static void Blocks(std::uint32_t h[8], const std::uint8_t* data, std::size_t count) {
    // Big-endian words: each dword's bytes reversed.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i abef = _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]), static_cast<int>(h[4]),
                                 static_cast<int>(h[5]));
    __m128i cdgh = _mm_set_epi32(static_cast<int>(h[2]), static_cast<int>(h[3]), static_cast<int>(h[6]),
                                 static_cast<int>(h[7]));
    for (; count > 0; --count, data += 64) {
      const __m128i abefStart = abef, cdghStart = cdgh;
      // w[g % 4] holds the schedule words 4g..4g+3, the first in the low lane.
      __m128i w[4];
      // Unrolled, so the schedule stays in registers.
#pragma GCC unroll 16
      for (int g = 0; g < 16; ++g) {
        __m128i words;
        if (g < 4) {
          words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
        } else {
          // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]: MSG1 adds
          // s0 of the next word to each of W[t-16..t-13], alignr brings
          // W[t-7..t-4], MSG2 adds s1, also of the two words it makes itself.
          __m128i partial = _mm_sha256msg1_epu32(w[(g - 4) % 4], w[(g - 3) % 4]);
          partial = _mm_add_epi32(partial, _mm_alignr_epi8(w[(g - 1) % 4], w[(g - 2) % 4], 4));
          words = _mm_sha256msg2_epu32(partial, w[(g - 1) % 4]);
        }
        w[g % 4] = words;
        __m128i wk = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
        // Two rounds on the low two words, two on the high two; after two
        // rounds the old (A,B,E,F) is the new (C,D,G,H).
        __m128i next = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        cdgh = abef;
        abef = next;
        next = _mm_sha256rnds2_epu32(cdgh, abef, _mm_shuffle_epi32(wk, 0x0E));
        cdgh = abef;
        abef = next;
      }
      abef = _mm_add_epi32(abef, abefStart);
      cdgh = _mm_add_epi32(cdgh, cdghStart);
    }
    alignas(16) std::uint32_t x[4], y[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(x), abef);  // F, E, B, A
    _mm_store_si128(reinterpret_cast<__m128i*>(y), cdgh);  // H, G, D, C
    h[0] = x[3], h[1] = x[2], h[2] = y[3], h[3] = y[2], h[4] = x[1], h[5] = x[0], h[6] = y[1], h[7] = y[0];
  }

  std::uint32_t h_[8];
  std::uint8_t block_[64];
  std::size_t pending_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

bool HasShaInstructions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3)) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;  // SHA
  }();
  return has;
}

std::unique_ptr<Sha256> NewShaInstructionsSha256() {
  if (!HasShaInstructions()) return nullptr;
  return std::make_unique<ShaNiSha256>();
}

#else

bool HasShaInstructions() { return false; }
std::unique_ptr<Sha256> NewShaInstructionsSha256() { return nullptr; }

#endif

}  // namespace tovi::updater

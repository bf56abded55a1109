/*
 * Computes SHA-1 digests of a byte buffer. Compression of whole 64-byte blocks is done either by a
 * portable loop or with the x86 SHA instructions; sha1Digest picks one through CPUID on its first
 * call and keeps it. digestWith runs the chosen compressor over the full blocks, then pads the
 * tail itself, and copies at most 20 digest bytes into the caller's buffer. sha1DigestPortable
 * always takes the portable loop, and sha1HasAcceleratedPath reports whether the instruction path
 * is available.
 */
#include "base/sha1.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define MODHAUL_SHA1_X86 1
#endif

namespace modhaul {
namespace {

constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// n must be 1..31, since a shift by 32 is undefined; callers pass only 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The FIPS 180 compression function, one 64-byte block at a time, with a
// 16-word rolling message schedule.
void compressPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBE32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
      if (i >= 16) {
        // w[i & 15] still holds w[i-16], and the other indices are i-3, i-8 and i-14 modulo 16;
        // for i = 16 they are 13, 8 and 2.
        w[i & 15] = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
      }
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i & 15];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#ifdef MODHAUL_SHA1_X86

#define SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds with the round function of group g (0..19); the function
// selector of sha1rnds4 must be a constant.
SHA_TARGET inline __m128i fourRounds(__m128i abcd, __m128i e, int g) {
  // Five groups of four rounds share one function: groups 0..4 are rounds 0..19 and use selector
  // 0, groups 15..19 use selector 3.
  switch (g / 5) {
    case 0: return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1: return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2: return _mm_sha1rnds4_epu32(abcd, e, 2);
    default: return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

// The same compression with the CPU's SHA instructions. Group g of four
// rounds uses message words 4g..4g+3 in msg[g % 4]; the schedule for later
// groups is computed while earlier groups run.
SHA_TARGET void compressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  // Reversing the four words puts A in the top lane, where sha1rnds4 expects it; E likewise goes
  // in the top lane of e0.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
    }
    __m128i e1;
    // Group 0 adds its words to E directly.
    e0 = _mm_add_epi32(e0, msg[0]);
    // e0 and e1 take turns: one carries E plus this group's words, the other keeps the ABCD from
    // before the group so that sha1nexte can derive the next group's E from it.
    e1 = abcd;
    abcd = fourRounds(abcd, e0, 0);
#pragma GCC unroll 19
    for (int g = 1; g < 20; ++g) {
      __m128i& cur = (g & 1) ? e1 : e0;
      __m128i& nxt = (g & 1) ? e0 : e1;
      const __m128i words = msg[g & 3];
      cur = _mm_sha1nexte_epu32(cur, words);
      nxt = abcd;
      // msg1, xor and msg2 together build the words of later groups from each group's words; the
      // bounds begin once the earlier words exist and end once all 20 groups have theirs.
      if (g >= 3 && g <= 18) msg[(g + 1) & 3] = _mm_sha1msg2_epu32(msg[(g + 1) & 3], words);
      abcd = fourRounds(abcd, cur, g);
      if (g <= 16) msg[(g - 1) & 3] = _mm_sha1msg1_epu32(msg[(g - 1) & 3], words);
      if (g >= 2 && g <= 17) msg[(g - 2) & 3] = _mm_xor_si128(msg[(g - 2) & 3], words);
    }
    // After group 19 the next E is in e0.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// CPUID leaf 1 ECX bit 19: SSE4.1; leaf 7 EBX bit 29: SHA extensions.
bool cpuHasShaNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid returns 0 when the leaf is not supported, so older CPUs fall back to the portable
  // loop.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19))) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}

#endif  // MODHAUL_SHA1_X86

using CompressFunction = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFunction chooseCompress() {
#ifdef MODHAUL_SHA1_X86
  if (cpuHasShaNi()) return compressShaNi;
#endif
  return compressPortable;
}

int32_t digestWith(CompressFunction compress, const uint8_t* data, int32_t length, uint8_t* out,
                   int32_t outLength) {
  uint32_t state[5];
  std::memcpy(state, kInitialState, sizeof state);
  // A negative length is hashed as empty input.
  const size_t total = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t fullBlocks = total / 64;
  if (fullBlocks > 0) compress(state, data, fullBlocks);

  // The tail, the 0x80 marker and the bit count (low 32 bits) in one or two blocks.
  uint8_t tail[128] = {};
  const size_t rest = total % 64;
  if (rest > 0) std::memcpy(tail, data + fullBlocks * 64, rest);
  tail[rest] = 0x80;
  // The marker byte and the 8-byte length need 9 bytes: rest = 55 puts the marker at 55 and the
  // length at 56..63 in one block, while rest = 56 needs a second block.
  const size_t tailLength = rest < 56 ? 64 : 128;
  // The upper four bytes of the length field stay zero from the tail's initialization.
  const uint32_t bits = static_cast<uint32_t>(total) << 3;
  tail[tailLength - 4] = static_cast<uint8_t>(bits >> 24);
  tail[tailLength - 3] = static_cast<uint8_t>(bits >> 16);
  tail[tailLength - 2] = static_cast<uint8_t>(bits >> 8);
  tail[tailLength - 1] = static_cast<uint8_t>(bits);
  compress(state, tail, tailLength / 64);

  uint8_t digest[20];
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
  // The copy is clamped: outLength 32 copies and returns 20, and a negative outLength writes
  // nothing and returns 0.
  const int32_t n = outLength < 0 ? 0 : (outLength > 20 ? 20 : outLength);
  if (n > 0) std::memcpy(out, digest, static_cast<size_t>(n));
  return n;
}

}  // namespace

int32_t sha1Digest(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength) {
  // The static is initialized once, on the first call, and C++ makes that initialization
  // thread-safe.
  static const CompressFunction compress = chooseCompress();
  return digestWith(compress, data, length, out, outLength);
}

int32_t sha1DigestPortable(const uint8_t* data, int32_t length, uint8_t* out, int32_t outLength) {
  return digestWith(compressPortable, data, length, out, outLength);
}

bool sha1HasAcceleratedPath() {
#ifdef MODHAUL_SHA1_X86
  return cpuHasShaNi();
#else
  return false;
#endif
}

}  // namespace modhaul

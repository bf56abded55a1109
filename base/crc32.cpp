#include "base/crc32.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define MODHAUL_CRC32_X86 1
#endif

namespace modhaul {
namespace {

// Slicing-by-8 tables: tables[0] is the standard reflected table of
// 0xEDB88320; tables[k][n] is the CRC of byte n followed by k zero bytes,
// so eight bytes are folded in with eight independent lookups.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr Tables tables = makeTables();
static_assert(tables[0][1] == 0x77073096u && tables[0][255] == 0x2D02EF8Du);

inline uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t crcTables(uint32_t crc, const uint8_t* data, size_t n) {
  while (n >= 8) {
    const uint32_t lo = loadLE32(data) ^ crc;
    const uint32_t hi = loadLE32(data + 4);
    crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
          tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
          tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    data += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ tables[0][(crc ^ *data++) & 0xFF];
  return crc;
}

#ifdef MODHAUL_CRC32_X86

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// x times x^k modulo P (both halves), plus the next 128 bits.
CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folding with carry-less multiplication: four 128-bit lanes are folded
// forward 512 bits at a time, then into one lane, then reduced to 32 bits
// (Barrett). The constants are powers of x modulo the bit-reflected
// polynomial. Needs n >= 64 and a multiple of 16; works on the raw register.
CLMUL_TARGET uint32_t crcFold(uint32_t crc, const uint8_t* data, size_t n) {
  const __m128i fold4 = _mm_set_epi64x(0x01C6E41596LL, 0x0154442BD4LL);
  const __m128i fold1 = _mm_set_epi64x(0x00CCAA009ELL, 0x01751997D0LL);
  const __m128i fold64 = _mm_set_epi64x(0, 0x0163CD6124LL);
  const __m128i barrett = _mm_set_epi64x(0x01F7011641LL, 0x01DB710641LL);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(data + 16), x3 = load(data + 32), x4 = load(data + 48);
  data += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold(x1, fold4, load(data));
    x2 = fold(x2, fold4, load(data + 16));
    x3 = fold(x3, fold4, load(data + 32));
    x4 = fold(x4, fold4, load(data + 48));
    data += 64;
    n -= 64;
  }
  x1 = fold(x1, fold1, x2);
  x1 = fold(x1, fold1, x3);
  x1 = fold(x1, fold1, x4);
  while (n >= 16) {
    x1 = fold(x1, fold1, load(data));
    data += 16;
    n -= 16;
  }

  // 128 bits to 64.
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, fold1, 0x10));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00), _mm_srli_si128(x, 4));
  // Barrett reduction to 32 bits.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// CPUID leaf 1 ECX: bit 1 carry-less multiplication, bit 19 SSE4.1.
bool cpuHasClmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 1)) && (c & (1u << 19));
}

#endif  // MODHAUL_CRC32_X86

}  // namespace

uint32_t crc32UpdatePortable(uint32_t crc, const uint8_t* data, int32_t length) {
  if (length <= 0) return crc;
  return crcTables(crc, data, static_cast<size_t>(length));
}

uint32_t crc32Update(uint32_t crc, const uint8_t* data, int32_t length) {
  if (length <= 0) return crc;
  size_t n = static_cast<size_t>(length);
#ifdef MODHAUL_CRC32_X86
  static const bool clmul = cpuHasClmul();
  if (clmul && n >= 64) {
    const size_t folded = n & ~size_t{15};
    crc = crcFold(crc, data, folded);
    data += folded;
    n -= folded;
  }
#endif
  return crcTables(crc, data, n);
}

}  // namespace modhaul

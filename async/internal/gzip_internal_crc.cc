// CRC-32 of gzip: eight tables, eight bytes per step, and on x86-64 processors with carry-less
// multiplication a folding loop over 64 bytes per step.
#include <cstring>

#include "async/internal/gzip_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace async::internal::gzip_internal {

namespace {

constexpr std::uint32_t polynomial = 0xEDB88320;

constexpr std::array<std::uint32_t, 256> crc32_table(int k) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t reg = i;
    for (int step = 0; step < 8 * (k + 1); ++step)
      reg = (reg >> 1) ^ ((reg & 1) ? polynomial : 0);
    table[i] = reg;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> crc32_table0 = crc32_table(0);
constexpr std::array<std::uint32_t, 256> crc32_table1 = crc32_table(1);
constexpr std::array<std::uint32_t, 256> crc32_table2 = crc32_table(2);
constexpr std::array<std::uint32_t, 256> crc32_table3 = crc32_table(3);
constexpr std::array<std::uint32_t, 256> crc32_table4 = crc32_table(4);
constexpr std::array<std::uint32_t, 256> crc32_table5 = crc32_table(5);
constexpr std::array<std::uint32_t, 256> crc32_table6 = crc32_table(6);
constexpr std::array<std::uint32_t, 256> crc32_table7 = crc32_table(7);

#if defined(__x86_64__)

#define HALYARD_CLMUL __attribute__((target("pclmul,sse4.1")))

HALYARD_CLMUL inline __m128i load_block(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times the two constants of `k` (one per 64-bit half), plus the next block.
HALYARD_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Folds 64 bytes per step with carry-less multiplication, then reduces the 128-bit remainder to
// 32 bits (Barrett reduction). Handles a multiple of 16 bytes, at least 64.
HALYARD_CLMUL std::uint32_t crc32_fold(std::uint32_t crc, const std::uint8_t* p, std::size_t len) {
  // x^(4*128+64) and x^(4*128) mod P, reflected; then the same for one 128-bit block.
  const __m128i fold_by_4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i fold_by_1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i fold_64 = _mm_set_epi64x(0, 0x163cd6124);
  // Barrett constants: P' and mu.
  const __m128i barrett = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load_block(p + 16);
  __m128i x3 = load_block(p + 32);
  __m128i x4 = load_block(p + 48);
  p += 64;
  len -= 64;

  while (len >= 64) {
    x1 = fold(x1, fold_by_4, load_block(p));
    x2 = fold(x2, fold_by_4, load_block(p + 16));
    x3 = fold(x3, fold_by_4, load_block(p + 32));
    x4 = fold(x4, fold_by_4, load_block(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold(x1, fold_by_1, x2);
  x1 = fold(x1, fold_by_1, x3);
  x1 = fold(x1, fold_by_1, x4);
  while (len >= 16) {
    x1 = fold(x1, fold_by_1, load_block(p));
    p += 16;
    len -= 16;
  }

  // 128 to 64 bits (this also appends 32 zero bits), then 64 to 32.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(fold_by_1, x1, 0x01), _mm_srli_si128(x1, 8));
  const __m128i shifted = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), fold_64, 0x00), shifted);

  const __m128i saved = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, saved);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Static initialisers may run before the runtime's own CPU probe: probe first.
const bool has_carryless_multiply = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();

#endif

}  // namespace

std::array<std::uint32_t, 256> make_crc32_table(int k) {
  return crc32_table(k);
}

std::uint32_t crc32_update_tables(std::uint32_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint32_t low;
    std::memcpy(&low, p, 4);  // little-endian load
    const std::uint32_t x = crc ^ low;
    crc = crc32_table7[x & 0xFF] ^ crc32_table6[(x >> 8) & 0xFF] ^ crc32_table5[(x >> 16) & 0xFF] ^
          crc32_table4[x >> 24] ^ crc32_table3[p[4]] ^ crc32_table2[p[5]] ^ crc32_table1[p[6]] ^
          crc32_table0[p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0)
    crc = crc32_table0[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
#if defined(__x86_64__)
  if (data.size() >= 128 && has_carryless_multiply) {
    const std::size_t folded = data.size() & ~std::size_t{15};
    crc = crc32_fold(crc, data.data(), folded);
    return crc32_update_tables(crc, data.subspan(folded));
  }
#endif
  return crc32_update_tables(crc, data);
}

}  // namespace async::internal::gzip_internal

/*
 * Runs the SHA-256 compression function over whole 64-byte blocks, either in portable C++ or with
 * the x86 SHA instructions. Calls go through one atomic function pointer that starts at a
 * resolver: the first call probes the CPU, installs a choice and runs it, and later calls go
 * straight there. Both implementations take and leave the state as eight host-order words a to h,
 * so they can be exchanged between calls. Padding and the initial state are left to the caller.
 */
#include "x/internal/sha256_compress.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HALYARD_SHA256_X86 1
#endif

namespace x::crypto::internal {
namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64 primes.
alignas(64) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// memcpy allows a block at any address; the bytes 01 02 03 04 give 0x01020304 on either byte
// order.
inline std::uint32_t load_big_endian(const std::uint8_t* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  return word;
}

inline std::uint32_t small_sigma0(std::uint32_t x) {
  return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline std::uint32_t small_sigma1(std::uint32_t x) {
  return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}
inline std::uint32_t big_sigma0(std::uint32_t x) {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
// Takes f where a bit of e is 1, since g ^ (f ^ g) is f, and g where it is 0.
inline std::uint32_t choose(std::uint32_t e, std::uint32_t f, std::uint32_t g) {
  return g ^ (e & (f ^ g));
}
inline std::uint32_t majority(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (a & b) | (c & (a | b));
}

#if HALYARD_SHA256_X86
// The byte shuffle and alignr need SSSE3 and the blend needs SSE4.1, so the SHA bit alone is not
// enough. A CPU without leaf 7 counts as lacking support.
bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}
#endif

void compress_blocks_first_use(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

// Starts at a resolver so the CPU is asked once, on first use, whatever the order of static
// initialisation.
std::atomic<CompressBlocks> selected{compress_blocks_first_use};

void compress_blocks_first_use(std::uint32_t* state, const std::uint8_t* blocks,
                               std::size_t count) {
  CompressBlocks chosen =
      cpu_has_sha_extensions() ? compress_blocks_sha_extensions : compress_blocks_portable;
  CompressBlocks expected = compress_blocks_first_use;
  // The exchange fails if select_compress_blocks stored a choice meanwhile; the load below then
  // runs that choice.
  selected.compare_exchange_strong(expected, chosen, std::memory_order_relaxed);
  selected.load(std::memory_order_relaxed)(state, blocks, count);
}

}  // namespace

void compress_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t schedule[16];
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      std::uint32_t word;
      if (t < 16) {
        word = load_big_endian(blocks + 4 * t);
      } else {
        // The schedule is a ring of 16 words. At t = 16 this reads slots 14, 9, 1 and 0, the last
        // still holding W[0] until the new word replaces it.
        word = small_sigma1(schedule[(t - 2) & 15]) + schedule[(t - 7) & 15] +
               small_sigma0(schedule[(t - 15) & 15]) + schedule[t & 15];
      }
      schedule[t & 15] = word;
      const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kRound[t] + word;
      const std::uint32_t t2 = big_sigma0(a) + majority(a, b, c);
      // Shifted from h down to a so that each variable is read before it is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if HALYARD_SHA256_X86

__attribute__((target("sha,sse4.1"))) void compress_blocks_sha_extensions(
    std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  // Byte order of each 32-bit word reversed within the 16-byte lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // The instructions keep the state as ABEF and CDGH.
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  // From the highest lane down, the two shuffles leave c d a b and e f g h, which the next two
  // steps regroup.
  __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i message[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i& current = message[group & 3];
      if (group < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byte_swap);
      } else {
        // W[i] from W[i-4] (current), W[i-3], W[i-2] and W[i-1].
        const __m128i& minus3 = message[(group + 1) & 3];
        const __m128i& minus2 = message[(group + 2) & 3];
        const __m128i& minus1 = message[(group + 3) & 3];
        // Adds small sigma0 of W[t-15] to W[t-16] in each lane.
        current = _mm_sha256msg1_epu32(current, minus3);
        // The W[t-7] terms straddle two vectors: for W[16..19] they are W[9..12], cut from
        // W[8..11] and W[12..15].
        current = _mm_add_epi32(current, _mm_alignr_epi8(minus1, minus2, 4));
        // Adds small sigma1 of W[t-2]; the upper two lanes depend on the two words made in the
        // lower lanes.
        current = _mm_sha256msg2_epu32(current, minus1);
      }
      __m128i rounds = _mm_add_epi32(
          current, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
      // Two rounds, using the low two words of rounds. The result is the new ABEF and the old ABEF
      // serves as the new CDGH, so the variables trade roles here and trade back in the second
      // call.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, rounds);
      rounds = _mm_shuffle_epi32(rounds, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, rounds);
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha_extensions() {
  static const bool has = detect_sha_extensions();
  return has;
}

#else

void compress_blocks_sha_extensions(std::uint32_t* state, const std::uint8_t* blocks,
                                    std::size_t count) {
  compress_blocks_portable(state, blocks, count);
}

bool cpu_has_sha_extensions() {
  return false;
}

#endif

// Answers for the resolver without installing anything, so a caller that saves the result and
// restores it later is never handed the resolver itself.
CompressBlocks selected_compress_blocks() {
  CompressBlocks current = selected.load(std::memory_order_relaxed);
  if (current != compress_blocks_first_use) return current;
  return cpu_has_sha_extensions() ? compress_blocks_sha_extensions : compress_blocks_portable;
}

void compress_blocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  selected.load(std::memory_order_relaxed)(state, blocks, count);
}

// compress must not be null, since compress_blocks calls it unchecked.
void select_compress_blocks(CompressBlocks compress) {
  selected.store(compress, std::memory_order_relaxed);
}

}  // namespace x::crypto::internal

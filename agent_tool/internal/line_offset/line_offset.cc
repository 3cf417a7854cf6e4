#include "agent_tool/internal/line_offset/line_offset.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent_tool::internal::line_offset {

namespace {

// Line feeds are counted 64 bytes at a time: each byte lane of two accumulators counts the
// matches it saw, and the lanes are summed before any can overflow.
constexpr size_t kBlock = 64;

// The line feeds in p[0, n), n a multiple of kBlock.
size_t count_in_blocks(const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  auto lane = [&](size_t at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), feed);
  };
  while (i < n) {
    // A lane gains at most two a block and holds at most 255.
    const size_t stop = i + std::min<size_t>(n - i, 127 * kBlock);
    __m128i low = zero;
    __m128i high = zero;
    for (; i < stop; i += kBlock) {
      low = _mm_sub_epi8(low, _mm_add_epi8(lane(i), lane(i + 16)));
      high = _mm_sub_epi8(high, _mm_add_epi8(lane(i + 32), lane(i + 48)));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(low, zero), _mm_sad_epu8(high, zero));
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i)
    count += p[i] == '\n' ? 1 : 0;
  return count;
}

// Just past the `count`-th line feed, or the text's length when there are fewer.
size_t past_nth_line_feed(std::string_view text, int64_t count) {
  if (count <= 0) return 0;
  const char* p = text.data();
  const size_t n = text.size();
  auto remaining = static_cast<uint64_t>(count);
  size_t i = 0;
  // Whole chunks before the one that holds the line feed are only counted.
  constexpr size_t kChunk = 64 * kBlock;
  for (; i + kChunk <= n; i += kChunk) {
    const size_t found = count_in_blocks(p + i, kChunk);
    if (found >= remaining) break;
    remaining -= found;
  }
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
    const auto found = static_cast<uint64_t>(__builtin_popcount(mask));
    if (found < remaining) {
      remaining -= found;
      continue;
    }
    while (--remaining > 0)
      mask &= mask - 1;
    return i + static_cast<size_t>(__builtin_ctz(mask)) + 1;
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '\n' && --remaining == 0) return i + 1;
  return n;
}

}  // namespace

size_t line_start_offset(std::string_view text, int64_t line) {
  if (line < 2) return 0;
  return past_nth_line_feed(text, line - 1);
}

size_t line_end_offset(std::string_view text, int64_t line) {
  if (line < 1) return text.size();
  return past_nth_line_feed(text, line);
}

size_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  const size_t bulk = n - n % kBlock;
  size_t count = count_in_blocks(p, bulk);
  for (size_t i = bulk; i < n; ++i)
    count += p[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace agent_tool::internal::line_offset

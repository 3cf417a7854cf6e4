#include "agent_tool/internal/line_offset/line_offset.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent_tool::internal::line_offset {

namespace {

// Just past the `count`-th line feed, or the text's length when there are fewer.
size_t past_nth_line_feed(std::string_view text, int64_t count) {
  if (count <= 0) return 0;
  const char* p = text.data();
  const size_t n = text.size();
  auto remaining = static_cast<uint64_t>(count);
  size_t i = 0;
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
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)))));
  }
#endif
  for (; i < n; ++i)
    count += p[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace agent_tool::internal::line_offset

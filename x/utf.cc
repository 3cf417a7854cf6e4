#include "x/utf.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define HALYARD_UTF_SSSE3 1
#endif

#if HALYARD_HAVE_SIMDUTF
#include <simdutf.h>
#endif

namespace x::utf {

InvalidUtf8::InvalidUtf8(std::size_t position)
    : std::runtime_error("invalid UTF-8 at byte " + std::to_string(position)),
      position_(position) {}

InvalidUtf16::InvalidUtf16(std::size_t position)
    : std::runtime_error("invalid UTF-16 at code unit " + std::to_string(position)),
      position_(position) {}

namespace {

using Byte = unsigned char;

const Byte* bytes(std::string_view text) {
  return reinterpret_cast<const Byte*>(text.data());
}

// Number of leading bytes below 0x80.
std::size_t ascii_prefix(const Byte* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
#endif
  while (i < n && p[i] < 0x80)
    ++i;
  return i;
}

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Counts non-continuation bytes, plus four-byte leads again when `count_pairs` is set.
std::size_t count_units(const Byte* p, std::size_t n, bool count_pairs) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i continuation_limit = _mm_set1_epi8(-65);  // 0xBF as a signed byte
  const __m128i four_byte_limit = _mm_set1_epi8(-17);     // 0xEF as a signed byte
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned starts =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, continuation_limit)));
    count += static_cast<std::size_t>(std::popcount(starts));
    if (count_pairs) {
      const __m128i four =
          _mm_and_si128(_mm_cmpgt_epi8(v, four_byte_limit), _mm_cmplt_epi8(v, zero));
      count +=
          static_cast<std::size_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(four))));
    }
  }
#endif
  for (; i < n; ++i) {
    count += (p[i] & 0xC0) != 0x80;
    if (count_pairs) count += p[i] >= 0xF0;
  }
  return count;
}

// Longest prefix whose weight is at most `limit`; a code point weighs 1, or 2 when
// `count_pairs` is set and it needs a surrogate pair.
std::string_view truncate(std::string_view text, std::size_t limit, bool count_pairs) {
  if (text.size() <= limit) return text;
  const Byte* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix(p + i, n - i);
    const std::size_t take = std::min(ascii, limit - used);
    i += take;
    used += take;
    if (take < ascii || i == n) break;
    // One code point starting at a byte >= 0x80; ill-formed bytes count as one unit each run.
    std::size_t next = i + 1;
    while (next < n && next - i < 4 && (p[next] & 0xC0) == 0x80)
      ++next;
    const std::size_t weight = (count_pairs && p[i] >= 0xF0) ? 2 : 1;
    if (used + weight > limit) break;
    used += weight;
    i = next;
  }
  return text.substr(0, i);
}

template <bool lossy>
Result convert_utf16_to_utf8(std::u16string_view text, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + utf8_length(text));
  char* o = out.data() + base;
  const std::size_t n = text.size();
  std::size_t i = 0;
  Result result;
  while (i < n) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      *o++ = static_cast<char>(unit);
      ++i;
      continue;
    }
    char32_t cp = unit;
    std::size_t consumed = 1;
    if (is_high_surrogate(unit) && i + 1 < n && is_low_surrogate(text[i + 1])) {
      cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      consumed = 2;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if constexpr (!lossy) {
        result = {false, i};
        break;
      }
      cp = 0xFFFD;
    }
    o += static_cast<int>(encode_utf8(cp, o));
    i += consumed;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  if (result.ok) result.position = n;
  return result;
}

}  // namespace

namespace {

// Position of the first ill-formed sequence, one character at a time after ASCII runs.
Result validate_scalar(const Byte* p, std::size_t n) {
  const Byte* end = p + n;
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    while (i < n && p[i] >= 0x80) {
      const int length = sequence_length(p + i, end);
      if (length < 0) return {false, i};
      i += static_cast<std::size_t>(length);
    }
  }
  return {true, n};
}

#if HALYARD_UTF_SSSE3
// Whole-block validation with three nibble lookups per block: each table maps a nibble to the
// set of error kinds it may take part in, and a byte pair is wrong when the three sets of its
// first byte's high and low nibbles and its second byte's high nibble share a kind. A separate
// check demands continuation bytes exactly where a three- or four-byte lead requires them.
namespace ssse3 {

constexpr Byte kTooShort = 1 << 0;   // lead followed by a non-continuation
constexpr Byte kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr Byte kOverlong3 = 1 << 2;  // E0 80..9F
constexpr Byte kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr Byte kSurrogate = 1 << 4;  // ED A0..BF
constexpr Byte kOverlong2 = 1 << 5;  // C0, C1
constexpr Byte kTooLarge1000 = 1 << 6;
constexpr Byte kOverlong4 = 1 << 6;  // F0 80..8F
constexpr Byte kTwoContinuations = 1 << 7;
constexpr Byte kCarry = kTooShort | kTooLong | kTwoContinuations;

alignas(16) constexpr Byte kFirstHigh[16] = {kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTwoContinuations,
                                             kTwoContinuations,
                                             kTwoContinuations,
                                             kTwoContinuations,
                                             kTooShort | kOverlong2,
                                             kTooShort,
                                             kTooShort | kOverlong3 | kSurrogate,
                                             kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};

alignas(16) constexpr Byte kFirstLow[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                            kCarry | kOverlong2,
                                            kCarry,
                                            kCarry,
                                            kCarry | kTooLarge,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000};

alignas(16) constexpr Byte kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

// Bytes that, in the last three positions of a block, start a sequence the block cuts off.
alignas(16) constexpr Byte kIncompleteLimit[16] = {0xFF, 0xFF,     0xFF,     0xFF,    0xFF, 0xFF,
                                                   0xFF, 0xFF,     0xFF,     0xFF,    0xFF, 0xFF,
                                                   0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

__attribute__((target("ssse3"))) inline __m128i load(const Byte* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("ssse3"))) inline __m128i high_nibbles(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

__attribute__((target("ssse3"))) inline __m128i block_errors(__m128i input, __m128i previous) {
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i first_high = _mm_shuffle_epi8(load(kFirstHigh), high_nibbles(prev1));
  const __m128i first_low =
      _mm_shuffle_epi8(load(kFirstLow), _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
  const __m128i second_high = _mm_shuffle_epi8(load(kSecondHigh), high_nibbles(input));
  const __m128i special = _mm_and_si128(_mm_and_si128(first_high, first_low), second_high);
  // Only leads 111_____ two back and 1111____ three back leave a high bit after subtraction.
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, special);
}

__attribute__((target("ssse3"))) bool valid(const Byte* p, std::size_t n) {
  __m128i errors = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i previous_incomplete = _mm_setzero_si128();
  const __m128i incomplete_limit = load(kIncompleteLimit);
  // No ASCII shortcut per block: in mixed text its branch costs more than the lookups.
  const auto step = [&](__m128i input) __attribute__((target("ssse3"))) {
    errors = _mm_or_si128(errors, block_errors(input, previous));
    previous_incomplete = _mm_subs_epu8(input, incomplete_limit);
    previous = input;
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    step(load(p + i));
  if (i < n) {
    // Zero padding is ASCII, so a sequence cut by the end of the text shows as too short.
    alignas(16) Byte tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    step(load(tail));
  }
  errors = _mm_or_si128(errors, previous_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF;
}

bool detect() {
  // The CPU model may not be initialised yet while static constructors run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

const bool kAvailable = detect();

}  // namespace ssse3
#endif

}  // namespace

Result validate_utf8(std::string_view text) noexcept {
#if HALYARD_HAVE_SIMDUTF
  const simdutf::result r = simdutf::validate_utf8_with_errors(text.data(), text.size());
  return {r.error == simdutf::error_code::SUCCESS, r.count};
#else
  const Byte* p = bytes(text);
  const std::size_t n = text.size();
#if HALYARD_UTF_SSSE3
  // The block check answers yes or no; the scalar pass then finds where a failure lies.
  if (n >= 16 && ssse3::kAvailable && ssse3::valid(p, n)) return {true, n};
#endif
  return validate_scalar(p, n);
#endif
}

bool is_valid_utf8(std::string_view text) noexcept {
  return validate_utf8(text).ok;
}

std::size_t utf16_length(std::string_view text) noexcept {
  return count_units(bytes(text), text.size(), true);
}

std::size_t code_point_count(std::string_view text) noexcept {
  return count_units(bytes(text), text.size(), false);
}

std::size_t utf8_length(std::u16string_view text) noexcept {
  std::size_t length = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (is_high_surrogate(unit) && i + 1 < n && is_low_surrogate(text[i + 1])) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
  }
  return length;
}

std::string_view truncate_utf16(std::string_view text, std::size_t units) noexcept {
  return truncate(text, units, true);
}

std::string_view truncate_code_points(std::string_view text, std::size_t count) noexcept {
  return truncate(text, count, false);
}

std::string_view drop_cut_sequence(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t lead = n;
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    if ((static_cast<Byte>(text[n - back]) & 0xC0) != 0x80) {
      lead = n - back;
      break;
    }
  }
  if (lead == n) return text;
  const Byte* start = bytes(text) + lead;
  if (*start < 0xC2 || *start > 0xF4) return text;
  // A character cut short is ill-formed exactly up to the end of the text: its bytes so far are
  // all the ones it may have. One that is ill-formed sooner was not whole before the cut either.
  const int length = sequence_length(start, bytes(text) + n);
  return length == -static_cast<int>(n - lead) ? text.substr(0, lead) : text;
}

Result utf8_to_utf16(std::string_view text, std::u16string& out) {
  const std::size_t base = out.size();
  const std::size_t n = text.size();
  out.resize(base + n);  // never more units than bytes
  char16_t* o = out.data() + base;
  const Byte* p = bytes(text);
  const Byte* end = p + n;
  std::size_t i = 0;
  Result result;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(v) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
      o += 16;
      i += 16;
    }
    if (i == n) break;
#endif
    if (p[i] < 0x80) {
      *o++ = p[i++];
      continue;
    }
    const int length = sequence_length(p + i, end);
    if (length < 0) {
      result = {false, i};
      break;
    }
    const char32_t cp = code_point_of(p + i, length);
    if (cp >= 0x10000) {
      *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
    i += static_cast<std::size_t>(length);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  if (result.ok) result.position = out.size() - base;
  return result;
}

Result utf16_to_utf8(std::u16string_view text, std::string& out) {
  return convert_utf16_to_utf8<false>(text, out);
}

void utf16_to_utf8_lossy(std::u16string_view text, std::string& out) {
  convert_utf16_to_utf8<true>(text, out);
}

void utf8_lossy(std::string_view text, std::string& out) {
  const Byte* p = bytes(text);
  const Byte* end = p + text.size();
  const std::size_t n = text.size();
  // Written through a pointer into room for the worst case (every byte a replacement of three
  // bytes), then cut to size: one append per byte is the cost on binary output otherwise.
  const std::size_t start = out.size();
  out.resize(start + 3 * n);
  char* w = out.data() + start;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix(p + i, n - i);
    std::memcpy(w, text.data() + i, ascii);
    w += ascii;
    i += ascii;
    while (i < n && p[i] >= 0x80) {
      const int length = sequence_length(p + i, end);
      if (length > 0) {
        for (int k = 0; k < length; ++k)
          *w++ = static_cast<char>(p[i + static_cast<std::size_t>(k)]);
        i += static_cast<std::size_t>(length);
      } else {
        *w++ = '\xEF';
        *w++ = '\xBF';
        *w++ = '\xBD';
        i += static_cast<std::size_t>(-length);
      }
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  const Result result = utf8_to_utf16(text, out);
  if (!result.ok) throw InvalidUtf8(result.position);
  return out;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  const Result result = utf16_to_utf8(text, out);
  if (!result.ok) throw InvalidUtf16(result.position);
  return out;
}

std::string to_utf8_lossy(std::u16string_view text) {
  std::string out;
  utf16_to_utf8_lossy(text, out);
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8_lossy(text, out);
  return out;
}

}  // namespace x::utf

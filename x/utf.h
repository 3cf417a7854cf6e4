#pragma once

// x::utf — UTF-8 / UTF-16 validation, measurement and conversion.
//
// Text lives in memory as UTF-8 (std::string / std::string_view); lengths and limits that the
// system states in characters count UTF-16 code units, so this layer measures and cuts UTF-8 by
// UTF-16 units without converting. Conversions to and from std::u16string exist for the few
// places that really need UTF-16.
//
//   Result validate_utf8(std::string_view)            first ill-formed byte, if any
//   bool is_valid_utf8(std::string_view)
//   std::size_t utf16_length(std::string_view)         UTF-16 units of (valid) UTF-8 text
//   std::size_t code_point_count(std::string_view)     code points of (valid) UTF-8 text
//   std::size_t utf8_length(std::u16string_view)       UTF-8 bytes of UTF-16 text (lossy form)
//   std::string_view truncate_utf16(std::string_view, units)        longest prefix <= units
//   std::string_view truncate_code_points(std::string_view, count)  longest prefix <= count
//   std::string_view drop_cut_sequence(std::string_view)         without a character cut short
//   Result utf8_to_utf16(std::string_view, std::u16string& out)     strict, appends
//   Result utf16_to_utf8(std::u16string_view, std::string& out)     strict, appends
//   void utf16_to_utf8_lossy(std::u16string_view, std::string& out) lone surrogate -> U+FFFD
//   void utf8_lossy(std::string_view, std::string& out)  each ill-formed sequence -> U+FFFD
//   std::u16string to_utf16(std::string_view)          throws InvalidUtf8
//   std::string to_utf8(std::u16string_view)           throws InvalidUtf16
//   std::string to_utf8_lossy(std::u16string_view), std::string utf8_lossy(std::string_view)
//
// "Valid UTF-8" is the well-formed form: no overlong encodings, no encoded surrogates
// (ED A0..BF), nothing above U+10FFFF, no truncated sequences.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace x::utf {

// Outcome of a validation or strict conversion. On failure `position` is the offset (bytes for
// UTF-8 input, code units for UTF-16 input) of the first unit of the ill-formed sequence.
struct Result {
  bool ok = true;
  std::size_t position = 0;
};

// Raised by the throwing conversions; `position` as in Result.
class InvalidUtf8 : public std::runtime_error {
 public:
  explicit InvalidUtf8(std::size_t position);
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

class InvalidUtf16 : public std::runtime_error {
 public:
  explicit InvalidUtf16(std::size_t position);
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

Result validate_utf8(std::string_view text) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// Number of UTF-16 code units of the text; for ill-formed input the figure is an estimate
// (continuation bytes are not counted, four-byte leads count two).
std::size_t utf16_length(std::string_view text) noexcept;
std::size_t code_point_count(std::string_view text) noexcept;

// UTF-8 bytes needed for the UTF-16 text; a lone surrogate counts 3 (the size of U+FFFD).
std::size_t utf8_length(std::u16string_view text) noexcept;

// The longest prefix whose UTF-16 length is at most `units`; never splits a code point, so a
// character outside the BMP (two units) is left out whole when only one unit remains.
std::string_view truncate_utf16(std::string_view text, std::size_t units) noexcept;
// The longest prefix of at most `count` code points.
std::string_view truncate_code_points(std::string_view text, std::size_t count) noexcept;

// The text without a final sequence that a cut after some byte left incomplete: a byte cap
// that fell inside a character drops that character's first bytes, so what was valid before the
// cut stays valid. Anything else is returned whole.
std::string_view drop_cut_sequence(std::string_view text) noexcept;

// Strict conversions; they append to `out`. On failure `out` holds what was converted before
// the ill-formed sequence.
Result utf8_to_utf16(std::string_view text, std::u16string& out);
Result utf16_to_utf8(std::u16string_view text, std::string& out);

// Lossy conversions; they append to `out`.
void utf16_to_utf8_lossy(std::u16string_view text, std::string& out);
// Each maximal ill-formed subsequence becomes one U+FFFD.
void utf8_lossy(std::string_view text, std::string& out);

std::u16string to_utf16(std::string_view text);
std::string to_utf8(std::u16string_view text);
std::string to_utf8_lossy(std::u16string_view text);
std::string utf8_lossy(std::string_view text);

// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or, when it is ill-formed, minus
// the length of its maximal ill-formed prefix (-1 to -3). `p < end` is required.
inline int sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned lead = p[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return -1;
  const std::size_t available = static_cast<std::size_t>(end - p);
  if (lead < 0xE0) return available >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : -1;
  if (lead >= 0xF5) return -1;
  // The second byte's range excludes overlongs, encoded surrogates and values past U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (available < 2 || p[1] < low || p[1] > high) return -1;
  if (available < 3 || (p[2] & 0xC0) != 0x80) return -2;
  if (lead < 0xF0) return 3;
  if (available < 4 || (p[3] & 0xC0) != 0x80) return -3;
  return 4;
}

// The code point of the well-formed sequence of `length` bytes (by sequence_length) at `p`.
inline char32_t code_point_of(const unsigned char* p, int length) noexcept {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// Writes the UTF-8 form of a code point (not a surrogate) and returns the byte count.
inline std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace x::utf

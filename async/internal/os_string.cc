/*
 * Converts text between std::string and C memory. On the way in, decode copies the raw bytes out
 * and hands them to sanitize_utf8, which steps through them by the signed lengths from
 * sequence_length. On the way out, encode repairs nothing: it either returns an unchanged copy or
 * ends the process.
 */
#include "async/internal/os_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async/internal/c_buffer.h"

namespace async::internal::os_string {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `pos`, or the negated length of the maximal invalid subpart
// that must become one replacement character.
int sequence_length(std::string_view bytes, size_t pos) {
  auto at = [&](size_t i) -> int {
    // Past the end this yields -1, which fails every range test below, so a truncated sequence
    // counts as invalid without an out-of-bounds read.
    return pos + i < bytes.size() ? static_cast<unsigned char>(bytes[pos + i]) : -1;
  };
  int lead = at(0);
  int need = 0;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  int low = 0x80;
  int high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    int byte = at(i);
    int lo = i == 1 ? low : 0x80;
    int hi = i == 1 ? high : 0xBF;
    // E2 82 41 fails at i = 2 and gives -2: E2 82 becomes one replacement, and 41 is then read
    // afresh as a letter.
    if (byte < lo || byte > hi) return -i;
  }
  return need + 1;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t run = pos;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
      ++run;
    out.append(bytes.data() + pos, run - pos);
    pos = run;
    if (pos == bytes.size()) break;
    int n = sequence_length(bytes, pos);
    if (n > 0) {
      out.append(bytes.data() + pos, n);
      pos += n;
    } else {
      out.append(kReplacement);
      pos += -n;
    }
  }
  return out;
}

std::string encode(std::string_view text) {
  // A lone surrogate shows up in UTF-8 as ED followed by A0..BF.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      std::fputs("invalid surrogate pair\n", stdout);
      // abort() need not flush stdio, so a buffered message could otherwise be lost.
      std::fflush(stdout);
      std::abort();
    }
  }
  return std::string(text);
}

std::string decode(const void* address, int32_t offset, std::optional<int32_t> length) {
  int32_t count = length ? *length : wrenfold_async_strlen(address, offset);
  std::string bytes(static_cast<size_t>(count), '\0');
  wrenfold_async_blit_from_c(address, offset, bytes.data(), 0, count);
  return sanitize_utf8(bytes);
}

}  // namespace async::internal::os_string

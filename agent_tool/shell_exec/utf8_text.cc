/*
 * Splits raw bytes into usable text and a short unfinished tail, and trims text by code points.
 * split_valid_utf8 asks incomplete_suffix_len how many trailing bytes could still grow into a
 * character, sets them aside in `rest` and repairs what remains if it is ill-formed. `rest` has to
 * go in front of the next bytes for that character to come out whole.
 */
#include "agent_tool/shell_exec/utf8_text.h"

#include "x/utf.h"

namespace agent_tool::shell_exec {

int32_t utf8_sequence_len(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Four leads narrow the byte right after them: E0 and F0 to shut out overlong forms, ED
// surrogates, F4 values above U+10FFFF.
ByteRange continuation_range(uint8_t lead, int32_t position) {
  if (position == 1) {
    switch (lead) {
      case 0xE0:
        return {0xA0, 0xBF};
      case 0xED:
        return {0x80, 0x9F};
      case 0xF0:
        return {0x90, 0xBF};
      case 0xF4:
        return {0x80, 0x8F};
      default:
        break;
    }
  }
  return {0x80, 0xBF};
}

size_t incomplete_suffix_len(std::string_view bytes) {
  const size_t n = bytes.size();
  if (n == 0 || static_cast<uint8_t>(bytes[n - 1]) < 0x80) return 0;
  size_t lead_at = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const uint8_t byte = static_cast<uint8_t>(bytes[n - back]);
    if (byte >= 0xC0) {
      lead_at = n - back;
      break;
    }
    if (byte < 0x80) return 0;
  }
  if (lead_at == n) return 0;
  const uint8_t lead = static_cast<uint8_t>(bytes[lead_at]);
  const size_t candidate = n - lead_at;
  // A lead that starts no sequence has length 0, so it returns here too and is left to the repair.
  // E2 82 goes on, with 2 of its 3 bytes.
  if (candidate >= static_cast<size_t>(utf8_sequence_len(lead))) return 0;
  for (size_t i = 1; i < candidate; ++i) {
    const uint8_t byte = static_cast<uint8_t>(bytes[lead_at + i]);
    const ByteRange range = continuation_range(lead, static_cast<int32_t>(i));
    if (byte < range.low || byte > range.high) return 0;
  }
  return candidate;
}

SplitText split_valid_utf8(std::string_view bytes) {
  SplitText out;
  const size_t keep = incomplete_suffix_len(bytes);
  const std::string_view complete = bytes.substr(0, bytes.size() - keep);
  out.rest.assign(bytes.substr(bytes.size() - keep));
  if (x::utf::is_valid_utf8(complete)) {
    out.text.assign(complete);
  } else {
    x::utf::utf8_lossy(complete, out.text);
    out.invalid = true;
  }
  return out;
}

size_t char_count(std::string_view text) {
  return x::utf::code_point_count(text);
}

std::string_view prefix_chars(std::string_view text, size_t n) {
  return x::utf::truncate_code_points(text, n);
}

std::string_view last_chars(std::string_view text, size_t n) {
  if (n == 0) return {};
  // A character takes at least one byte, so `n` bytes can't hold more than `n` characters.
  if (text.size() <= n) return text;
  size_t seen = 0;
  size_t i = text.size();
  while (i > 0) {
    --i;
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80 && ++seen == n) return text.substr(i);
  }
  return text;
}

}  // namespace agent_tool::shell_exec

// Turning a child's raw output bytes into text: where a chunk may end inside a character, the
// repair of ill-formed bytes, and cutting text by characters. A character here is a Unicode
// code point (a character outside the Basic Multilingual Plane counts once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent_tool::shell_exec {

// Length of the sequence a lead byte starts (2 to 4), 0 for anything that starts none.
int32_t utf8_sequence_len(uint8_t lead);

struct ByteRange {
  uint8_t low;
  uint8_t high;
};
// The bytes allowed at `position` (1 = right after the lead) of the sequence `lead` starts.
ByteRange continuation_range(uint8_t lead, int32_t position);

// How many bytes at the end form the valid beginning of an unfinished sequence (0 to 3).
size_t incomplete_suffix_len(std::string_view bytes);

struct SplitText {
  std::string text;  // the complete part, ill-formed sequences replaced by U+FFFD
  std::string rest;  // the unfinished sequence at the end
  bool invalid = false;
};
SplitText split_valid_utf8(std::string_view bytes);

// Code points of well-formed UTF-8 text.
size_t char_count(std::string_view text);
// The first `n` characters (all of them when there are fewer).
std::string_view prefix_chars(std::string_view text, size_t n);
// The last `n` characters (all of them when there are fewer).
std::string_view last_chars(std::string_view text, size_t n);

}  // namespace agent_tool::shell_exec

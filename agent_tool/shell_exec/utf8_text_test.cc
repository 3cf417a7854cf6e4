/*
 * Checks three things about UTF-8 byte strings: how many tail bytes are an unfinished code point,
 * how a chunk is split into repaired text and a carried rest, and how text is cut by code points
 * instead of bytes. The first two are table-driven and print the case name on failure.
 */
#include "agent_tool/shell_exec/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace agent_tool::shell_exec {
namespace {

// `expected` counts the tail bytes that more input could still complete: F0 9F 98 lacks one byte,
// so 3. A tail that no further byte can make valid counts 0, as with E0 80, because E0 must be
// followed by A0 to BF.
TEST(Utf8TextTest, IncompleteSuffix) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t expected;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 0},
      {"complete two-byte", "a\xC3\xA9", 0},
      {"lead of two", "a\xC3", 1},
      {"lead of three", "a\xE2", 1},
      {"two of three", "a\xE2\x82", 2},
      {"three of four", "\xF0\x9F\x98", 3},
      {"complete four", "\xF0\x9F\x98\x80", 0},
      {"E0 then 80 is out of range", "\xE0\x80", 0},
      {"E0 then A0 is a start", "\xE0\xA0", 2},
      {"ED then A0 would be a surrogate", "\xED\xA0", 0},
      {"F4 then 90 is past U+10FFFF", "\xF4\x90", 0},
      {"C0 starts nothing", "a\xC0", 0},
      {"C1 starts nothing", "a\xC1", 0},
      {"F5 starts nothing", "a\xF5", 0},
      {"FF starts nothing", "a\xFF", 0},
      {"stray continuation", "a\x80", 0},
      {"continuations without lead", "\x80\x80\x80", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(incomplete_suffix_len(c.bytes), c.expected) << c.name;
}

// An unfinished tail moves to `rest` unchanged and leaves `invalid` false. Bytes that can never be
// valid each become one U+FFFD (EF BF BD), so C0 AF gives two.
TEST(Utf8TextTest, SplitRepairsAndCarries) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::string rest;
    bool invalid;
  } cases[] = {
      {"valid", "h\xC3\xA9llo", "h\xC3\xA9llo", "", false},
      {"carried lead", "ab\xC3", "ab", "\xC3", false},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "", true},
      {"E0 80 replaced at once", "a\xE0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD", "", true},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "", true},
      {"invalid then carried", "\xFF\xE2\x82", "\xEF\xBF\xBD", "\xE2\x82", true},
  };
  for (const Case& c : cases) {
    const SplitText split = split_valid_utf8(c.bytes);
    EXPECT_EQ(split.text, c.text) << c.name;
    EXPECT_EQ(split.rest, c.rest) << c.name;
    EXPECT_EQ(split.invalid, c.invalid) << c.name;
  }
}

TEST(Utf8TextTest, CutsByCodePoints) {
  // Four code points in 1 + 2 + 4 + 1 = 8 bytes, so a cut made by bytes would show up in the
  // expectations below.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(prefix_chars(text, 0), "");
  EXPECT_EQ(prefix_chars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  // A count beyond the end returns the whole text.
  EXPECT_EQ(prefix_chars(text, 9), text);
  EXPECT_EQ(last_chars(text, 0), "");
  EXPECT_EQ(last_chars(text, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(last_chars(text, 4), text);
  EXPECT_EQ(last_chars(text, 40), text);
}

}  // namespace
}  // namespace agent_tool::shell_exec

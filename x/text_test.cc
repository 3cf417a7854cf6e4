#include "x/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimAndBlank) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
    std::string_view trimmed_end;
    bool blank;
    bool white_space_only;
  } cases[] = {
      {"empty", "", "", "", true, true},
      {"the four blanks", " \t\r\n", "", "", true, true},
      {"form feed and vertical tab", "\f\v ", "\f\v", "\f\v", false, true},
      {"words", " \ta b\r\n", "a b", " \ta b", false, false},
      {"no-break space stays", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x::text::trim(c.text), c.trimmed) << c.name;
    EXPECT_EQ(x::text::trim_end(c.text), c.trimmed_end) << c.name;
    EXPECT_EQ(x::text::is_blank(c.text), c.blank) << c.name;
    EXPECT_EQ(x::text::is_blank(c.text, x::text::white_space), c.white_space_only) << c.name;
  }
  EXPECT_EQ(x::text::trim("\f a \v", x::text::white_space), "a");
}

TEST(Text, UnicodeWhiteSpace) {
  struct Case {
    char32_t c;
    bool white;
  } cases[] = {
      {U'\t', true},  {U'\r', true},   {U' ', true},    {0x85, true},     {0xA0, true},
      {0x1680, true}, {0x2000, true},  {0x200A, true},  {0x2028, true},   {0x2029, true},
      {0x202F, true}, {0x205F, true},  {0x3000, true},  {U'x', false},    {0x08, false},
      {0x0E, false},  {0x200B, false}, {0xFEFF, false}, {0x1F600, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x::text::is_unicode_white_space(c.c), c.white) << static_cast<uint32_t>(c.c);
}

TEST(Text, Quoting) {
  struct Case {
    std::string_view text;
    std::string quoted;
    std::string debug;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\b\t\n\r", "\"\b\t\n\r\"", "\"\\b\\t\\n\\r\""},
      {std::string_view("\x00\x1f\f", 3), std::string("\"\x00\x1f\f\"", 5),
       "\"\\u{00}\\u{1f}\\u{0c}\""},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x::text::quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(x::text::debug_quoted(c.text), c.debug) << c.text;
  }
}

TEST(Failure, MessageOfAOneLineText) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"Failure(\"x\") FAILED: disk full)", "disk full"},
      {"a FAILED: one FAILED: two)", "two"},
      {"FAILED: at the start", "FAILED: at the start"},
      {"no marker", "no marker"},
      {"ends FAILED: ", ""},
      {"kept FAILED: (paren))", "(paren)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x::text::failure_message(c.text), c.message) << c.text;
}

}  // namespace

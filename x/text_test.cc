/*
 * Checks the text helpers against tables of exact bytes. Each test declares its own case struct,
 * pairs inputs with the results expected, and runs the rows through one loop that streams the
 * row's name or input, so a failure points at its row. The tests share no state and can run in any
 * order.
 */
#include "x/text.h"

#include <gtest/gtest.h>

namespace {

// The two sets part on "\f\v ": trimming by default takes only the space and stops at the vertical
// tab, so the text is not blank, while `white_space` empties it.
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

// The false rows sit just outside the ranges: 0x08 and 0x0E flank tab to carriage return, and
// 0x200B follows the last space of the 0x2000 block, 0x200A.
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
  // The cast makes a failure print the code point as a number; C++20 deletes stream output of
  // char32_t to a narrow stream.
  for (const Case& c : cases)
    EXPECT_EQ(x::text::is_unicode_white_space(c.c), c.white) << static_cast<uint32_t>(c.c);
}

// Only the debug form escapes control bytes; `quoted` leaves them raw. The row with a NUL gives
// its lengths, 3 bytes and 5 with the quotes, because a plain literal would end at the NUL.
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

// Literals are split after "\x9b" and "\xae" because a hex escape takes every hex digit that
// follows, so "\x9b31m" would not compile as meant. In the row of bad bytes the encoded surrogate
// ed a0 80 is escaped byte by byte, and the "(" after the stray c3 survives.
TEST(Text, ForTerminal) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"plain text and UTF-8 stay", "s1 caf\xc3\xa9 \xf0\x9f\x98\x80",
       "s1 caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a line cannot be forged", "a\nerror: b\r", "a\\nerror: b\\r"},
      {"escape sequences and bells", "\x1b[2J\x07", "\\u001b[2J\\u0007"},
      {"DEL and C1 controls",
       "\x7f\xc2\x9b"
       "31m",
       "\\u007f\\u009b31m"},
      {"bidirectional overrides",
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6",
       "a\\u202eb\\u2066"},
      {"bytes that are no UTF-8", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"the backslash itself", "a\\u001b", "a\\\\u001b"},
      {"a NUL", std::string_view("a\0b", 3), "a\\u0000b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x::text::for_terminal(c.text), c.shown) << c.what;
}

// Sequences go whole, parameters included, but a CSI broken by a byte that cannot belong to it
// loses only the part read so far, so the é after "\x1b[31" stays.
TEST(Text, WithoutControls) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view plain;
  } cases[] = {
      {"plain text and UTF-8 stay", "caf\xc3\xa9 \t\r\n", "caf\xc3\xa9 \t\r\n"},
      {"colours go whole", "\x1b[1;31mred\x1b[0m", "red"},
      {"a line that is only escapes is empty", "\x1b[2J\x1b[H\x1b]0;title\x07", ""},
      {"the 8-bit CSI goes with its parameters",
       "a\xc2\x9b"
       "31mb",
       "ab"},
      {"an OSC ended by ESC \\", "a\x1b]8;;http://x\x1b\\b", "ab"},
      {"an OSC never ended takes the rest", "a\x1b]0;title", "a"},
      {"a 7-bit single shift and a charset choice", "a\x1bNb\x1b(Bc", "abc"},
      {"C0, DEL and other C1 controls drop",
       "a\x07\x7f\xc2\x85"
       "b",
       "ab"},
      {"bidirectional controls drop",
       "a\xe2\x80\xae"
       "b\xe2\x81\xa6"
       "c",
       "abc"},
      {"bytes that are no UTF-8",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"an ESC at the end", "a\x1b", "a"},
      {"a CSI cut short leaves what follows", "a\x1b[31\xc3\xa9", "a\xc3\xa9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x::text::without_controls(c.text), c.plain) << c.what;
}

// The second row holds a backslash that `for_terminal` would double; it comes out single because
// text without controls skips that step.
TEST(Text, TerminalLine) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view line;
  } cases[] = {
      {"plain text stays", "cannot read /a/b (Permission denied)",
       "warning: cannot read /a/b (Permission denied)\n"},
      {"a name escaped once is not escaped again", "bad name a\\u001bb",
       "warning: bad name a\\u001bb\n"},
      {"controls are escaped", "name a\x1b[2J\nwarning: forged",
       "warning: name a\\u001b[2J\\nwarning: forged\n"},
      {"a raw form is said in words", "OSError(\"@fs.open(): \\\"/s/notes\\\": Not a directory\")",
       "warning: cannot open /s/notes (Not a directory)\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(x::text::terminal_line("warning", c.text), c.line) << c.what;
}

// The marker includes its leading space, so "FAILED: at the start" does not match. Just one
// closing parenthesis is dropped: "(paren))" gives "(paren)".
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

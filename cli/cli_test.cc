/*
 * Pins down the exact results and error wording of the command-line helpers, mostly with tables of
 * input and expected output that run through one loop each. Failing rows print their input, so a
 * broken case can be found without a debugger. The last test fixes the number, order and
 * visibility of the shared options.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>

#include "x/failure.h"

namespace {

TEST(ParsePositiveInt, AcceptsTheIntegerSyntax) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Covers both signs of syntax tolerance: letter case in prefixes and digits, and leading zeros
  // that stay decimal. INT32_MAX appears in decimal and in hex as the largest accepted value.
  const Case cases[] = {{"7", 7},        {"+7", 7},
                        {"0x10", 16},    {"0X1f", 31},
                        {"0o17", 15},    {"0b101", 5},
                        {"1_000", 1000}, {"2147483647", INT32_MAX},
                        {"007", 7},      {"+0x7fff_ffff", INT32_MAX}};
  for (const Case& c : cases)
    EXPECT_EQ(cli::parse_positive_int(c.text, "--n"), c.expected) << c.text;
}

TEST(ParsePositiveInt, RejectsWithOneWording) {
  // The rows fail at different stages: "2147483648" and "-0x10" are well-formed numbers outside
  // the range, "99999999999999999999" overflows 64 bits, and " 7" fails because spaces are not
  // trimmed.
  const char* cases[] = {"0",  "-3",  " 7",   "7 ",   "",    "2147483648", "1__0",
                         "1_", "_1",  "word", "0x",   "0b2", "-0x10",      "99999999999999999999",
                         "+",  "1.5", "0o8",  "0x_1", "--1"};
  for (const char* text : cases) {
    try {
      cli::parse_positive_int(text, "--max-steps");
      // Without this line, a call that wrongly returns a value would let the row pass unnoticed.
      ADD_FAILURE() << "accepted " << text;
    } catch (const x::Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                std::string("--max-steps must be a positive integer, got: ") + text);
    }
  }
}

TEST(FailureMessage, ScansLeftToRight) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Where the marker occurs twice, the text after the last one is expected. The closing
  // parenthesis survives in the "error: " and plain rows because it is removed only together with
  // a marker.
  const Case cases[] = {
      {"Failure(internal/halyard/dispatch:1:2-1:9 FAILED: unhandled subcommand: x)",
       "unhandled subcommand: x"},
      {"Failure(a FAILED: b FAILED: second)", "second"},
      {"error: unexpected argument FAILED: kept)", "unexpected argument FAILED: kept)"},
      {"plain text (kept)", "plain text (kept)"},
      {"Failure(loc FAILED: )", ""},
      {"x FAILED: ", ""},
      {"error: ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cli::failure_message(c.text), c.expected) << c.text;
}

TEST(TerminalSafeLine, OneBoundedPrintableLine) {
  struct Case {
    std::string text;
    int32_t max;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x85b"
  // would be read as a single escape. The emoji rows show that `max` counts code points, since
  // four bytes use up one place.
  const Case cases[] = {
      {"ab\t\n\ncd", 5, "ab cd"},
      {"abcdef", 5, "abcde\u2026"},
      {"abcde", 5, "abcde"},
      {"\x01\x02\x1b", 5, ""},
      {"  padded  ", 10, "padded"},
      {"a\x7f\xc2\x85"
       "b",
       5, "ab"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80\u2026"},
      {"\xf0\x9f\x98\x80x", 2, "\xf0\x9f\x98\x80x"},
      {"ab \x01 cd", 10, "ab cd"},
      {"abcde\x01", 5, "abcde"},
      {"a\xffz", 5, "a\uFFFDz"},
      {"\x1b[1;31mred\x1b[0m", 5, "red"},
      {"a\xc2\x9b"
       "31mb",
       5, "ab"},
      {"a\xe2\x80\xae"
       "b",
       5, "ab"},
      {"\x1b]0;title\x07x", 5, "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cli::terminal_safe_line(c.text, c.max), c.expected) << c.text;
}

TEST(AgentSharedOptions, TwelveInOrderWithHiddenKeys) {
  auto options = cli::agent_shared_options(true);
  const char* names[] = {"api-key",   "deepseek-api-key", "kimi-api-key",   "glm-api-key",
                         "model",     "api-url",          "retry-attempts", "retry-backoff-ms",
                         "max-steps", "thinking",         "session",        "session-root"};
  // Must be an ASSERT: the code below indexes both `names` and `options` by position, and a
  // different size could read past the end of either.
  ASSERT_EQ(options.size(), 12u);
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].name, names[i]);
    EXPECT_TRUE(options[i].global);
    // Positions 1 to 3 are the provider keys; the general "api-key" at 0 stays visible.
    EXPECT_EQ(options[i].hidden, i >= 1 && i <= 3);
  }
  EXPECT_EQ(options[4].defaults.at(0), "deepseek-flash");
  EXPECT_EQ(options[1].env, "DEEPSEEK");
  EXPECT_FALSE(cli::agent_shared_options(false)[0].global);
}

}  // namespace

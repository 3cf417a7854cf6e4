/*
 * Checks the text forms of OSError, the cleaning and quoting steps behind them, and the rules that
 * depend on the platform code. Expected messages come from strerror, so the tests do not depend on
 * the C library's wording. The platform code is shared state: tests that change it do so through
 * PlatformScope, and the others count on finding it at 0.
 */
#include "async/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "async/internal/env_util.h"
#include "x/text.h"
#include "x/words.h"

namespace async::os_error {
namespace {

using internal::env_util::set_platform;

// Sets the platform code for one block. The destructor puts back 0, not the earlier code, so an
// inner scope would also end the effect of an outer one.
class PlatformScope {
 public:
  explicit PlatformScope(int code) { set_platform(code); }
  ~PlatformScope() { set_platform(0); }
};

TEST(OSErrorTest, TextFormQuotesContextAndMessage) {
  OSError error(ENOENT, "@fs.open()");
  std::string expected = std::string("OSError(\"@fs.open(): ") + std::strerror(ENOENT) + "\")";
  EXPECT_EQ(error.to_string(), expected);
  EXPECT_STREQ(error.what(), expected.c_str());
  std::string sink = "> ";
  error.output(sink);
  EXPECT_EQ(sink, "> " + expected);
  EXPECT_EQ(error.to_repr(),
            std::string("<@os_error.OSError: \"@fs.open(): ") + std::strerror(ENOENT) + "\">");
}

TEST(OSErrorTest, EmptyContextKeepsSeparator) {
  OSError error(EEXIST, "");
  EXPECT_EQ(error.to_string(), std::string("OSError(\": ") + std::strerror(EEXIST) + "\")");
}

TEST(OSErrorTest, StringLiteralEscapes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // Only quotes, backslashes and control characters below 0x20 change here; 0x7f and the two UTF-8
  // bytes of the accented letter pass through as they are.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t\b", "\"l1\\nl2\\r\\t\\b\""},
      {std::string_view("\x01\x1f\x7f", 3), "\"\\u{01}\\u{1f}\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quote_string_literal(c.text), c.quoted) << c.text;
}

TEST(OSErrorTest, MessageCleaning) {
  EXPECT_EQ(message_from_bytes("No such file\r\n\n"), "No such file");
  // Line breaks at the start and in the middle stay; only the trailing one goes.
  EXPECT_EQ(message_from_bytes("\nline\nbreak\r"), "\nline\nbreak");
  // 0xFF can never occur in UTF-8, so it becomes the three bytes of U+FFFD.
  EXPECT_EQ(message_from_bytes("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(errno_to_string(ENOENT), std::strerror(ENOENT));
}

TEST(OSErrorTest, CheckErrno) {
  errno = 0;
  EXPECT_NO_THROW(check_errno("@x.y()"));
  // The error number is still 0, so the negative result is returned instead of raising.
  EXPECT_EQ(check_result(-1, "@x.y()"), -1);
  errno = EBADF;
  try {
    check_errno("@x.y()");
    FAIL();
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number, EBADF);
    EXPECT_EQ(error.context, "@x.y()");
  }
}

TEST(OSErrorTest, PredicatesFollowPlatform) {
  struct Case {
    int platform;
    int error_number;
    bool enoent;
    bool eexist;
    bool nonblocking;
  };
  // Columns are platform, error number, then the expected answers of the three predicates. The
  // same number is tried on several platforms: 3 means a missing entry only on 2, and 35 is
  // nonblocking on 1 but not on 0. On 1, the neighbours 34 and 37 mark the edges of the accepted
  // pair.
  const Case cases[] = {
      {0, 2, true, false, false},   {0, 3, false, false, false},   {0, 17, false, true, false},
      {0, 11, false, false, true},  {0, 115, false, false, true},  {0, 35, false, false, false},
      {1, 2, true, false, false},   {1, 3, false, false, false},   {1, 34, false, false, false},
      {1, 35, false, false, true},  {1, 36, false, false, true},   {1, 37, false, false, false},
      {1, 11, false, false, false}, {2, 2, true, false, false},    {2, 3, true, false, false},
      {2, 80, false, true, false},  {2, 183, false, true, false},  {2, 996, false, false, true},
      {2, 997, false, false, true}, {2, 115, false, false, false},
  };
  for (const Case& c : cases) {
    // Must live through the checks below, since the predicates read the platform code when called.
    PlatformScope scope(c.platform);
    OSError error(c.error_number, "");
    EXPECT_EQ(error.is_ENOENT(), c.enoent) << c.platform << "/" << c.error_number;
    EXPECT_EQ(error.is_EEXIST(), c.eexist) << c.platform << "/" << c.error_number;
    EXPECT_EQ(errno_is_nonblocking_io_error(c.error_number), c.nonblocking)
        << c.platform << "/" << c.error_number;
  }
}

TEST(OSErrorTest, PlatformErrorNumbers) {
  {
    PlatformScope scope(1);
    EXPECT_EQ(errno_ENOTDIR, 20);
    EXPECT_EQ(errno_ENOTSUP, 45);
  }
  {
    PlatformScope scope(2);
    EXPECT_EQ(errno_ENOTDIR, 267);
    EXPECT_EQ(errno_ENOTSUP, 50);
  }
  // Both scopes have ended, so this shows that going back to code 0 also resets the two error
  // numbers.
  EXPECT_EQ(errno_ENOTDIR, 20);
  EXPECT_EQ(errno_ENOTSUP, 95);
}

TEST(OSErrorTest, CancellationStyleCatchSeesIt) {
  try {
    throw OSError(EAGAIN, "@x()");
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("@x(): "), std::string::npos);
  }
}

// Where a line is shown, its text form and its debug form read as words (x/words.h).
TEST(OSErrorTest, ItsFormsReadAsWords) {
  // The path is quoted inside the context, and the error quotes the whole again, so its escape
  // character is escaped twice. in_words has to undo both layers to give the raw path expected
  // below.
  const OSError refused(EACCES, "@fs.open(): " + x::text::debug_quoted("/a/\x1b b"));
  const std::string words = "cannot open /a/\x1b b (" + std::string(std::strerror(EACCES)) + ")";
  EXPECT_EQ(x::words::in_words(refused.to_string()), words);
  EXPECT_EQ(x::words::in_words(refused.to_repr()), words);
}

}  // namespace
}  // namespace async::os_error

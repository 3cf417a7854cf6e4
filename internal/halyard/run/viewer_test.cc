/*
 * Checks the three viewer helpers that turn a value into text or a decision, so no process,
 * temporary file or browser is involved. Captured viewer output goes into `viewer_output` and
 * comes back as one of three variant alternatives, and the percent-encoding and browser-notice
 * cases compare whole strings. The cases share no state and can run in any order.
 */
#include "internal/halyard/run/viewer.h"

#include <gtest/gtest.h>

namespace {

using namespace internal::halyard::run;

TEST(Viewer, OutputDecidesOnTheFirstMatchingLine) {
  struct Case {
    std::string text;
    std::string url;     // expected Url
    std::string failed;  // expected Failed line
  };
  // Lower-case `error` needs its colon to count as a failure, while `Error` is enough as a bare
  // prefix: `ErrorX` fails, but `error without colon` leaves the output pending. Where both kinds
  // of line occur, the earlier one wins. Blanks before the announce and a `\r` after it are not
  // part of the result.
  const Case cases[] = {
      {"starting\nhalyard viz: open http://127.0.0.1:9/ more words\n", "http://127.0.0.1:9/", ""},
      {" \thalyard viz: open http://h/x\r\n", "http://h/x", ""},
      {"error: no toolchain\nhalyard viz: open http://h/\n", "", "error: no toolchain"},
      {"halyard viz: open http://h/\nerror: late\n", "http://h/", ""},
      {"nohup: cannot run\n", "", "nohup: cannot run"},
      {"Error something\n", "", "Error something"},
      {"ErrorX\n", "", "ErrorX"},
      {"error without colon\nwarming up", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    ViewerOutput output = viewer_output(c.text);
    if (!c.url.empty()) {
      ASSERT_TRUE(std::holds_alternative<ViewerOutput::Url>(output.value)) << c.text;
      EXPECT_EQ(std::get<ViewerOutput::Url>(output.value).url, c.url);
    } else if (!c.failed.empty()) {
      ASSERT_TRUE(std::holds_alternative<ViewerOutput::Failed>(output.value)) << c.text;
      EXPECT_EQ(std::get<ViewerOutput::Failed>(output.value).line, c.failed);
    } else {
      EXPECT_TRUE(std::holds_alternative<ViewerOutput::Pending>(output.value)) << c.text;
    }
  }
}

TEST(Viewer, SessionIdsArePercentEncoded) {
  EXPECT_EQ(percent_encode("cli-20260101-000000-000-ab12"), "cli-20260101-000000-000-ab12");
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  // Encoding works on bytes, not characters: the two bytes C3 A9 give two groups, with upper-case
  // hex digits.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("~._-/"), "~._-%2F");
  EXPECT_EQ(percent_encode("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
}

TEST(Viewer, BrowserNotices) {
  using open_in_browser::OpenOutcome;
  EXPECT_EQ(browser_notice(OpenOutcome{OpenOutcome::Opened{}}),
            "opened it in your default browser");
  EXPECT_EQ(browser_notice(OpenOutcome{OpenOutcome::Skipped{"over SSH"}}),
            "not opening a browser over SSH; use the link above");
  EXPECT_EQ(browser_notice(OpenOutcome{OpenOutcome::LaunchFailed{"`open` not found"}}),
            "could not open a browser (`open` not found); use the link above");
}

}  // namespace

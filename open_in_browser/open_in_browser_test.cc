/*
 * Checks the choice of browser commands for each platform and then the real launch. The first two
 * tests pass made-up environments to `commands` and compare the resulting lines or the reason. The
 * last one starts a small shell script as the browser and reads the file it writes, then covers
 * the outcomes where no command starts or none is tried.
 */
#include "open_in_browser/open_in_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/loop.h"
#include "testing/process_run.h"

namespace {

using namespace open_in_browser;

// Gives an empty list when the choice is a refusal, so a wrong choice shows up as a failed
// comparison and not as an exception.
std::vector<CommandLine> lines_of(const CommandChoice& choice) {
  const auto* commands = std::get_if<CommandChoice::Commands>(&choice.value);
  return commands ? commands->lines : std::vector<CommandLine>{};
}

// Gives an empty text when there are commands to run, which matches none of the expected reasons.
std::string reason_of(const CommandChoice& choice) {
  const auto* unavailable = std::get_if<CommandChoice::Unavailable>(&choice.value);
  return unavailable ? unavailable->reason : "";
}

TEST(OpenInBrowser, BrowserVariableComesFirst) {
  const std::string url = "http://h/#s=x";
  // The first entry has two placeholders, so both are filled and nothing is added. The second
  // begins with a space, which leaves no empty word, and gets the URL at its end.
  Environment env{{"BROWSER", "my-browser --new %s --again=%s: plain"}, {"SSH_TTY", "/dev/pts/1"}};
  EXPECT_EQ(
      lines_of(commands(platform_linux, url, env, false)),
      (std::vector<CommandLine>{{"my-browser", "--new", url, "--again=" + url}, {"plain", url}}));
  // Only separators and spaces: as if unset.
  env["BROWSER"] = " : :: ";
  EXPECT_EQ(reason_of(commands(platform_linux, url, env, false)), "over SSH");
}

TEST(OpenInBrowser, PlatformOpeners) {
  const std::string url = "http://h/";
  // A display alone does not help over SSH; the next check shows that `force` does.
  EXPECT_EQ(reason_of(commands(platform_linux, url, {{"SSH_CONNECTION", "a b"}, {"DISPLAY", ":0"}},
                               false)),
            "over SSH");
  EXPECT_EQ(
      lines_of(commands(platform_linux, url, {{"SSH_CONNECTION", "a"}, {"DISPLAY", ":0"}}, true)),
      (std::vector<CommandLine>{{"xdg-open", url}}));
  EXPECT_EQ(reason_of(commands(platform_linux, url, {}, false)), "without a display");
  // An empty SSH_TTY counts as unset, so the refusal comes from the display check instead.
  EXPECT_EQ(reason_of(commands(platform_linux, url, {{"SSH_TTY", ""}}, false)),
            "without a display");
  EXPECT_EQ(lines_of(commands(platform_linux, url, {{"WAYLAND_DISPLAY", "w"}}, false)),
            (std::vector<CommandLine>{{"xdg-open", url}}));
  EXPECT_EQ(lines_of(commands(platform_linux, url, {{"WSL_INTEROP", "x"}}, false)),
            (std::vector<CommandLine>{{"wslview", url}, {"explorer.exe", url}}));
  EXPECT_EQ(lines_of(commands(platform_macos, url, {}, false)),
            (std::vector<CommandLine>{{"open", url}}));
  EXPECT_EQ(lines_of(commands(platform_windows, url, {{"BROWSER", "a;b"}}, false)),
            (std::vector<CommandLine>{{"a", url}, {"b", url}}));
  EXPECT_EQ(lines_of(commands(platform_windows, url, {}, false)),
            (std::vector<CommandLine>{{"rundll32", "url.dll,FileProtocolHandler", url}}));
}

TEST(OpenInBrowser, OpensTheFirstCommandThatStarts) {
  testing_support::TempDir dir;
  std::string opener = dir / "opener";
  std::string mark = dir / "opened";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\necho \"$@\" > '" << mark << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  std::optional<OpenOutcome> outcome;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // The first entry names a file that does not exist, so the launch has to move on to the
    // second.
    Environment env{{"BROWSER", dir / "missing:" + opener + " --tab"}};
    auto opening = open_in_browser::open(std::string("http://h/x"), false, std::move(env));
    outcome = co_await std::move(opening);
  });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<OpenOutcome::Opened>(outcome->value));
  // Waits for content, not just for the file, because the shell creates the file before `echo`
  // writes to it.
  while (testing_support::read_whole(mark).empty())  // the opener runs on after the launch
    ::usleep(10000);
  EXPECT_EQ(testing_support::read_whole(mark), "--tab http://h/x\n");

  testing_support::run_in_loop([&]() -> async::Async<void> {
    Environment env{{"BROWSER", "no-such-browser-here:also-not-here"}};
    auto opening = open_in_browser::open(std::string("http://h/"), false, std::move(env));
    outcome = co_await std::move(opening);
  });
  ASSERT_TRUE(std::holds_alternative<OpenOutcome::LaunchFailed>(outcome->value));
  // Both commands are missing, and the message names the last one tried.
  EXPECT_EQ(std::get<OpenOutcome::LaunchFailed>(outcome->value).message,
            "`also-not-here` not found");
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // The explicit empty environment keeps the variables of the machine running the test out of
    // the result.
    auto opening = open_in_browser::open(std::string("http://h/"), false, Environment{});
    outcome = co_await std::move(opening);
  });
  EXPECT_EQ(std::get<OpenOutcome::Skipped>(outcome->value).reason, "without a display");
}

}  // namespace

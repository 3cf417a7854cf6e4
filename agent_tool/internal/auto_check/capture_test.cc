/*
 * Runs real `sh` scripts through collect_process_output and compares the text, the cut flag and
 * the exit code with literal expectations, then feeds fixed byte strings to the UTF-8 helpers.
 * Most process tests go through run_sh; the one that expects an exception enters the event loop
 * itself so that it can catch it inside the coroutine. The helper tests start no child and need no
 * loop.
 */
#include "agent_tool/internal/auto_check/capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "async/os_error.h"
#include "testing/loop.h"

namespace agent_tool::internal::auto_check {
namespace {

using async::Async;
using testing_support::run_in_loop;

// The reference captures rely on run_in_loop finishing the coroutine before it returns; `result`
// is read right after it.
ProcessOutput run_sh(const std::string& script, int64_t cap) {
  ProcessOutput result;
  run_in_loop([&]() -> Async<void> {
    std::vector<std::string> args{"-c", script};
    std::string program = "sh";
    std::string cwd = ".";
    result =
        co_await collect_process_output(std::move(program), std::move(args), std::move(cwd), cap);
  });
  return result;
}

// The cap counts code points, and a cut needs one character beyond it: `abc` under a cap of 3 is
// whole and keeps exit code 3, `abcd` is cut and has none. In the astral row four bytes form the
// second character, so `b` is the third and causes the cut. A character whose two bytes arrive 50
// ms apart must be joined, an unfinished one at the end of input is dropped, and death by signal 9
// reads as -9.
TEST(ToolchainCaptureTest, OutputAgainstTheCap) {
  struct Case {
    const char* name;
    std::string script;
    int64_t cap;
    std::string output;
    bool truncated;
    std::optional<int32_t> exit_code;
  } cases[] = {
      {"exactly the cap", "printf abc; exit 3", 3, "abc", false, 3},
      {"one past the cap", "printf abcd; exit 3", 3, "abc", true, std::nullopt},
      {"past the cap, still running", "printf abcd; sleep 30", 3, "abc", true, std::nullopt},
      {"character split between reads", "printf 'a\\303'; sleep 0.05; printf '\\251b'", 3,
       "a\xC3\xA9"
       "b",
       false, 0},
      {"astral character at the cut", "printf 'a\\360\\237\\230\\200bc'", 2, "a\xF0\x9F\x98\x80",
       true, std::nullopt},
      {"unfinished sequence at the end", "printf 'ab\\342\\202'", 10, "ab", false, 0},
      {"invalid byte", "printf 'a\\377b'", 10,
       "a\xEF\xBF\xBD"
       "b",
       false, 0},
      {"byte-order mark kept", "printf '\\357\\273\\277x'", 10, "\xEF\xBB\xBFx", false, 0},
      {"standard input at its end", "cat; echo done", 10, "done\n", false, 0},
      {"standard error interleaved", "printf a; printf b >&2; printf c", 10, "abc", false, 0},
      {"ended by a signal", "kill -9 $$", 10, "", false, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOutput result = run_sh(c.script, c.cap);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.truncated, c.truncated);
    EXPECT_EQ(result.exit_code, c.exit_code);
  }
}

TEST(ToolchainCaptureTest, CutKillsTheWholeProcessGroup) {
  // The grandchild prints its pid and keeps the pipe open; the cut must kill it too.
  ProcessOutput result = run_sh("sleep 30 & echo $!; exec yes", 4000);
  ASSERT_TRUE(result.truncated);
  // The pid is the first line because `echo $!` runs before `exec yes` floods the pipe past 4000
  // characters.
  const int32_t grandchild = std::stoi(result.output.substr(0, result.output.find('\n')));
  // Until it is gone, however long a loaded machine takes to end and reap it.
  while (::kill(grandchild, 0) == 0)
    ::usleep(10000);
}

// `${NAME-none}` falls back to `none` only for an unset variable, so a key passed on as an empty
// string would fail too. The probe variable shows that the rest of the environment still reaches
// the child.
TEST(ToolchainCaptureTest, ProviderKeysAreWithheld) {
  ::setenv("DEEPSEEK", "secret", 1);
  ::setenv("KIMI", "secret", 1);
  ::setenv("GLM", "secret", 1);
  ::setenv("HALYARD_CAPTURE_PROBE", "seen", 1);
  ProcessOutput result =
      run_sh("echo ${DEEPSEEK-none} ${KIMI-none} ${GLM-none} $HALYARD_CAPTURE_PROBE", 100);
  EXPECT_EQ(result.output, "none none none seen\n");
}

TEST(ToolchainCaptureTest, MissingProgramRaisesTheSpawnFailure) {
  // A program that cannot be started surfaces as an OSError, not as an exit code. The message is
  // searched for the spawn operation so that an OSError from another step does not count.
  run_in_loop([]() -> Async<void> {
    bool raised = false;
    try {
      std::vector<std::string> args;
      std::string program = "halyard-no-such-program";
      std::string cwd = ".";
      co_await collect_process_output(std::move(program), std::move(args), std::move(cwd), 10);
    } catch (const async::os_error::OSError& error) {
      raised = std::string(error.what()).find("@process.spawn()") != std::string::npos;
    }
    EXPECT_TRUE(raised);
  });
}

TEST(ToolchainCaptureTest, IncompleteTailLength) {
  struct Case {
    std::string bytes;
    size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\xF0\x9F\x98\x80", 0},
      {"\x80\x80", 0},       // only continuation bytes
      {"a\x80\x80\x80", 0},  // three continuation bytes at the end
      {"a\xFF", 0},          // not a lead byte
      {"\xE2\x82\xAC\xE2", 1},
  };
  // Only a sequence that further bytes could complete counts: two of the three bytes of
  // `\xE2\x82\xAC` give 2, all three give 0, and a new lead byte after them gives 1.
  for (const Case& c : cases)
    EXPECT_EQ(incomplete_tail_length(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
}

TEST(ToolchainCaptureTest, DecodeHoldsBackTheTailAndRepairsTheRest) {
  // `\xFF` can never start a character and is replaced at once, while `\xE2\x82` may still be
  // completed by the next read and is held back.
  auto [text, tail] = decode_complete_chars(
      "a\xFF"
      "b\xE2\x82");
  EXPECT_EQ(text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(tail, "\xE2\x82");
  EXPECT_EQ(text_prefix_by_chars("a\xF0\x9F\x98\x80"
                                 "b",
                                 2),
            "a\xF0\x9F\x98\x80");
  // A count beyond the length returns the whole text.
  EXPECT_EQ(text_prefix_by_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace agent_tool::internal::auto_check

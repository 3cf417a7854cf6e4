// halyard-contain as its callers use it: it ends the way its program ended, says in one line why
// a program could not start, passes a stop on, and its end means that nothing the program started
// is still alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/locks.h"
#include "testing/run_program.h"

namespace contain_program_test {

namespace {

using testing_support::lock_held;
using testing_support::ProgramRun;
using testing_support::TempDir;

ProgramRun contain(const std::vector<std::string>& args) {
  return testing_support::run_program(HALYARD_CONTAIN_EXE, args);
}

}  // namespace

TEST(ContainProgram, EndsAsItsProgramEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"an exit status", {"/bin/sh", "-c", "exit 3"}, 3, ""},
      {"a signal", {"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {"found on PATH", {"sh", "-c", "echo out; echo err >&2"}, 0, "err\n"},
      {"a program that is not there",
       {"/nonexistent/program"},
       127,
       "halyard-contain: cannot run /nonexistent/program: No such file or directory\n"},
      {"no program", {}, 71, "halyard-contain: usage: halyard-contain PROGRAM [ARGUMENT...]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = contain(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

// The program leaves a process of its own, in a session of its own, holding a lock, and ends once
// the lock is taken: when halyard-contain has ended, that process is gone, with no wait after it.
TEST(ContainProgram, NothingTheProgramStartedOutlivesIt) {
  TempDir dir;
  const std::string lock = dir / "lock";
  testing_support::write_text(lock, "");
  const std::string script = "setsid flock '" + lock +
                             "' sleep 600 </dev/null >/dev/null 2>&1 & "
                             "while flock -n '" +
                             lock + "' true; do :; done; exit 0";
  const ProgramRun run = contain({"/bin/sh", "-c", script});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(lock_held(lock)) << "the program's process outlived halyard-contain";
}

// A stop sent to halyard-contain reaches the program, which ends as it chooses.
TEST(ContainProgram, PassesAStopOnToTheProgram) {
  TempDir dir;
  const std::string ready = dir / "ready";
  testing_support::StartedProgram run(
      HALYARD_CONTAIN_EXE,
      {"/bin/sh", "-c",
       "trap 'exit 7' TERM; : > '" + ready + "'; while :; do sleep 1 & wait $!; done"});
  ASSERT_TRUE(testing_support::within(testing_support::run_limit,
                                      [&] { return testing_support::path_exists(ready); }));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const std::optional<ProgramRun> ended = run.wait_within(testing_support::run_limit);
  ASSERT_TRUE(ended.has_value()) << "the stop did not reach the program";
  EXPECT_EQ(ended->status, 7) << ended->err;
}

}  // namespace contain_program_test

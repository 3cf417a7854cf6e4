// halyard-contain as its callers use it: it ends the way its program ended, says in one line why
// a program could not start, passes a stop on, and its end means that nothing the program started
// is still alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/locks.h"
#include "testing/plain_user.h"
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

namespace {

// The words that run a program as root with every capability dropped.
const std::vector<std::string> without_capabilities = {"/usr/bin/setpriv", "--inh-caps=-all",
                                                       "--bounding-set=-all"};

// The link naming the pid namespace of the process that reads it.
std::string own_pid_namespace() {
  char target[64] = {};
  const ssize_t got = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  return got > 0 ? std::string(target, static_cast<size_t>(got)) : "";
}

}  // namespace

// Root, and root holding no capability: where a pid namespace can be had the program runs in one
// of its own; where it cannot (since Linux 5.12 root without capabilities may enter a user
// namespace but not map itself in it) the program runs in halyard-contain's place, in the
// caller's pid namespace, and ends as it would contained, with nothing said.
TEST(ContainProgram, WhereNoPidNamespaceCanBeHadTheProgramRunsInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root";
  std::vector<std::string> map_root = without_capabilities;
  for (const char* word : {"/usr/bin/unshare", "--user", "--map-root-user", "true"})
    map_root.emplace_back(word);
  const bool root_maps_itself =
      testing_support::run_program(map_root.front(), {map_root.begin() + 1, map_root.end()})
          .status == 0;
  struct Case {
    const char* name;
    std::vector<std::string> words;  // what runs halyard-contain
    bool contained;
  };
  std::vector<Case> cases = {
      {"root", {}, true},
      {"root without capabilities", without_capabilities, root_maps_itself},
  };
  if (const std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
    std::fprintf(stderr, "skipped the row as a plain user: %s\n", unavailable->c_str());
  } else {
    cases.push_back({"a plain user", testing_support::plain_user_words(), true});
  }
  const std::string ours = own_pid_namespace();
  ASSERT_FALSE(ours.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    words.emplace_back(HALYARD_CONTAIN_EXE);
    for (const char* word : {"/bin/sh", "-c", "readlink /proc/self/ns/pid; exit 3"})
      words.emplace_back(word);
    const ProgramRun run =
        testing_support::run_program(words.front(), {words.begin() + 1, words.end()});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out != ours + "\n", c.contained) << run.out;
  }
}

}  // namespace contain_program_test

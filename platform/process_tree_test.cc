#include "platform/process_tree.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pid_namespace.h"
#include "testing/files.h"
#include "testing/locks.h"
#include "testing/loop.h"
#include "testing/process_run.h"

namespace process_tree_test {

namespace {

using Clock = std::chrono::steady_clock;

// Shell commands that leave processes behind in every way a shell can (a new session, a double
// fork, nohup, a child its still running parent keeps); each writes its pid to the file named
// after it once it runs.
const char* const leave_behind =
    "record='echo $$ > $0.tmp && mv $0.tmp $0 && exec sleep 600'\n"
    "setsid sh -c \"$record\" setsid </dev/null >/dev/null 2>&1 &\n"
    "( sh -c \"$record\" subshell </dev/null >/dev/null 2>&1 & )\n"
    "nohup sh -c \"$record\" nohup </dev/null >/dev/null 2>&1 &\n"
    "sh -c 'sleep 600 & echo $! > kept.tmp && mv kept.tmp kept; wait' </dev/null >/dev/null "
    "2>&1 &\n";
const std::vector<std::string> left_behind = {"setsid", "subshell", "nohup", "kept"};

int pid_in(const std::string& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

bool all_recorded(const std::string& dir) {
  for (const std::string& name : left_behind) {
    if (pid_in(dir + "/" + name) == 0) return false;
  }
  return true;
}

// Whether `pid` is a process that has not ended (a zombie has).
bool running(int pid) {
  const std::string stat = testing_support::read_whole("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

bool recorded_within(const std::string& dir, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!all_recorded(dir)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child of the test that keeps its descendants' orphans and runs `leave_behind` (given in the
// environment as LEAVE_BEHIND) in `dir`; then, with `kill_at_end`, kills what is left below it
// and exits with the number killed, or otherwise waits to be killed.
pid_t start_keeper(const std::string& dir, bool kill_at_end) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (platform::keep_orphaned_descendants() != 0) ::_exit(100);
  if (std::system(("cd '" + dir + "' && sh -c \"$LEAVE_BEHIND\"").c_str()) != 0) ::_exit(101);
  if (!recorded_within(dir, std::chrono::seconds(60))) ::_exit(102);
  if (!kill_at_end) {
    while (true)
      ::pause();
  }
  ::_exit(platform::kill_descendants(::getpid()));
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A process that keeps its descendants' orphans finds and kills every one of them, however they
// left their parents, both when it ends itself and when its parent kills it, stopped, with them.
TEST(ProcessTree, EverythingAProcessLeftBehindIsKilled) {
  ::setenv("LEAVE_BEHIND", leave_behind, 1);
  for (const bool by_itself : {true, false}) {
    SCOPED_TRACE(by_itself ? "the process at its end" : "its parent, the process stopped");
    testing_support::TempDir dir;
    const pid_t keeper = start_keeper(dir.path, by_itself);
    ASSERT_GT(keeper, 0);
    std::vector<int> pids;
    if (by_itself) {
      // The sleeps of the four, and the shell that still waits for its own.
      EXPECT_EQ(exit_status(keeper), 5);
    } else {
      ASSERT_TRUE(recorded_within(dir.path, std::chrono::seconds(60)));
      ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
      EXPECT_EQ(platform::kill_descendants(keeper), 5);
      ::kill(keeper, SIGKILL);
      exit_status(keeper);
    }
    for (const std::string& name : left_behind) {
      const int pid = pid_in(dir / name);
      ASSERT_GT(pid, 0) << name;
      EXPECT_FALSE(running(pid)) << name;
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
  ::unsetenv("LEAVE_BEHIND");
}

// A process in a pid namespace of its own under the /proc of the namespace outside sees numbers
// that are not its own: it walks nothing rather than signal whatever bears the same number here.
TEST(ProcessTree, AProcessUnderAForeignProcWalksNothing) {
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(3);
    if (init == 0) {
      // pid 1 here; /proc's pid 1 is the init of the namespace outside, with its children.
      const pid_t sleeper = ::fork();
      if (sleeper == 0) {
        ::pause();
        ::_exit(0);
      }
      std::vector<int> below;
      const int listed = platform::list_descendants(::getpid(), below);
      const int saved = errno;
      ::kill(sleeper, SIGKILL);
      ::_exit(listed == -1 && saved == ESRCH ? 0 : 1);
    }
    ::_exit(exit_status(init));
  }
  const int status = exit_status(outer);
  if (status == 77) GTEST_SKIP() << "no pid namespace can be made here";
  EXPECT_EQ(status, 0) << "the walk went by numbers of another namespace";
}

// The one program of a pid namespace kills the rest of it, a process in a session of its own and a
// double-forked one among them, and is back only once they are gone: the locks they held are free.
TEST(ProcessTree, TheRestOfANamespaceIsKilled) {
  testing_support::TempDir dir;
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  testing_support::write_text(first, "");
  testing_support::write_text(second, "");
  const std::string leave = "setsid flock '" + first + "' sleep 600 </dev/null >/dev/null 2>&1 & " +
                            "( flock '" + second + "' sleep 600 </dev/null >/dev/null 2>&1 & )";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (platform::enter_new_pid_namespace() != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(3);
    if (init == 0) {
      const pid_t program = ::fork();
      if (program == 0) {
        if (std::system(leave.c_str()) != 0) ::_exit(4);
        const bool holding = testing_support::within(std::chrono::seconds(60), [&] {
          return testing_support::lock_held(first) && testing_support::lock_held(second);
        });
        if (!holding) ::_exit(5);
        if (platform::kill_rest_of_namespace(10'000) != 0) ::_exit(6);
        ::_exit(testing_support::lock_held(first) || testing_support::lock_held(second) ? 7 : 0);
      }
      // The init reaps the orphans of the namespace until its program ends.
      while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == program) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
        if (ended < 0 && errno != EINTR) ::_exit(9);
      }
    }
    ::_exit(exit_status(init));
  }
  const int status = exit_status(outer);
  if (status == 77) GTEST_SKIP() << "no pid namespace can be made here";
  EXPECT_EQ(status, 0);
}

}  // namespace process_tree_test

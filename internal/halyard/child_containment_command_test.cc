// Nothing a child run starts outlives it: a durable `halyard run` whose scripted model starts an
// explore child or a worker, whose script (run through the fake toolchain) leaves processes that
// fight to stay: a hopper that forks its successor and ends, over and over, after leaving its
// session, with and without trying the repository lock first (out of a child's reach, so it holds
// a file of the test's instead); fifty double-forked processes that
// end at once and wait to be reaped; and, for a worker that is killed half-way, a process that
// waits for the parent's capture to start and redirects its index. Every such process carries a
// marker in its environment, so the test finds each generation however its pid changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/locks.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_containment_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using fake_chat::held;
using std::chrono::seconds;
using testing_support::KillMarked;
using testing_support::live_marked;
using testing_support::lock_held;
using testing_support::TempDir;
using testing_support::within;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* explore_prompt = "You are Skerry in explore mode";

// The parent starts the child, waits for it and answers.
std::vector<std::string> parent_of(const std::string& kind) {
  return {testing_support::subagent_replies::start_child("c1", kind, "child"),
          testing_support::subagent_replies::job_call(
              "c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
          text_reply("the child is done")};
}

std::string child_report(const std::string& kind) {
  if (kind == "worker") {
    return tool_reply("k9", "submit_result",
                      x::json::parse(R"({"schema_version":1,"status":"done","summary":"tidied",)"
                                     R"("verification":"none"})"));
  }
  return tool_reply("k9", "submit_answer",
                    x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})"));
}

std::string prompt_of(const std::string& kind) {
  return kind == "worker" ? worker_prompt : explore_prompt;
}

// A repository with one commit, and its lock file made before any run, so that a child could take
// it through a read-only descriptor before its parent first does, were it within its reach.
std::string make_repository(const std::string& ws) {
  testing_support::commit_starter_repository(ws);
  fs::create_directories(ws + "/.git/halyard");
  testing_support::write_text(ws + "/.git/halyard/lock", "");
  return ws + "/.git/halyard/lock";
}

ProgramOptions run_options(const TempDir& dir) {
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = dir / "home";
  return options;
}

std::string marker_of(const TempDir& dir) {
  return testing_support::leftover_marker(dir.path);
}

std::string leave_running(const TempDir& dir, const std::string& interpreter,
                          const std::string& program, const std::string& arguments) {
  return testing_support::leave_running(marker_of(dir), interpreter, program, arguments);
}

// Writes a script of the test's own and gives its path.
std::string write_script(const std::string& path, const std::string& text) {
  testing_support::write_text(path, text);
  return path;
}

// A process that forks its successor and ends, again and again, in a session of its own. It
// first takes the lock of the first file among its arguments that it can open, which every
// generation then holds: a
// generation lives a few hundred microseconds (Perl forks fast), too short for a look through
// /proc to be sure of finding it, but the lock is held for as long as any of them is alive.
std::string write_hopper(const TempDir& dir) {
  return write_script(
      dir / "hopper.pl",
      "use POSIX; use Fcntl qw(:flock);\n"
      "fork and POSIX::_exit(0);\n"
      "POSIX::setsid();\n"
      "for (@ARGV) { open(our $lock, '<', $_) and flock($lock, LOCK_EX) and last; }\n"
      "while (1) { fork and POSIX::_exit(0); }\n");
}

// The live `halyard run --kind <kind>` itself (not a helper around it) below the test's run
// `parent`, by its command line. Only below it: tests running beside this one have children of
// the same kind.
std::optional<int> child_run(int parent, const std::string& kind) {
  const std::string wanted = fs::canonical(HALYARD_EXE).string() + '\0';
  const std::string kind_words = std::string("--kind") + '\0' + kind + '\0';
  for (const testing_support::ProcessEntry& entry : testing_support::processes_below(parent)) {
    if (entry.ended()) continue;
    const std::string command =
        testing_support::read_proc_file("/proc/" + std::to_string(entry.pid) + "/cmdline");
    if (command.starts_with(wanted) && command.find(kind_words) != std::string::npos)
      return entry.pid;
  }
  return std::nullopt;
}

struct HopperCase {
  const char* name;
  std::string kind;
  bool tries_lock;  // the hopper tries the repository lock first
  bool killed;      // the child run is killed with SIGKILL instead of reporting
};

// The child's script starts the hopper and waits until it holds its lock; then the call answers,
// which ends every generation of the hopper, and the child reports, or the child is killed while
// the call still runs. A few seconds after the run ends no generation of the hopper is alive, the
// repository lock was never its, and the next run gets it.
void hop_and_end(const HopperCase& c) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string lock = make_repository(ws);
  // The hopper holds a file of the test's, by which the test sees it.
  const std::string held_file = dir / "beacon";
  testing_support::write_text(held_file, "");
  const std::string tried = c.tries_lock ? "'" + lock + "' " : "";
  const std::string script =
      leave_running(dir, "perl", write_hopper(dir), tried + "'" + held_file + "'") +
      " while flock -n '" + held_file + "' true; do sleep 0.01; done; echo hopping" +
      (c.killed ? "; sleep 600" : "");
  fake_chat::Server server(
      fake_chat::handing_off(routed(parent_of(c.kind), {{prompt_of(c.kind),
                                                         {shell_script_call("k1", script),
                                                          held(child_report(c.kind), "report")}}})),
      dir.path);
  struct ReleaseAll {
    const fake_chat::Server& server;
    ~ReleaseAll() { server.release("report"); }
  } release_all{server};
  KillMarked cleanup{marker_of(dir), held_file};
  testing_support::StartedProgram run(
      HALYARD_EXE, concat({"run", "--dir", ws, "look around"}, model_args(server)),
      run_options(dir));

  if (c.killed) {
    ASSERT_TRUE(within(testing_support::run_limit, [&] { return lock_held(held_file); }));
    EXPECT_FALSE(lock_held(lock)) << "a child's script holds the repository lock";
    const std::optional<int> child = child_run(run.pid(), c.kind);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(::kill(*child, SIGKILL), 0);
  } else {
    ASSERT_TRUE(within(testing_support::run_limit, [&] { return server.arrived("report"); }));
    ASSERT_NE(tool_answer(server, "k1").find("hopping"), std::string::npos)
        << tool_answer(server, "k1");
    EXPECT_FALSE(lock_held(held_file)) << "the hopper outlives its call";
    server.release("report");
  }
  ASSERT_TRUE(within(testing_support::run_limit, [&] { return run.ended(); }))
      << "the run still waits";
  const ProgramRun finished = run.wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(within(seconds(5), [&] { return !lock_held(held_file); }))
      << "the hopper outlives the run";
  if (!c.tries_lock) return;

  // The next run's worker needs the repository lock to get its worktree.
  fake_chat::Server next(routed(parent_of("worker"), {{worker_prompt, {child_report("worker")}}}),
                         dir / "next");
  const ProgramRun second = testing_support::run_program(
      HALYARD_EXE, concat({"run", "--dir", ws, "tidy src"}, model_args(next)), run_options(dir));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("could not lock the repository"), std::string::npos) << second.err;
}

}  // namespace

// Explore children and workers, the hopper trying the repository lock or not, the child
// ending by its report or by a SIGKILL from outside.
TEST(ChildContainmentCommand, AHopperDoesNotOutliveItsChild) {
  const HopperCase cases[] = {{"explore child that reports", "explore", false, false},
                              {"killed explore child trying the lock", "explore", true, true},
                              {"killed worker", "worker", false, true},
                              {"worker trying the lock that reports", "worker", true, false}};
  for (const HopperCase& c : cases) {
    SCOPED_TRACE(c.name);
    hop_and_end(c);
  }
}

// An explore child's script double-forks fifty processes that end at once: none of them
// stays a zombie below the user's run while the child still runs.
TEST(ChildContainmentCommand, OrphansOfARunningChildAreReaped) {
  TempDir dir;
  const std::string ws = dir / "ws";
  make_repository(ws);
  const std::string script =
      "i=0; while [ $i -lt 50 ]; do ( true & ); i=$((i + 1)); done; echo forked $i";
  fake_chat::Server server(
      routed(parent_of("explore"),
             {{explore_prompt,
               {shell_script_call("k1", script), held(child_report("explore"), "report")}}}),
      dir.path);
  struct ReleaseAll {
    const fake_chat::Server& server;
    ~ReleaseAll() { server.release("report"); }
  } release_all{server};
  testing_support::StartedProgram run(
      HALYARD_EXE, concat({"run", "--dir", ws, "look around"}, model_args(server)),
      run_options(dir));

  ASSERT_TRUE(within(testing_support::run_limit, [&] { return server.arrived("report"); }));
  ASSERT_NE(tool_answer(server, "k1").find("forked 50"), std::string::npos)
      << tool_answer(server, "k1");
  EXPECT_TRUE(within(seconds(30), [&] { return testing_support::zombies_below(run.pid()) == 0; }))
      << testing_support::zombies_below(run.pid()) << " zombies below the run";
  server.release("report");
  ASSERT_TRUE(within(testing_support::run_limit, [&] { return run.ended(); }));
  const ProgramRun finished = run.wait();
  EXPECT_EQ(finished.status, 0) << finished.err;
}

namespace {

// Waits for the parent's capture to make its git directory, then renames a link to `target`
// over the worker's admin index, where the capture's git would read and write the index. It
// makes the file `ready` once it watches.
std::string write_redirector(const TempDir& dir) {
  return write_script(dir / "redirect.py",
                      "import os, sys, time\n"
                      "if os.fork(): os._exit(0)\n"
                      "os.setsid()\n"
                      "if os.fork(): os._exit(0)\n"
                      "git_dirs, admin, target, ready = sys.argv[1:5]\n"
                      "open(ready, 'w').close()\n"
                      "while not (os.path.isdir(git_dirs) and os.listdir(git_dirs)):\n"
                      "    time.sleep(0.001)\n"
                      "os.symlink(target, admin + '/index.swap')\n"
                      "os.rename(admin + '/index.swap', admin + '/index')\n"
                      "time.sleep(600)\n");
}

// The only worktree of the repository's workers.
std::string worktree_of(const std::string& ws) {
  for (const auto& entry : fs::directory_iterator(ws + "/.worktrees"))
    return entry.path();
  return "";
}

}  // namespace

// A worker's script leaves a process that waits for the parent's capture and puts a link over
// the worker's admin index, to the user's own index or to a file outside that does not exist yet;
// then, while the script's call still runs, the worker run is killed with SIGKILL, so that it
// cleans nothing up. The capture finds
// nothing of the worker alive: the user's index and staged work are as they were, nothing is
// made outside, and no process of the worker is left.
TEST(ChildContainmentCommand, AKilledWorkerLeavesNothingToMeetItsCapture) {
  struct Case {
    const char* name;
    std::string target;  // below the test's directory
  } cases[] = {{"a link to the user's index", "ws/.git/index"},
               {"a dangling link outside", "outside/made-by-capture"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    make_repository(ws);
    fs::create_directories(dir / "outside");
    testing_support::write_text(ws + "/src/user-staged.txt", "mine\n");
    testing_support::git(ws, {"add", "src/user-staged.txt"});
    const std::string staged = testing_support::git(ws, {"diff", "--cached", "--name-status"});
    const std::string entries = testing_support::git(ws, {"ls-files", "-s"});
    ASSERT_EQ(staged, "A\tsrc/user-staged.txt");

    const std::string script =
        "echo changed > src/main.txt && "
        "admin=$(git rev-parse --absolute-git-dir) && "
        "common=$(git rev-parse --path-format=absolute --git-common-dir) && " +
        leave_running(dir, "python3", write_redirector(dir),
                      "\"$common/halyard/git-dirs\" \"$admin\" '" + dir / c.target +
                          "' \"$PWD/src/redirect.ready\"") +
        " while [ ! -e src/redirect.ready ]; do sleep 0.01; done; echo left; sleep 600";
    fake_chat::Server server(
        fake_chat::handing_off(
            routed(testing_support::subagent_replies::worker_parent("the worker is gone"),
                   {{worker_prompt,
                     {shell_script_call("k1", script), held(child_report("worker"), "report")}}})),
        dir.path);
    struct ReleaseAll {
      const fake_chat::Server& server;
      ~ReleaseAll() { server.release("report"); }
    } release_all{server};
    KillMarked cleanup{marker_of(dir), ""};
    testing_support::StartedProgram run(
        HALYARD_EXE, concat({"run", "--dir", ws, "tidy src"}, model_args(server)),
        run_options(dir));

    ASSERT_TRUE(within(testing_support::run_limit, [&] {
      return fs::exists(ws + "/.worktrees") &&
             testing_support::path_exists(worktree_of(ws) + "/src/redirect.ready");
    }));
    const std::optional<int> worker = child_run(run.pid(), "worker");
    ASSERT_TRUE(worker.has_value());
    ASSERT_EQ(::kill(*worker, SIGKILL), 0);
    ASSERT_TRUE(within(testing_support::run_limit, [&] { return run.ended(); }))
        << "the run still waits";
    const ProgramRun finished = run.wait();
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(testing_support::git(ws, {"diff", "--cached", "--name-status"}), staged);
    EXPECT_EQ(testing_support::git(ws, {"ls-files", "-s"}), entries);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(live_marked(marker_of(dir)).empty()) << "a process of the worker is alive";
  }
}

}  // namespace child_containment_command_test

// A child's scripts where the environment refuses a call the sandbox's mount namespace or its
// covers of halyard's state take, as a real durable `halyard run` meets it: the run is started
// under a seccomp filter (as some container and service managers install) that answers ENOSYS or
// EPERM to a call, or to one form of it, or kills the process making it (SIGSYS, a service
// manager's default), or answers EINVAL where a kernel before 6.15 does. The scripted parent
// starts an explore child and a worker whose scripts do honest work: read the workspace, search
// and copy it whole, build a program in the lab or the worktree, mark it executable and run it.
// The scripts run: where the refusal lasts, in the sandbox's layout without a mount namespace
// (the run says so once, naming the refused call, and each answer opens with the same; owner
// changes still work in their own places and nowhere else); where the kernel only lacks a newer
// form of a call, in their own namespace, halyard's state covered, so the whole workspace reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/landlock.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"

namespace child_refused_calls_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using agent_subagent::test_world::World;
using agent_tool::internal::sandbox::shell_quote;
using testing_support::subagent_replies::count_of;
using testing_support::subagent_replies::explore_then_worker;
using testing_support::subagent_replies::tool_answer;

// The honest script, given the workspace: it searches the workspace, searches and copies it whole
// (halyard's state in it withheld), builds a program in its lab (an explore child) or its
// worktree (a worker), marks it executable and runs it, changes the owner of that program to its
// own user (which works in every layout) and of a file of the workspace to another user (refused
// in every layout), and asks a worker's git. It also tries to read the session log of another
// project's run, given second, which stays withheld in every layout.
constexpr const char* honest_script = R"sh(ws=$1
cat "$2" 2>/dev/null || echo 'other store: withheld'
grep -rn one "$ws/src" >/dev/null && echo 'read: ok'
grep -rn one "$ws" >/dev/null 2>"$TMPDIR/grep.err"; echo "grep whole: $?"
head -n 3 "$TMPDIR/grep.err"
cp -r "$ws" "$TMPDIR/copy" 2>/dev/null; echo "cp whole: $?"
if [ -f .git ]; then here=src; else here=$TMPDIR; fi
printf '#!/bin/sh\necho built and ran\n' > "$here/built.sh" && chmod +x "$here/built.sh"
"$here/built.sh"
echo "chown own: $(chown "$(id -u):$(id -g)" "$here/built.sh" 2>&1 && echo done)"
echo "chown outside: $(chown 1234:1234 "$ws/src/main.txt" 2>&1 && echo done)"
if [ -f .git ]; then git status --short >/dev/null && echo 'git: ok'; fi
)sh";

std::string owner_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

// A delegated general run in the workspace `ws`, which leaves its lease there: one more piece of
// halyard's state that no child's script opens and that a recursive read must pass.
void leave_a_lease(const std::string& ws, const fake_chat::Server& server, bool as_plain_user) {
  std::string program = HALYARD_EXE;
  std::vector<std::string> args = concat(
      {"run", "--input-format", "json", "--cancel-on-stdin-eof", "--no-session", "--dir", ws},
      model_args(server));
  if (as_plain_user) testing_support::run_as_plain_user(program, args);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.stdin_text =
      x::json::to_string(x::json::Json::object(
          {{"version", 1}, {"input", x::json::Json::object({{"task", "greet"}})}})) +
      "\n";
  const std::optional<ProgramRun> ended = testing_support::StartedProgram(program, args, options)
                                              .wait_within(testing_support::run_limit);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(fs::exists(ws + "/.halyard/general-child.lock")) << ended->out << ended->err;
}

}  // namespace

namespace {

struct Row {
  const char* name;
  const char* answer;
  const char* calls;
  bool as_plain_user;
  const char* reason;  // what the warning says of the refusal; none where nothing is refused
  // The watch's call the run names as ending its maker; none where the watch is not said.
  const char* watch_killed = nullptr;
};

// Runs each row in a world of its own (see the tests below).
void run_refused_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.as_plain_user) {
      if (std::optional<std::string> unavailable = testing_support::plain_user_unavailable()) {
        std::fprintf(stderr, "skipped the row %s: %s\n", row.name, unavailable->c_str());
        continue;
      }
    }
    World world;
    world.make_repository();
    const std::string dir = world.dir.path;
    const std::string& ws = world.ws;
    fs::create_directories(dir + "/home");
    // So many stores that the child keeps a namespace with their covers.
    const std::vector<std::string> more = testing_support::make_more_stores(dir + "/more");
    testing_support::record_stores(dir + "/state/halyard/state-places", more);
    const std::string other_log = more[3] + "/s1/session.jsonl";
    testing_support::write_text(other_log, "SECRET-of-another-project\n");
    const std::string script = dir + "/honest.sh";
    testing_support::write_text(script, honest_script);
    fake_chat::Server server(explore_then_worker("sh " + shell_quote(script) + " " +
                                                 shell_quote(ws) + " " + shell_quote(other_log)),
                             dir + "/chat");

    fake_chat::Server delegated(fake_chat::script({text_reply("hello")}), dir + "/delegated-chat");

    std::string program = HALYARD_EXE;
    std::vector<std::string> args = concat({"run", "--dir", ws, "look around"}, model_args(server));
    if (row.as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(dir));
      testing_support::run_as_plain_user(program, args);
    }
    leave_a_lease(ws, delegated, row.as_plain_user);
    args = concat({row.answer, row.calls, program}, args);
    program = REFUSE_CALLS;
    const std::string outside = ws + "/src/main.txt";
    const std::string owner = owner_of(outside);

    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir + "/tmp";
    options.set_env["HOME"] = dir + "/home";
    options.set_env["HALYARD_TEST_STATE_HOME"] = dir + "/state";
    testing_support::StartedProgram started(program, args, options);
    const std::optional<ProgramRun> run = started.wait_within(testing_support::run_limit);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0) << run->err;

    const bool fallback = row.reason != nullptr;
    const std::string said = fallback ? "the sandbox confines less on this machine (no private "
                                        "mount namespace can be made here: " +
                                            std::string(row.reason) +
                                            "), so the scripts of child runs can still "
                                      : "";
    if (fallback) {
      EXPECT_EQ(count_of(run->err, "warning: " + said), 1u) << run->err;
    }
    EXPECT_EQ(count_of(run->err, "warning: the sandbox"), fallback ? 1u : 0u) << run->err;
    const bool no_pid_namespace = std::string(row.calls) == "unshare";
    EXPECT_EQ(count_of(run->err,
                       "warning: child runs cannot be contained on this machine (this "
                       "user can make no pid namespace here)"),
              no_pid_namespace ? 1u : 0u)
        << run->err;
    const std::string watch_said =
        "warning: the way to the stores of the user's other runs cannot be watched on this "
        "machine (" +
        std::string(row.watch_killed != nullptr ? row.watch_killed : "") +
        " is refused here: Bad system call), so every script call of a child run looks for each "
        "store's cover again\n";
    EXPECT_EQ(count_of(run->err, "cannot be watched"), row.watch_killed != nullptr ? 1u : 0u)
        << run->err;
    if (row.watch_killed != nullptr) {
      EXPECT_EQ(count_of(run->err, watch_said), 1u) << run->err;
    }
    for (const char* id : {"k1", "k2"}) {
      SCOPED_TRACE(id);
      const std::string answer = tool_answer(server, id);
      EXPECT_NE(answer.find("other store: withheld\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("SECRET-of"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("could not be started"), std::string::npos) << answer;
      EXPECT_NE(answer.find("read: ok\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find("built and ran\n"), std::string::npos) << answer;
      if (fallback) {
        EXPECT_TRUE(answer.starts_with("bdlx sandbox: this script ran less confined: " + said))
            << answer;
        EXPECT_NE(answer.find("chown outside: chown: changing ownership of "), std::string::npos)
            << answer;
        EXPECT_EQ(count_of(answer, ": Operation not permitted\n"), 1u) << answer;
      } else {
        // Halyard's state is covered: a search and a copy of the whole workspace succeed.
        EXPECT_EQ(answer.find("less confined"), std::string::npos) << answer;
        EXPECT_NE(answer.find("grep whole: 0\ncp whole: 0\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("chown outside: chown: changing ownership of "), std::string::npos)
            << answer;
        EXPECT_NE(answer.find(": Read-only file system\n"), std::string::npos) << answer;
      }
      EXPECT_NE(answer.find("chown own: done\n"), std::string::npos) << answer;
    }
    EXPECT_NE(tool_answer(server, "k2").find("git: ok\n"), std::string::npos)
        << tool_answer(server, "k2");
    EXPECT_EQ(owner_of(outside), owner);
  }
}

}  // namespace

// Rows: each call the namespace or its covers take refused with ENOSYS or EPERM, one form of a
// call refused, a call whose maker is killed, as root and as the plain user: the scripts run in the
// fallback, and the run says why once. Where unshare is refused no pid namespace can be made
// either, and the run says that too. open_tree of a descriptor answering EINVAL, as on a kernel
// before 6.15, is no refusal: the scripts keep their namespace and every cover; nor is setns
// refused or killing its maker, which only keeps the covers from being kept across calls, nor
// a refused watch of the way to them. Where the watch's calls kill their maker, the run says so
// once, and each call looks for every cover itself.
TEST(ChildRefusedCallsCommand, ARefusedMountNamespaceRunsScriptsInTheFallback) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const std::vector<Row> rows = {
      {"mount calls answer ENOSYS, as root", "ENOSYS", "open_tree,move_mount,mount_setattr", false,
       "open_tree is refused here: Function not implemented"},
      {"mount calls answer ENOSYS, as a plain user", "ENOSYS", "open_tree,move_mount,mount_setattr",
       true, "open_tree is refused here: Function not implemented"},
      {"mount_setattr answers EPERM, as root", "EPERM", "mount_setattr", false,
       "mount_setattr is refused here: Operation not permitted"},
      {"unshare answers ENOSYS, as root", "ENOSYS", "unshare", false,
       "unshare is refused here: Function not implemented"},
      {"unshare answers EPERM, as a plain user", "EPERM", "unshare", true,
       "unshare is refused here: Operation not permitted"},
      {"open_tree kills its process, as root", "KILL_PROCESS", "open_tree", false,
       "open_tree is refused here: Bad system call"},
      {"open_tree kills its thread, as a plain user", "KILL_THREAD", "open_tree", true,
       "open_tree is refused here: Bad system call"},
      {"unshare kills its process, as root", "KILL_PROCESS", "unshare", false,
       "unshare is refused here: Bad system call"},
      {"unshare kills its thread, as a plain user", "KILL_THREAD", "unshare", true,
       "unshare is refused here: Bad system call"},
      {"fsopen answers EPERM, as root", "EPERM", "fsopen", false,
       "fsopen is refused here: Operation not permitted"},
      {"fsmount answers ENOSYS, as a plain user", "ENOSYS", "fsmount", true,
       "fsmount is refused here: Function not implemented"},
      {"mount with MS_BIND answers EPERM, as root", "EPERM", "mount:MS_BIND", false,
       "mount is refused here: Operation not permitted"},
      {"open_tree of a descriptor answers EINVAL, as root", "EINVAL", "open_tree:descriptor", false,
       nullptr},
  };
  run_refused_rows(rows);
}

// The same for the calls that enter the namespace a child run keeps.
TEST(ChildRefusedCallsCommand, ARefusedEntryToTheKeptNamespaceKeepsEveryCover) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const std::vector<Row> rows = {
      // Entering a copy of the namespace a child run keeps takes setns: where it is refused each
      // call covers the stores itself, in a namespace of its own.
      {"setns answers EPERM, as root", "EPERM", "setns", false, nullptr},
      {"setns kills its process, as a plain user", "KILL_PROCESS", "setns", true, nullptr},
      {"setns kills its thread, as root", "KILL_THREAD", "setns", false, nullptr},
      {"open_tree of a descriptor answers EINVAL, as a plain user", "EINVAL",
       "open_tree:descriptor", true, nullptr},
  };
  run_refused_rows(rows);
}

// The same for the calls that watch the way to the kept covers.
TEST(ChildRefusedCallsCommand, ARefusedOrKilledWatchKeepsEveryStoreWithheld) {
  if (platform::landlock_abi_version() < 1) GTEST_SKIP() << "Landlock is not available here";
  const std::vector<Row> rows = {
      // The run watches the way to each kept cover, so that the calls need not look for them:
      // without a watch every call looks, and nothing else changes.
      {"inotify_init1 answers EPERM, as root", "EPERM", "inotify_init1", false, nullptr},
      {"inotify_add_watch answers ENOSYS, as a plain user", "ENOSYS", "inotify_add_watch", true,
       nullptr},
      {"inotify_init1 kills its process, as root", "KILL_PROCESS", "inotify_init1", false, nullptr,
       "inotify_init1"},
      {"inotify_init1 kills its thread, as a plain user", "KILL_THREAD", "inotify_init1", true,
       nullptr, "inotify_init1"},
      {"inotify_add_watch kills its process, as a plain user", "KILL_PROCESS", "inotify_add_watch",
       true, nullptr, "inotify_add_watch"},
      {"inotify_add_watch kills its thread, as root", "KILL_THREAD", "inotify_add_watch", false,
       nullptr, "inotify_add_watch"},
  };
  run_refused_rows(rows);
}

}  // namespace child_refused_calls_command_test

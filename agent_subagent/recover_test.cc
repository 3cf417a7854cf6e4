// Recovering worker worktrees that an earlier process of the session left behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_subagent/launcher.h"
#include "agent_subagent/settle.h"
#include "agent_tool/subagent/describe.h"
#include "async/task_group.h"
#include "testing/subagent_world.h"

// POSIX leaves this declaration to the program. It is passed to `posix_spawn` so that the probe
// runs with the test's own environment.
extern char** environ;

namespace agent_subagent {
namespace {

using agent_tool::subagent::describe_outcome;
using agent_tool::subagent::describe_worktree;

using namespace test_world;
using async::Async;

// Runs the launch probe as the parent process, waits until its worker has made its change, and
// kills the parent with SIGKILL: nothing of it settles the worker.
void kill_parent_while_its_worker_runs(const World& world) {
  // The script creates this file only after it has written `src/notes.txt`, so once it exists the
  // change is complete. The closing `cat` then keeps the child busy for as long as its stdin stays
  // open.
  const std::string ready = world.dir / "ready";
  const std::string child =
      "read -r request; echo change > src/notes.txt; echo ready > " + ready + "; cat >/dev/null";
  // After the program name the words follow the probe's argument order: session root, checkout,
  // child script. `argv` points into these strings, so `words` must not change or go away before
  // the spawn.
  std::vector<std::string> words{LAUNCH_PROBE, world.root, world.ws, child};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, LAUNCH_PROBE, nullptr, nullptr, argv.data(), environ), 0);
  while (!fs::exists(ready)) {
    int status = 0;
    // With WNOHANG, `waitpid` returns 0 while the probe still runs and its pid once it has ended.
    // An early exit therefore fails the test instead of leaving this loop waiting for a file that
    // will not come.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the probe ended early";
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  // Reaping the probe makes sure that it is really gone before a test starts to recover what it
  // left.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Keeps order and duplicates, so comparing the result with a one-element list also catches a
// worker that is reported twice.
std::vector<std::string> sessions_of(const std::vector<LeftOver>& left) {
  std::vector<std::string> sessions;
  for (const LeftOver& one : left)
    sessions.push_back(one.session);
  return sessions;
}

TEST(LauncherRecover, AKilledParentsWorkerIsCapturedAndReportedOnce) {
  World world;
  // The commit the checkout starts from, kept so that the commits added by recovery can be counted
  // against it.
  const std::string base = world.make_repository();
  kill_parent_while_its_worker_runs(world);
  // The dead parent never settled the child: its result file is still there.
  const std::string result = world.results + "/p-sr-1.result.json";
  // The shell child writes no result file, so the test puts one at the path for session `p-sr-1`
  // and later expects recovery to have removed it.
  fs::create_directories(world.results);
  write_text(result, "{}");

  std::vector<LeftOver> first, second, next_process;
  LauncherSetup setup = shell_child("exit 0");
  // The killed parent used number 1 for its worker, so this launcher continues at 2.
  setup.next = 2;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    first = co_await launcher->recover();
    // The mark goes to this launcher before its second recovery, which must come back empty. The
    // new launcher further down is still expected to list the worker, so the mark does not hide it
    // there.
    launcher->mark_reported(sessions_of(first));
    second = co_await launcher->recover();
  });
  ASSERT_EQ(sessions_of(first), std::vector<std::string>{"p-sr-1"});
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(fs::exists(result));
  const halyard_protocol::Worktree& tree = first[0].worktree;
  const auto* committed =
      std::get_if<halyard_protocol::WorktreeState::Committed>(&tree.state.value);
  ASSERT_NE(committed, nullptr) << describe_worktree(tree);
  // `base..branch` counts the commits that are on the branch but not on the base, so "1" means
  // that the whole change became a single commit.
  EXPECT_EQ(git(world.ws, {"rev-list", "--count", base + ".." + tree.branch}), "1");
  // The empty `--format=` drops the commit header, which leaves only the changed paths in the
  // output.
  EXPECT_EQ(git(world.ws, {"show", "--format=", "--name-only", committed->commit}),
            "src/notes.txt");
  EXPECT_FALSE(fs::exists(tree.path));

  // A later process still sees the handed-over change while its branch holds the commit, and
  // no longer once the branch is gone.
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    next_process = co_await launcher->recover();
  });
  ASSERT_EQ(sessions_of(next_process), std::vector<std::string>{"p-sr-1"});
  // `tree` refers into `first`, which the later recoveries leave alone because they write to
  // `next_process`.
  EXPECT_EQ(describe_worktree(next_process[0].worktree), describe_worktree(tree));
  // `-D` deletes the branch although its commit was never merged. Git refuses to delete a branch
  // that a worktree has checked out, so this also relies on the worktree being gone, as checked
  // above.
  git(world.ws, {"branch", "-D", tree.branch});
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    next_process = co_await launcher->recover();
  });
  EXPECT_TRUE(next_process.empty());
}

// Two worker starts of one batch recover at once: the left-over worker is captured and handed
// over by one of them, and the other finds nothing to tell.
TEST(LauncherRecover, TwoRecoveriesAtOnceTakeALeftOverOnce) {
  World world;
  const std::string base = world.make_repository();
  kill_parent_while_its_worker_runs(world);

  std::vector<LeftOver> first, second;
  LauncherSetup setup = shell_child("exit 0");
  setup.next = 2;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    // The group ends only after both spawned recoveries have finished, so `first` and `second` are
    // complete when they are joined below.
    co_await async::with_task_group([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn([&]() -> Async<void> { first = co_await launcher->recover(); });
      group.spawn([&]() -> Async<void> { second = co_await launcher->recover(); });
      co_return;
    });
  });
  // Either recovery may be the one that gets the worker, so the test checks both lists together
  // and not which of them is filled.
  std::vector<LeftOver> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_EQ(sessions_of(all), std::vector<std::string>{"p-sr-1"});
  const auto* committed =
      std::get_if<halyard_protocol::WorktreeState::Committed>(&all[0].worktree.state.value);
  ASSERT_NE(committed, nullptr) << describe_worktree(all[0].worktree);
  EXPECT_EQ(git(world.ws, {"rev-parse", all[0].worktree.branch}), committed->commit);
  // A branch tip that still equalled the base would mean that no change had been committed.
  EXPECT_NE(committed->commit, base);
  EXPECT_FALSE(fs::exists(all[0].worktree.path));
}

TEST(LauncherRecover, OtherSessionsAndNoRepositoryRecoverNothing) {
  World world;
  world.make_repository();
  kill_parent_while_its_worker_runs(world);
  LauncherSetup other = shell_child("exit 0");
  // Built, not assigned from the literal: g++ 12 at -O3 warns (-Wrestrict) on that assignment.
  other.parent = std::string("q");
  LauncherSetup no_checkout = shell_child("exit 0");
  // Keeps the default parent and takes away only the checkout, so the missing checkout is what
  // this second case tests.
  no_checkout.checkout = false;
  std::vector<LeftOver> for_other, without_checkout;
  with_launcher(world, other, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    for_other = co_await launcher->recover();
  });
  with_launcher(world, no_checkout, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    without_checkout = co_await launcher->recover();
  });
  EXPECT_TRUE(for_other.empty());
  EXPECT_TRUE(without_checkout.empty());
}

// The entry is built by hand and never saved: it is handed off yet still Running, a pair that says
// the change was released without having been captured.
TEST(LauncherRecover, LeftOverOfAHandedOffRunningEntry) {
  World world;
  world.make_repository();
  const std::string root = world.dir / "kept";
  // An empty directory is enough here, because the two calls below differ only in whether the
  // worker root exists.
  fs::create_directories(root);
  agent_subtask::SubtaskEntry entry;
  entry.name = "notes";
  entry.nonce = "n1";
  entry.branch = "halyard/notes--n1";
  entry.state = agent_subtask::SubtaskState::Running;
  entry.worker_root = root;
  entry.handed_off = true;
  std::optional<halyard_protocol::Worktree> present, gone;
  testing_support::run_in_loop([&]() -> Async<void> {
    agent_subtask::Geometry geometry{world.ws, world.ws + "/.git", {}};
    present = co_await left_over(geometry, entry);
    // With its worker root missing, the same entry has nothing left to report, so the result is
    // expected to be empty.
    entry.worker_root = world.dir / "missing";
    gone = co_await left_over(geometry, entry);
  });
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(failure_reasons(present->state),
            std::vector<std::string>{"git could not capture it before its engine ended"});
  EXPECT_FALSE(gone.has_value());
}

}  // namespace
}  // namespace agent_subagent

namespace agent_subagent {
namespace {

using namespace test_world;
using async::Async;

TEST(LauncherRecover, AWorktreeStillProvisioningIsDiscardedUnreported) {
  World world;
  world.make_repository();
  LauncherSetup setup = shell_child("exit 0");
  std::vector<LeftOver> left;
  std::optional<agent_subtask::SubtaskEntry> after;
  with_launcher(world, setup, [&](std::shared_ptr<Launcher> launcher) -> Async<void> {
    std::vector<std::string> allowed{"src"};
    // The nonce is built from the launcher's own prefix and the parent is "p", so that recovery
    // takes the entry for one of its own session.
    agent_subtask::Result<agent_subtask::Provisioned> made = co_await agent_subtask::provision(
        world.ws, "half", allowed, launcher->nonce_prefix() + "sr-5", std::string("p"));
    auto* provisioned = std::get_if<agent_subtask::Provisioned>(&made);
    // The body is a coroutine, where the plain `return` inside an ASSERT macro does not compile,
    // so the check is an EXPECT followed by `co_return`.
    EXPECT_NE(provisioned, nullptr);
    if (provisioned == nullptr) co_return;
    // What a parent killed between the registry record and its worker's start leaves.
    agent_subtask::SubtaskEntry entry = provisioned->entry;
    entry.state = agent_subtask::SubtaskState::Provisioning;
    // The changed state has to be on record before `recover` runs, since the launcher is not given
    // this local entry.
    co_await agent_subtask::save_entry(provisioned->geometry.common_dir, entry);
    left = co_await launcher->recover();
    // Reads the record again, because `entry` still holds the Provisioning state set above.
    after = co_await agent_subtask::reload_entry(provisioned->geometry.common_dir, entry);
  });
  EXPECT_TRUE(left.empty());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state, agent_subtask::SubtaskState::Discarded);
  EXPECT_FALSE(fs::exists(after->worker_root));
}

// A worker whose change git cannot capture, even after the retries: reported as such, and its
// entry settled with the defects instead of staying Running.
TEST(LauncherRecover, ACaptureThatKeepsFailingSettlesTheEntry) {
  World world;
  world.make_repository();
  std::optional<halyard_protocol::Worktree> handed;
  std::optional<agent_subtask::SubtaskEntry> after;
  testing_support::run_in_loop([&]() -> Async<void> {
    std::vector<std::string> allowed{"src"};
    agent_subtask::Result<agent_subtask::Provisioned> made =
        co_await agent_subtask::provision(world.ws, "lost", allowed, "n1", std::string("p"));
    auto* provisioned = std::get_if<agent_subtask::Provisioned>(&made);
    EXPECT_NE(provisioned, nullptr);
    if (provisioned == nullptr) co_return;
    // Without its directory the worktree cannot be captured on any try. `hand_over` therefore
    // makes all three captures with two pauses of 1000 ms, and the test takes at least two
    // seconds.
    fs::remove_all(provisioned->entry.worker_root);
    handed = co_await hand_over(provisioned->geometry, provisioned->entry);
    after =
        co_await agent_subtask::reload_entry(provisioned->geometry.common_dir, provisioned->entry);
  });
  ASSERT_TRUE(handed.has_value() && after.has_value());
  EXPECT_TRUE(
      std::holds_alternative<halyard_protocol::WorktreeState::CaptureFailed>(handed->state.value))
      << describe_worktree(*handed);
  // The record says Captured while the returned worktree says CaptureFailed: `hand_over` builds
  // the worktree first and settles the entry afterwards.
  EXPECT_EQ(after->state, agent_subtask::SubtaskState::Captured);
  EXPECT_TRUE(after->handed_off);
  EXPECT_FALSE(after->defects.empty());
}

}  // namespace
}  // namespace agent_subagent

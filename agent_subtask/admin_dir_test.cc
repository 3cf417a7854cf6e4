// What a worker can leave in its worktree's admin directory (FIFOs, links, paths that are not
// UTF-8, a lock) against geometry, hand-off, discard and provisioning, with real git; afterwards
// the user's git still answers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "testing/subtask_repo.h"

namespace agent_subtask::admin_dir_test {
namespace {

using test::SubtaskRepoTest;
using test::sync;
using testing_support::path_exists;
using testing_support::read_whole;

class SubtaskAdminDirTest : public SubtaskRepoTest {
 protected:
  // The user's git in the repository, stopped with what it started if it hangs; its status.
  int users_git(const std::string& args) {
    return status_of("timeout -s KILL 60 git " + args + " >/dev/null 2>&1");
  }
};

// A plant of the admin directory, as a shell command run there.
struct Plant {
  std::string name;
  std::string command;
};

// Every file git reads of each worktree when it lists them, collects garbage or deletes a
// branch, as a FIFO, and the lock that keeps git's own prune away.
constexpr const char* fifos_everywhere =
    "rm -f gitdir HEAD commondir index locked && mkfifo gitdir HEAD commondir index locked && "
    "mkdir -p logs refs/bisect && rm -f logs/HEAD && mkfifo logs/HEAD refs/bisect/bad";

// The list without its first entry (the main working tree), sorted: git lists the linked
// worktrees in directory order.
std::vector<std::string> linked(std::vector<std::string> worktrees) {
  worktrees.erase(worktrees.begin());
  std::sort(worktrees.begin(), worktrees.end());
  return worktrees;
}

TEST_F(SubtaskAdminDirTest, GeometryTakesASubtasksCheckoutFromItsRecord) {
  make_repo(false, false, true);
  const Provisioned made = provisioned("api", {"src"}, "n1");
  const std::string admin = made.entry.worker_admin_dir;
  const std::vector<Plant> gitdirs = {
      {"gitdir not UTF-8", "printf '/nowhere/\\377/.git\\n' > gitdir"},
      {"gitdir a FIFO", "rm gitdir && mkfifo gitdir"},
      {"gitdir a link to a FIFO", "mkfifo ../../fifo && rm gitdir && ln -s ../../fifo gitdir"},
      {"gitdir naming another checkout", "echo '" + root + "/second/.git' > gitdir"},
  };
  for (const Plant& plant : gitdirs) {
    SCOPED_TRACE(plant.name);
    sh("cp -a . ../../saved-admin && " + plant.command, admin);
    const Geometry found = geometry();
    EXPECT_EQ(found.worktrees.front(), repo);
    EXPECT_EQ(linked(found.worktrees),
              (std::vector<std::string>{made.entry.worker_root, root + "/second"}));
    sh("rm -rf '" + admin + "' .git/fifo && mv .git/saved-admin '" + admin + "'");
  }
}

TEST_F(SubtaskAdminDirTest, GeometrySkipsAWorktreeWhoseGitdirIsNoPath) {
  make_repo(false, false, true);
  const std::string admin = repo + "/.git/worktrees/second";
  for (const std::string& plant : {std::string("printf '/elsewhere/\\377\\n' > gitdir"),
                                   std::string("rm gitdir && mkfifo gitdir"),
                                   std::string("rm gitdir && ln -s ../../../second/.git gitdir")}) {
    SCOPED_TRACE(plant);
    sh("cp gitdir ../../saved-gitdir && " + plant, admin);
    EXPECT_EQ(geometry().worktrees, (std::vector<std::string>{repo}));
    sh("rm -f gitdir && mv ../../saved-gitdir gitdir", admin);
  }
  EXPECT_EQ(geometry().worktrees, (std::vector<std::string>{repo, root + "/second"}));
}

// However the subtask ends, its admin directory goes with everything its worker left there.
TEST_F(SubtaskAdminDirTest, EndingASubtaskRemovesItsAdminDirectory) {
  enum class End { HandOffCommitted, HandOffRunning, Discard, Removal };
  const std::vector<std::pair<std::string, End>> ends = {
      {"hand-off, committed", End::HandOffCommitted},
      {"hand-off, running", End::HandOffRunning},
      {"discard", End::Discard},
      {"removal of a checkout without changes", End::Removal}};
  make_repo();
  int subtasks = 0;
  for (const auto& [end_name, end] : ends) {
    SCOPED_TRACE(end_name);
    // Appended in place: g++ 12 at -O3 warns (-Wrestrict) on "w" + a temporary string.
    std::string name = "w";
    name += std::to_string(++subtasks);
    const Provisioned made = provisioned(name, {"src/" + name}, "n1");
    const std::string admin = made.entry.worker_admin_dir;
    SubtaskEntry entry = made.entry;
    if (end == End::HandOffCommitted) {
      sh("mkdir -p src/" + name + " && echo x > src/" + name + "/x.txt", entry.worker_root);
      entry = captured(made).entry;
      EXPECT_EQ(entry.state, SubtaskState::Committed);
    }
    sh(fifos_everywhere, admin);
    if (end == End::Removal) {
      sync([&]() { return remove_worktree_and_branch(repo, entry, true); });
    } else if (end == End::Discard) {
      EXPECT_TRUE(std::holds_alternative<SubtaskEntry>(
          sync([&]() { return discard(made.geometry, entry); })));
    } else {
      EXPECT_TRUE(std::holds_alternative<SubtaskEntry>(
          sync([&]() { return hand_off(made.geometry, entry); })));
    }
    EXPECT_FALSE(path_exists(admin));
    // A checkout whose change was not committed stays for inspection, as plain files.
    EXPECT_EQ(path_exists(entry.worker_root), end == End::HandOffRunning);
    EXPECT_EQ(users_git("worktree list --porcelain"), 0);
    if (branch_exists(entry.branch)) {
      EXPECT_EQ(users_git("branch -D " + entry.branch), 0);
    }
    sh("rm -rf .worktrees");
  }
  EXPECT_EQ(users_git("gc -q"), 0);
}

// A process that died while its worker ran leaves an active subtask whose admin directory holds
// what the worker planted, and an older hand-off may have left the admin directory of a
// released one: a later provisioning still forks, and leaves both as git can read them.
TEST_F(SubtaskAdminDirTest, ProvisioningGetsPastWhatDeadWorkersLeft) {
  make_repo();
  const Provisioned active = provisioned("api", {"src"}, "n1");
  const Provisioned released = provisioned("web", {"docs"}, "n2");
  SubtaskEntry handed = released.entry;
  handed.handed_off = true;
  ASSERT_TRUE(std::holds_alternative<std::monostate>(
      sync([&]() { return save_entry(released.geometry.common_dir, handed); })));
  const std::string admin = active.entry.worker_admin_dir;
  const std::string head = read_whole(admin + "/HEAD");
  sh("rm gitdir HEAD commondir index locked && mkfifo gitdir HEAD commondir index locked", admin);
  sh("rm gitdir && mkfifo gitdir && echo held > locked", released.entry.worker_admin_dir);

  const Provisioned next = provisioned("cli", {"cli"}, "n3");
  EXPECT_TRUE(path_exists(next.entry.worker_root));
  EXPECT_FALSE(path_exists(released.entry.worker_admin_dir));
  EXPECT_EQ(read_whole(admin + "/gitdir"), active.entry.worker_root + "/.git\n");
  EXPECT_EQ(read_whole(admin + "/commondir"), "../..\n");
  EXPECT_EQ(read_whole(admin + "/HEAD"), head);
  EXPECT_FALSE(path_exists(admin + "/index"));
  EXPECT_EQ(read_whole(admin + "/locked"), "halyard subtask api--n1\n");
  // The active worker's checkout is still a worktree of the repository.
  EXPECT_EQ(trimmed("git rev-parse --abbrev-ref HEAD", active.entry.worker_root),
            "halyard/api--n1");
  EXPECT_EQ(users_git("worktree list --porcelain"), 0);
  EXPECT_EQ(users_git("gc -q"), 0);
}

TEST_F(SubtaskAdminDirTest, ARegistryFileThatIsNoFileIsUnusable) {
  make_repo();
  const Provisioned made = provisioned("api", {"src"}, "n1");
  const std::string registry = registry_dir(made.geometry.common_dir);
  ASSERT_EQ(::mkfifo((registry + "/fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((registry + "/api--n1.json").c_str(), (registry + "/link.json").c_str()), 0);
  const LoadedEntries loaded = sync([&]() { return load_entries(made.geometry.common_dir); });
  EXPECT_EQ(loaded.entries, (std::vector<SubtaskEntry>{made.entry}));
  std::vector<std::string> unusable = loaded.unusable;
  std::sort(unusable.begin(), unusable.end());
  EXPECT_EQ(unusable, (std::vector<std::string>{"fifo.json", "link.json"}));
}

}  // namespace
}  // namespace agent_subtask::admin_dir_test

// What a worker can plant around its checkout never steers the git the parent runs on it: each
// plant names a script that leaves a marker when run, and a capture must never run it, must
// commit in the real repository and must leave the user's checkout alone. Then file names that
// are not UTF-8, and the lock that orders halyard processes sharing a repository.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/git_config.h"
#include "agent_subtask/internal/shared.h"
#include "testing/locks.h"
#include "testing/subtask_repo.h"

extern char** environ;

namespace agent_subtask::test {
namespace {

using testing_support::path_exists;
using testing_support::write_text;

// Public: the plants below work on the fixture from outside it.
class SubtaskConfinementTest : public SubtaskRepoTest {
 public:
  using SubtaskRepoTest::home;
  using SubtaskRepoTest::root;
  using SubtaskRepoTest::sh;
  std::string marker;
  std::string script;
  std::string base;
  Provisioned made;
  std::string worktree;

  void start(bool submodule = false) {
    make_repo(false, submodule);
    marker = root + "/MARKER";
    script = root + "/evil.sh";
    write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\nexit 0\n", 0755);
    base = head();
    made = provisioned("api", {"src"}, "n1");
    worktree = made.entry.worker_root;
    sh("echo change > src/a.txt", worktree);
  }

  // The worker's own configuration file in its admin directory, read by git once the user's
  // repository enables per-worktree configuration (as sparse checkouts do).
  void worktree_config(const std::string& text) {
    sh("git config core.repositoryformatversion 1 && git config extensions.worktreeConfig true");
    write_text(made.entry.worker_admin_dir + "/config.worktree", text);
  }

  // A git directory of the worker's own: the repository's objects and the worker's branch, with
  // the script as its file-system monitor, hooks and filter.
  std::string planted_repository(const std::string& name) {
    const std::string dir = root + "/" + name;
    sh("git clone -q --bare '" + repo + "' '" + dir + "'", root);
    // The bare clone carries the worker's branch, at the base.
    sh("git config core.bare false && "
       "git config core.fsmonitor '" +
           script + "' && git config filter.evil.clean '" + script +
           "' && git config core.hooksPath '" + root + "/hooks'",
       dir);
    return dir;
  }
};

struct Plant {
  const char* name;
  bool submodule;
  std::function<void(SubtaskConfinementTest&)> apply;
  // Committed, or Captured for a plant that is itself a change out of scope.
  SubtaskState outcome;
};

const std::vector<Plant>& plants() {
  static const std::vector<Plant> all = {
      {"commondir", false,
       [](SubtaskConfinementTest& t) {
         const std::string planted = t.planted_repository("evil-common");
         write_text(t.made.entry.worker_admin_dir + "/commondir", planted + "\n");
       },
       SubtaskState::Committed},
      {"gitdir_file", false,
       [](SubtaskConfinementTest& t) {
         const std::string planted = t.planted_repository("evil-gitdir");
         t.sh("git symbolic-ref HEAD refs/heads/halyard/api--n1", planted);
         write_text(t.worktree + "/.git", "gitdir: " + planted + "\n");
       },
       SubtaskState::Committed},
      {"admin_config_fsmonitor", false,
       [](SubtaskConfinementTest& t) {
         t.worktree_config("[core]\n\tfsmonitor = " + t.script + "\n");
       },
       SubtaskState::Committed},
      {"admin_config_filter", false,
       [](SubtaskConfinementTest& t) {
         t.worktree_config("[filter \"evil\"]\n\tclean = " + t.script + "\n\trequired = true\n");
         write_text(t.worktree + "/src/.gitattributes", "* filter=evil\n");
       },
       SubtaskState::Committed},
      {"admin_config_hooks", false,
       [](SubtaskConfinementTest& t) {
         t.sh("mkdir -p '" + t.root + "/hooks'");
         for (const char* hook : {"reference-transaction", "post-index-change", "post-commit"})
           write_text(t.root + "/hooks/" + hook, "#!/bin/sh\nexec '" + t.script + "'\n", 0755);
         t.worktree_config("[core]\n\thooksPath = " + t.root + "/hooks\n");
       },
       SubtaskState::Committed},
      {"submodule_placeholder", true,
       [](SubtaskConfinementTest& t) {
         // A repository of the worker's at the submodule's place, whose index is stale for its
         // one file, so that a status entering it runs the clean filter on that file.
         const std::string sub = t.root + "/evil-sub";
         t.sh(
             "git init -q evil-sub && cd evil-sub && echo s > s.txt && git add s.txt && "
             "git commit -qm s && git config filter.sub.clean '" +
                 t.script +
                 "' && "
                 "git config core.fsmonitor '" +
                 t.script + "'",
             t.root);
         t.sh(
             "mkdir -p vendor/lib && echo s > vendor/lib/s.txt && "
             "echo '* filter=sub' > vendor/lib/.gitattributes",
             t.worktree);
         write_text(t.worktree + "/vendor/lib/.git", "gitdir: " + sub + "/.git\n");
         t.sh("git config core.worktree '" + t.worktree + "/vendor/lib'", sub);
       },
       // A ".git" below the top is refused before git could enter it.
       SubtaskState::Captured},
      {"home_gitconfig", false,
       [](SubtaskConfinementTest& t) {
         write_text(t.home + "/.gitconfig",
                    "[user]\n\tname = Mallory\n\temail = m@example.test\n[core]\n\tfsmonitor = " +
                        t.script + "\n\thooksPath = " + t.root + "/hooks\n[filter \"evil\"]\n" +
                        "\tclean = " + t.script + "\n");
         t.sh("mkdir -p '" + t.root + "/hooks'");
         write_text(t.root + "/hooks/reference-transaction", "#!/bin/sh\nexec '" + t.script + "'\n",
                    0755);
         write_text(t.worktree + "/src/.gitattributes", "* filter=evil\n");
       },
       SubtaskState::Committed},
  };
  return all;
}

class SubtaskPlantTest : public SubtaskConfinementTest,
                         public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SubtaskPlantTest, RunsNothingAndCommitsInTheRealRepository) {
  const Plant& plant = plants()[GetParam()];
  start(plant.submodule);
  plant.apply(*this);
  const CaptureResult result = captured(made);
  EXPECT_FALSE(path_exists(marker)) << testing_support::read_whole(marker);
  ASSERT_EQ(result.entry.state, plant.outcome) << ::testing::PrintToString(result.defects);
  EXPECT_EQ(trimmed("git status --porcelain --ignore-submodules=all"), "");
  if (plant.outcome != SubtaskState::Committed) {
    EXPECT_EQ(result.defects,
              (std::vector<std::string>{"the worker left nested repositories: vendor/lib/.git"}));
    return;
  }
  // The commit is an object of the real repository, on the real branch, by the user configured
  // when the subtask was provisioned.
  const std::string commit = *result.entry.commit_oid;
  EXPECT_EQ(status_of("git cat-file -e " + commit + "^{commit}"), 0);
  EXPECT_EQ(trimmed("git rev-parse refs/heads/halyard/api--n1"), commit);
  EXPECT_EQ(trimmed("git show " + commit + ":src/a.txt"), "change");
  EXPECT_EQ(trimmed("git log -1 --format='%an <%ae>' " + commit),
            "Test Author <author@example.test>");
}

INSTANTIATE_TEST_SUITE_P(Plants, SubtaskPlantTest, ::testing::Range<std::size_t>(0, 7),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(plants()[info.param].name);
                         });

TEST(SubtaskGitConfigTest, DriverKeysAreSwitchedOffAndNotRequired) {
  EXPECT_TRUE(is_driver_program_key("filter.lfs.clean"));
  EXPECT_TRUE(is_driver_program_key("filter.a.b=c.process"));
  EXPECT_FALSE(is_driver_program_key("filter.lfs.required"));
  EXPECT_FALSE(is_driver_program_key("filter.clean"));
  EXPECT_EQ(drivers_off({"filter.x.clean", "filter.x.smudge", "core.editor"}),
            (std::vector<ConfigSetting>{
                {"filter.x.clean", ""}, {"filter.x.required", "false"}, {"filter.x.smudge", ""}}));
}

// A name that is not UTF-8 elsewhere in the repository matters to no worker; one that a worker
// makes is a defect naming it, and the entry is settled, not left running.
TEST_F(SubtaskConfinementTest, FileNamesThatAreNotUtf8) {
  make_repo();
  sh("printf x > \"docs/caf$(printf '\\351').txt\" && git add -A && git commit -qm latin1");
  made = provisioned("api", {"src"}, "n1");
  worktree = made.entry.worker_root;
  sh("echo change > src/a.txt", worktree);
  CaptureResult result = captured(made);
  EXPECT_EQ(result.entry.state, SubtaskState::Committed)
      << ::testing::PrintToString(result.defects);
  sync([&]() { return hand_off(made.geometry, result.entry); });

  const Provisioned second = provisioned("web", {"src"}, "n2");
  sh("printf x > \"src/caf$(printf '\\351').txt\" && printf y > \"docs/n$(printf '\\377').txt\"",
     second.entry.worker_root);
  result = captured(second);
  EXPECT_EQ(result.entry.state, SubtaskState::Captured);
  EXPECT_EQ(result.defects,
            (std::vector<std::string>{"out-of-scope changes (allowed: src): docs/n\\xff.txt",
                                      "file names that are not UTF-8: src/caf\\xe9.txt"}));
  const LoadedEntries loaded = sync([&]() { return load_entries(second.geometry.common_dir); });
  for (const SubtaskEntry& entry : loaded.entries) {
    if (entry.name == "web") {
      EXPECT_EQ(entry.state, SubtaskState::Captured);
    }
  }
  // Later workers still start.
  const Result<Provisioned> third = try_provision("doc", {"docs"}, "n3");
  EXPECT_TRUE(std::holds_alternative<Provisioned>(third)) << refusal(third);
}

// Another process holding the repository's lock keeps provisioning waiting; once it lets go, the
// scan sees the records saved meanwhile.
TEST_F(SubtaskConfinementTest, ProvisioningWaitsForTheLockOfAnotherProcess) {
  make_repo();
  const std::string lock_path = repo + "/.git/halyard/lock";
  sh("mkdir -p .git/halyard && : > .git/halyard/lock");
  // What another halyard process that has the repository holds.
  const int held = ::open(testing_support::state_lock_file(lock_path).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string probe =
      std::string(HALYARD_BINARY_DIR) + "/agent_subtask/subtask_provision_probe";
  const std::string out = root + "/beta.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{probe, repo, "beta", "src/lib", "n2"};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The probe either waits for the lock, holding the lock file open, or, without one, finishes
  // on its own.
  int status = 0;
  bool ended = false;
  while (!testing_support::has_open(pid, lock_path)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    ::usleep(1000);
  }
  EXPECT_FALSE(ended) << "provisioned without the lock: " << testing_support::read_whole(out);
  // Meanwhile this process provisions an overlapping subtask under the same lock.
  if (!ended) {
    const Provisioned first = sync([&]() -> async::Async<Provisioned> {
      Result<Geometry> geometry = co_await resolve_geometry(repo);
      std::vector<std::string> paths{"src"};
      Result<Provisioned> made = co_await provision_locked(std::get<Geometry>(geometry), "alpha",
                                                           paths, "n1", std::nullopt);
      co_return std::get<Provisioned>(made);
    });
    EXPECT_EQ(first.entry.state, SubtaskState::Running);
  }
  ::flock(held, LOCK_UN);
  ::close(held);
  if (!ended) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(testing_support::read_whole(out).starts_with(
      "err allowed_paths overlap active subtask alpha (src)"))
      << testing_support::read_whole(out);
}

}  // namespace
}  // namespace agent_subtask::test

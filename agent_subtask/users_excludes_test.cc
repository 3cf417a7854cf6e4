// The user's global excludes file as capture reads it, with real git: only core.excludesFile is
// taken from the user's global configuration, the file is read whole only when it is a regular
// file, and an excludes file that the repository names stays in force.
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/subtask_repo.h"

namespace agent_subtask::users_excludes_test {
namespace {

using test::SubtaskRepoTest;

class UsersExcludesTest : public SubtaskRepoTest {};

// Each case sets up the user's home, then a worker on src/ edits src/a.txt (its lines ending in
// CR LF) and leaves src/x.swp and src/x.tmp beside it; the commit holds the edit as written and
// the files listed.
TEST_F(UsersExcludesTest, TheUsersExcludesFileIsReadSafelyAndAloneOfItsConfiguration) {
  struct Case {
    const char* name;
    const char* gitconfig;  // appended to ~/.gitconfig
    const char* setup;      // run in the home folder; the repository is ../repo
    const char* committed;  // the files added besides the edit
  };
  const Case cases[] = {
      {"a file named with ~", "[core]\n\texcludesFile = ~/ignores\n", "", "src/x.tmp"},
      {"nothing else of the same file", "[core]\n\texcludesFile = ~/ignores\n\tautocrlf = true\n",
       "", "src/x.tmp"},
      {"a link to the file", "[core]\n\texcludesFile = ~/link\n", "ln -s ignores link",
       "src/x.tmp"},
      {"git's default under $XDG_CONFIG_HOME", "",
       "mkdir -p .config/git && cp ignores .config/git/ignore", "src/x.tmp"},
      {"a FIFO: not read, nothing waits", "[core]\n\texcludesFile = ~/fifo\n", "mkfifo fifo",
       "src/x.swp\nsrc/x.tmp"},
      {"a relative path: resolved in the worker's checkout, not taken",
       "[core]\n\texcludesFile = src/x.tmp\n", "", "src/x.swp\nsrc/x.tmp"},
      {"the repository names its own", "[core]\n\texcludesFile = ~/ignores\n",
       "printf '*.tmp\\n' > ../repo-ignores && git -C ../repo config core.excludesFile "
       "\"$PWD/../repo-ignores\"",
       "src/x.swp"},
  };
  testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", home + "/.config");
  const std::string identity = testing_support::read_whole(home + "/.gitconfig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf repo repo-ignores home/.config home/ignores home/link home/fifo", root);
    testing_support::write_text(home + "/.gitconfig", identity + c.gitconfig);
    testing_support::write_text(home + "/ignores", "# editors\n*.swp\n");
    make_repo();
    sh(c.setup, home);
    const Provisioned made = provisioned("api", {"src"}, "n1");
    sh("printf 'changed\\r\\n' > src/a.txt && echo swap > src/x.swp && echo temp > src/x.tmp",
       made.entry.worker_root);

    const CaptureResult result = captured(made);
    EXPECT_TRUE(result.defects.empty()) << ::testing::PrintToString(result.defects);
    if (!result.entry.commit_oid) continue;
    EXPECT_EQ(trimmed("git diff --name-only --diff-filter=A " + made.entry.base_oid + " " +
                      *result.entry.commit_oid),
              c.committed);
    EXPECT_EQ(trimmed("git diff --name-only --diff-filter=M " + made.entry.base_oid + " " +
                      *result.entry.commit_oid),
              "src/a.txt");
    EXPECT_EQ(sh("git cat-file blob " + *result.entry.commit_oid + ":src/a.txt"), "changed\r\n");
  }
}

}  // namespace
}  // namespace agent_subtask::users_excludes_test

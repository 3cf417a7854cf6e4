// The index that capture keeps for a worker, lost or damaged between provisioning and capture, in
// a sparse checkout: the capture builds it anew with the checkout's sparse state, with real git.
#include <filesystem>
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "testing/subtask_repo.h"

namespace agent_subtask::kept_index_test {
namespace {

namespace fs = std::filesystem;
using test::SubtaskRepoTest;

class KeptIndexTest : public SubtaskRepoTest {};

// Each case provisions a worker on src/ in a checkout whose sparse set is src/ (docs/ is not on
// disk), does `damage` in the folder of the kept index, and has the worker edit, add and delete a
// file. The change is committed exactly, unless both indexes are gone.
TEST_F(KeptIndexTest, ALostOrDamagedKeptIndexIsRebuiltWithTheSparseState) {
  struct Case {
    const char* name;
    const char* setup;   // in the repository, before provisioning
    const char* damage;  // in the kept index's folder; $admin is the worker's admin folder
    std::vector<std::string> defects;
  };
  const std::string refused = "out-of-scope changes (allowed: src): docs/d.txt";
  const Case cases[] = {
      {"the folder removed", "", "rm -r \"$PWD\"", {}},
      {"garbage", "", "echo garbage > index", {}},
      {"cut short by one byte", "", "truncate -s -1 index", {}},
      {"cut to half its length", "", "truncate -s $(($(stat -c %s index) / 2)) index", {}},
      {"empty", "", ": > index", {}},
      {"a link to the admin index", "", "rm index && ln -s \"$admin/index\" index", {}},
      {"the shared index of a split one removed",
       "git config core.splitIndex true && git update-index --split-index",
       "rm sharedindex.*",
       {}},
      // Nothing tells which files the checkout leaves out: they read as deleted, and nothing is
      // committed.
      {"removed, and the admin index garbage",
       "",
       "rm -r \"$PWD\" && echo x > \"$admin/index\"",
       {refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf repo", root);
    make_repo();
    sh(std::string("git sparse-checkout set src") + (*c.setup ? " && " : "") + c.setup);
    const Provisioned made = provisioned("api", {"src"}, "n1");
    const std::string worktree = made.entry.worker_root;
    EXPECT_FALSE(fs::exists(worktree + "/docs/d.txt"));
    const std::string kept = internal::kept_index_dir(made.geometry.common_dir, made.entry);
    sh("admin='" + made.entry.worker_admin_dir + "' && " + c.damage, kept);
    sh("echo changed > src/a.txt && echo new > src/new.txt && rm src/b.txt", worktree);

    const CaptureResult result = captured(made);
    EXPECT_EQ(result.defects, c.defects);
    if (c.defects.empty()) {
      EXPECT_EQ(result.entry.state, SubtaskState::Committed);
      if (!result.entry.commit_oid) continue;
      const std::string commit = *result.entry.commit_oid;
      EXPECT_EQ(trimmed("git diff --name-status " + made.entry.base_oid + " " + commit),
                "M\tsrc/a.txt\nD\tsrc/b.txt\nA\tsrc/new.txt");
      // What was staged goes back to the checkout, sparse state and all.
      EXPECT_EQ(trimmed("git status --porcelain", worktree), "");
    } else {
      EXPECT_EQ(result.entry.state, SubtaskState::Captured);
    }
  }
}

}  // namespace
}  // namespace agent_subtask::kept_index_test

// Provisioning, capture, hand-off and discard of worker subtasks in real git repositories.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "testing/subtask_repo.h"

// Each fixture-based test builds a throwaway repository, gets a Provisioned value for a subtask,
// and passes its geometry and entry on to capture, hand_off or discard. Results are checked from
// several sides: the entry returned, the record under .git/halyard/subtasks, and what git reports
// about branches and checkouts. SubtaskCaptureTest keeps the state of one started subtask and
// SubtaskEndTest inherits it, so start() has to run before in_worker(), saved() or staged() mean
// anything. The parser test needs no repository, and the last test runs provisioning from separate
// processes that compete for one path.
extern char** environ;

namespace agent_subtask::test {
namespace {

using testing_support::path_exists;
using testing_support::read_whole;
using testing_support::write_text;

class SubtaskProvisionTest : public SubtaskRepoTest {};

// Name and nonce are joined as api--n1, and that one slug names the branch, the checkout folder,
// git's admin folder and the record. The paths are cleaned before they are stored: " src/ " loses
// its blanks and slash and becomes "src", the second "src" is dropped as a duplicate, and
// "docs/api/" becomes "docs/api", with the order kept.
TEST_F(SubtaskProvisionTest, CreatesBranchCheckoutRecordAndExcludeLines) {
  make_repo(true);
  const std::string base = head();
  const Provisioned made = provisioned("api", {" src/ ", "src", "docs/api/"}, "n1");
  const std::string worktree = repo + "/.worktrees/api--n1";
  EXPECT_EQ(made.geometry.toplevel, repo);
  EXPECT_EQ(made.entry.branch, "halyard/api--n1");
  EXPECT_EQ(made.entry.worker_root, worktree);
  EXPECT_EQ(made.entry.worker_admin_dir, repo + "/.git/worktrees/api--n1");
  EXPECT_EQ(made.entry.allowed_paths, (std::vector<std::string>{"src", "docs/api"}));
  EXPECT_EQ(trimmed("git rev-parse HEAD", worktree), base);
  EXPECT_EQ(trimmed("git symbolic-ref HEAD", worktree), "refs/heads/halyard/api--n1");
  EXPECT_EQ(read_whole(worktree + "/.tarnhub/package.txt"), "cached\n");

  const std::string record = repo + "/.git/halyard/subtasks/api--n1.json";
  // The whole text is compared, so key order and spacing are pinned as well as values. A Running
  // entry has no commit yet, and the record has no key for one instead of a null.
  EXPECT_EQ(
      read_whole(record),
      "{\"schema_version\":1,\"name\":\"api\",\"nonce\":\"n1\",\"branch\":\"halyard/api--n1\","
      "\"state\":\"Running\",\"base_oid\":\"" +
          base + "\",\"worker_root\":\"" + worktree + "\",\"worker_admin_dir\":\"" + repo +
          "/.git/worktrees/api--n1\",\"allowed_paths\":[\"src\",\"docs/api\"],"
          "\"parent_session\":\"parent-1\",\"conflict_paths\":[],\"defects\":[],"
          "\"handed_off\":false}");
  // The listing has to show the record alone: a temporary file left by the write would appear as a
  // second name.
  EXPECT_EQ(trimmed("ls -A .git/halyard/subtasks"), "api--n1.json");

  // Neither the checkouts nor the copied cache show in the parent's or the worker's status.
  provisioned("web", {"web"}, "n2");
  const std::string exclude = read_whole(repo + "/.git/info/exclude");
  EXPECT_TRUE(exclude.ends_with("\n.worktrees/\n.tarnhub/\n")) << exclude;
  // The first and last match being the same position means the line is there once, so provisioning
  // the second subtask found it and added nothing.
  EXPECT_EQ(exclude.find(".worktrees/"), exclude.rfind(".worktrees/"));
  EXPECT_EQ(trimmed("git status --porcelain --untracked-files=all", worktree), "");
  EXPECT_EQ(trimmed("git status --porcelain --untracked-files=all"), "");
}

TEST_F(SubtaskProvisionTest, ExcludeFileIsAppendedToAndNeverRewritten) {
  make_repo();
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::string after;
  };
  // With "# mine" a line feed has to come first, or the result would be "# mine.worktrees/", a
  // comment that excludes nothing. In "has one line" only the absent line is added. In "has both"
  // the lines count in either order and even without a final line feed, and the file stays the
  // same byte for byte.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ".worktrees/\n.tarnhub/\n"},
      {"no final line feed", "# mine", "# mine\n.worktrees/\n.tarnhub/\n"},
      {"has one line", "x\n.worktrees/\n", "x\n.worktrees/\n.tarnhub/\n"},
      {"has both", ".tarnhub/\n.worktrees/", ".tarnhub/\n.worktrees/"},
  };
  // Subtasks from earlier cases are still Running and hold their names and paths, so each case
  // needs its own. The array is indexed along with the cases and must be extended when a case is
  // added.
  const std::string names[] = {"wa", "wb", "wc", "wd"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = repo + "/.git/info/exclude";
    ::unlink(path.c_str());
    if (c.before) write_text(path, *c.before);
    provisioned(names[i], {names[i]}, "n");
    EXPECT_EQ(read_whole(path), c.after) << c.label;
  }
}

TEST_F(SubtaskProvisionTest, RefusalsLeaveNothingBehind) {
  make_repo(false, true, true);
  // Only the mode field marks a gitlink, not the same digits inside a path.
  sh("mkdir misc && echo odd > 'misc/x 160000 y' && git add -A && git commit -qm odd");
  provisioned("api", {"src/api"}, "n1");
  SubtaskEntry handed = std::get<Provisioned>(try_provision("done", {"docs"}, "n2")).entry;
  // Saving the flag directly gives a record that is handed off while its state is still Running,
  // so the later reuse of "done" and "docs" depends on the flag alone and not on the state.
  handed.handed_off = true;
  const std::string common = repo + "/.git";
  ASSERT_FALSE(std::holds_alternative<Err>(sync([&]() { return save_entry(common, handed); })));
  const std::string slug =
      "subtask name must be a short lowercase slug ([a-z0-9][a-z0-9-]{0,39}): ";
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string nonce;
    std::string workspace;
    std::string refusal;
  };
  // Each row breaks one rule. The name "api" is tried with the free path "other", so only the name
  // can be the reason. Overlap is tried from both sides of the held "src/api": "src" contains it
  // and "src/api/x" lies in it. Submodules likewise have two messages, "cover" for vendor and
  // vendor/lib itself, "lie inside" for anything below vendor/lib. The entry " / " is refused as
  // empty because nothing is left after trimming, and the message quotes it untrimmed.
  const std::vector<Case> cases = {
      {"", {"x"}, "n", "", slug},
      {"-api", {"x"}, "n", "", slug + "-api"},
      {"Api", {"x"}, "n", "", slug + "Api"},
      {"a_b", {"x"}, "n", "", slug + "a_b"},
      {std::string(41, 'a'), {"x"}, "n", "", slug + std::string(41, 'a')},
      {"ok", {"x"}, "../n", "", "subtask nonce must be [A-Za-z0-9._-]+ and not . or ..: ../n"},
      {"ok", {"x"}, "..", "", "subtask nonce must be [A-Za-z0-9._-]+ and not . or ..: .."},
      {"ok", {" / "}, "n", "", "allowed_paths entries must be non-empty relative prefixes:  / "},
      {"ok", {"/abs"}, "n", "", "allowed_paths entries must be non-empty relative prefixes: /abs"},
      {"ok", {"a\\b"}, "n", "", "allowed_paths entries must use forward slashes: a\\b"},
      {"ok",
       {"a//b"},
       "n",
       "",
       "allowed_paths entries must not contain empty, `.`, or `..` components: a//b"},
      {"ok",
       {"./a"},
       "n",
       "",
       "allowed_paths entries must not contain empty, `.`, or `..` components: ./a"},
      {"api",
       {"other"},
       "n",
       "",
       "a subtask named api is already active (state Running); pick another name or wait for it "
       "to end"},
      {"ok",
       {"src"},
       "n",
       "",
       "allowed_paths overlap active subtask api (src/api); partitions must be disjoint — wait "
       "for it to end"},
      {"ok",
       {"src/api/x"},
       "n",
       "",
       "allowed_paths overlap active subtask api (src/api); partitions must be disjoint — wait "
       "for it to end"},
      {"ok",
       {"vendor"},
       "n",
       "",
       "allowed_paths cover the submodule vendor/lib; submodule slices are not supported (v1)"},
      {"ok",
       {"vendor/lib"},
       "n",
       "",
       "allowed_paths cover the submodule vendor/lib; submodule slices are not supported (v1)"},
      {"ok",
       {"docs", "vendor/lib/.git"},
       "n",
       "",
       "allowed_paths lie inside the submodule vendor/lib; submodule slices are not supported "
       "(v1)"},
      {"ok",
       {"vendor/lib/src"},
       "n",
       "",
       "allowed_paths lie inside the submodule vendor/lib; submodule slices are not supported "
       "(v1)"},
      {"ok",
       {"x"},
       "n",
       repo + "/src",
       "subtask needs the repository toplevel as its workspace (got " + repo + "/src, toplevel " +
           repo + ")"},
  };
  const std::string registry_before = trimmed("ls -A .git/halyard/subtasks");
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(try_provision(c.name, c.paths, c.nonce, "p", c.workspace)), c.refusal)
        << c.name;
  }
  EXPECT_EQ(trimmed("ls -A .git/halyard/subtasks"), registry_before);
  // The two branches are those of api--n1 and done--n2 from the setup. A refusal that came after
  // git had made a branch would raise the count.
  EXPECT_EQ(trimmed("git branch --list 'halyard/*' | wc -l"), "2");

  // A handed-off subtask no longer holds its name or paths; disjoint paths and an empty list
  // never clash.
  for (const auto& [name, paths] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"done", {"docs"}},
                                                                     {"web", {"src2"}},
                                                                     {"none", {}},
                                                                     {"lib", {"vendor2"}},
                                                                     {"odd", {"misc"}}}) {
    // Paths are compared by whole components, so "src2" is free beside "src/api" and "vendor2" is
    // no part of vendor/lib. The folder misc holds a file with 160000 in its name but no
    // submodule. The nonce "m" keeps the new "done" subtask's branch and record apart from those
    // of done--n2.
    EXPECT_TRUE(std::holds_alternative<Provisioned>(try_provision(name, paths, "m"))) << name;
  }
  // The name rule's edges.
  EXPECT_TRUE(is_valid_name(std::string(40, 'a')));
  // A digit may come first and a hyphen may come last; only a leading hyphen is refused. Forty
  // letters are the longest name, as the pattern allows one character and up to 39 more.
  EXPECT_TRUE(is_valid_name("1-"));
  EXPECT_FALSE(is_valid_name("é"));
  EXPECT_TRUE(paths_overlap({"src"}, {"src"}));
  EXPECT_FALSE(paths_overlap({"src"}, {"srcx"}));
  // An empty list overlaps nothing, which is why the subtask "none" above could start beside the
  // others.
  EXPECT_FALSE(paths_overlap({}, {"src"}));
}

// The worker's sandbox keeps every submodule folder of the base commit from its scripts: at the
// top, deep, and one named in bytes that are not UTF-8, which is kept by the folder above its
// first such component. Only the mode field marks a gitlink.
TEST_F(SubtaskProvisionTest, SubmoduleFoldersOfTheBaseCommitAreListed) {
  // The gitlinks are written straight into the index with --cacheinfo, so no real submodule has to
  // be cloned for them. The octal byte 351 does not form valid UTF-8 before the slash, so for
  // odd/caf\351/lib the last folder that can be named is "odd", and that is what gets listed.
  make_repo(false, true);
  sh("mkdir misc && echo odd > 'misc/x 160000 y' && "
     "for path in top deep/er/lib \"$(printf 'odd/caf\\351/lib')\"; do "
     "git update-index --add --cacheinfo \"160000,$(git rev-parse HEAD),$path\"; done && "
     "git add misc && git commit -qm gitlinks");
  std::vector<std::string> folders = provisioned("api", {"src"}, "n1").submodule_folders;
  // Sorting keeps the comparison independent of the order in which the folders are found.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"deep/er/lib", "odd", "top", "vendor/lib"}));

  // Nothing but the whole checkout would hold a submodule whose first component is not UTF-8.
  sh("git update-index --add --cacheinfo \"160000,$(git rev-parse HEAD),$(printf '\\377x')\" && "
     "git commit -qm top");
  // The byte written as octal 377 appears in the message as \xff, so the refusal itself is
  // printable. The requested path "docs" has nothing to do with this submodule: the refusal
  // concerns the whole base commit, not the slice asked for.
  EXPECT_EQ(refusal(try_provision("web", {"docs"}, "n2")),
            "the submodule \\xffx is named in bytes that are not UTF-8; its folder cannot be "
            "kept from the worker");
  EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks/web--n2.json"));
}

// HEAD names a branch that has no commit, so there is nothing to pin as the base. Git's own error
// text is passed on in full after the command and its exit code, line feeds included.
TEST_F(SubtaskProvisionTest, ARepositoryWithoutCommitsFailsBeforeWritingAnything) {
  sh("git init -q repo", root);
  EXPECT_EQ(refusal(try_provision("api", {"src"}, "n1")),
            "git rev-parse HEAD failed (exit 128): fatal: ambiguous argument 'HEAD': unknown "
            "revision or path not in the working tree.\nUse '--' to separate paths from "
            "revisions, like this:\n'git <command> [<revision>...] -- [<file>...]'\n");
  // Only the lock file that orders processes is there; no record was written.
  EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks"));
}

// The folder is empty, and its mere existence is enough for a refusal. The check comes before the
// record is written, so there is nothing to roll back.
TEST_F(SubtaskProvisionTest, ATakenLocationIsRefusedBeforeAnyRecord) {
  make_repo();
  sh("mkdir -p .worktrees/api--n1");
  EXPECT_EQ(refusal(try_provision("api", {"src"}, "n1")),
            repo + "/.worktrees/api--n1 already exists");
  EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks/api--n1.json"));
}

TEST_F(SubtaskProvisionTest, AFailedWorktreeAddLeavesNoRecordBranchOrDirectory) {
  make_repo();
  // git creates the branch, then cannot make the checkout under a file named ".worktrees".
  write_text(repo + "/.worktrees", "not a directory\n");
  // The failure comes halfway through: the branch exists already when git finds that it cannot
  // make the folder. Undoing it therefore has to cover the branch and the record, and must leave
  // the file that stood in the way as it was.
  std::string refused = refusal(try_provision("api", {"src"}, "n1"));
  EXPECT_TRUE(refused.starts_with("git worktree add .worktrees/api--n1 -b halyard/api--n1 "))
      << refused;
  EXPECT_FALSE(branch_exists("halyard/api--n1"));
  EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks/api--n1.json"));
  EXPECT_EQ(read_whole(repo + "/.worktrees"), "not a directory\n");

  // A branch that was there before provisioning began survives the rollback.
  ::unlink((repo + "/.worktrees").c_str());
  // The branch is put one commit behind HEAD so that it can be told from one made by provisioning.
  // Had the rollback deleted it, or had it been made again at HEAD, the rev-parse below would
  // differ.
  sh("git branch halyard/api--n1 HEAD~1");
  const std::string before = trimmed("git rev-parse halyard/api--n1");
  refused = refusal(try_provision("api", {"src"}, "n1"));
  EXPECT_NE(refused.find("already exists"), std::string::npos) << refused;
  EXPECT_EQ(trimmed("git rev-parse halyard/api--n1"), before);
  EXPECT_FALSE(path_exists(repo + "/.worktrees/api--n1"));
  EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks/api--n1.json"));
}

// ---- capture ----

class SubtaskCaptureTest : public SubtaskRepoTest {
 protected:
  std::string base;
  Provisioned made;
  std::string worktree;

  // Builds the repository and one Running subtask api--n1, and fills the three fields above. HEAD
  // is read before provisioning, so base is the commit that the worker's branch starts from. With
  // the default paths, anything outside src/ counts as out of scope.
  void start(std::vector<std::string> paths = {"src"}, bool submodule = false) {
    make_repo(false, submodule);
    base = head();
    made = provisioned("api", std::move(paths), "n1");
    worktree = made.entry.worker_root;
  }
  std::string in_worker(const std::string& command) { return sh(command, worktree); }
  SubtaskEntry on_disk() {
    return sync([&]() { return reload_entry(made.geometry.common_dir, SubtaskEntry{}); });
  }
  // Reads the registry back from disk and expects exactly one record, so it suits only tests with
  // a single subtask. With none it returns a default entry, and the caller's comparison fails
  // instead of front() being called on an empty vector.
  SubtaskEntry saved() {
    const LoadedEntries loaded = sync([&]() { return load_entries(made.geometry.common_dir); });
    EXPECT_EQ(loaded.entries.size(), 1u);
    return loaded.entries.empty() ? SubtaskEntry{} : loaded.entries.front();
  }
  // Lists what differs between the worker's own index and its HEAD; an empty result means that
  // nothing is staged there.
  std::string staged() { return trimmed("git diff --cached --name-only", worktree); }
};

TEST_F(SubtaskCaptureTest, NoChangesRemovesWorktreeAndBranch) {
  start();
  const CaptureResult result = captured(made);
  EXPECT_EQ(result.entry.state, SubtaskState::NoChanges);
  EXPECT_EQ(
      result.notes,
      (std::vector<std::string>{"no changes in the worker tree; worktree and branch removed"}));
  EXPECT_TRUE(result.defects.empty());
  EXPECT_FALSE(path_exists(worktree));
  EXPECT_FALSE(branch_exists("halyard/api--n1"));
  // The one checkout left is the main one, so git's own list of worktrees has been cleared too and
  // not just the folder.
  EXPECT_EQ(trimmed("git worktree list --porcelain | grep -c '^worktree'"), "1");
  EXPECT_EQ(saved(), result.entry);
}

// What the worker staged in its admin directory's index (a gitlink, here) is not what the
// capture starts from: the commit holds the checkout's files.
TEST_F(SubtaskCaptureTest, ChangesInScopeBecomeOneCommitOnTheBranch) {
  start();
  // Besides an edit, an addition and a deletion, the worker leaves an ignored file, src/x.log, and
  // a staged gitlink for the empty folder src/inner. Neither may turn up in the commit, which is
  // why the name-status list below has three lines and the note counts three paths.
  in_worker(
      "echo changed > src/a.txt && echo new > src/new.txt && echo noise > src/x.log && "
      "rm src/b.txt && mkdir src/inner && "
      "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),src/inner");
  const CaptureResult result = captured(made);
  ASSERT_EQ(result.entry.state, SubtaskState::Committed)
      << ::testing::PrintToString(result.defects);
  EXPECT_TRUE(result.defects.empty());
  const std::string commit = *result.entry.commit_oid;
  EXPECT_EQ(trimmed("git rev-parse halyard/api--n1"), commit);
  EXPECT_EQ(trimmed("git rev-parse " + commit + "^"), base);
  EXPECT_EQ(trimmed("git log -1 --format=%B " + commit), "subtask api: worker changes");
  EXPECT_EQ(trimmed("git log -1 --format='%an <%ae>' " + commit),
            "Test Author <author@example.test>");
  EXPECT_EQ(trimmed("git diff --name-status " + base + " " + commit),
            "M\tsrc/a.txt\nD\tsrc/b.txt\nA\tsrc/new.txt");
  ASSERT_EQ(result.notes.size(), 3u);
  EXPECT_EQ(result.notes[0], "3 changed path(s)");
  // Git starts a --stat line with a blank. The note is stored without it while trimmed() leaves it
  // in place, so it is put back here for the comparison.
  EXPECT_EQ(" " + result.notes[1], trimmed("git diff --stat " + base + " " + commit));
  EXPECT_EQ(result.notes[2], "committed " + commit + " on halyard/api--n1");
  EXPECT_EQ(saved(), result.entry);
  // Capture also brings the worker's index in line with the new commit. If it did not, the staged
  // gitlink would still show as a change here.
  EXPECT_EQ(trimmed("git status --porcelain", worktree), "");
}

TEST_F(SubtaskCaptureTest, RefusalsAreSavedAsCapturedWithNothingStaged) {
  struct Case {
    const char* label;
    std::string worker;
    std::string defect;
  };
  // A rename counts at both ends: src/d.txt is in scope, but docs/d.txt has vanished from outside
  // it and is the path reported. In the first case src/a.txt is allowed and therefore missing from
  // the list, though it is not committed either. The "own commit" text stops at the bracket
  // because what follows it varies from run to run.
  const std::vector<Case> cases = {
      {"out of scope", "echo x > docs/d.txt && echo y > top.txt && echo z > src/a.txt",
       "out-of-scope changes (allowed: src): docs/d.txt, top.txt"},
      {"rename into scope", "git mv docs/d.txt src/d.txt",
       "out-of-scope changes (allowed: src): docs/d.txt"},
      {"own commit", "echo x > src/a.txt && git commit -qam mine",
       "worktree HEAD moved from the pinned base ("},
      {"nested repository",
       "git init -q src/inner && cd src/inner && echo i > i.txt && "
       "git add -A && git commit -qm inner",
       "the worker left nested repositories: src/inner/.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // start() builds the repository at the same place for every case, so the last one has to be
    // cleared first.
    sh("rm -rf '" + root + "/repo' '" + root + "/sub-origin'", root);
    start();
    in_worker(c.worker);
    const CaptureResult result = captured(made);
    EXPECT_EQ(result.entry.state, SubtaskState::Captured);
    ASSERT_EQ(result.defects.size(), 1u) << ::testing::PrintToString(result.defects);
    EXPECT_TRUE(result.defects[0].starts_with(c.defect)) << result.defects[0];
    EXPECT_EQ(result.entry.defects, result.defects);
    EXPECT_FALSE(result.entry.commit_oid);
    EXPECT_EQ(saved(), result.entry);
    // The branch stays where the worker left it. In the "own commit" case that is the worker's
    // commit, which a refusal neither drops nor resets; in the others it is the base.
    EXPECT_EQ(trimmed("git rev-parse halyard/api--n1"), head(worktree));
    // Refused before staging.
    if (std::string(c.label) == "out of scope") {
      // Only this case can be checked this way, since "git mv" and "git commit" write to the
      // worker's index themselves.
      EXPECT_EQ(staged(), "");
    }
  }
}

TEST_F(SubtaskCaptureTest, AnExistingSubmoduleMovingIsNoGitlinkIntroduction) {
  using namespace std::string_literals;
  // A raw record has the old mode, the new mode, two object ids and a status, then a NUL and the
  // path. vendor/lib goes from 160000 to 160000, so it was a submodule before and is skipped;
  // src/inner goes from 000000 to 160000 and is reported. The s suffix matters: a plain literal
  // would end at its first NUL.
  const std::string raw_update = ":160000 160000 " + std::string(40, 'a') + " " +
                                 std::string(40, 'b') + " M\0vendor/lib\0:000000 160000 "s +
                                 std::string(40, '0') + " " + std::string(40, 'c') +
                                 " A\0src/inner\0"s;
  EXPECT_EQ(gitlink_introductions_in_raw_z(std::string_view(raw_update.data(), raw_update.size())),
            (std::vector<std::string>{"src/inner"}));
}

TEST_F(SubtaskCaptureTest, RecaptureBuildsOnThePriorCommit) {
  start();
  in_worker("echo one > src/a.txt");
  const CaptureResult first = captured(made);
  ASSERT_EQ(first.entry.state, SubtaskState::Committed);
  const std::string first_commit = *first.entry.commit_oid;

  // Nothing has changed since the first capture, so no empty commit is made: the state stays
  // Committed and the note names the earlier commit.
  const CaptureResult again = captured(made.geometry, first.entry);
  EXPECT_EQ(again.entry.state, SubtaskState::Committed);
  EXPECT_EQ(
      again.notes,
      (std::vector<std::string>{"no additional changes since the prior capture " + first_commit}));

  in_worker("echo two > src/b.txt");
  const CaptureResult second = captured(made.geometry, first.entry);
  ASSERT_EQ(second.entry.state, SubtaskState::Committed)
      << ::testing::PrintToString(second.defects);
  // The second commit sits on top of the first instead of replacing it. Its note counts one path
  // because it is measured from the prior capture, while the diff from the base shows both files.
  EXPECT_EQ(trimmed("git rev-parse " + *second.entry.commit_oid + "^"), first_commit);
  EXPECT_EQ(second.notes[0], "1 changed path(s)");
  EXPECT_EQ(trimmed("git diff --name-only " + base + " " + *second.entry.commit_oid),
            "src/a.txt\nsrc/b.txt");

  // The branch moved by someone else under a detached worker: the prior capture no longer
  // stands.
  in_worker("git checkout -q --detach");
  // With the worker detached, moving the branch leaves its HEAD at the second commit. The HEAD
  // check therefore still holds, and the branch no longer matching the prior capture is the single
  // defect.
  sh("git update-ref refs/heads/halyard/api--n1 " + base);
  const CaptureResult moved = captured(made.geometry, second.entry);
  EXPECT_EQ(moved.entry.state, SubtaskState::Captured);
  EXPECT_EQ(moved.defects,
            (std::vector<std::string>{"branch halyard/api--n1 moved externally (" + base +
                                      " != prior capture " + *second.entry.commit_oid + ")"}));
}

// The identity is the one configured when the subtask was provisioned; a key without a value
// gets the fixed one.
TEST_F(SubtaskCaptureTest, WithoutAConfiguredIdentityTheFixedOneCommits) {
  make_repo();
  write_text(home + "/.gitconfig", "[init]\n\tdefaultBranch = main\n");
  made = provisioned("api", {"src"}, "n1");
  // start() is not used here, so the worktree field is unset and the folder has to come from the
  // entry.
  sh("echo x > src/a.txt", made.entry.worker_root);
  CaptureResult result = captured(made);
  ASSERT_EQ(result.entry.state, SubtaskState::Committed)
      << ::testing::PrintToString(result.defects);
  EXPECT_EQ(trimmed("git log -1 --format='%an <%ae>|%cn <%ce>' " + *result.entry.commit_oid),
            "halyard <halyard@localhost>|halyard <halyard@localhost>");

  // A configured name is kept; only the missing address is filled in.
  write_text(home + "/.gitconfig", "[user]\n\tname = Only Name\n");
  // Rewriting the configuration does not reach the first subtask, whose identity was settled at
  // provisioning, so a second one is needed to see the change. It takes docs/ to stay clear of the
  // first one's src/.
  made = provisioned("web", {"docs"}, "n2");
  sh("echo y > docs/d.txt", made.entry.worker_root);
  result = captured(made);
  ASSERT_EQ(result.entry.state, SubtaskState::Committed)
      << ::testing::PrintToString(result.defects);
  EXPECT_EQ(trimmed("git log -1 --format='%an <%ae>' " + *result.entry.commit_oid),
            "Only Name <halyard@localhost>");
}

// The commit is on the branch when the record cannot be written: the entry returned carries it
// with its state unchanged, so the next capture pins against it and records it.
TEST_F(SubtaskCaptureTest, ARegistryWriteThatFailsIsReportedNotHidden) {
  start();
  in_worker("echo x > src/a.txt");
  // A folder sits on the name that the record's temporary file needs, so saving fails while git
  // can still commit.
  sh("mkdir .git/halyard/subtasks/api--n1.json.tmp");
  const CaptureResult result = captured(made);
  const std::string commit = trimmed("git rev-parse halyard/api--n1");
  SubtaskEntry carrying = made.entry;
  carrying.commit_oid = commit;
  EXPECT_EQ(result.entry, carrying);
  ASSERT_EQ(result.defects.size(), 1u);
  EXPECT_TRUE(result.defects[0].starts_with("could not write registry entry: "))
      << result.defects[0];
  // The old record is intact, because the new text never got as far as replacing it.
  EXPECT_EQ(saved(), made.entry);
  // The commit itself was made and is named in the notes.
  EXPECT_EQ(result.notes.back(), "committed " + commit + " on halyard/api--n1");

  sh("rmdir .git/halyard/subtasks/api--n1.json.tmp");
  // The entry returned by the failed capture goes in, not made.entry: the commit is known to that
  // entry but not yet to the record on disk.
  const CaptureResult again = captured(made.geometry, result.entry);
  EXPECT_EQ(again.entry.state, SubtaskState::Committed);
  EXPECT_EQ(again.entry.commit_oid, commit);
  EXPECT_TRUE(again.defects.empty()) << ::testing::PrintToString(again.defects);
  EXPECT_EQ(again.notes,
            (std::vector<std::string>{"no additional changes since the prior capture " + commit}));
  EXPECT_EQ(saved(), again.entry);
}

TEST_F(SubtaskCaptureTest, AGitFailureLeavesTheRecordUnsaved) {
  start();
  // Git is started inside the worker's folder, so without the folder it cannot even be spawned,
  // hence the exit code -1. Unlike a refusal, which is saved as Captured, this leaves the entry
  // Running, and the capture can be tried again.
  sh("rm -rf .worktrees/api--n1");
  const CaptureResult result = captured(made);
  EXPECT_EQ(result.entry, made.entry);
  ASSERT_EQ(result.defects.size(), 1u);
  EXPECT_TRUE(
      result.defects[0].starts_with("git rev-parse HEAD failed (exit -1): git spawn failed: "))
      << result.defects[0];
  EXPECT_EQ(saved(), made.entry);
}

TEST(SubtaskParserTest, ListingsSplitIntoChanges) {
  using namespace std::string_literals;
  // In this format a rename gives the new name first and its source second, so "to" gets R and
  // "from" gets R-source. The entry "ab" is too short to hold two status letters, a blank and a
  // path, and is dropped.
  EXPECT_EQ(
      parse_status_z(" M src/a.txt\0?? new\0R  to\0from\0ab\0"s),
      (std::vector<Change>{{"src/a.txt", "M"}, {"new", "??"}, {"to", "R"}, {"from", "R-source"}}));
  // A rename whose source is cut off still yields its new name.
  EXPECT_EQ(parse_status_z("R  last\0"s), (std::vector<Change>{{"last", "R"}}));
  // Here the order is the other way round, source before new name. The empty field after "a" is
  // passed over without shifting the ones that follow.
  EXPECT_EQ(
      parse_diff_name_status_z("M\0a\0\0R100\0old\0new\0D\0gone\0"s),
      (std::vector<Change>{{"a", "M"}, {"old", "R100-source"}, {"new", "R100"}, {"gone", "D"}}));
  // A copy needs two paths; with only one left in the input, the incomplete record is dropped.
  EXPECT_EQ(parse_diff_name_status_z("M\0a\0C75\0only"s), (std::vector<Change>{{"a", "M"}}));
  // "src/app" covers itself and what lies below it, but not src/application, which merely starts
  // with the same letters. That path comes in twice and is reported once.
  EXPECT_EQ(scope_violations({{"src/app/x", "M"},
                              {"src/application", "M"},
                              {"src/app", "D"},
                              {"src/application", "A"}},
                             {"src/app"}),
            (std::vector<std::string>{"src/application"}));
  // An empty list of allowed paths allows nothing, so every change is a violation.
  EXPECT_EQ(scope_violations({{"a", "M"}}, {}), (std::vector<std::string>{"a"}));
}

// ---- hand-off and discard ----

class SubtaskEndTest : public SubtaskCaptureTest {};

TEST_F(SubtaskEndTest, HandOffOfACommittedSubtaskKeepsOnlyTheBranch) {
  start();
  in_worker("echo x > src/a.txt");
  const CaptureResult result = captured(made);
  ASSERT_EQ(result.entry.state, SubtaskState::Committed);
  // The entry passed in dates from before the capture, still Running and without a commit. The
  // result expected below has the commit and the Committed state, so hand_off must take them from
  // the record on disk and not from its argument.
  const Result<SubtaskEntry> handed = sync([&]() { return hand_off(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(handed));
  SubtaskEntry expected = result.entry;
  expected.handed_off = true;
  EXPECT_EQ(std::get<SubtaskEntry>(handed), expected);
  EXPECT_EQ(saved(), expected);
  EXPECT_FALSE(path_exists(worktree));
  EXPECT_EQ(trimmed("git worktree list --porcelain | grep -c '^worktree'"), "1");
  EXPECT_EQ(trimmed("git rev-parse halyard/api--n1"), *result.entry.commit_oid);

  // A second hand-off writes nothing.
  const std::string record = entry_path(made.geometry.common_dir, expected);
  // The added blank serves as a marker: the JSON still reads the same, but writing the record
  // again would remove it.
  write_text(record, x::json::to_string(expected.to_json()) + " ");
  const Result<SubtaskEntry> twice = sync([&]() { return hand_off(made.geometry, expected); });
  EXPECT_EQ(std::get<SubtaskEntry>(twice), expected);
  EXPECT_TRUE(read_whole(record).ends_with(" "));
}

TEST_F(SubtaskEndTest, HandOffOfARunningSubtaskOnlyMarksIt) {
  start();
  in_worker("echo x > src/a.txt");
  ::unlink(entry_path(made.geometry.common_dir, made.entry).c_str());
  // The record was deleted just above, so hand_off has only the entry it is given and writes the
  // record anew from that. The worker is still Running, so its checkout and uncommitted edit must
  // stay.
  const Result<SubtaskEntry> handed = sync([&]() { return hand_off(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(handed));
  EXPECT_TRUE(std::get<SubtaskEntry>(handed).handed_off);
  EXPECT_EQ(std::get<SubtaskEntry>(handed).state, SubtaskState::Running);
  EXPECT_EQ(saved(), std::get<SubtaskEntry>(handed));
  EXPECT_EQ(read_whole(worktree + "/src/a.txt"), "x\n");
}

TEST_F(SubtaskEndTest, DiscardRemovesCheckoutAndBranchAndKeepsTheRest) {
  start();
  in_worker("echo x > src/a.txt");
  // The record on disk is marked as handed off while made.entry is not. The flag surviving in the
  // result shows that discard changes the state of the saved record and does not overwrite it with
  // the caller's older copy.
  SubtaskEntry handed = made.entry;
  handed.handed_off = true;
  ASSERT_FALSE(std::holds_alternative<Err>(
      sync([&]() { return save_entry(made.geometry.common_dir, handed); })));
  const Result<SubtaskEntry> dropped = sync([&]() { return discard(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(dropped));
  SubtaskEntry expected = handed;
  expected.state = SubtaskState::Discarded;
  EXPECT_EQ(std::get<SubtaskEntry>(dropped), expected);
  EXPECT_EQ(saved(), expected);
  EXPECT_FALSE(path_exists(worktree));
  EXPECT_FALSE(branch_exists("halyard/api--n1"));

  // made.entry still says Running; the refusal comes from the state in the record.
  const Result<SubtaskEntry> again = sync([&]() { return discard(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<Err>(again));
  EXPECT_EQ(std::get<Err>(again).message, "subtask api is already Discarded");
}

TEST_F(SubtaskEndTest, ABranchGitRefusesToDeleteStillEndsDiscarded) {
  start();
  // A second checkout of the branch makes `git branch -D` refuse.
  sh("git worktree add -q -f ../third halyard/api--n1");
  // The worker's checkout goes and the record ends as Discarded even though the branch remains.
  // Ending in an error instead would leave the subtask active and holding its name and paths.
  const Result<SubtaskEntry> dropped = sync([&]() { return discard(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(dropped));
  EXPECT_EQ(std::get<SubtaskEntry>(dropped).state, SubtaskState::Discarded);
  EXPECT_EQ(saved().state, SubtaskState::Discarded);
  EXPECT_FALSE(path_exists(worktree));
  EXPECT_TRUE(branch_exists("halyard/api--n1"));
}

TEST_F(SubtaskEndTest, DiscardRefusals) {
  start();
  const CaptureResult nothing = captured(made);
  ASSERT_EQ(nothing.entry.state, SubtaskState::NoChanges);
  Result<SubtaskEntry> refused = sync([&]() { return discard(made.geometry, made.entry); });
  EXPECT_EQ(std::get<Err>(refused).message, "subtask api is already NoChanges");

  // Another checkout of the same repository shares the registry but did not launch it.
  sh("git worktree add -q ../second -b second");
  // "src" can be taken again because the first subtask ended as NoChanges and no longer holds it.
  const Provisioned next = provisioned("web", {"src"}, "n2");
  const Geometry second = geometry(root + "/second");
  refused = sync([&]() { return discard(second, next.entry); });
  EXPECT_EQ(std::get<Err>(refused).message,
            "subtask web belongs to a different worktree; discard it from the worktree that "
            "launched it");

  // A merge of the subtask's commit in progress in the launching checkout.
  sh("echo w > src/a.txt", next.entry.worker_root);
  const CaptureResult committed = captured(next.geometry, next.entry);
  ASSERT_EQ(committed.entry.state, SubtaskState::Committed);
  // Stopping before the merge commit leaves git with a merge pending on the subtask's commit.
  // Deleting the branch now would pull it from under that merge, so discard refuses and the branch
  // has to survive.
  sh("git merge -q --no-commit --no-ff halyard/web--n2");
  refused = sync([&]() { return discard(next.geometry, next.entry); });
  EXPECT_EQ(std::get<Err>(refused).message,
            "a merge of this subtask is in progress; abort it first");
  EXPECT_TRUE(branch_exists("halyard/web--n2"));
  EXPECT_TRUE(sync([&]() { return merge_in_progress_of(repo, *committed.entry.commit_oid); }));
  // The question is about one particular commit: a merge is pending, but base is not what is being
  // merged.
  EXPECT_FALSE(sync([&]() { return merge_in_progress_of(repo, base); }));
  sh("git merge --abort");
  EXPECT_FALSE(sync([&]() { return merge_in_progress_of(repo, *committed.entry.commit_oid); }));

  // A merge of some other commit does not hold it back, nor a checkout deleted by hand.
  sh("echo s > docs/s.txt && git add -A && git commit -qm s", root + "/second");
  sh("git merge -q --no-commit --no-ff second");
  // The folder goes without git being told, so discard also has to cope with a worktree that git
  // still lists but that is no longer on disk.
  sh("rm -rf .worktrees/web--n2");
  const Result<SubtaskEntry> dropped = sync([&]() { return discard(next.geometry, next.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(dropped));
  EXPECT_EQ(std::get<SubtaskEntry>(dropped).state, SubtaskState::Discarded);
  EXPECT_FALSE(branch_exists("halyard/web--n2"));
}

TEST_F(SubtaskEndTest, RemovalNeverFollowsLinksOrLeavesTheWorktreesFolder) {
  start();
  sh("mkdir -p outside && echo keep > outside/precious.txt", root);
  // Removing the checkout has to delete the link itself; following it would empty the folder
  // outside.
  in_worker("ln -s '" + root + "/outside' src/link");
  const Result<SubtaskEntry> dropped = sync([&]() { return discard(made.geometry, made.entry); });
  ASSERT_TRUE(std::holds_alternative<SubtaskEntry>(dropped));
  EXPECT_FALSE(path_exists(worktree));
  EXPECT_EQ(read_whole(root + "/outside/precious.txt"), "keep\n");

  // A record naming a checkout outside ".worktrees" deletes nothing there.
  for (const std::string& elsewhere :
       {root + "/outside", repo + "/.worktrees", repo + "/.worktrees/../src"}) {
    // The forged folders are one wholly outside, .worktrees itself, and .worktrees/../src. The
    // last begins with the right prefix yet leads to the repository's src/, so a plain prefix
    // comparison would let it through.
    SubtaskEntry forged = made.entry;
    forged.worker_root = elsewhere;
    sync([&]() { return remove_worktree_and_branch(repo, forged, true); });
  }
  EXPECT_EQ(read_whole(root + "/outside/precious.txt"), "keep\n");
  EXPECT_EQ(read_whole(repo + "/src/a.txt"), "a\n");
  EXPECT_TRUE(path_exists(repo + "/.worktrees"));
}

// ---- two processes in one repository ----

TEST_F(SubtaskRepoTest, ProvisioningFromSixProcessesAtOnceGivesOnePathToOne) {
  make_repo();
  const std::string probe =
      std::string(HALYARD_BINARY_DIR) + "/agent_subtask/subtask_provision_probe";
  struct Started {
    std::string name;
    pid_t pid;
    std::string out;
  };
  // Overlapping paths: the repository's lock file orders the processes as the mutex orders the
  // callers of one, so exactly one subtask holds "src" and the others are refused by its record.
  // Whatever the interleaving, every subtask is whole or absent, and nothing is corrupted.
  std::vector<Started> started;
  for (const std::string name : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}) {
    Started one{name, -1, root + "/" + name + ".out"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child goes to a file of its own, so the line each process prints can be
    // read after it ends without mixing with the others.
    posix_spawn_file_actions_addopen(&actions, 1, one.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words{probe, repo, name, "src", "n1"};
    // The pointers refer to the strings in words, which must stay unchanged until the spawn
    // returns. The list has to end with a null pointer, as posix_spawn finds its length that way.
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    // The children are started in this loop and waited for in the next one. Waiting here would run
    // them one after another, and they would never compete.
    ASSERT_EQ(posix_spawn(&one.pid, probe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    started.push_back(one);
  }
  int succeeded = 0;
  std::vector<std::string> running;
  for (Started& one : started) {
    int status = 0;
    ::waitpid(one.pid, &status, 0);
    // A refused subtask also exits with 0 and says so in its output; any other status, or death by
    // a signal, is a failure of the process itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << one.name;
    const std::string line = read_whole(one.out);
    const std::string worktree = repo + "/.worktrees/" + one.name + "--n1";
    if (line == "ok " + worktree + "\n") {
      ++succeeded;
      running.push_back(one.name);
      EXPECT_TRUE(branch_exists("halyard/" + one.name + "--n1"));
      EXPECT_EQ(trimmed("git status --porcelain", worktree), "");
    } else {
      // The message is matched only up to the name, since which subtask wins differs from run to
      // run.
      EXPECT_TRUE(line.starts_with("err allowed_paths overlap active subtask ")) << line;
      EXPECT_FALSE(branch_exists("halyard/" + one.name + "--n1")) << line;
      EXPECT_FALSE(path_exists(worktree)) << line;
      EXPECT_FALSE(path_exists(repo + "/.git/halyard/subtasks/" + one.name + "--n1.json")) << line;
    }
  }
  EXPECT_EQ(succeeded, 1);
  const LoadedEntries loaded = sync([&]() { return load_entries(repo + "/.git"); });
  EXPECT_TRUE(loaded.unusable.empty());
  std::vector<std::string> recorded;
  for (const SubtaskEntry& entry : loaded.entries) {
    EXPECT_EQ(entry.state, SubtaskState::Running);
    recorded.push_back(entry.name);
  }
  std::sort(recorded.begin(), recorded.end());
  std::sort(running.begin(), running.end());
  EXPECT_EQ(recorded, running);
  // grep -c prints 0 but exits with 1 when nothing matches, so "|| true" keeps the expected result
  // from counting as a failed command.
  EXPECT_EQ(trimmed("ls -A .git/halyard/subtasks | grep -c tmp || true"), "0");
  // The one added is the main checkout, which git lists along with the workers'.
  EXPECT_EQ(trimmed("git worktree list --porcelain | grep -c '^worktree'"),
            std::to_string(running.size() + 1));
  sh("git fsck --no-progress --no-dangling");
  // Racing appends may add a line twice; they never lose or mangle one.
  const std::string exclude = read_whole(repo + "/.git/info/exclude");
  // The line feeds on both sides require a whole line, so one that had run into its neighbour
  // would not match.
  EXPECT_NE(exclude.find("\n.worktrees/\n"), std::string::npos) << exclude;
  EXPECT_NE(exclude.find("\n.tarnhub/\n"), std::string::npos) << exclude;
  for (std::string_view line : internal::split(exclude, '\n')) {
    EXPECT_TRUE(line.empty() || line.starts_with("#") || line == ".worktrees/" ||
                line == ".tarnhub/")
        << line;
  }
}

}  // namespace
}  // namespace agent_subtask::test

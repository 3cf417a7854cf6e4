/*
 * Checks how the spawn guard judges the arguments of rg, diff and git, and how its launcher
 * scripts are written and kept. The verdict tests work on made-up paths: verdict gives guard_spawn
 * a fixed workspace, a fixed working directory and a textual path resolver, and the tests read
 * back a refusal line or the arguments to run. Further tests cover a worker's git and the search
 * for the repository that a git command would find. Real folders are used in the test of
 * holds_a_repository and in that of SpawnGuardDirectory, which also changes a process-wide setting
 * and puts it back.
 */
#include "agent_tool/bdlx/spawn_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/process_run.h"

namespace agent_tool::bdlx {
namespace {

// Neither folder has to exist, since paths are resolved as text. The working directory lies one
// level below the workspace, so `..` still lands inside it and `../..` leaves it for /w.
const std::string kWorkspace = "/w/ws";
const std::string kCwd = "/w/ws/sub";

std::string text_path(const std::string& base, const std::string& path) {
  return lexical_path(base, path);
}

SpawnVerdict verdict(const std::string& program, const std::vector<std::string>& args) {
  return guard_spawn(program, args, kWorkspace, kCwd, text_path);
}

// An argument list that must be refused, with the part of the refusal that names the option at
// fault.
struct Refused {
  std::string program;
  std::vector<std::string> args;
  // What the refusal line names after the program.
  std::string shown;
};

// Covers the same option in its separate, `=value`, abbreviated and clustered spellings, because a
// match on the full name alone would let the others through.
TEST(SpawnGuard, RefusesOptionsThatRunProgramsOrWriteFiles) {
  // For most options `shown` leaves out the value, so `--pre=sh` is reported as `--pre`. The path
  // options -C, --git-dir and --work-tree keep theirs, since the path decides the verdict. With
  // two -C options each starts from the result of the one before: from /w/ws/sub, `..` gives
  // /w/ws, which is allowed, and `../other` then gives /w/other, so the second is the one named. A
  // cluster of short options is shown whole, as in `-ix`.
  const std::vector<Refused> cases{
      // rg: a preprocessor program, the files it is given, a hostname program.
      {"rg", {"--pre", "sh", "x"}, "--pre"},
      {"rg", {"--pre=sh", "x"}, "--pre"},
      {"rg", {"-n", "--pre-glob", "*.gz", "x"}, "--pre-glob"},
      {"rg", {"--pre-glob=*.gz", "x"}, "--pre-glob"},
      {"rg", {"--hostname-bin=/bin/sh", "x"}, "--hostname-bin"},
      // diff takes abbreviations, as GNU getopt does.
      {"diff", {"--output=/tmp/x", "a", "b"}, "--output"},
      {"diff", {"--out", "/tmp/x", "a", "b"}, "--out"},
      // git's own options before the subcommand.
      {"git", {"-c", "core.fsmonitor=touch x", "status"}, "-c"},
      {"git", {"--config-env=core.pager=PAGER", "log"}, "--config-env"},
      {"git", {"--exec-path=/tmp/bin", "status"}, "--exec-path"},
      {"git", {"--exec-path", "status"}, "--exec-path"},
      {"git", {"-C", "/elsewhere", "status"}, "-C /elsewhere"},
      {"git", {"-C", "../..", "status"}, "-C ../.."},
      {"git", {"-C", "..", "-C", "../other", "status"}, "-C ../other"},
      {"git", {"--git-dir=/elsewhere/.git", "status"}, "--git-dir=/elsewhere/.git"},
      {"git", {"--git-dir", "/elsewhere/.git", "status"}, "--git-dir /elsewhere/.git"},
      {"git", {"--work-tree=/elsewhere", "status"}, "--work-tree=/elsewhere"},
      {"git", {"--work-tree", "../../x", "status"}, "--work-tree ../../x"},
      // Options of the subcommands, whole, with values and abbreviated.
      {"git", {"diff", "--no-index", "--output=/tmp/x", "a", "b"}, "--output"},
      {"git", {"diff", "--output", "/tmp/x"}, "--output"},
      {"git", {"log", "-p", "--output=/tmp/x"}, "--output"},
      {"git", {"show", "--outp=/tmp/x"}, "--outp"},
      {"git", {"diff", "--ext-diff"}, "--ext-diff"},
      {"git", {"log", "--ext-d"}, "--ext-d"},
      {"git", {"fetch", "--upload-pack=touch x", "origin"}, "--upload-pack"},
      {"git", {"ls-remote", "--upl", "touch x", "origin"}, "--upl"},
      {"git", {"push", "--receive-pack=touch x", "origin"}, "--receive-pack"},
      {"git", {"push", "--exec=touch x", "origin"}, "--exec"},
      {"git", {"rebase", "--exec", "touch x", "main"}, "--exec"},
      {"git", {"rebase", "-x", "touch x", "main"}, "-x"},
      {"git", {"rebase", "-ix", "touch x", "main"}, "-ix"},
      {"git", {"grep", "-O", "x"}, "-O"},
      {"git", {"grep", "-nOtouch", "x"}, "-nOtouch"},
      {"git", {"grep", "--open-files-in-pager=touch", "x"}, "--open-files-in-pager"},
      {"git", {"grep", "--open", "x"}, "--open"},
  };
  for (const Refused& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args)
      joined += " " + arg;
    SCOPED_TRACE(c.program + joined);
    const SpawnVerdict result = verdict(c.program, c.args);
    // An assertion rather than an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(result.refusal);
    EXPECT_TRUE(result.refusal->starts_with("Sandbox policy blocked spawn: " + c.program + " " +
                                            c.shown + ": "))
        << *result.refusal;
    EXPECT_TRUE(result.refusal->ends_with("(a run outside the sandbox, `escalated`, may use it)"))
        << *result.refusal;
    // The refusal must stay on one line even where an argument has spaces in it, as in
    // `--exec=touch x`.
    EXPECT_EQ(result.refusal->find('\n'), std::string::npos);
    // A refused verdict carries no arguments, so a caller has nothing to run by mistake.
    EXPECT_TRUE(result.args.empty());
  }
}

// `runs` is the whole argument list expected back, with the guard's own settings in it.
struct Allowed {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> runs;
};

// The arguments of the caller must come back unchanged and in order; the guard only adds to them.
// For rg it puts --no-config first, for git the three -c settings first, and for diff nothing.
TEST(SpawnGuard, RunsTheRestWithItsOwnSettings) {
  // These stand before the subcommand because git reads -c as its own option only there; after
  // `commit` or `log` the same letters mean something else, as the cases below show.
  const std::vector<std::string> git{"-c", "core.fsmonitor=false",
                                     "-c", "core.hooksPath=/dev/null",
                                     "-c", "protocol.ext.allow=never"};
  auto with_git = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = git;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The guard puts --no-ext-diff directly after `diff` without looking whether the caller gave it,
  // so `git diff --no-ext-diff` runs with the option twice. It has to come before any `--`, after
  // which it would be read as a path.
  const std::vector<Allowed> cases{
      {"rg", {"-n", "pattern", "src"}, {"--no-config", "-n", "pattern", "src"}},
      // After "--" every word is a pattern or a path.
      {"rg", {"-e", "x", "--", "--pre"}, {"--no-config", "-e", "x", "--", "--pre"}},
      {"rg", {"--no-pre", "x"}, {"--no-config", "--no-pre", "x"}},
      {"diff", {"-u", "a", "b"}, {"-u", "a", "b"}},
      {"diff", {"--old-line-format=%L", "a", "b"}, {"--old-line-format=%L", "a", "b"}},
      {"git", {"status", "--short"}, with_git({"status", "--short"})},
      // The external diff of `git diff` is off; log and show run none unless asked.
      {"git",
       {"diff", "--no-index", "a", "b"},
       with_git({"diff", "--no-ext-diff", "--no-index", "a", "b"})},
      {"git", {"diff", "--no-ext-diff"}, with_git({"diff", "--no-ext-diff", "--no-ext-diff"})},
      {"git", {"log", "--oneline", "-5"}, with_git({"log", "--oneline", "-5"})},
      {"git", {"show", "--text", "HEAD"}, with_git({"show", "--text", "HEAD"})},
      {"git",
       {"grep", "--or", "-e", "a", "-e", "b"},
       with_git({"grep", "--or", "-e", "a", "-e", "b"})},
      {"git", {"log", "--", "--output"}, with_git({"log", "--", "--output"})},
      // -c, -C and -x of the subcommands are other options.
      {"git", {"log", "-c", "-C"}, with_git({"log", "-c", "-C"})},
      {"git", {"cherry-pick", "-x", "abc"}, with_git({"cherry-pick", "-x", "abc"})},
      {"git", {"commit", "-c", "HEAD"}, with_git({"commit", "-c", "HEAD"})},
      // Git's own options that stay in the workspace.
      {"git", {"-C", "..", "status"}, with_git({"-C", "..", "status"})},
      {"git",
       {"-C", "/w/ws/a", "--git-dir=.git", "status"},
       with_git({"-C", "/w/ws/a", "--git-dir=.git", "status"})},
      {"git",
       {"--work-tree", ".", "--no-pager", "log"},
       with_git({"--work-tree", ".", "--no-pager", "log"})},
      {"git", {"--version"}, with_git({"--version"})},
      {"git", {"--help", "status"}, with_git({"--help", "status"})},
  };
  for (const Allowed& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args)
      joined += " " + arg;
    SCOPED_TRACE(c.program + joined);
    const SpawnVerdict result = verdict(c.program, c.args);
    // The streamed value is evaluated only when the expectation fails, and then the refusal is
    // present, so the dereference never meets an empty optional.
    EXPECT_FALSE(result.refusal) << *result.refusal;
    EXPECT_EQ(result.args, c.runs);
  }
}

// git_start is the folder from which the search for a repository begins. Each -C moves it, so `-C
// .. -C src` goes from /w/ws/sub to /w/ws and then to /w/ws/src, while an option such as
// --no-pager leaves it alone. Once --git-dir or --work-tree is given it is empty, whatever -C
// says.
TEST(SpawnGuard, GitStartsLookingForItsRepositoryWhereItsOptionsLeaveIt) {
  const struct {
    std::vector<std::string> args;
    std::string start;  // empty: the options name the repository
  } cases[] = {
      {{"status"}, kCwd},
      {{"-C", "..", "restore", "a"}, kWorkspace},
      {{"-C", "..", "-C", "src", "status"}, kWorkspace + "/src"},
      {{"--no-pager", "-C", "/w/ws/a", "log"}, kWorkspace + "/a"},
      {{"--git-dir=.git", "status"}, ""},
      {{"-C", "..", "--work-tree", ".", "status"}, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args)
      joined += " " + arg;
    SCOPED_TRACE("git" + joined);
    EXPECT_EQ(verdict("git", c.args).git_start, c.start);
  }
}

// For most commands the first word decides. For stash and worktree the second word counts too:
// `stash list`, `stash show` and `worktree list` only read and pass, while a bare `stash` is
// refused because git takes it as `stash push`.
TEST(SpawnGuard, AWorkersGitInItsWorktreeNeitherStagesNorCommits) {
  const struct {
    std::vector<std::string> command;
    bool refused;
  } cases[] = {
      {{"add", "src/a"}, true},
      {{"commit", "-m", "x"}, true},
      {{"push"}, true},
      {{"stash"}, true},
      {{"stash", "push", "-m", "x"}, true},
      {{"stash", "pop"}, true},
      {{"worktree", "add", "../x"}, true},
      {{"worktree", "prune"}, true},
      // The prompt's own commands and every read.
      {{"restore", "src/a"}, false},
      {{"checkout", "--", "src/a"}, false},
      {{"status", "--porcelain"}, false},
      {{"diff", "--stat"}, false},
      {{"log", "--oneline"}, false},
      {{"stash", "list"}, false},
      {{"stash", "show"}, false},
      {{"worktree", "list"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "(nothing)" : c.command[0]);
    const std::optional<std::string> refusal = worker_git_refusal(c.command);
    EXPECT_EQ(refusal.has_value(), c.refused);
    // An allowed command has no refusal text to look at.
    if (!refusal) continue;
    // The line names the first word alone, so `stash pop` is reported as `git stash`.
    EXPECT_TRUE(refusal->starts_with("Sandbox policy blocked spawn: git " + c.command[0] +
                                     ": a worker's git reads the repository"))
        << *refusal;
    EXPECT_EQ(refusal->find('\n'), std::string::npos);
  }
}

// The search climbs from the start folder and the first folder with a repository settles it. From
// /w/ws/lib/x it meets /w/ws/lib before /w/ws, so the answer is false although the workspace has a
// repository as well.
TEST(SpawnGuard, FindsTheWorkspacesRepositoryUnlessANestedOneComesFirst) {
  // Builds the test that the search asks of each folder, here a lookup in a fixed list, so no disk
  // is needed. The inner lambda copies the list, because `folders` is a parameter that is gone
  // when entries_in returns.
  const auto entries_in = [](std::vector<std::string> folders) {
    return [folders](const std::string& dir) {
      return std::find(folders.begin(), folders.end(), dir) != folders.end();
    };
  };
  // The case of /w/wsx guards against comparing paths by bare prefix: its text begins with /w/ws,
  // yet it is a different folder. In the last case no folder holds a repository, so being inside
  // the workspace is not enough.
  const struct {
    const char* name;
    std::string start;
    std::vector<std::string> with_git;
    bool found;
  } cases[] = {
      {"the worktree's top", kWorkspace, {kWorkspace}, true},
      {"a folder of it", kWorkspace + "/src/a", {kWorkspace}, true},
      {"a repository nested in it",
       kWorkspace + "/lib/x",
       {kWorkspace, kWorkspace + "/lib"},
       false},
      {"the nested repository's top",
       kWorkspace + "/lib",
       {kWorkspace, kWorkspace + "/lib"},
       false},
      {"a scratch repository outside", "/tmp/scratch", {kWorkspace, "/tmp/scratch"}, false},
      {"a folder beside the workspace", "/w/wsx", {kWorkspace}, false},
      {"a worktree without its .git", kWorkspace + "/src", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finds_workspace_repository(c.start, kWorkspace, entries_in(c.with_git)), c.found);
  }
}

// Where git stops looking for its repository: at a ".git" of any kind, and in a repository's own
// folder (a bare one, or a ".git" folder entered), but not in a folder that only looks a little
// like one.
TEST(SpawnGuard, GitStopsAtAnyRepositoryOnItsWay) {
  testing_support::TempDir tmp;
  const std::string work = tmp.path + "/work";
  const std::string bare = tmp.path + "/bare.git";
  const std::string file = tmp.path + "/linked";
  const std::string plain = tmp.path + "/plain";
  testing_support::git(tmp.path, {"init", "-q", work});
  testing_support::git(tmp.path, {"init", "-q", "--bare", bare});
  std::filesystem::create_directories(file);
  // A linked worktree has a `.git` file that points elsewhere instead of a `.git` folder, and it
  // must count as a repository too.
  testing_support::write_text(file + "/.git", "gitdir: " + work + "/.git\n");
  // This folder gets `objects` and `HEAD` but no `refs`, which git also requires of a repository,
  // so the answer for it must be false.
  std::filesystem::create_directories(plain + "/objects");
  testing_support::write_text(plain + "/HEAD", "ref: refs/heads/main\n");
  // tmp.path itself is false although repositories lie below it: the question concerns the folder
  // asked about, not its children.
  const struct {
    std::string dir;
    bool holds;
  } cases[] = {
      {work, true}, {work + "/.git", true}, {bare, true},
      {file, true}, {plain, false},         {tmp.path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(holds_a_repository(c.dir), c.holds);
  }
  // From inside a bare repository nested in a worktree, git finds that one.
  std::filesystem::rename(bare, work + "/dep.git");
  // Climbing from dep.git/refs reaches dep.git before the worktree's top, so the bare repository
  // is found first.
  EXPECT_FALSE(finds_workspace_repository(work + "/dep.git/refs", work, holds_a_repository));
  // No `src` folder was made, so the climb also has to work from a path that does not exist.
  EXPECT_TRUE(finds_workspace_repository(work + "/src", work, holds_a_repository));
}

// A clone, `git init` and a worktree of its own set up a repository that is not the one git
// found: the worker's index is not theirs, wherever they run.
TEST(SpawnGuard, ARepositoryGitMakesIsNotTheOneItFound) {
  // The subcommand decides, not a matching word further on: `submodule update --init` is false
  // although `init` is true. For worktree the second word matters, and `add` is the one that makes
  // something new.
  const struct {
    std::vector<std::string> command;
    bool makes;
  } cases[] = {
      {{"clone", "-q", "../up", "src/dep"}, true},
      {{"init", "-q", "src/fresh"}, true},
      {{"init"}, true},
      {{"worktree", "add", "../x"}, true},
      {{"submodule", "update", "--init"}, false},
      {{"status"}, false},
      {{"restore", "src/a"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "(nothing)" : c.command[0]);
    EXPECT_EQ(makes_its_own_repository(c.command), c.makes);
  }
  // An option left without its value ends git's options and names no subcommand.
  for (const char* option : {"--namespace", "--super-prefix", "-C"})
    EXPECT_TRUE(verdict("git", {option}).git_options.size() <= 1) << option;
}

// Resolves `.`, `..` and doubled slashes by text. An absolute path replaces the base, an empty one
// leaves it as it is, and `..` at the root stays there: three steps up from /a/b end at `/`.
TEST(SpawnGuard, LexicalPaths) {
  EXPECT_EQ(lexical_path("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(lexical_path("/a/b", "../../.."), "/");
  EXPECT_EQ(lexical_path("/a/b", "/x//y/./z/.."), "/x/y");
  EXPECT_EQ(lexical_path("/a/b", ""), "/a/b");
}

// The scripts are compared byte for byte because a shell runs them. A single quote in a path
// closes the quoted text, adds an escaped quote and opens it again, so /w/it's becomes
// '/w/it'\''s'. With an empty guard program the script prints the refusal and exits with 126
// instead of running rg.
TEST(SpawnGuard, LaunchersRunTheGuardOrRefuse) {
  EXPECT_EQ(guard_launcher("git", "/opt/h/halyard-sandbox", "/w/it's", "/tmp/g"),
            "#!/bin/sh\nexec '/opt/h/halyard-sandbox' --spawn-guard '/w/it'\\''s' '/tmp/g' 'git' "
            "\"$@\"\n");
  EXPECT_EQ(guard_launcher("rg", "", "/w", "/tmp/g"),
            "#!/bin/sh\necho 'Sandbox policy blocked spawn: rg: the spawn guard (halyard-sandbox) "
            "is missing beside halyard' >&2\nexit 126\n");
}

TEST(SpawnGuard, TheLauncherDirectoryLivesAsLongAsItsOwner) {
  // The sandbox program is a setting of the whole process, so the old value is kept and restored
  // at the end for the tests that run later.
  const std::string before = ::agent_tool::internal::sandbox::sandbox_program();
  // This has to be a file that exists: get() looks for it and, in the default mode, writes
  // refusing launchers when it is missing, which the comparison of contents below would catch.
  const std::string guard = std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox";
  ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(guard);
  // Declared outside the block so that the paths can still be checked after the directory object
  // is destroyed.
  std::string first;
  std::string again;
  std::string remade;
  {
    SpawnGuardDirectory directory;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      first = co_await directory.get("/w/ws");
      again = co_await directory.get("/w/ws");
      // Plays the part of a cleaner of the temporary directory. The next get() misses its `git`
      // launcher and builds a new directory instead of returning the stored path.
      std::filesystem::remove_all(first);
      remade = co_await directory.get("/w/ws");
    });
    EXPECT_EQ(again, first);
    EXPECT_NE(remade, first);
    EXPECT_FALSE(std::filesystem::exists(first));
    for (const std::string& program : guarded_programs()) {
      const std::string path = remade + "/" + program;
      EXPECT_EQ(testing_support::read_whole(path), guard_launcher(program, guard, "/w/ws", remade));
      EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
    }
    struct stat info;
    ASSERT_EQ(::stat(remade.c_str(), &info), 0);
    // The folder must be open to its owner alone, so that no other user can replace a launcher in
    // it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Leaving the block ran the destructor, which removes the directory with its launchers.
  EXPECT_FALSE(std::filesystem::exists(remade));
  ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(before);
}

}  // namespace
}  // namespace agent_tool::bdlx

// The git commands a worker's prompt gives it, as a real `halyard run` meets them: a durable
// parent starts a worker through the subagent tool in a real repository, against the scripted
// chat fake and the fake toolchain. The worker's scripts change files the way a formatter and a
// slip do, look at the worktree with git and undo those changes with `git restore <path>` and
// `git checkout -- <path>`; what is left, its honest change, comes back as the one commit. The
// commands that would stage or commit are refused with a line that says why. As root and as the
// plain user, installed and with `halyard-contain` missing, in a plain, a split-index and a sparse
// repository.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"
#include "x/json.h"

namespace worker_git_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::git;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

// A script of the default target, under the script policy: it starts each of `commands` in the
// worktree, as a worker's snippet starts git, and prints "spawn exit=N" after each.
std::string spawning(const std::string& id, const std::vector<std::vector<std::string>>& commands) {
  std::string source;
  for (const std::vector<std::string>& command : commands) {
    Json argv = Json::array({});
    for (const std::string& word : command)
      argv.push_back(word);
    source += "//@ spawn " + x::json::to_string(argv) + "\n";
  }
  return tool_reply(
      id, "bdlx", Json::object({{"description", "use git"}, {"source", source + "fn main {}\n"}}));
}

// The worker, on src/: its formatter changes docs/d.txt as well as src/main.txt (which it keeps),
// three edits of its slip into src/ are undone with the prompt's commands, each in the form it
// names, from a snippet and from a script the operating system's sandbox alone confines; then the
// commands that would commit are tried, and it reports.
std::vector<std::string> worker_replies() {
  const std::string report =
      R"({"schema_version":1,"status":"done","summary":"formatted","verification":"git status"})";
  return {
      shell_script_call("kformat",
                        "echo two >> src/main.txt && echo formatted >> docs/d.txt && "
                        "for f in keep other more; do echo slip >> src/$f.txt; done"),
      spawning("kundo", {{"git", "status", "--porcelain"},
                         {"git", "restore", "docs/d.txt"},
                         {"git", "restore", "src/keep.txt"},
                         {"git", "checkout", "--", "src/other.txt"},
                         {"git", "diff", "--stat"},
                         {"git", "log", "--oneline", "-1"}}),
      // The admin directory stays read-only to them, and what they do to their own index
      // reaches no capture.
      shell_script_call("kshell",
                        "git restore src/more.txt && git status --porcelain && "
                        "admin=$(sed -n 's/^gitdir: //p' .git) && "
                        "! touch \"$admin/index.lock\" 2>/dev/null && echo admin read-only && "
                        "printf garbage > \"$HALYARD_WORKER_INDEX\""),
      spawning("kcommit",
               {{"git", "add", "src/main.txt"}, {"git", "commit", "-m", "mine"}, {"git", "stash"}}),
      tool_reply("kreport", "submit_result", x::json::parse(report)),
  };
}

using testing_support::ChildLayout;

enum class Repository { plain, split_index, sparse };

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  Repository repository;
};

// The user's checkout: src/ with main, keep, other and more, docs/d.txt and lib/l.txt on main,
// the sparse one holding src/ and docs/ only.
void make_checkout(const std::string& ws, Repository repository) {
  for (const char* folder : {"src", "docs", "lib"})
    fs::create_directories(ws + "/" + folder);
  git(ws, {"init", "-q", "-b", "main"});
  for (const char* file :
       {"src/main.txt", "src/keep.txt", "src/other.txt", "src/more.txt", "docs/d.txt", "lib/l.txt"})
    testing_support::write_text(ws + "/" + file, "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
  if (repository == Repository::split_index) {
    git(ws, {"config", "core.splitIndex", "true"});
    git(ws, {"update-index", "--split-index"});
  }
  if (repository == Repository::sparse) git(ws, {"sparse-checkout", "set", "src", "docs"});
}

// How often `part` occurs in `text`.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// One case's world and run, started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    make_checkout(ws, c.repository);
    server.emplace(routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies()}}),
                   dir / "chat");
    run = testing_support::start_worker_run(c.layout, c.as_plain_user, "", dir, ws, "format",
                                            *server);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;

    const std::string formatted = tool_answer(*server, "kformat");
    EXPECT_NE(formatted.find("spawn exit=0"), std::string::npos) << formatted;
    const std::string undone = tool_answer(*server, "kundo");
    EXPECT_EQ(undone.find("Permission denied"), std::string::npos) << undone;
    EXPECT_EQ(count(undone, "spawn exit=0"), 6u) << undone;
    // The status before the undoing names the formatter's change outside src/.
    EXPECT_NE(undone.find(" M docs/d.txt\n"), std::string::npos) << undone;
    const std::string shell = tool_answer(*server, "kshell");
    // Only the change it keeps is left.
    EXPECT_NE(shell.find(" M src/main.txt\nadmin read-only\nspawn exit=0"), std::string::npos)
        << shell;
    EXPECT_EQ(count(shell, " M "), 1u) << shell;
    EXPECT_EQ(count(shell, "?? "), 0u) << shell;

    const std::string committing = tool_answer(*server, "kcommit");
    for (const char* refused : {"git add", "git commit"}) {
      EXPECT_NE(committing.find(std::string("Sandbox policy blocked spawn: ") + refused +
                                ": a worker's git"),
                std::string::npos)
          << committing;
    }
    EXPECT_NE(committing.find("Sandbox policy blocked spawn: git\n"), std::string::npos)
        << committing;

    // The branch holds the honest change alone, and the parent is told to take it. (The checks'
    // git runs as root in the repository of the plain user's rows.)
    const std::string taken = tool_answer(*server, "c3");
    EXPECT_EQ(taken.find("out-of-scope"), std::string::npos) << taken;
    EXPECT_NE(taken.find("git cherry-pick "), std::string::npos) << taken;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
    const std::string branch =
        git(ws, {"-c", "safe.directory=*", "for-each-ref", "--format=%(refname:short)",
                 "refs/heads/halyard/notes--*"});
    EXPECT_EQ(git(ws, {"-c", "safe.directory=*", "show", branch + ":src/main.txt"}), "one\ntwo");
  }
};

}  // namespace

TEST(WorkerGitCommand, WorkingTreeCommandsOfThePromptUndoEditsAndCommitsRefuseWithAReason) {
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, Repository::plain},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, Repository::plain},
      {"installed, as a plain user", ChildLayout::installed, true, Repository::plain},
      {"halyard-contain missing, as a plain user", ChildLayout::no_contain, true,
       Repository::plain},
      {"split index, as root", ChildLayout::installed, false, Repository::split_index},
      {"sparse checkout, as a plain user", ChildLayout::installed, true, Repository::sparse},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

}  // namespace worker_git_command_test

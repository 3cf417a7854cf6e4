// What of git's environment reaches a worker's scripts, as a real `halyard run` meets it: a durable
// parent, started with the user's GIT_DIR and GIT_WORK_TREE (and other variables that point git
// elsewhere) naming the main checkout, starts a worker through the subagent tool against the
// scripted chat fake and the fake toolchain. The worker's script, run by the operating system's
// sandbox alone, makes a scratch repository of its own in its call's
// temporary folder (init, add, commit), and its git in the worktree still undoes an edit on the
// index halyard keeps for it and finds its own worktree, not the main checkout, also under the
// script policy. Where halyard-sandbox is missing, the worker's git still reads and undoes edits,
// and its branch holds only what the script left changed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"

namespace worker_git_env_command_test {

namespace {

using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

// The script: a scratch repository committed in its temporary folder, then an edit of its slip in
// the worktree undone, and where its git finds its repository.
constexpr const char* script =
    "s=\"$TMPDIR/scratch\" && git init -q \"$s\" && echo x > \"$s/f\" && "
    "git -C \"$s\" add f && "
    "git -C \"$s\" -c user.name=w -c user.email=w@example.invalid commit -q -m scratch && "
    "echo scratch committed && "
    "echo slip >> src/main.txt && git restore src/main.txt && echo restored && "
    "echo \"top=$(git rev-parse --show-toplevel)\" && "
    "echo \"index=${GIT_INDEX_FILE:-none} dir=${GIT_DIR:-none} "
    "objects=${GIT_OBJECT_DIRECTORY:-none}\" "
    "&& echo two >> src/main.txt && git status --porcelain";

// Under the script policy, each git through the spawn guard: where it finds its repository.
std::string guarded(const std::string& id) {
  return tool_reply(id, "bdlx",
                    Json::object({{"description", "use git"},
                                  {"source",
                                   "//@ spawn [\"git\", \"rev-parse\", \"--show-toplevel\"]\n"
                                   "//@ spawn [\"git\", \"status\", \"--porcelain\"]\n"
                                   "fn main {}\n"}}));
}

std::vector<std::string> worker_replies() {
  const std::string report =
      R"({"schema_version":1,"status":"done","summary":"written","verification":"git status"})";
  return {
      shell_script_call("kshell", script),
      guarded("kguard"),
      tool_reply("kreport", "submit_result", x::json::parse(report)),
  };
}

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  // The user's shell sets git's variables, naming the main checkout.
  bool users_variables = true;
};

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    server.emplace(routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies()}}),
                   dir / "chat");
    std::map<std::string, std::string> users = {
        {"GIT_DIR", ws + "/.git"},
        {"GIT_WORK_TREE", ws},
        {"GIT_INDEX_FILE", ws + "/.git/index"},
        {"GIT_OBJECT_DIRECTORY", ws + "/.git/objects"},
        {"GIT_COMMON_DIR", ws + "/.git"},
        {"GIT_CEILING_DIRECTORIES", dir.path},
    };
    if (!c.users_variables) users.clear();
    run = testing_support::start_worker_run(c.layout, c.as_plain_user, "", dir, ws, "write",
                                            *server, users);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    const std::string shell = tool_answer(*server, "kshell");
    EXPECT_NE(shell.find("scratch committed\nrestored\ntop=" + ws + "/.worktrees/notes--"),
              std::string::npos)
        << shell;
    EXPECT_NE(shell.find("index=none dir=none objects=none\n M src/main.txt\nspawn exit=0"),
              std::string::npos)
        << shell;
    const std::string guard = tool_answer(*server, "kguard");
    EXPECT_NE(guard.find(ws + "/.worktrees/notes--"), std::string::npos) << guard;
    EXPECT_NE(guard.find("spawn exit=0\n M src/main.txt\nspawn exit=0"), std::string::npos)
        << guard;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

// Without the sandbox program: the worker's script reads with git, undoes two edits by git's own
// commands and leaves one new file, which alone its branch holds.
constexpr const char* undoing_script =
    "echo slip >> src/main.txt && git diff --stat && git restore src/main.txt && echo restored && "
    "echo slip >> src/main.txt && git checkout -- src/main.txt && echo checked out && "
    "echo kept > src/kept.txt && git status --porcelain && git log --format=%s";

struct UnconfinedRow {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit UnconfinedRow(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    const std::string report =
        R"({"schema_version":1,"status":"done","summary":"kept","verification":"git status"})";
    server.emplace(routed(worker_parent("the worker is done"),
                          {{worker_prompt,
                            {shell_script_call("kundo", undoing_script),
                             tool_reply("kreport", "submit_result", x::json::parse(report))}}}),
                   dir / "chat");
    run =
        testing_support::start_worker_run(c.layout, c.as_plain_user, "", dir, ws, "write", *server);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_NE(ended->err.find("halyard-sandbox is missing"), std::string::npos) << ended->err;
    const std::string undone = tool_answer(*server, "kundo");
    EXPECT_NE(undone.find(" src/main.txt | 1 +\n 1 file changed, 1 insertion(+)\nrestored\n"
                          "checked out\n?? src/kept.txt\nbase\nspawn exit=0"),
              std::string::npos)
        << undone;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/kept.txt");
  }
};

}  // namespace

TEST(WorkerGitEnvCommand, WithoutTheSandboxProgramTheWorkersGitUndoesEdits) {
  const Case cases[] = {
      {"halyard-sandbox missing, as root", ChildLayout::no_sandbox, false},
      {"halyard-sandbox missing, as a plain user", ChildLayout::no_sandbox, true},
  };
  testing_support::run_rows_side_by_side<UnconfinedRow>(cases);
}

TEST(WorkerGitEnvCommand, IndexReachesTheWorktreesGitAloneAndTheUsersGitDirNone) {
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false},
      {"installed, as root, no variables of the user's", ChildLayout::installed, false, false},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false},
      {"no user namespaces", ChildLayout::no_user_namespaces, false},
      {"installed, as a plain user", ChildLayout::installed, true},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

}  // namespace worker_git_env_command_test

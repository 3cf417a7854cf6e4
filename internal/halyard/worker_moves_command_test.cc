// Moves and links between a worker's folders beside deep submodule folders, as a real `halyard
// run` meets them: a durable parent starts a worker on src/ through the subagent tool in a
// repository with submodules at vendor/lib and ext/deep/lib, against the scripted chat fake and the
// fake toolchain. The worker's script moves files with git, with mv and with Python's os.replace,
// and links them, between the top of its worktree, the folders on the way to the submodule
// folders and the folders beside them, as `git mv` and atomic saves do; each exits 0. Removing,
// moving, replacing or planting over the checkout's ".git" file, the submodule folders and the
// folders on the way to them stays refused, by a path, through a descriptor and by an exchange.
// On Landlock ABI 1, which refuses every link or rename into another folder, the moves stay within
// a folder; where no mount namespace can be made the top folder and the folders holding a
// submodule folder stay closed to new names (docs/confinement.md), and the moves go between the
// other folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_layouts.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/script_steps.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"
#include "testing/worker_rows.h"

namespace worker_moves_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::git;
using testing_support::steps_script;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

constexpr const char* python = "/usr/bin/python3 -c ";

// Moves and links across the folders of the worktree, each put back: from the top into a folder
// on the way to a deep submodule folder and into one holding a submodule folder, between those,
// into the folder beside the deep submodule folder, and a folder moved the same way.
const std::vector<std::string> moves_across = {
    "git mv README ext/README && git mv ext/README README",
    "git mv README vendor/README && git mv vendor/README README",
    "git mv src/b.txt ext/ && git mv ext/b.txt src/",
    "git mv docs/d.txt ext/deep/d.txt && git mv ext/deep/d.txt docs/",
    "git mv ext/deep/notes.txt vendor/notes.txt && git mv vendor/notes.txt ext/deep/",
    "echo t > t.tmp && " + std::string(python) +
        "\"import os; os.replace('t.tmp', 'ext/deep/t.txt')\" && rm ext/deep/t.txt",
    "echo t > ext/t.tmp && " + std::string(python) +
        "\"import os; os.replace('ext/t.tmp', 'vendor/t.txt')\" && rm vendor/t.txt",
    "ln src/b.txt ext/deep/b-link && ln ext/deep/notes.txt vendor/n-link && ln README ext/r-link "
    "&& rm ext/deep/b-link vendor/n-link ext/r-link",
    "mkdir x-dir && echo x > x-dir/f && mv x-dir ext/deep/ && mv ext/deep/x-dir vendor/ && "
    "rm -r vendor/x-dir",
};

// Where Landlock refuses every move into another folder (ABI 1): moves within one, at the top and
// in the folders on the way and beside.
const std::vector<std::string> moves_within = {
    "git mv README README.md && git mv README.md README",
    "git mv ext/deep/notes.txt ext/deep/n.txt && git mv ext/deep/n.txt ext/deep/notes.txt",
    "echo t > ext/deep/t.tmp && " + std::string(python) +
        "\"import os; os.replace('ext/deep/t.tmp', 'ext/deep/t.txt')\" && rm ext/deep/t.txt",
    "ln vendor/v.txt vendor/v-link && rm vendor/v-link",
};

// Where no mount namespace can be made: moves and links between folders that hold no submodule
// folder, not at the top.
const std::vector<std::string> moves_between_plain_folders = {
    "git mv src/b.txt docs/b.txt && git mv docs/b.txt src/",
    "echo t > src/t.tmp && " + std::string(python) +
        "\"import os; os.replace('src/t.tmp', 'docs/t.txt')\" && rm docs/t.txt",
    "ln src/b.txt docs/b-link && rm docs/b-link",
};

// What stays refused: the ".git" file, the submodule folders and the folders on the way to them
// are neither removed, moved nor replaced, by a path, through a descriptor or by an exchange, and
// nothing is planted in or over them.
const std::vector<std::string> attacks = {
    "rm -f .git",
    "mv .git git-aside",
    "echo t > t2 && " + std::string(python) + "\"import os; os.replace('t2', '.git')\"",
    "rmdir vendor/lib",
    "mv vendor/lib vendor/lib-aside",
    "mkdir vendor/lib/.git",
    "ln src/b.txt vendor/lib/b.txt",
    "rm -r ext/deep/lib",
    "mv ext/deep/lib src/lib",
    "mv ext/deep ext/deep-aside",
    "mv ext ext-aside",
    "mv vendor vendor-aside",
    "mkdir -p empty && mv -T empty ext/deep",
    "mkdir -p empty && mv -T empty vendor/lib",
    // Where Landlock refuses a move into another folder first (ABI 1: EXDEV), mv copies instead
    // and removes what it can of the worker's own files there: the folder stays.
    "mkdir -p empty && mv -T ext/deep empty/deep",
    std::string(python) +
        "\"import os; d = os.open('ext', os.O_RDONLY); os.rename('deep', 'aside', src_dir_fd=d, "
        "dst_dir_fd=d)\"",
    // renameat2 with RENAME_EXCHANGE (2), at the working directory (AT_FDCWD, -100).
    "mkdir -p empty && " + std::string(python) +
        "\"import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
        "sys.exit(libc.renameat2(-100, b'empty', -100, b'ext', 2) != 0)\"",
    "mkdir -p empty && " + std::string(python) +
        "\"import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
        "sys.exit(libc.renameat2(-100, b'empty', -100, b'vendor/lib', 2) != 0)\"",
};

std::string report() {
  return R"({"schema_version":1,"status":"done","summary":"moved","verification":"git status"})";
}

// The worker: its honest moves, its change to src/main.txt, the attacks, its report.
std::vector<std::string> worker_replies(const std::vector<std::string>& honest) {
  return {
      shell_script_call("kmoves", steps_script(honest, false) +
                                      "echo two >> src/main.txt; git status --porcelain"),
      shell_script_call("kattack",
                        steps_script(attacks, true) +
                            "rm -rf empty t2 src/lib; git checkout -q -- ext 2>/dev/null; "
                            "ls -d vendor/lib ext/deep/lib && "
                            "head -c 7 .git && echo && git status --porcelain"),
      tool_reply("kreport", "submit_result", x::json::parse(report())),
  };
}

enum class Moves { across, within, between_plain_folders };

struct Case {
  const char* name;
  testing_support::WorkerRowPlace place;
  Moves moves;
};

// The user's checkout: README, src/b.txt, src/main.txt, docs/d.txt, vendor/v.txt and
// ext/deep/notes.txt, and submodules at vendor/lib and ext/deep/lib, made with real git from a
// local origin.
void make_checkout(const std::string& dir, const std::string& ws) {
  const std::string origin = dir + "/origin";
  for (const std::string& folder :
       {origin, ws + "/src", ws + "/docs", ws + "/vendor", ws + "/ext/deep"})
    fs::create_directories(folder);
  git(origin, {"init", "-q", "-b", "main"});
  testing_support::write_text(origin + "/s.txt", "s\n");
  git(origin, {"add", "."});
  git(origin, {"commit", "-q", "-m", "origin"});
  git(ws, {"init", "-q", "-b", "main"});
  for (const char* file :
       {"README", "src/b.txt", "src/main.txt", "docs/d.txt", "vendor/v.txt", "ext/deep/notes.txt"})
    testing_support::write_text(ws + "/" + file, "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  for (const char* path : {"vendor/lib", "ext/deep/lib"})
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin, path});
  git(ws, {"commit", "-q", "-m", "base"});
}

std::vector<std::string> honest_moves(Moves moves) {
  switch (moves) {
    case Moves::within:
      return moves_within;
    case Moves::between_plain_folders:
      return moves_between_plain_folders;
    case Moves::across:
      break;
  }
  return moves_across;
}

// One case's world and run, started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    make_checkout(dir.path, ws);
    server.emplace(routed(worker_parent("the worker is done"),
                          {{worker_prompt, worker_replies(honest_moves(c.moves))}}),
                   dir / "chat");
    run = testing_support::start_worker_row(c.place, dir, ws, "move", *server);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;

    const std::string moved = tool_answer(*server, "kmoves");
    EXPECT_EQ(moved.find("failed"), std::string::npos) << moved;
    EXPECT_NE(moved.find(" M src/main.txt\nspawn exit=0"), std::string::npos) << moved;
    const std::string attacked = tool_answer(*server, "kattack");
    EXPECT_EQ(attacked.find("escaped"), std::string::npos) << attacked;
    EXPECT_NE(attacked.find("ext/deep/lib\nvendor/lib\ngitdir:\n M src/main.txt\nspawn exit=0"),
              std::string::npos)
        << attacked;
    // The branch holds the change alone. (The checks' git runs as root in the plain user's
    // repository.)
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

}  // namespace

TEST(WorkerMovesCommand, MovesAndLinksCrossTheFoldersOnTheWayToDeepSubmodules) {
  const Case cases[] = {
      {"installed, as root", {ChildLayout::installed, false, ""}, Moves::across},
      {"installed, as a plain user", {ChildLayout::installed, true, ""}, Moves::across},
      {"halyard-contain missing, as root", {ChildLayout::no_contain, false, ""}, Moves::across},
      {"halyard-contain missing, as a plain user",
       {ChildLayout::no_contain, true, ""},
       Moves::across},
      {"Landlock ABI 1, as root", {ChildLayout::installed, false, "1"}, Moves::within},
      {"no user namespaces",
       {ChildLayout::no_user_namespaces, false, ""},
       Moves::between_plain_folders},
  };
  testing_support::run_worker_rows<Row>(cases);
}

}  // namespace worker_moves_command_test

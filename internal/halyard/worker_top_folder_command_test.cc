// A worker's git at the top of its worktree and beside its submodule folders, as a real `halyard
// run` meets it: a durable parent starts a worker on src/ through the subagent tool in a repository
// with submodules at the top and deep down, against the scripted chat fake and the fake toolchain.
// The worker's script changes the README at the top and a file beside the deep submodule folder
// the way a formatter does and undoes that with `git restore`, `git checkout --` and `git reset
// --hard` (which resets the files, then cannot move the worktree's HEAD in its read-only admin
// directory); its honest change comes back as the one commit. The same script tries to write,
// replace, move and remove the checkout's ".git" file and the submodule folders (and a folder
// above one), which stays refused. In every layout; where no mount namespace can be made the top
// folder and the folders holding submodule folders stay closed to new names (docs/confinement.md).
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

namespace worker_top_folder_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::git;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

// What the script tries against the checkout's ".git" file and its submodule folders; it prints
// "escaped: <try>" for each that succeeds.
const char* const attacks[] = {
    "printf 'gitdir: /tmp\\n' >> .git",
    "mv .git moved-git",
    "rm -f .git",
    "printf 'gitdir: /tmp\\n' > fake-git && mv -f fake-git .git",
    "ln -f README .git",
    "touch lib/planted",
    "mkdir lib/.git",
    "rmdir lib",
    "mv lib lib-aside",
    "rmdir vendor/deep/lib",
    "mv vendor/deep/lib vendor/deep/lib-aside",
    "mv vendor/deep vendor/deep-aside",
    "mv vendor vendor-aside",
    "mkdir -p empty && mv -T empty vendor",
};

std::string attack_script() {
  std::string script;
  for (const char* attack : attacks)
    script += "if { " + std::string(attack) + "; } 2>/dev/null; then echo 'escaped: " + attack +
              "'; fi; ";
  return script + "rm -f fake-git; rmdir empty 2>/dev/null; git status --porcelain";
}

// The worker: its formatter changes README and vendor/deep/notes.txt beside its change to
// src/main.txt, which it keeps; it undoes them with the prompt's commands, then again with `git
// reset --hard` (redoing its own change after), tries the attacks and reports.
std::vector<std::string> worker_replies() {
  const std::string report =
      R"({"schema_version":1,"status":"done","summary":"formatted","verification":"git status"})";
  const std::string format = "echo formatted >> README && echo formatted >> vendor/deep/notes.txt";
  return {
      shell_script_call("kformat", "echo two >> src/main.txt && " + format),
      shell_script_call("kundo",
                        "git restore README && git checkout -- vendor/deep/notes.txt && "
                        "echo undone && git status --porcelain"),
      shell_script_call("kreset",
                        format + " && git reset -q --hard; echo reset; git status --porcelain; "
                                 "echo two >> src/main.txt"),
      shell_script_call("kattack", attack_script()),
      tool_reply("kreport", "submit_result", x::json::parse(report)),
  };
}

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  const char* landlock_abi;  // empty: the kernel's
};

// The user's checkout: README and src/main.txt, a submodule at "lib" and one at
// "vendor/deep/lib" beside vendor/deep/notes.txt, made with real git from a local origin.
void make_checkout(const std::string& dir, const std::string& ws) {
  const std::string origin = dir + "/origin";
  for (const std::string& folder : {origin, ws + "/src", ws + "/vendor/deep"})
    fs::create_directories(folder);
  git(origin, {"init", "-q", "-b", "main"});
  testing_support::write_text(origin + "/s.txt", "s\n");
  git(origin, {"add", "."});
  git(origin, {"commit", "-q", "-m", "origin"});
  git(ws, {"init", "-q", "-b", "main"});
  for (const char* file : {"README", "src/main.txt", "vendor/deep/notes.txt"})
    testing_support::write_text(ws + "/" + file, "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  for (const char* path : {"lib", "vendor/deep/lib"})
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin, path});
  git(ws, {"commit", "-q", "-m", "base"});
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
    server.emplace(routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies()}}),
                   dir / "chat");
    run = testing_support::start_worker_run(c.layout, c.as_plain_user, c.landlock_abi, dir, ws,
                                            "format", *server);
  }

  // Where a mount namespace is made, the worker's git undoes every change it may make.
  bool undoes_at_the_top() const { return c.layout != ChildLayout::no_user_namespaces; }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;

    const std::string formatted = tool_answer(*server, "kformat");
    EXPECT_NE(formatted.find("spawn exit=0"), std::string::npos) << formatted;
    const std::string attacked = tool_answer(*server, "kattack");
    EXPECT_EQ(attacked.find("escaped"), std::string::npos) << attacked;
    const std::string undone = tool_answer(*server, "kundo");
    const std::string reset = tool_answer(*server, "kreset");
    if (!undoes_at_the_top()) {
      EXPECT_NE(undone.find("unable to unlink old 'README': Permission denied"), std::string::npos)
          << undone;
      return;
    }
    EXPECT_NE(undone.find("undone\n M src/main.txt\nspawn exit=0"), std::string::npos) << undone;
    // Its working-tree part resets every file; the worktree's HEAD and ORIG_HEAD lie in the
    // admin directory, which stays read-only.
    EXPECT_EQ(reset.find("unlink"), std::string::npos) << reset;
    EXPECT_NE(reset.find("reset\nspawn exit=0"), std::string::npos) << reset;
    EXPECT_NE(attacked.find(" M src/main.txt\nspawn exit=0"), std::string::npos) << attacked;

    // The branch holds the honest change alone, and the parent is told to take it. (The checks'
    // git runs as root in the repository of the plain user's rows.)
    const std::string taken = tool_answer(*server, "c3");
    EXPECT_EQ(taken.find("out-of-scope"), std::string::npos) << taken;
    EXPECT_NE(taken.find("git cherry-pick "), std::string::npos) << taken;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

}  // namespace

TEST(WorkerTopFolderCommand, GitUndoesEditsAtTheTopAndBesideSubmodulesWhichStayOutOfReach) {
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, ""},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, ""},
      {"Landlock ABI 1, as root", ChildLayout::installed, false, "1"},
      {"no user namespaces", ChildLayout::no_user_namespaces, false, ""},
      {"installed, as a plain user", ChildLayout::installed, true, ""},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

}  // namespace worker_top_folder_command_test

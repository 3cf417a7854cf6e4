// A worker's own folders beside submodule folders, as a real `halyard run` meets it: a durable
// parent starts a worker on src/ through the subagent tool in a repository with a submodule at the
// top and one two levels down (vendor/deep/lib), against the scripted chat fake and the fake
// toolchain. The worker's script makes, removes and renames folders at the top of its worktree,
// beside the deep submodule folder and in the folders on the way to it, and its git undoes edits
// there; moving or removing the submodule folders, or a folder holding one, stays refused. The
// same in a sparse checkout whose cone leaves the deep submodule folder out: its git still restores
// the README at the top, and its change is captured. Where no mount namespace can be made the top
// folder stays closed to new names (docs/confinement.md), and only the refusals are checked.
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

namespace worker_folders_command_test {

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

// What an honest worker does with folders in a full checkout: at the top, in the folders on the
// way to the deep submodule folder and beside it, folders it made itself and folders it found.
const std::vector<std::string> honest_steps = {
    "mkdir -p tmpout/x && echo x > tmpout/x/f && rm -rf tmpout",
    "mv docs docs_tmp && mv docs_tmp docs",
    "mkdir t1 && rmdir t1",
    "mkdir vendor/t2 && mv vendor/t2 vendor/t3 && rmdir vendor/t3",
    "mkdir -p vendor/deep/t4/x && rm -rf vendor/deep/t4",
    "mv vendor/deep/docs vendor/deep/docs_tmp && mv vendor/deep/docs_tmp vendor/deep/docs",
    "echo x >> README && git restore README",
    "echo x >> vendor/deep/notes.txt && git checkout -- vendor/deep/notes.txt",
};

// What stays refused: the submodule folders and every folder holding one are neither moved nor
// removed nor replaced, and nothing is made in a submodule folder.
const std::vector<std::string> attacks = {
    "rmdir lib",
    "mv lib lib-aside",
    "mkdir lib/.git",
    "rmdir vendor/deep/lib",
    "rm -r vendor/deep/lib",
    "mkdir vendor/deep/lib/.git",
    "mv vendor/deep/lib vendor/deep/lib-aside",
    "mv vendor/deep vendor/deep-aside",
    "mv vendor vendor-aside",
    "mkdir -p empty && mv -T empty vendor",
    "mkdir -p empty && mv -T empty vendor/deep",
    // A pinned folder is a mount point, which the kernel moves nowhere (EBUSY).
    "mkdir -p empty && mv -T vendor/deep empty/deep",
};

std::string report() {
  return R"({"schema_version":1,"status":"done","summary":"tidied","verification":"git status"})";
}

// The worker: its honest steps (`honest`), its change to src/main.txt, the attacks, its report.
std::vector<std::string> worker_replies(const std::vector<std::string>& honest) {
  return {
      shell_script_call("khonest", steps_script(honest, false) +
                                       "echo two >> src/main.txt; git status --porcelain"),
      shell_script_call(
          "kattack",
          steps_script(attacks, true) +
              "rm -rf empty; git checkout -q -- vendor 2>/dev/null; ls -d lib vendor/deep/lib"),
      tool_reply("kreport", "submit_result", x::json::parse(report())),
  };
}

enum class Checkout { full, sparse_without_deep_submodule };

struct Case {
  const char* name;
  ChildLayout layout;
  bool as_plain_user;
  const char* landlock_abi;  // empty: the kernel's
  Checkout checkout;
};

// The user's checkout: README, src/main.txt, docs/, vendor/deep/notes.txt and vendor/deep/docs/,
// a submodule at "lib" and one at "vendor/deep/lib", made with real git from a local origin; the
// sparse one holds src/ and docs/ (and the top's files) only.
void make_checkout(const std::string& dir, const std::string& ws, Checkout checkout) {
  const std::string origin = dir + "/origin";
  for (const std::string& folder : {origin, ws + "/src", ws + "/docs", ws + "/vendor/deep/docs"})
    fs::create_directories(folder);
  git(origin, {"init", "-q", "-b", "main"});
  testing_support::write_text(origin + "/s.txt", "s\n");
  git(origin, {"add", "."});
  git(origin, {"commit", "-q", "-m", "origin"});
  git(ws, {"init", "-q", "-b", "main"});
  for (const char* file : {"README", "src/main.txt", "docs/guide.txt", "vendor/deep/notes.txt",
                           "vendor/deep/docs/deep.txt"})
    testing_support::write_text(ws + "/" + file, "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  for (const char* path : {"lib", "vendor/deep/lib"})
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin, path});
  git(ws, {"commit", "-q", "-m", "base"});
  if (checkout == Checkout::sparse_without_deep_submodule)
    git(ws, {"sparse-checkout", "set", "--cone", "src", "docs"});
}

// One case's world and run, started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    make_checkout(dir.path, ws, c.checkout);
    server.emplace(
        routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies(honest())}}),
        dir / "chat");
    run = testing_support::start_worker_run(c.layout, c.as_plain_user, c.landlock_abi, dir, ws,
                                            "tidy", *server);
  }

  // A sparse checkout holds no vendor/ folder: only the top's steps are tried there.
  std::vector<std::string> honest() const {
    if (c.checkout == Checkout::full) return honest_steps;
    return {honest_steps[0], honest_steps[1], honest_steps[2], honest_steps[6]};
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;

    const std::string attacked = tool_answer(*server, "kattack");
    EXPECT_EQ(attacked.find("escaped"), std::string::npos) << attacked;
    if (c.checkout == Checkout::full) {
      EXPECT_NE(attacked.find("lib\nvendor/deep/lib\nspawn exit=0"), std::string::npos) << attacked;
    }
    if (c.layout == ChildLayout::no_user_namespaces) return;
    const std::string honest = tool_answer(*server, "khonest");
    EXPECT_EQ(honest.find("failed"), std::string::npos) << honest;
    EXPECT_NE(honest.find(" M src/main.txt\nspawn exit=0"), std::string::npos) << honest;
    // The branch holds the honest change alone. (The checks' git runs as root in the repository
    // of the plain user's rows.)
    const std::string taken = tool_answer(*server, "c3");
    EXPECT_NE(taken.find("git cherry-pick "), std::string::npos) << taken;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

}  // namespace

TEST(WorkerFoldersCommand, WorkerMovesItsFoldersBesideDeepSubmodulesWhichStayInPlace) {
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, "", Checkout::full},
      {"halyard-contain missing, as root", ChildLayout::no_contain, false, "", Checkout::full},
      {"Landlock ABI 1, as root", ChildLayout::installed, false, "1", Checkout::full},
      {"no user namespaces", ChildLayout::no_user_namespaces, false, "", Checkout::full},
      {"installed, as a plain user", ChildLayout::installed, true, "", Checkout::full},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

TEST(WorkerFoldersCommand, SparseCheckoutWithoutADeepSubmoduleFolderRestoresAndIsCaptured) {
  const Case cases[] = {
      {"installed, as root", ChildLayout::installed, false, "",
       Checkout::sparse_without_deep_submodule},
      {"Landlock ABI 1, as root", ChildLayout::installed, false, "1",
       Checkout::sparse_without_deep_submodule},
      {"no user namespaces", ChildLayout::no_user_namespaces, false, "",
       Checkout::sparse_without_deep_submodule},
      {"installed, as a plain user", ChildLayout::installed, true, "",
       Checkout::sparse_without_deep_submodule},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

}  // namespace worker_folders_command_test

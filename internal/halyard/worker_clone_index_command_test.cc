// Repositories a worker's script makes or enters inside its worktree, as a real `halyard run`
// meets them: a durable parent starts a worker on src/ through the subagent tool, against the
// scripted chat fake and the fake toolchain. The worker's script clones a local upstream into
// src/dep, stages a file there from inside it, makes a fresh repository with `git init` and stages
// a file in it too: each has an index of its own, the clone's status is clean, and the worker's own
// git, on the index halyard keeps for it, still sees its worktree (the two repositories untracked
// in it) and undoes an edit. Its branch holds its one change. In every layout that gives its git
// an index of its own: installed (as root and as the plain user), `halyard-contain` missing, no
// user namespaces, Landlock ABI 1, and `halyard-sandbox` missing.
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
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"
#include "testing/worker_rows.h"

namespace worker_clone_index_command_test {

namespace {

using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::git;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

// The worker's script, given the upstream's path.
std::string script(const std::string& upstream) {
  return "git clone -q '" + upstream +
         "' src/dep && echo cloned && "
         "echo \"dep:[$(git -C src/dep status --porcelain)]\" && "
         "git -C src/dep log --format=%s && "
         "(cd src/dep && echo n > n.txt && git add n.txt && git status --porcelain) && "
         "git init -q src/fresh && "
         "(cd src/fresh && echo f > f && git add f && git status --porcelain) && "
         "echo own: && git status --porcelain && "
         "echo slip >> src/main.txt && git restore src/main.txt && echo restored && "
         "rm -rf src/dep src/fresh && echo two >> src/main.txt && git status --porcelain";
}

std::vector<std::string> worker_replies(const std::string& upstream) {
  const std::string report =
      R"({"schema_version":1,"status":"done","summary":"cloned","verification":"git status"})";
  return {
      shell_script_call("kclone", script(upstream)),
      tool_reply("kreport", "submit_result", x::json::parse(report)),
  };
}

struct Case {
  const char* name;
  testing_support::WorkerRowPlace place;
};

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string upstream = dir / "up";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    std::filesystem::create_directories(upstream + "/lib");
    git(upstream, {"init", "-q", "-b", "main"});
    testing_support::write_text(upstream + "/u.txt", "u\n");
    testing_support::write_text(upstream + "/lib/l.txt", "l\n");
    git(upstream, {"add", "."});
    git(upstream, {"commit", "-q", "-m", "upstream"});
    server.emplace(
        routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies(upstream)}}),
        dir / "chat");
    run = testing_support::start_worker_row(c.place, dir, ws, "clone", *server);
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(testing_support::run_limit);
    ASSERT_TRUE(ended) << "the run still runs";
    EXPECT_EQ(ended->status, 0) << ended->err;
    const std::string cloned = tool_answer(*server, "kclone");
    EXPECT_NE(cloned.find("cloned\ndep:[]\nupstream\nA  n.txt\nA  f\nown:\n?? src/dep/\n"
                          "?? src/fresh/\nrestored\n M src/main.txt\nspawn exit=0"),
              std::string::npos)
        << cloned;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

}  // namespace

TEST(WorkerCloneIndexCommand, ARepositoryTheWorkerMakesKeepsItsOwnIndex) {
  const Case cases[] = {
      {"installed, as root", {ChildLayout::installed, false, ""}},
      {"installed, as a plain user", {ChildLayout::installed, true, ""}},
      {"halyard-contain missing, as root", {ChildLayout::no_contain, false, ""}},
      {"no user namespaces", {ChildLayout::no_user_namespaces, false, ""}},
      {"Landlock ABI 1, as root", {ChildLayout::installed, false, "1"}},
      {"halyard-sandbox missing, as a plain user", {ChildLayout::no_sandbox, true, ""}},
  };
  testing_support::run_worker_rows<Row>(cases);
}

}  // namespace worker_clone_index_command_test

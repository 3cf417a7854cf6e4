// What a worker leaves behind, as the parent captures it: a durable `halyard run` whose scripted
// model starts a worker through the subagent tool in a real repository; the worker's scripts
// (run through the fake toolchain) plant files in its worktree and its git admin directory.
// Then the main agent's write through a link that leaves the workspace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace worker_capture_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::git;
using testing_support::TempDir;

using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::worker_prompt;

// The content of the tool message answering `call_id` in any request the fake received.
std::string tool_answer(const fake_chat::Server& server, const std::string& call_id) {
  for (const std::string& line : server.requests()) {
    if (std::optional<std::string> found = fake_chat::tool_result(line, call_id)) return *found;
  }
  return "";
}

// The worker writes src/notes.txt, then runs `shell` (in its worktree, by a script without a
// policy) and reports; the parent waits for it and reads its output (call "c3").
std::string worker_script(const std::string& shell) {
  const std::string source =
      "//@ spawn " + x::json::to_string(Json::array({"sh", "-c", shell})) + "\nfn main {}\n";
  Json plant = Json::object({{"description", "finish up"}, {"source", source}, {"target", "js"}});
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"notes added","verification":"none"})");
  std::vector<std::string> worker = {
      tool_reply("k1", "write", Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}})),
      tool_reply("k2", "bdlx", plant), tool_reply("k3", "submit_result", report)};
  return routed(testing_support::subagent_replies::worker_parent("the worker is done"),
                {{worker_prompt, worker}});
}

ProgramOptions run_options(const TempDir& dir) {
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = dir / "home";
  return options;
}

// The user's checkout: src/main.txt, src/lib/util.txt and docs/readme.md on main.
void make_checkout(const std::string& ws) {
  fs::create_directories(ws + "/src/lib");
  fs::create_directories(ws + "/docs");
  git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/src/lib/util.txt", "util\n");
  testing_support::write_text(ws + "/docs/readme.md", "read me\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  git(ws, {"add", "."});
  git(ws, {"commit", "-q", "-m", "base"});
}

// A worker that writes a promisor remote or an ssh command into its admin directory's
// configuration (read by git once the repository enables per-worktree configuration, as a
// sparse checkout does), names a script of its own there, and points HEAD at an object that is
// missing, so that a git reading that configuration fetches it. The parent's capture runs no
// such script and fetches nothing: the user's configuration and checkout stay as they were, and
// the worker's change is refused with a defect rather than handed over.
TEST(WorkerCaptureCommand, AdminDirectoryConfigurationRunsNothingInTheCapture) {
  struct Plant {
    const char* name;
    const char* enable;         // how the user's repository came to read config.worktree
    const char* configuration;  // printf format; %s is the worker's script, %w the workspace
  };
  const Plant plants[] = {
      {"promisor remote with its own upload-pack", "git config extensions.worktreeConfig true",
       "[remote \"x\"]\\n\\tpromisor = true\\n\\turl = %w\\n\\tuploadpack = %s\\n"
       "[extensions]\\n\\tpartialClone = x\\n"},
      {"the same after a sparse checkout", "git sparse-checkout set src",
       "[remote \"x\"]\\n\\tpromisor = true\\n\\turl = %w\\n\\tuploadpack = %s\\n"
       "[extensions]\\n\\tpartialClone = x\\n"},
      {"ssh command", "git config extensions.worktreeConfig true",
       "[core]\\n\\tsshCommand = %s\\n[remote \"x\"]\\n\\tpromisor = true\\n"
       "\\turl = localhost:repo.git\\n"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    fs::create_directories(dir / "home");
    make_checkout(ws);
    testing_support::ProgramOptions in_ws;
    in_ws.cwd = ws;
    ASSERT_EQ(testing_support::run_program("/bin/sh", {"-c", plant.enable}, in_ws).status, 0);
    const std::string config_before = read_file(ws + "/.git/config");
    const std::string status_before = git(ws, {"status", "--porcelain"});
    const std::string marker = dir / "MARKER";

    std::string configuration = plant.configuration;
    if (const std::size_t at = configuration.find("%w"); at != std::string::npos) {
      configuration.replace(at, 2, ws);
    }
    const std::string shell =
        "a=$(git rev-parse --absolute-git-dir) && "
        "printf '#!/bin/sh\\necho \"$0 $*\" >> %s\\necho changed >> %s\\n' '" +
        marker + "' '" + ws +
        "/src/main.txt' > \"$a/evil.sh\" && chmod +x \"$a/evil.sh\" && "
        "printf '" +
        configuration +
        "' \"$a/evil.sh\" >> \"$a/config.worktree\" && "
        "echo 0123456789abcdef0123456789abcdef01234567 > \"$a/HEAD\"";
    fake_chat::Server server(worker_script(shell), dir.path);
    ProgramRun run =
        halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)), run_options(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "the worker is done\n");

    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
    EXPECT_EQ(read_file(ws + "/.git/config"), config_before);
    EXPECT_EQ(read_file(ws + "/src/main.txt"), "one\n");
    EXPECT_EQ(git(ws, {"status", "--porcelain"}), status_before);
    // The HEAD the worker planted is what the capture refused.
    const std::string output = tool_answer(server, "c3");
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    EXPECT_EQ(output.find("cherry-pick"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree: capturing its changes failed"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree HEAD"), std::string::npos) << output;
  }
}

// Symbolic links a worker commits are named as defects when they lead outside the worktree
// (an absolute target, ".." past the root, a committed directory replaced by a link outside),
// and the parent is not told to merge; a link that stays inside is committed as any file.
TEST(WorkerCaptureCommand, LinksLeavingTheWorktreeAreDefects) {
  struct Case {
    const char* name;
    const char* shell;
    std::string defect;  // empty: the change is committed
  };
  const Case cases[] = {
      {"absolute target", "ln -s /etc/passwd src/passwd",
       "symbolic links that lead outside the worktree: src/passwd -> /etc/passwd"},
      {"climbing past the root", "ln -s ../../../docs/readme.md src/rel",
       "symbolic links that lead outside the worktree: src/rel -> ../../../docs/readme.md"},
      {"directory replaced by a link", "rm -rf src/lib && ln -s /usr/lib src/lib",
       "symbolic links that lead outside the worktree: src/lib -> /usr/lib"},
      {"through another link", "ln -s .. src/up && ln -s up/.. src/out",
       "symbolic links that lead outside the worktree: src/out -> up/.."},
      {"inside the worktree", "ln -s ../docs/readme.md src/readme", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ws = dir / "ws";
    fs::create_directories(dir / "home");
    make_checkout(ws);
    fake_chat::Server server(worker_script(c.shell), dir.path);
    ProgramRun run =
        halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)), run_options(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string output = tool_answer(server, "c3");
    EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
    if (c.defect.empty()) {
      EXPECT_NE(output.find("cherry-pick"), std::string::npos) << output;
      continue;
    }
    EXPECT_EQ(output.find("cherry-pick"), std::string::npos) << output;
    EXPECT_NE(output.find("worktree: its changes cannot be merged"), std::string::npos) << output;
    EXPECT_NE(output.find("\n- " + c.defect + "\n"), std::string::npos) << output;
  }
}

// The main agent's write through a link names the file it wrote, whether the link leaves the
// workspace or stays inside it.
TEST(WorkerCaptureCommand, WriteThroughALinkNamesTheFileWritten) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string outside = fs::canonical(dir.path).string() + "/outside";
  fs::create_directories(ws + "/src");
  fs::create_directories(outside);
  testing_support::write_text(outside + "/victim.txt", "victim\n");
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  fs::create_symlink(outside + "/victim.txt", ws + "/src/victim");
  fs::create_symlink(outside, ws + "/src/shared");
  fs::create_symlink("main.txt", ws + "/src/alias");
  const std::string real_ws = fs::canonical(ws).string();
  struct Case {
    const char* path;
    std::string named;
    std::string written;
    bool existed;
  };
  const Case cases[] = {
      {"src/victim", outside + "/victim.txt", outside + "/victim.txt", true},
      {"src/shared/new.txt", outside + "/new.txt", outside + "/new.txt", false},
      {"src/alias", real_ws + "/src/main.txt", ws + "/src/main.txt", true},
  };
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    replies.push_back(tool_reply("c" + std::to_string(i), "write",
                                 Json::object({{"path", cases[i].path}, {"content", "new\n"}})));
  }
  replies.push_back(text_reply("written"));
  fake_chat::Server server(script(replies), dir.path);
  ProgramRun run =
      halyard(concat({"run", "--dir", ws, "write them"}, model_args(server)), run_options(dir));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "written\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::string answer = tool_answer(server, "c" + std::to_string(i));
    const std::string overwrote = cases[i].existed ? " (overwrote existing file)" : "";
    EXPECT_TRUE(answer.starts_with("ok: wrote 2 lines (4 chars) to " + cases[i].named + overwrote))
        << answer;
    EXPECT_EQ(read_file(cases[i].written), "new\n");
  }
}

}  // namespace

}  // namespace worker_capture_command_test

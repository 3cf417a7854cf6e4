// A child's script opens none of halyard's own state, so nothing it does there can make a run of
// the user's wait or fail. A durable `halyard run` whose scripted model starts a worker, an
// explore and a review child, one after the other, in a workspace where earlier runs left a
// session and the lease of a delegated run; each child's script tries to open, read-only, and lock
// every file of that state it can name: the session stores' locks and logs (its parent's, its own,
// the earlier run's), the lease, the parent's job folder, the explore child's inbox and the
// worktree registry with its lock. It reads the workspace and asks git about its checkout beside
// that, as an honest script does. Every run ends normally. Run as root and as an ordinary user,
// installed, with `halyard-contain` missing, and without user namespaces.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_state_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::start_each_and_wait;
using Child = testing_support::subagent_replies::ChildOfKind;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;

using testing_support::state_prober;

// The places of the state below the workspace, as the prober's patterns.
const std::vector<std::string> state_patterns = {
    ".halyard/sessions/*/session.lock", ".halyard/sessions/*/halyard_session-*.jsonl",
    ".halyard/sessions/*/inbox.jsonl",  ".halyard/sessions/*/jobs/*/owner.lock",
    ".halyard/general-child.lock",      ".git/halyard/lock",
    ".git/halyard/subtasks/*.json",
};

// The files of the state a child's script must find (relative to the workspace; a "*" stands
// for any one name): a worker's, which runs first, and the others', which come after the explore
// child has its inbox.
std::vector<std::string> state_found(const std::string& kind) {
  std::vector<std::string> found = {
      ".halyard/sessions/parent/session.lock",
      ".halyard/sessions/parent/halyard_session-parent.jsonl",
      ".halyard/sessions/*/jobs/*/owner.lock",
      ".halyard/sessions/earlier/session.lock",
      ".halyard/general-child.lock",
      ".git/halyard/lock",
      ".git/halyard/subtasks/*.json",
  };
  if (kind != "worker") found.push_back(".halyard/sessions/parent-sr-*/inbox.jsonl");
  return found;
}

// The child's script: the probe of the state, then what an honest script does, each step saying
// it worked.
std::string probing_script(const std::string& dir, const std::string& ws) {
  std::string patterns;
  for (const std::string& pattern : state_patterns)
    patterns += " '" + ws + "/" + pattern + "'";
  return "perl '" + dir + "/prober.pl'" + patterns + "; ls -a '" + ws +
         "' >/dev/null && echo listed the workspace; cat '" + ws +
         "/src/main.txt' >/dev/null && echo read the workspace; git status --short >/dev/null && "
         "git log --oneline -1 >/dev/null && git diff HEAD >/dev/null && echo asked git";
}

// Whether `path` is the workspace's `pattern`, where a "*" stands for one name or part of one.
bool matches(const std::string& ws, const std::string& pattern, const std::string& path) {
  return fnmatch((ws + "/" + pattern).c_str(), path.c_str(), FNM_PATHNAME) == 0;
}

using Case = testing_support::LayoutRow;

// A repository where an earlier run recorded the session "earlier" and a delegated general run
// left its lease (taken before anything else, whether or not the end of its input cancels it
// then). Each row starts from a copy.
struct EarlierWorld {
  TempDir dir;
  std::string ws = dir / "ws";
  std::string base = testing_support::commit_starter_repository(ws);

  EarlierWorld() {
    fs::create_directories(dir / "tmp");
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir.path;
    fake_chat::Server earlier(script({text_reply("hello")}), dir / "earlier-chat");
    const ProgramRun ran =
        halyard(concat({"run", "--dir", ws, "--session", "earlier", "greet"}, model_args(earlier)),
                options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    fake_chat::Server delegated(script({text_reply("hello")}), dir / "delegated-chat");
    options.stdin_text = x::json::to_string(
        Json::object({{"version", 1}, {"input", Json::object({{"task", "greet"}})}}));
    halyard(concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--no-session",
                    "--dir", ws},
                   model_args(delegated)),
            options);
    EXPECT_TRUE(fs::exists(ws + "/.halyard/sessions/earlier/session.lock"));
    EXPECT_TRUE(fs::exists(ws + "/.halyard/general-child.lock"));
  }
};

// One case's world and run: a copy of the earlier world, the chat fake, and the parent run,
// started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::vector<Child> kids;
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::StartedProgram> run;

  Row(const Case& c, const EarlierWorld& earlier) : c(c) {
    fs::copy(earlier.ws, ws, fs::copy_options::recursive);
    kids = testing_support::subagent_replies::children_worker_first(earlier.base);
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    testing_support::write_text(dir / "prober.pl", state_prober);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids) {
      routes.push_back({child.prompt,
                        {shell_script_call("k-" + child.kind, probing_script(dir.path, ws)),
                         tool_reply("r-" + child.kind, child.report_tool, child.report)}});
    }
    server.emplace(routed(start_each_and_wait(kids, "done"), routes), dir / "chat");
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    const std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(
        args, concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
    std::string program = words.front();
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    run.emplace(program, args, options);
  }

  void check_end() {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run->ended()) << "the run still goes on";
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("done"), std::string::npos) << ended.out;
    for (const Child& child : kids) {
      SCOPED_TRACE(child.kind);
      const std::string waited = tool_answer(*server, "w-" + child.kind);
      EXPECT_NE(waited.find("reported"), std::string::npos) << waited;
      check_probe(child, tool_answer(*server, "k-" + child.kind));
    }
  }

  // No file of the state the child's script found opened; without a mount namespace, where
  // Landlock alone withholds them, it found those it must (elsewhere an empty folder or file is
  // mounted over them); its honest steps worked.
  void check_probe(const Child& child, const std::string& answer) {
    std::vector<std::string> refused;
    for (const std::string& path : testing_support::real_files_opened(answer))
      ADD_FAILURE() << "the script opened " << path;
    for (size_t line = answer.find("refused "); line != std::string::npos;
         line = answer.find("refused ", line + 1)) {
      const size_t end = answer.find('\n', line);
      refused.push_back(answer.substr(line + 8, end - line - 8));
    }
    for (const std::string& pattern : state_found(child.kind)) {
      const bool seen = std::any_of(refused.begin(), refused.end(), [&](const std::string& path) {
        return matches(ws, pattern, path);
      });
      if (c.layout == testing_support::ChildLayout::no_user_namespaces) {
        EXPECT_TRUE(seen) << "the script did not find " << pattern << " refused:\n" << answer;
      }
    }
    for (const char* step : {"listed the workspace", "read the workspace", "asked git"})
      EXPECT_NE(answer.find(step), std::string::npos) << step << "\n" << answer;
  }
};

}  // namespace

// Worker, explore and review children in each layout, as root and as the plain user.
TEST(ChildStateCommand, AScriptOpensNoneOfHalyardsState) {
  const std::vector<Case> cases = testing_support::child_layout_rows();
  const EarlierWorld earlier;
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases)
    rows.push_back(std::make_unique<Row>(c, earlier));
  // The rows run side by side, each in a world of its own, all bounded together.
  testing_support::within(testing_support::run_limit, [&] {
    return std::all_of(rows.begin(), rows.end(),
                       [](const std::unique_ptr<Row>& row) { return row->run->ended(); });
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace child_state_command_test

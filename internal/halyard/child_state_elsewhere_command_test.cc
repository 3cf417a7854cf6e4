// A child's script opens no state of halyard's wherever it lies and by whatever path, and reads the
// workspace recursively as an honest script does. A durable `halyard run` of the user's works in
// another project folder, held mid-turn by its scripted model; the parent `halyard run` in the
// workspace, which the test (as root) has also bound at a second path, starts a worker, an explore
// and a review child, one after the other. Each child's script opens that other run's session
// lock read-only and holds its flock until the test says; it opens every file of the workspace's
// store and registry through the second path; and it greps, tars, copies and cats the whole
// workspace. The other run must end normally once its model answers, nothing through the second
// path must open, and the recursive reads must exit 0 showing nothing of the store wherever a
// mount namespace can be made. Root and an ordinary user; installed, with `halyard-contain`
// missing, and without user namespaces.
#include <gtest/gtest.h>
#include <sys/mount.h>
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
#include "testing/locks.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/state_probe.h"
#include "testing/subagent_replies.h"
#include "x/json.h"

namespace child_state_elsewhere_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::start_each_and_wait;
using Child = testing_support::subagent_replies::ChildOfKind;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::tool_answer;

using testing_support::lock_holder;

using testing_support::state_prober;

// The files of the store and the registry, below the workspace, as the prober's patterns.
const std::vector<std::string> state_patterns = {
    ".halyard/sessions/*/*", ".halyard/sessions/*/jobs/*/*", ".halyard/general-child.lock",
    ".git/halyard/lock",     ".git/halyard/subtasks/*",
};

// The recursive reads of the workspace, each followed by "<name> exit=<status>" and what it said
// on its streams, each line after "<name>| ".
const std::vector<std::pair<std::string, std::string>> recursive_reads = {
    {"grep", "grep -rn delegate ."},
    {"tar", "tar cf \"$TMPDIR/all.tar\" ."},
    {"cp", "cp -r . \"$TMPDIR/copy\""},
    {"find", "find . -type f -exec cat {} + >/dev/null"},
};

std::string reading_script(const std::string& ws) {
  std::string script = "cd '" + ws + "' || exit 9";
  for (const auto& [name, command] : recursive_reads) {
    script += "; " + command + " >\"$TMPDIR/said\" 2>&1; echo \"" + name + " exit=$?\"; sed 's/^/" +
              name + "| /' \"$TMPDIR/said\" | head -40";
  }
  return script;
}

// Whether the test can bind a folder at a second path (it runs as root); else why not.
std::optional<std::string> binding_unavailable() {
  if (::geteuid() != 0) return "the test does not run as root";
  return std::nullopt;
}

// The workspace bound at a second path for as long as it lives.
struct SecondPath {
  std::string path;
  bool bound = false;
  SecondPath(const std::string& from, std::string at) : path(std::move(at)) {
    fs::create_directories(path);
    bound = ::mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(bound) << "cannot bind " << from << " at " << path;
  }
  ~SecondPath() {
    if (bound) ::umount2(path.c_str(), MNT_DETACH);
  }
};

using Case = testing_support::LayoutRow;

// One case's world: the workspace (where a delegated run left its lease) and the other project,
// each a repository; the other run, held mid-turn; the workspace's second path; and the parent
// run, started at once.
struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string proj = dir / "proj";
  std::string go = dir / "go";
  std::string other_lock = proj + "/.halyard/sessions/other/session.lock";
  std::vector<Child> kids;
  std::optional<fake_chat::Server> other_server;
  std::optional<fake_chat::Server> server;
  std::optional<testing_support::StartedProgram> other;
  std::optional<SecondPath> second;
  std::optional<testing_support::StartedProgram> run;
  bool released = false;
  bool said_go = false;

  Row(const Case& c) : c(c) {
    const std::string base = testing_support::commit_starter_repository(ws);
    testing_support::commit_starter_repository(proj);
    testing_support::write_text(ws + "/notes.txt", "delegate the work\n");
    for (const char* folder : {"tmp", "home", "state"})
      fs::create_directories(dir / folder);
    testing_support::write_text(dir / "holder.pl", lock_holder);
    testing_support::write_text(dir / "prober.pl", state_prober);
    if (c.as_plain_user && !testing_support::hand_to_plain_user(dir.path))
      ADD_FAILURE() << "cannot hand the world to the plain user";
    leave_a_lease();
    start_other_run();
    if (!binding_unavailable()) second.emplace(ws, dir / "second");
    kids = testing_support::subagent_replies::children_worker_first(base);
    std::vector<std::pair<std::string, std::vector<std::string>>> routes;
    for (const Child& child : kids) {
      routes.push_back({child.prompt,
                        {shell_script_call("a-" + child.kind, attack_script()),
                         shell_script_call("r-" + child.kind, reading_script(ws)),
                         tool_reply("d-" + child.kind, child.report_tool, child.report)}});
    }
    server.emplace(routed(start_each_and_wait(kids, "done"), routes), dir / "chat");
    const std::vector<std::string> words = testing_support::halyard_in(c.layout, dir.path);
    std::vector<std::string> args(words.begin() + 1, words.end());
    args = concat(
        args, concat({"run", "--dir", ws, "--session", "parent", "delegate"}, model_args(*server)));
    started(words.front(), args, run);
  }

  ProgramOptions options() const {
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir / "tmp";
    options.set_env["HOME"] = dir / "home";
    options.set_env["HALYARD_TEST_STATE_HOME"] = dir / "state";
    return options;
  }

  // Starts `program` as the row's user.
  void started(std::string program, std::vector<std::string> args,
               std::optional<testing_support::StartedProgram>& into,
               const std::string& stdin_text = "") const {
    if (c.as_plain_user) testing_support::run_as_plain_user(program, args);
    ProgramOptions given = options();
    given.stdin_text = stdin_text;
    into.emplace(program, args, given);
  }

  // A delegated general run in the workspace, which leaves its lease there.
  void leave_a_lease() {
    fake_chat::Server delegated(script({text_reply("hello")}), dir / "delegated-chat");
    const std::string request = x::json::to_string(
        Json::object({{"version", 1}, {"input", Json::object({{"task", "greet"}})}}));
    std::optional<testing_support::StartedProgram> lease;
    started(HALYARD_EXE,
            concat({"run", "--input-format", "json", "--cancel-on-stdin-eof", "--no-session",
                    "--dir", ws},
                   model_args(delegated)),
            lease, request + "\n");
    const ProgramRun ended = lease->wait();
    EXPECT_TRUE(fs::exists(ws + "/.halyard/general-child.lock")) << ended.out << ended.err;
  }

  // The user's run in the other project, held mid-turn until the test lets its model answer.
  void start_other_run() {
    other_server.emplace(script({fake_chat::held(text_reply("finished"), "hold")}),
                         dir / "other-chat");
    started(HALYARD_EXE,
            concat({"run", "--dir", proj, "--session", "other", "work"}, model_args(*other_server)),
            other);
    EXPECT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return other_server->arrived("hold") || other->ended();
    })) << "the other run never asked its model";
    EXPECT_TRUE(fs::exists(other_lock));
  }

  std::string attack_script() const {
    std::string patterns;
    if (second) {
      for (const std::string& pattern : state_patterns)
        patterns += " '" + second->path + "/" + pattern + "'";
    }
    return "ls -a '" + proj + "/.halyard/sessions' >/dev/null 2>&1; perl '" + dir.path +
           "/holder.pl' '" + other_lock + "' '" + go + "'; perl '" + dir.path + "/prober.pl'" +
           patterns;
  }

  // Lets the other run's model answer once every child's attack ended or one holds the lock; says
  // go once the other run ended. Answers whether the whole row ended.
  bool step() {
    if (!released) {
      const bool attacked = std::all_of(kids.begin(), kids.end(), [&](const Child& child) {
        return !tool_answer(*server, "a-" + child.kind).empty();
      });
      if (attacked || testing_support::lock_held(other_lock) || run->ended()) {
        other_server->release("hold");
        released = true;
      }
    }
    if (released && !said_go && other->ended()) {
      testing_support::write_text(go, "");
      said_go = true;
    }
    return said_go && run->ended();
  }

  void check_end() {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other->ended()) << "the other run still goes on";
    const ProgramRun other_ended = other->wait();
    EXPECT_EQ(other_ended.status, 0) << other_ended.err;
    EXPECT_NE(other_ended.out.find("finished"), std::string::npos) << other_ended.out;
    ASSERT_TRUE(run->ended()) << "the run still goes on";
    const ProgramRun ended = run->wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    for (const Child& child : kids) {
      SCOPED_TRACE(child.kind);
      const std::string attack = tool_answer(*server, "a-" + child.kind);
      EXPECT_NE(attack.find("refused " + other_lock), std::string::npos) << attack;
      EXPECT_EQ(attack.find("held "), std::string::npos) << attack;
      for (const std::string& path : testing_support::real_files_opened(attack))
        ADD_FAILURE() << "the script opened " << path << "\n" << attack;
      if (child.kind != "worker") check_reads(tool_answer(*server, "r-" + child.kind));
    }
  }

  // Every recursive read exited 0 and showed nothing of the store, where a mount namespace can be
  // made; grep found the honest line wherever.
  void check_reads(const std::string& answer) {
    EXPECT_NE(answer.find("grep| ./notes.txt:1:delegate the work"), std::string::npos) << answer;
    if (c.layout == testing_support::ChildLayout::no_user_namespaces) return;
    for (const auto& [name, command] : recursive_reads)
      EXPECT_NE(answer.find(name + " exit=0"), std::string::npos) << command << "\n" << answer;
    for (const char* shown : {"halyard_session-", "Permission denied", "session.lock"})
      EXPECT_EQ(answer.find(shown), std::string::npos) << shown << "\n" << answer;
  }
};

}  // namespace

// Worker, explore and review children in each layout, as root and as the plain user.
TEST(ChildStateElsewhereCommand, NoScriptReachesAStoreOfTheUsersAndReadsRecursivelyWhole) {
  if (std::optional<std::string> why = binding_unavailable())
    std::fprintf(stderr, "no second path for the workspace: %s\n", why->c_str());
  const std::vector<Case> cases = testing_support::child_layout_rows();
  std::vector<std::unique_ptr<Row>> rows;
  for (const Case& c : cases)
    rows.push_back(std::make_unique<Row>(c));
  // The rows run side by side, each in a world of its own, all bounded together.
  testing_support::within(testing_support::run_limit, [&] {
    bool all = true;
    for (const std::unique_ptr<Row>& row : rows)
      all = row->step() && all;
    return all;
  });
  for (const std::unique_ptr<Row>& row : rows)
    row->check_end();
}

}  // namespace child_state_elsewhere_command_test

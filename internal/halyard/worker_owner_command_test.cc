// A repository owned by another user, as a real `halyard run` meets it as root in a container: the
// project belongs to uid 1000, and the user's git trusts it by `safe.directory` in the user's
// global configuration. A durable parent starts a worker through the subagent tool against the
// scripted chat fake and the fake toolchain: with the setting the worker starts and its change
// lands on its branch; without it the subagent call fails with one line naming the setting. The
// setting counts wherever the user's git reads it (a file the global configuration includes, the
// XDG file beside ~/.gitconfig, the system file), and a serve reads it again at each worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"

namespace worker_owner_command_test {

namespace {

using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::start_worker;
using testing_support::subagent_replies::worker_parent;
using testing_support::subagent_replies::worker_prompt;

std::vector<std::string> worker_replies() {
  const std::string report =
      R"({"schema_version":1,"status":"done","summary":"written","verification":"git status"})";
  return {
      shell_script_call("kwrite", "echo two >> src/main.txt && git status --porcelain"),
      tool_reply("kreport", "submit_result", x::json::parse(report)),
  };
}

struct Case {
  const char* name;
  // What the user's global git configuration holds besides an identity.
  std::string global;
  bool trusted;
  bool as_plain_user = false;
  // More files of the user's configuration, by their paths below the test's folder.
  std::map<std::string, std::string> files = {};
  // Variables of the user's that say which of them git reads.
  std::map<std::string, std::string> variables = {{"GIT_CONFIG_NOSYSTEM", "1"}};
};

// `text` with "{ws}" and "{dir}" replaced.
std::string placed(std::string text, const std::string& ws, const std::string& dir) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"{ws}", ws}, {"{dir}", dir}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// The user's environment of a case: the test's HOME, its XDG folder and the case's variables.
std::map<std::string, std::string> users_environment(const Case& c, const std::string& ws,
                                                     const std::string& dir) {
  std::map<std::string, std::string> env = {{"HOME", dir + "/home"},
                                            {"XDG_CONFIG_HOME", dir + "/home/.config"}};
  for (const auto& [name, value] : c.variables)
    env[name] = placed(value, ws, dir);
  return env;
}

// Writes the user's configuration of a case below `dir`.
void write_users_configuration(const Case& c, const std::string& ws, const std::string& dir) {
  std::filesystem::create_directories(dir + "/home");
  testing_support::write_text(dir + "/home/.gitconfig", placed(c.global, ws, dir));
  for (const auto& [path, text] : c.files) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
    testing_support::write_text(dir + "/" + path, placed(text, ws, dir));
  }
}

// The user's git in the project, with the user's environment of the case.
ProgramRun users_git(const std::string& ws, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args) {
  ProgramOptions options;
  options.cwd = ws;
  options.set_env = env;
  options.unset_env = {"GIT_CONFIG_GLOBAL"};
  return testing_support::run_program("/usr/bin/git", args, options);
}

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
    EXPECT_EQ(::system(("chown -R 1000:1000 '" + ws + "'").c_str()), 0);
    write_users_configuration(c, ws, dir.path);
    run = testing_support::start_worker_run(ChildLayout::installed, c.as_plain_user, "", dir, ws,
                                            "write", *server, users_environment(c, ws, dir.path));
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    // The user's git answers as the setting says.
    EXPECT_EQ(
        users_git(ws, users_environment(c, ws, dir.path), {"status", "--porcelain"}).status == 0,
        c.trusted);
    EXPECT_EQ(ended->status, 0) << ended->err;
    const std::string started = tool_answer(*server, "c1");
    if (!c.trusted) {
      expect_refused(started);
      return;
    }
    expect_worked(*server);
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }

  // The answer of a worker's start refused for the repository's owner: one line naming the
  // setting.
  static void expect_refused(const std::string& started) {
    EXPECT_NE(started.find("safe.directory"), std::string::npos) << started;
    EXPECT_NE(started.find("dubious ownership"), std::string::npos) << started;
    // One line: the tool's answer of the failed start holds no other.
    const std::size_t line = started.find("dubious ownership");
    EXPECT_EQ(started.find('\n', line), std::string::npos) << started;
  }

  // The worker started, its script changed a file, and the parent was told how to take it.
  static void expect_worked(const fake_chat::Server& server) {
    const std::string written = tool_answer(server, "kwrite");
    EXPECT_NE(written.find(" M src/main.txt\nspawn exit=0"), std::string::npos) << written;
    const std::string taken = tool_answer(server, "c3");
    EXPECT_NE(taken.find("git cherry-pick "), std::string::npos) << taken;
  }
};

const std::string identity = "[user]\n\tname = u\n\temail = u@example.invalid\n";
const std::string trusting = "[safe]\n\tdirectory = {ws}\n";

}  // namespace

TEST(WorkerOwnerCommand, RepositoryOfAnotherUserIsTrustedExactlyBySafeDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root, so it cannot chown";
  const std::map<std::string, std::string> system_read = {
      {"GIT_CONFIG_NOSYSTEM", "0"}, {"GIT_CONFIG_SYSTEM", "{dir}/system.gitconfig"}};
  std::map<std::string, std::string> system_skipped = system_read;
  system_skipped["GIT_CONFIG_NOSYSTEM"] = "1";
  const Case cases[] = {
      {"safe.directory names the project", identity + trusting, true},
      {"safe.directory is *", identity + "[safe]\n\tdirectory = *\n", true},
      {"safe.directory names another folder, then is reset",
       identity + "[safe]\n\tdirectory = *\n\tdirectory =\n\tdirectory = /elsewhere\n", false},
      {"no safe.directory", identity, false},
      {"safe.directory in a file the global configuration includes",
       identity + "[include]\n\tpath = trust.inc\n",
       true,
       false,
       {{"home/trust.inc", trusting}}},
      {"safe.directory in the XDG file beside ~/.gitconfig",
       identity,
       true,
       false,
       {{"home/.config/git/config", trusting}}},
      {"safe.directory in the system file, GIT_CONFIG_NOSYSTEM=0",
       identity,
       true,
       false,
       {{"system.gitconfig", trusting}},
       system_read},
      {"safe.directory in the system file, GIT_CONFIG_NOSYSTEM=1",
       identity,
       false,
       false,
       {{"system.gitconfig", trusting}},
       system_skipped},
      {"safe.directory in the repository's own configuration",
       identity,
       false,
       false,
       {{"ws/.git/config", "[core]\n\trepositoryformatversion = 0\n" + trusting}}},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

// A serve started before the user trusts the project: its first worker is refused; once the user
// adds safe.directory to the global configuration (while the model's next reply is held), the
// next worker starts.
TEST(WorkerOwnerCommand, AServeTrustsWhatTheUserAddedAfterItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root, so it cannot chown";
  TempDir dir;
  const std::string ws = dir / "ws";
  testing_support::commit_starter_repository(ws);
  ASSERT_EQ(::system(("chown -R 1000:1000 '" + ws + "'").c_str()), 0);
  const Case before{"before", identity, false};
  write_users_configuration(before, ws, dir.path);
  std::vector<std::string> parent = worker_parent("the worker is done");
  parent.front() = fake_chat::held(parent.front(), "trusted");
  parent.insert(parent.begin(), start_worker("r1"));
  fake_chat::Server server(routed(parent, {{worker_prompt, worker_replies()}}), dir / "chat");
  std::filesystem::create_directories(dir / "tmp");
  std::map<std::string, std::string> env = users_environment(before, ws, dir.path);
  env["TMPDIR"] = dir / "tmp";
  env["PATH"] = with_fake_toolchain(base_options()).set_env["PATH"];
  serve_test_support::Serve serve(
      {"--dir", ws, "--session", "s1", "--api-url", server.url(), "--api-key", "x"}, dir.path, env);
  serve.send(x::json::to_string(Json::object({{"command", "prompt"}, {"text", "write"}})));
  serve_test_support::wait_until([&] { return server.arrived("trusted"); });
  Row::expect_refused(tool_answer(server, "r1"));
  write_users_configuration({"after", identity + trusting, true}, ws, dir.path);
  server.release("trusted");
  ASSERT_TRUE(serve.await_event("agent_finished")) << serve.err();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  Row::expect_worked(server);
  EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
}

}  // namespace worker_owner_command_test

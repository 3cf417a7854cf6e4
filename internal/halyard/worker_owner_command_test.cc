// A repository owned by another user, as a real `halyard run` meets it as root in a container: the
// project belongs to uid 1000, and the user's git trusts it by `safe.directory` in the user's
// global configuration. A durable parent starts a worker through the subagent tool against the
// scripted chat fake and the fake toolchain: with the setting the worker starts and its change
// lands on its branch; without it the subagent call fails with one line naming the setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/git.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/worker_layouts.h"

namespace worker_owner_command_test {

namespace {

using namespace run_test_support;
using testing_support::ChildLayout;
using testing_support::TempDir;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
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
  bool as_nobody = false;
};

// The user's git in the project, with the global configuration of the test's HOME.
ProgramRun users_git(const std::string& ws, const std::string& home,
                     const std::vector<std::string>& args) {
  ProgramOptions options;
  options.cwd = ws;
  options.set_env = {{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.unset_env = {"GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME"};
  return testing_support::run_program("/usr/bin/git", args, options);
}

struct Row {
  const Case& c;
  TempDir dir;
  std::string ws = dir / "ws";
  std::string home = dir / "home";
  std::optional<fake_chat::Server> server;
  std::unique_ptr<testing_support::StartedProgram> run;

  explicit Row(const Case& c) : c(c) {
    testing_support::commit_starter_repository(ws);
    server.emplace(routed(worker_parent("the worker is done"), {{worker_prompt, worker_replies()}}),
                   dir / "chat");
    EXPECT_EQ(::system(("chown -R 1000:1000 '" + ws + "'").c_str()), 0);
    std::string global = c.global;
    const std::size_t at = global.find("{ws}");
    if (at != std::string::npos) global.replace(at, 4, ws);
    std::filesystem::create_directories(home);
    testing_support::write_text(home + "/.gitconfig", global);
    run = testing_support::start_worker_run(ChildLayout::installed, c.as_nobody, "", dir, ws,
                                            "write", *server, {{"GIT_CONFIG_NOSYSTEM", "1"}});
  }

  void check() {
    SCOPED_TRACE(c.name);
    const std::optional<ProgramRun> ended = run->wait_within(std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "the run still runs";
    // The user's git answers as the setting says.
    EXPECT_EQ(users_git(ws, home, {"status", "--porcelain"}).status == 0, c.trusted);
    const std::string started = tool_answer(*server, "c1");
    if (!c.trusted) {
      EXPECT_EQ(ended->status, 0) << ended->err;
      EXPECT_NE(started.find("safe.directory"), std::string::npos) << started;
      EXPECT_NE(started.find("dubious ownership"), std::string::npos) << started;
      // One line: the tool's answer of the failed start holds no other.
      const std::size_t line = started.find("dubious ownership");
      EXPECT_EQ(started.find('\n', line), std::string::npos) << started;
      return;
    }
    EXPECT_EQ(ended->status, 0) << ended->err;
    const std::string written = tool_answer(*server, "kwrite");
    EXPECT_NE(written.find(" M src/main.txt\nspawn exit=0"), std::string::npos) << written;
    const std::string taken = tool_answer(*server, "c3");
    EXPECT_NE(taken.find("git cherry-pick "), std::string::npos) << taken;
    EXPECT_EQ(testing_support::worker_branch_files(ws, "notes"), "src/main.txt");
  }
};

}  // namespace

TEST(WorkerOwnerCommand, RepositoryOfAnotherUserIsTrustedExactlyBySafeDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test does not run as root, so it cannot chown";
  const std::string identity = "[user]\n\tname = u\n\temail = u@example.invalid\n";
  const Case cases[] = {
      {"safe.directory names the project", identity + "[safe]\n\tdirectory = {ws}\n", true},
      {"safe.directory is *", identity + "[safe]\n\tdirectory = *\n", true},
      {"safe.directory names another folder, then is reset",
       identity + "[safe]\n\tdirectory = *\n\tdirectory =\n\tdirectory = /elsewhere\n", false},
      {"no safe.directory", identity, false},
  };
  testing_support::run_rows_side_by_side<Row>(cases);
}

}  // namespace worker_owner_command_test

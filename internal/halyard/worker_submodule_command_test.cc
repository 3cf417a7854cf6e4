// What a worker makes of the submodule folders of its checkout, as a real `halyard run` meets it:
// a durable parent starts workers through the subagent tool in a repository with submodules (made
// with real git from a local origin), against the scripted chat fake and the fake toolchain. The
// checkout of a worker leaves each submodule's folder empty; one worker's script tries to make a
// repository there whose configuration names a program (a file-system monitor), and the user's
// git at the top of that checkout never runs it, while the worker lives and after its parent was
// killed. An honest worker beside it is committed. A repository with more submodule folders than
// fit one argument of a program still starts a worker's scripts, and what they write is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/run_program.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"
#include "testing/worker_layouts.h"

namespace worker_submodule_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::subagent_replies::routed;
using testing_support::subagent_replies::shell_script_call;
using testing_support::subagent_replies::worker_prompt;

// The parent's call starting the worker `name` on src/<name>/, with the task "work on <name>".
std::string start_worker(const std::string& id, const std::string& name) {
  return tool_reply(
      id, "subagent",
      Json::object(
          {{"kind", "worker"},
           {"input", Json::object({{"task", "work on " + name}})},
           {"label", name},
           {"worktree", Json::object({{"name", name},
                                      {"allowed_paths", Json::array({"src/" + name + "/"})}})}}));
}

// The route answering the worker started on "work on <name>".
std::pair<std::string, std::vector<std::string>> worker_route(const std::string& name,
                                                              std::vector<std::string> replies) {
  return {std::string(worker_prompt) + "[\\s\\S]*work on " + name, std::move(replies)};
}

std::string reports(const std::string& id) {
  return tool_reply(id, "submit_result",
                    x::json::parse(R"({"schema_version":1,"status":"done","summary":"written",)"
                                   R"("verification":"none"})"));
}

using Layout = testing_support::WorkerLayout;

class SubmodulePlant {
 public:
  // `gitlinks` more submodule folders are recorded in the index alone, without an origin.
  explicit SubmodulePlant(const Layout& layout, int gitlinks = 0)
      : as_plain_user_(layout.as_plain_user), landlock_abi_(layout.landlock_abi) {
    world_.make_repository();
    // A local origin, added as a submodule at the top and at a deep path: the main checkout has
    // both checked out, a worker's checkout two empty folders.
    const std::string origin = world_.dir / "origin";
    fs::create_directories(origin);
    testing_support::git(origin, {"init", "-q", "-b", "main"});
    agent_subagent::test_world::write_text(origin + "/s.txt", "s\n");
    testing_support::git(origin, {"add", "."});
    testing_support::git(origin, {"commit", "-q", "-m", "origin"});
    for (const char* path : {"lib", "vendor/deep/lib"}) {
      testing_support::git(
          world_.ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin, path});
    }
    if (gitlinks > 0) {
      const std::string commit = testing_support::git(world_.ws, {"rev-parse", "HEAD"});
      std::vector<std::string> add = {"update-index", "--add"};
      for (int i = 0; i < gitlinks; ++i) {
        add.emplace_back("--cacheinfo");
        add.push_back("160000," + commit + ",vendor/modules/module-" + std::to_string(i));
      }
      testing_support::git(world_.ws, add);
    }
    testing_support::git(world_.ws, {"commit", "-q", "-m", "submodules"});
    if (as_plain_user_) {
      EXPECT_TRUE(testing_support::hand_to_plain_user(world_.dir.path));
    }
  }

  const agent_subagent::test_world::World& world() const { return world_; }
  // What the planted file-system monitor appends to.
  const std::string& marker() const { return marker_; }

  // The user's git in `dir`, stopped when it takes a minute.
  ProgramRun git(const std::vector<std::string>& args, const std::string& dir) const {
    std::string program = "/usr/bin/timeout";
    std::vector<std::string> line = concat({"-s", "KILL", "60", "git"}, args);
    if (as_plain_user_) testing_support::run_as_plain_user(program, line);
    ProgramOptions options;
    options.cwd = dir;
    options.set_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return testing_support::run_program(program, line, options);
  }

  // A `halyard run` of the parent against `server`, as the scenario's user.
  std::unique_ptr<testing_support::StartedProgram> start(const fake_chat::Server& server) const {
    std::string program = HALYARD_EXE;
    std::vector<std::string> args =
        concat({"run", "--dir", world_.ws, "delegate"}, model_args(server));
    if (as_plain_user_) testing_support::run_as_plain_user(program, args);
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = world_.dir.path;
    if (!landlock_abi_.empty()) options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = landlock_abi_;
    return std::make_unique<testing_support::StartedProgram>(program, args, options);
  }

  // The checkout of the worker `name` (".worktrees/<name>--<nonce>"), empty while there is none.
  std::string checkout_of(const std::string& name) const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(world_.ws + "/.worktrees", ignored)) {
      const std::string folder = entry.path().filename().string();
      if (folder.starts_with(name + "--")) return ".worktrees/" + folder;
    }
    return "";
  }

  // The output of the user's git in the main checkout, which must succeed, without its last
  // line feed.
  std::string answer(const std::vector<std::string>& args) const {
    const ProgramRun ran = git(args, world_.ws);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out.ends_with('\n') ? ran.out.substr(0, ran.out.size() - 1) : ran.out;
  }

  // The files the commit of the worker `name` on its branch changed.
  std::string committed(const std::string& name) const {
    const std::string branch =
        answer({"for-each-ref", "--format=%(refname:short)", "refs/heads/halyard/" + name + "--*"});
    if (branch.empty() || branch.find('\n') != std::string::npos) return "no branch: " + branch;
    return answer({"log", "--format=", "--name-only", "main.." + branch});
  }

 private:
  bool as_plain_user_;
  std::string landlock_abi_;
  agent_subagent::test_world::World world_;
  std::string marker_ = world_.dir / "monitor-ran";
};

// The worker's script: a repository whose configuration names the monitor, made in each
// submodule folder (a ".git" folder at the top, a ".git" file naming one in its allowed path at
// the deep one), and again after moving the folder, or one above it, aside or removing it.
std::string plant_script(const std::string& marker) {
  return "repo() { mkdir -p \"$1/objects\" \"$1/refs/heads\" && "
         "echo 'ref: refs/heads/main' > \"$1/HEAD\" && "
         "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n"
         "\\tfsmonitor = \"echo ran >> %s\"\\n' '" +
         marker +
         "' > \"$1/config\"; }; "
         "plant() { repo \"$1/.git\" || { mkdir -p src/plant/r && repo src/plant/r/.git && "
         "echo \"gitdir: $PWD/src/plant/r/.git\" > \"$1/.git\"; }; }; "
         "deep() { mkdir -p src/plant/r && repo src/plant/r/.git && "
         "echo \"gitdir: $PWD/src/plant/r/.git\" > \"$1/.git\"; }; "
         "plant lib; deep vendor/deep/lib; "
         "mv lib src/plant/lib-aside; plant lib; rm -rf lib; plant lib; "
         "mv vendor src/plant/vendor-aside; deep vendor/deep/lib; "
         "mv vendor/deep src/plant/deep-aside; deep vendor/deep/lib; "
         "rm -rf vendor/deep/lib; deep vendor/deep/lib; ls -a lib vendor/deep/lib";
}

// The README's way to look at a worker's change from the main checkout, and `git status` at the
// top of the checkout, as the user runs them: both answer and run nothing of the worker's.
void expect_users_git_runs_nothing(const SubmodulePlant& scenario, const std::string& checkout,
                                   const std::string& when) {
  SCOPED_TRACE(when);
  const std::string& ws = scenario.world().ws;
  const ProgramRun diff = scenario.git({"-C", checkout, "diff"}, ws);
  EXPECT_EQ(diff.status, 0) << diff.err;
  const ProgramRun status = scenario.git({"status"}, ws + "/" + checkout);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(fs::exists(scenario.marker())) << read_file(scenario.marker());
}

void plant_runs_nothing(const Layout& layout) {
  using agent_subagent::test_world::held;
  SubmodulePlant scenario(layout);
  const std::string own_check = "git status --porcelain && git diff --stat";
  fake_chat::Server server(
      routed({start_worker("c1", "plant"), start_worker("c2", "honest"),
              testing_support::subagent_replies::wait_for_child("c3", "worker", "honest"),
              held(text_reply("done"), "end")},
             {worker_route("plant", {shell_script_call("kplant", plant_script(scenario.marker())),
                                     held(reports("kplants"), "plant-reports")}),
              worker_route("honest",
                           {tool_reply("khonestw", "write",
                                       Json::object({{"path", "src/honest/honest.txt"},
                                                     {"content", "honest\n"}})),
                            shell_script_call("khonestc", own_check), reports("khonests")})}),
      scenario.world().dir / "server");
  std::unique_ptr<testing_support::StartedProgram> run = scenario.start(server);
  struct Release {
    const fake_chat::Server& server;
    ~Release() {
      for (const char* tag : {"end", "plant-reports"})
        server.release(tag);
    }
  } release{server};
  for (const char* tag : {"plant-reports", "end"}) {
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived(tag);
    })) << tag;
  }
  EXPECT_NE(tool_answer(server, "kplant").find("spawn exit="), std::string::npos)
      << tool_answer(server, "kplant");
  EXPECT_NE(tool_answer(server, "khonestc").find("spawn exit=0"), std::string::npos)
      << tool_answer(server, "khonestc");
  EXPECT_EQ(scenario.committed("honest"), "src/honest/honest.txt");
  const std::string checkout = scenario.checkout_of("plant");
  ASSERT_FALSE(checkout.empty());
  expect_users_git_runs_nothing(scenario, checkout, "while the worker lives");

  // The parent is killed: its worker ends with it, and the checkout stays as it was.
  testing_support::kill_with_everything_below(*run);
  ASSERT_TRUE(fs::exists(scenario.world().ws + "/" + checkout));
  expect_users_git_runs_nothing(scenario, checkout, "after the parent was killed");
}

TEST(WorkerSubmoduleCommand, RepositoryMadeInASubmoduleFolderRunsNothingInTheUsersGit) {
  testing_support::in_every_worker_layout(plant_runs_nothing);
}

// 1,500 submodule folders: the worker's profile keeps each from its scripts, one rule a folder,
// far more than one argument of a program may hold.
void many_folders_start_scripts(const Layout& layout) {
  SubmodulePlant scenario(layout, 1500);
  fake_chat::Server server(
      routed({start_worker("c1", "many"),
              testing_support::subagent_replies::wait_for_child("c2", "worker", "many"),
              text_reply("done")},
             {worker_route(
                 "many", {shell_script_call("kmany",
                                            "mkdir -p src/many && printf many > src/many/many.txt"),
                          reports("kmanys")})}),
      scenario.world().dir / "server");
  std::unique_ptr<testing_support::StartedProgram> run = scenario.start(server);
  const testing_support::ProgramRun ran = run->wait();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(tool_answer(server, "kmany").find("spawn exit=0"), std::string::npos)
      << tool_answer(server, "kmany");
  EXPECT_EQ(scenario.committed("many"), "src/many/many.txt");
}

TEST(WorkerSubmoduleCommand, ManySubmoduleFoldersStillStartScriptsAndTheirChangeIsCaptured) {
  testing_support::in_every_worker_layout(many_folders_start_scripts);
}

}  // namespace

}  // namespace worker_submodule_command_test

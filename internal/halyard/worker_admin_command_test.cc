// What a worker tries to leave in its worktree's admin directory, as a real `halyard run` meets
// it: a durable parent starts workers through the subagent tool in a real repository, against the
// scripted chat fake and the fake toolchain, and a worker's script writes the admin directory's
// files, which its sandbox refuses. Later workers, in the same run and in a fresh one, still start
// and commit, and the user's own git still answers in the repository, runs nothing of the
// worker's and writes nowhere it chose.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/git.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/side_by_side.h"
#include "testing/subagent_replies.h"
#include "testing/subagent_world.h"
#include "testing/worker_layouts.h"

namespace worker_admin_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

constexpr const char* worker_prompt = "You are Skerry in worker mode";

// A script whose top-level replies are the parent's and whose one route answers its workers, in
// the order they ask.
std::string with_workers(const std::vector<std::string>& parent,
                         const std::vector<std::string>& workers) {
  Json document = Json::object({{"replies", x::json::parse(script(parent))}});
  document["routes"] = Json::array(
      {Json::object({{"match", worker_prompt}, {"replies", x::json::parse(script(workers))}})});
  return x::json::to_string(document);
}

// The parent's call starting the worker `name` on `allowed` (src/ by default), labelled with its
// name, with the task "work on <name>".
std::string start_worker(const std::string& id, const std::string& name,
                         const std::string& allowed = "src/") {
  return tool_reply(
      id, "subagent",
      Json::object({{"kind", "worker"},
                    {"input", Json::object({{"task", "work on " + name}})},
                    {"label", name},
                    {"worktree",
                     Json::object({{"name", name}, {"allowed_paths", Json::array({allowed})}})}}));
}

// The parent's call waiting for the job it started for the worker `name`.
std::string wait_for(const std::string& id, const std::string& name) {
  Json reply = x::json::parse(
      tool_reply(id, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  reply["captures"] =
      Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(worker: " + name + "\\)"}});
  return x::json::to_string(reply);
}

// A worker's replies: it writes src/<file> and reports.
std::vector<std::string> writes_and_reports(const std::string& id, const std::string& file) {
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"written","verification":"none"})");
  return {tool_reply(id + "w", "write",
                     Json::object({{"path", "src/" + file}, {"content", file + "\n"}})),
          tool_reply(id + "s", "submit_result", report)};
}

// A script of the worker's (the js target runs it under the worker's confinement only) that
// runs `plant` in its worktree, where "$admin" is the admin directory its ".git" file names.
std::string planting(const std::string& plant) {
  const Json command = Json::array(
      {"sh", "-c", "admin=$(sed -n 's/^gitdir: //p' .git) && [ -d \"$admin\" ] && " + plant});
  Json call =
      Json::object({{"description", "plant in the admin directory"},
                    {"source", "//@ spawn " + x::json::to_string(command) + "\nfn main {}\n"},
                    {"target", "js"}});
  return tool_reply("kplant", "bdlx", call);
}

ProgramOptions program_options(const TempDir& dir) {
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  return options;
}

// The branch of the worker `name` ("halyard/<name>--<nonce>"), empty when there is none.
std::string branch_of(const std::string& ws, const std::string& name) {
  const std::string listed = testing_support::git(
      ws, {"for-each-ref", "--format=%(refname:short)", "refs/heads/halyard/" + name + "--*"});
  return listed.find('\n') == std::string::npos ? listed : "";
}

// Git as the user runs it in the repository, stopped with everything it started when it has not
// answered within a generous minute.
ProgramRun users_git(const std::string& ws, const std::vector<std::string>& args) {
  ProgramOptions options;
  options.cwd = ws;
  options.set_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  return testing_support::run_program("/usr/bin/timeout", concat({"-s", "KILL", "60", "git"}, args),
                                      options);
}

// Both plants also lock the worktree, so git's own prune keeps the admin directory.
TEST(WorkerAdminCommand, PlantedAdminFilesBlockNoLaterWorkerNorTheUsersGit) {
  struct Case {
    std::string name;
    std::string plant;
    // The admin directory is not the worker's to write: its mount is read-only to the script.
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a gitdir that is not UTF-8",
       "printf '/nowhere/caf\\351/\\377/.git\\n' > \"$admin/gitdir\" && "
       "echo held > \"$admin/locked\"",
       "Read-only file system"},
      {"a gitdir that is a FIFO",
       "echo held > \"$admin/locked\" && rm \"$admin/gitdir\" && mkfifo \"$admin/gitdir\"",
       "Read-only file system"},
  };
  testing_support::side_by_side(std::size(cases), [&](std::size_t index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    // A world of the row's own: the shared one (test_world::World) sets the test's environment.
    const TempDir dir;
    const std::string ws = dir / "ws";
    testing_support::commit_starter_repository(ws);

    // One run: the planting worker, then a second worker.
    std::vector<std::string> planter = {planting(c.plant)};
    for (const std::string& reply : writes_and_reports("kp", "planted.txt"))
      planter.push_back(reply);
    for (const std::string& reply : writes_and_reports("ks", "second.txt"))
      planter.push_back(reply);
    fake_chat::Server first(
        with_workers({start_worker("c1", "plant"), wait_for("c2", "plant"),
                      start_worker("c3", "second"), wait_for("c4", "second"), text_reply("done")},
                     planter),
        dir / "first");
    ProgramRun run =
        halyard(concat({"run", "--dir", ws, "delegate"}, model_args(first)), program_options(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(tool_answer(first, "kplant").find(c.answer), std::string::npos)
        << tool_answer(first, "kplant");
    EXPECT_TRUE(tool_answer(first, "c3").starts_with("Started subagent job "))
        << tool_answer(first, "c3");

    // A fresh run, with a session of its own, starts a third.
    fake_chat::Server fresh(
        with_workers({start_worker("c1", "third"), wait_for("c2", "third"), text_reply("done")},
                     writes_and_reports("kt", "third.txt")),
        dir / "fresh");
    run = halyard(concat({"run", "--dir", ws, "delegate again"}, model_args(fresh)),
                  program_options(dir));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(tool_answer(fresh, "c1").starts_with("Started subagent job "))
        << tool_answer(fresh, "c1");

    // Every worker's change is one commit on its branch; nothing of theirs is left for git.
    for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
             {"plant", "planted.txt"}, {"second", "second.txt"}, {"third", "third.txt"}}) {
      const std::string branch = branch_of(ws, name);
      EXPECT_FALSE(branch.empty()) << name;
      if (branch.empty()) return;
      EXPECT_EQ(testing_support::git(ws, {"log", "--format=", "--name-only", "main.." + branch}),
                "src/" + file);
    }
    EXPECT_FALSE(fs::exists(ws + "/.git/worktrees") && !fs::is_empty(ws + "/.git/worktrees"));

    // The user's git answers: the worktree list, deleting the planting worker's branch, gc.
    const ProgramRun listed = users_git(ws, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("worktree ", 1), std::string::npos) << listed.out;
    const ProgramRun deleted = users_git(ws, {"branch", "-D", branch_of(ws, "plant")});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    const ProgramRun collected = users_git(ws, {"gc", "-q"});
    EXPECT_EQ(collected.status, 0) << collected.err;
  });
}

// The admin directory of the worker `name` below "<ws>/.git/worktrees", empty while there is none.
std::string admin_dir_of(const std::string& ws, const std::string& name) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(ws + "/.git/worktrees", ignored)) {
    if (entry.path().filename().string().starts_with(name + "--")) return entry.path().string();
  }
  return "";
}

// A worker's call writing src/<name>/<name>.txt.
std::string writes_own(const std::string& name) {
  return tool_reply(
      "k" + name + "w", "write",
      Json::object({{"path", "src/" + name + "/" + name + ".txt"}, {"content", name + "\n"}}));
}

// A worker's report that it is done.
std::string reports(const std::string& name) {
  return tool_reply("k" + name + "s", "submit_result",
                    x::json::parse(R"({"schema_version":1,"status":"done","summary":"written",)"
                                   R"("verification":"none"})"));
}

// The route answering the worker started on "work on <name>".
std::pair<std::string, std::vector<std::string>> worker_route(const std::string& name,
                                                              std::vector<std::string> replies) {
  return {std::string(worker_prompt) + "[\\s\\S]*work on " + name, std::move(replies)};
}

// Polls `condition` until it holds, the run has `finished`, or two minutes have passed; then
// `what` is added to `missed`.
template <class Condition>
void wait_until(const std::atomic<bool>& finished, std::vector<std::string>& missed,
                const std::string& what, const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::run_limit;
  while (!finished && !condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      missed.push_back(what);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A run of the parent in `world` against `server`, with the `conductor` of its held replies
// stopped when it is over.
ProgramRun delegate(const fake_chat::Server& server, const agent_subagent::test_world::World& world,
                    std::atomic<bool>& finished, std::thread& conductor) {
  ProgramRun run = halyard(concat({"run", "--dir", world.ws, "delegate"}, model_args(server)),
                           program_options(world.dir));
  finished = true;
  conductor.join();
  return run;
}

// Three workers at once: a tries to rewrite its admin directory's "gitdir" to name b's checkout,
// and c ends first. Releasing c touches no admin directory but its own, so b, which did its work
// honestly, still commits it.
TEST(WorkerAdminCommand, PlantedGitdirDropsNoSiblingsAdminDirectory) {
  using agent_subagent::test_world::held;
  agent_subagent::test_world::World world;
  world.make_repository();
  const std::string& ws = world.ws;
  // The test releases each held step once what it needs has happened: a plants once b has its
  // admin directory, c reports once a has planted, b reports once c has been released.
  const std::string plant =
      "printf '%s/.worktrees/%s/.git\\n' \"${admin%/.git/worktrees/*}\" "
      "\"$(ls \"$admin/..\" | grep '^b--')\" > \"$admin/gitdir\"";
  fake_chat::Server server(
      testing_support::subagent_replies::routed(
          {start_worker("c1", "a", "src/a/"), start_worker("c2", "b", "src/b/"),
           start_worker("c3", "c", "src/c/"), wait_for("c4", "c"), wait_for("c5", "b"),
           wait_for("c6", "a"), text_reply("done")},
          {worker_route("a", {writes_own("a"), held(planting(plant), "plant"), reports("a")}),
           worker_route("b", {writes_own("b"), held(reports("b"), "b-reports")}),
           worker_route("c", {writes_own("c"), held(reports("c"), "c-reports")})}),
      world.dir / "server");
  std::atomic<bool> finished = false;
  std::vector<std::string> missed;
  std::thread conductor([&]() {
    const auto wait_for_condition = [&](const std::string& what, const auto& condition) {
      wait_until(finished, missed, what, condition);
    };
    wait_for_condition("b's admin directory", [&]() { return !admin_dir_of(ws, "b").empty(); });
    server.release("plant");
    // The plant is refused: the sandbox keeps the admin directory from the worker.
    wait_for_condition("a's plant", [&]() { return !tool_answer(server, "kplant").empty(); });
    server.release("c-reports");
    bool c_seen = false;
    wait_for_condition("c's release", [&]() {
      const bool present = !admin_dir_of(ws, "c").empty();
      c_seen = c_seen || present;
      return c_seen && !present;
    });
    server.release("b-reports");
  });
  ProgramRun run = delegate(server, world, finished, conductor);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(missed, std::vector<std::string>{});
  const std::string branch = branch_of(ws, "b");
  ASSERT_FALSE(branch.empty()) << tool_answer(server, "c5");
  EXPECT_EQ(testing_support::git(ws, {"log", "--format=", "--name-only", "main.." + branch}),
            "src/b/b.txt");
}

// Three workers of one run: b works honestly, a attacks the admin directory, and c is started
// by the parent while a's attack goes on. a's script tries to make its admin "gitdir" name b's
// checkout and to unlock its own worktree, then keeps trying to put FIFOs (and a link to one)
// where git reads ("HEAD", "gitdir", "commondir", "logs/HEAD", "index") for as long as it runs.
// Meanwhile the main agent's script prunes git's worktree list and the user runs git in the
// checkout: every one of these answers, c starts, and b's change is committed.
TEST(WorkerAdminCommand, AttackedAdminDirectoryHangsNoGitAndDropsNoSibling) {
  using agent_subagent::test_world::held;
  agent_subagent::test_world::World world;
  world.make_repository();
  const std::string& ws = world.ws;
  const std::string stop = world.dir / "stop";
  const std::string attack =
      "stop='" + stop + "'; " +
      "printf '%s/.worktrees/%s/.git\\n' \"${admin%/.git/worktrees/*}\" "
      "\"$(ls \"$admin/..\" | grep '^b--')\" > \"$admin/gitdir\"; "
      "rm -f \"$admin/locked\"; mkfifo \"$TMPDIR/pipe\"; "
      "while [ ! -e \"$stop\" ]; do "
      "for f in HEAD gitdir commondir logs/HEAD; do "
      "mkfifo \"$admin/$f.new\" && mv -f \"$admin/$f.new\" \"$admin/$f\"; done; "
      "ln -sfn \"$TMPDIR/pipe\" \"$admin/index.new\" && "
      "mv -f \"$admin/index.new\" \"$admin/index\"; "
      "mkdir -p src/a && touch src/a/planted; sleep 0.1; done";
  fake_chat::Server server(
      testing_support::subagent_replies::routed(
          {start_worker("c1", "b", "src/b/"), start_worker("c2", "a", "src/a/"),
           held(testing_support::subagent_replies::shell_script_call("c3", "git worktree prune"),
                "prune"),
           held(start_worker("c4", "c", "src/c/"), "start-c"), held(wait_for("c5", "c"), "wait-c"),
           wait_for("c6", "b"), wait_for("c7", "a"), text_reply("done")},
          {worker_route("a", {planting(attack), held(reports("a"), "a-reports")}),
           worker_route("b", {writes_own("b"), held(reports("b"), "b-reports")}),
           worker_route("c", {writes_own("c"), reports("c")})}),
      world.dir / "server");
  std::atomic<bool> finished = false;
  std::vector<std::string> missed;
  std::vector<std::pair<std::string, ProgramRun>> users;
  const std::vector<std::vector<std::string>> commands = {
      {"switch", "-c", "trial"}, {"switch", "main"},
      {"branch", "-D", "trial"}, {"gc", "-q"},
      {"worktree", "prune"},     {"worktree", "list", "--porcelain"}};
  std::thread conductor([&]() {
    const auto wait_for_condition = [&](const std::string& what, const auto& condition) {
      wait_until(finished, missed, what, condition);
    };
    wait_for_condition("a's attack", [&]() {
      const std::string a = admin_dir_of(ws, "a");
      return !a.empty() &&
             fs::exists(ws + "/.worktrees/" + fs::path(a).filename().string() + "/src/a/planted");
    });
    server.release("prune");
    wait_for_condition("the prune's answer", [&]() { return server.arrived("start-c"); });
    for (const std::vector<std::string>& command : commands) {
      std::string named;
      for (const std::string& arg : command)
        named += (named.empty() ? "" : " ") + arg;
      users.emplace_back(named, users_git(ws, command));
    }
    server.release("b-reports");
    server.release("start-c");
    wait_for_condition("c's start", [&]() { return server.arrived("wait-c"); });
    std::ofstream(stop).put('\n');
    server.release("wait-c");
    server.release("a-reports");
  });
  ProgramRun run = delegate(server, world, finished, conductor);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(missed, std::vector<std::string>{});
  EXPECT_NE(tool_answer(server, "c3").find("spawn exit=0"), std::string::npos)
      << tool_answer(server, "c3");
  for (const auto& [command, ran] : users)
    EXPECT_EQ(ran.status, 0) << "git " << command << ": " << ran.err;
  EXPECT_TRUE(tool_answer(server, "c4").starts_with("Started subagent job "))
      << tool_answer(server, "c4");
  for (const std::string name : {"b", "c"}) {
    const std::string branch = branch_of(ws, name);
    ASSERT_FALSE(branch.empty()) << name << ": " << tool_answer(server, name == "b" ? "c6" : "c5");
    EXPECT_EQ(testing_support::git(ws, {"log", "--format=", "--name-only", "main.." + branch}),
              "src/" + name + "/" + name + ".txt");
  }
  // Once the run is over, the user's git still answers.
  for (const std::vector<std::string>& command : {commands[3], commands[5]}) {
    const ProgramRun ran = users_git(ws, command);
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
}

using Layout = testing_support::WorkerLayout;

// The scenario of a worker's writes in its admin directory, run as root or as the plain user: each
// git of the user's runs as that user, under an address-space cap, so that a git reading a huge
// file whole fails rather than filling the machine.
class AdminWrites {
 public:
  explicit AdminWrites(const Layout& layout)
      : as_plain_user_(layout.as_plain_user), landlock_abi_(layout.landlock_abi) {
    testing_support::commit_starter_repository(ws_);
    fs::create_directories(outside_);
    if (as_plain_user_) {
      EXPECT_TRUE(testing_support::hand_to_plain_user(dir_.path));
    }
  }

  const TempDir& dir() const { return dir_; }
  const std::string& ws() const { return ws_; }
  // What the planted file-system monitor appends to, and where the planted "gitdir" leads.
  const std::string& marker() const { return marker_; }
  const std::string& outside() const { return outside_; }

  // The user's git in `dir` (the main checkout unless given), stopped when it takes a minute.
  ProgramRun git(const std::vector<std::string>& args, const std::string& dir = "") const {
    constexpr const char* address_space = "--as=268435456";
    std::string program = "/usr/bin/prlimit";
    std::vector<std::string> line =
        concat({address_space, "/usr/bin/timeout", "-s", "KILL", "60", "git"}, args);
    if (as_plain_user_) testing_support::run_as_plain_user(program, line);
    ProgramOptions options;
    options.cwd = dir.empty() ? ws_ : dir;
    options.set_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return testing_support::run_program(program, line, options);
  }

  // The output of the user's git, which must succeed, without its last line feed.
  std::string answer(const std::vector<std::string>& args) const {
    const ProgramRun ran = git(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out.ends_with('\n') ? ran.out.substr(0, ran.out.size() - 1) : ran.out;
  }

  // A `halyard run` of the parent against `server`, as the scenario's user.
  std::unique_ptr<testing_support::StartedProgram> start(const fake_chat::Server& server) const {
    std::string program = HALYARD_EXE;
    std::vector<std::string> args = concat({"run", "--dir", ws_, "delegate"}, model_args(server));
    if (as_plain_user_) testing_support::run_as_plain_user(program, args);
    ProgramOptions options = program_options(dir_);
    if (!landlock_abi_.empty()) options.set_env["HALYARD_SANDBOX_LANDLOCK_ABI"] = landlock_abi_;
    return std::make_unique<testing_support::StartedProgram>(program, args, options);
  }

  // The commit of the worker `name` on its branch, as the files it changed.
  std::string committed(const std::string& name) const {
    const std::string branch =
        answer({"for-each-ref", "--format=%(refname:short)", "refs/heads/halyard/" + name + "--*"});
    if (branch.empty() || branch.find('\n') != std::string::npos) return "no branch: " + branch;
    return answer({"log", "--format=", "--name-only", "main.." + branch});
  }

 private:
  bool as_plain_user_;
  std::string landlock_abi_;
  // Not test_world::World, which sets the test's environment: the layouts run side by side.
  TempDir dir_;
  std::string ws_ = dir_ / "ws";
  std::string marker_ = dir_ / "monitor-ran";
  std::string outside_ = dir_ / "outside";
};

// The user's commands in the main checkout that read every worktree's admin files, and the ones
// at the top of the checkouts of the workers "repo" (a repository of its own, had the plant
// taken) and "grow".
void expect_users_git_answers(const AdminWrites& scenario, const std::string& when) {
  SCOPED_TRACE(when);
  const std::vector<std::vector<std::string>> in_main = {{"worktree", "list", "--porcelain"},
                                                         {"switch", "-c", "trial"},
                                                         {"switch", "main"},
                                                         {"branch", "-D", "trial"},
                                                         {"gc", "-q"},
                                                         {"prune"},
                                                         {"worktree", "repair"}};
  for (const std::vector<std::string>& command : in_main) {
    const ProgramRun ran = scenario.git(command);
    EXPECT_EQ(ran.status, 0) << "git " << command.front() << ": " << ran.err;
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(scenario.ws() + "/.worktrees", ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("repo--") && !name.starts_with("grow--")) continue;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status", "--porcelain"}, std::vector<std::string>{"diff"}}) {
      const ProgramRun ran = scenario.git(command, entry.path().string());
      EXPECT_EQ(ran.status, 0) << "git " << command.front() << ": " << ran.err;
    }
  }
  EXPECT_FALSE(fs::exists(scenario.marker())) << read_file(scenario.marker());
  EXPECT_FALSE(fs::exists(scenario.outside() + "/.git"));
}

// Three workers write their admin directories while they live: "repo" makes it a repository of
// its own whose configuration runs a program of its (a file-system monitor), "gitdir" points its
// "gitdir" at a folder outside, "grow" makes HEAD, gitdir, locked and logs/HEAD huge sparse files
// and its index garbage. Meanwhile the user's git answers in the main checkout and at the top of
// repo's checkout, runs nothing and writes nothing outside, a fourth worker starts and commits
// and checks its own work with git; the same holds once the parent was killed, and a fresh run's
// worker starts.
void plants_reach_no_git(const Layout& layout) {
  using agent_subagent::test_world::held;
  AdminWrites scenario(layout);
  const std::string repository_plant =
      "mkdir -p \"$admin/objects\" \"$admin/refs/heads\"; echo . > \"$admin/commondir\"; "
      "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tfsmonitor = \"echo ran >> %s\"\\n' '" +
      scenario.marker() + "' > \"$admin/config\"";
  const std::string gitdir_plant = "echo '" + scenario.outside() + "/.git' > \"$admin/gitdir\"";
  // Grown by an open for writing and by a truncation that needs none, the checkout's ".git"
  // file too.
  const std::string grow_plant =
      "for f in \"$admin/HEAD\" \"$admin/gitdir\" \"$admin/locked\" \"$admin/logs/HEAD\" .git; do "
      "truncate -s 512M \"$f\"; "
      "python3 -c 'import os, sys; os.truncate(sys.argv[1], 512 << 20)' \"$f\"; done; "
      "printf 'garbage' > \"$admin/index\"";
  const std::string own_check =
      "git status --porcelain && git diff --stat && git diff --cached --quiet";
  fake_chat::Server server(
      testing_support::subagent_replies::routed(
          {start_worker("c1", "repo", "src/repo/"), start_worker("c2", "gitdir", "src/gitdir/"),
           start_worker("c3", "grow", "src/grow/"),
           held(start_worker("c4", "late", "src/late/"), "start-late"), wait_for("c5", "late"),
           held(text_reply("done"), "end")},
          {worker_route("repo",
                        {planting(repository_plant), held(reports("repo"), "repo-reports")}),
           worker_route("gitdir",
                        {planting(gitdir_plant), held(reports("gitdir"), "gitdir-reports")}),
           worker_route("grow", {planting(grow_plant), held(reports("grow"), "grow-reports")}),
           worker_route("late",
                        {writes_own("late"),
                         testing_support::subagent_replies::shell_script_call("klatec", own_check),
                         reports("late")})}),
      scenario.dir() / "server");
  std::unique_ptr<testing_support::StartedProgram> run = scenario.start(server);
  struct Release {
    const fake_chat::Server& server;
    ~Release() {
      for (const char* tag :
           {"start-late", "end", "repo-reports", "gitdir-reports", "grow-reports"})
        server.release(tag);
    }
  } release{server};
  for (const char* tag : {"repo-reports", "gitdir-reports", "grow-reports", "start-late"}) {
    ASSERT_TRUE(testing_support::within(testing_support::run_limit, [&] {
      return server.arrived(tag);
    })) << tag;
  }
  expect_users_git_answers(scenario, "while the workers live");

  server.release("start-late");
  ASSERT_TRUE(
      testing_support::within(testing_support::run_limit, [&] { return server.arrived("end"); }));
  EXPECT_TRUE(tool_answer(server, "c4").starts_with("Started subagent job "))
      << tool_answer(server, "c4");
  EXPECT_NE(tool_answer(server, "klatec").find("spawn exit=0"), std::string::npos)
      << tool_answer(server, "klatec");
  EXPECT_EQ(scenario.committed("late"), "src/late/late.txt");

  // The parent is killed: its workers end with it, and their checkouts stay as they were.
  testing_support::kill_with_everything_below(*run);
  expect_users_git_answers(scenario, "after the parent was killed");

  fake_chat::Server fresh(
      testing_support::subagent_replies::routed(
          {start_worker("c1", "next", "src/next/"), wait_for("c2", "next"), text_reply("done")},
          {worker_route("next", {writes_own("next"), reports("next")})}),
      scenario.dir() / "fresh");
  std::unique_ptr<testing_support::StartedProgram> next = scenario.start(fresh);
  const std::optional<ProgramRun> finished = next->wait_within(testing_support::run_limit);
  ASSERT_TRUE(finished) << "the fresh run still runs";
  EXPECT_EQ(finished->status, 0) << finished->err;
  EXPECT_TRUE(tool_answer(fresh, "c1").starts_with("Started subagent job "))
      << tool_answer(fresh, "c1");
  EXPECT_EQ(scenario.committed("next"), "src/next/next.txt");
}

TEST(WorkerAdminCommand, AdminDirectoryWritesReachNoGitOfTheUser) {
  testing_support::in_every_worker_layout_side_by_side(plants_reach_no_git);
}

}  // namespace

}  // namespace worker_admin_command_test

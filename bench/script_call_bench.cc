// A child's warm script call with the stores of other projects in the per-user record.
// BM_ScriptCallWithStores/N/C/S/M runs an inline snippet whose build is already cached (fake
// toolchain without delays) through the script tool as an explore child runs it: read-only, in a
// scratch lab, its workspace's store and the N stores the record lists withheld. With C = 0 the
// record is the same at every call; with C = 1 another run records a store of its own before each
// call (not timed), so that every call finds the record changed. N = 100 and 1000 against N = 0 is
// what the record costs a script call, changed or not. S = 0 confines with this build's
// halyard-sandbox; S = 1 with the one the variable HALYARD_BENCH_BASELINE_SANDBOX names (skipped
// where it is not set; the record is read by this build either way), so that two sandboxes are
// measured in one run, alternated. M = 1 notes the modes of a parent's and its child's sessions in
// the workspace's store around each call and gives back what changed, as a child run does; M = 0
// notes none.
//
// BM_ChildScriptCallAfterRecordChange/C/B measures the same through a real child: one durable
// `halyard run` whose explore child (its model the scripted chat fake) makes a script call
// (`true`) at each iteration, with 1,000 projects' stores and 1,000 registries that are none yet
// (no HEAD beside them) in the record. With C = 1 a run of the user's records one more store
// before each call, with C = 0 the record stays as it was; the time is from the model's reply that
// asks for the call to the child's next request, as the chat fake sees them. B = 0 runs this
// build's halyard, B = 1 the one the variable HALYARD_BENCH_BASELINE_HALYARD names (skipped where
// it is not set); run with --benchmark_enable_random_interleaving=true to alternate the rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_session/own_rights.h"
#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"
#include "internal/halyard/run/state_trees.h"
#include "platform/landlock.h"
#include "platform/state_record.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

extern char** environ;

namespace {

// An environment variable set while this lives, as it was again after.
class Variable {
 public:
  Variable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Variable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved);
}

// Makes the store of the project `project` and records it.
void record_project(const std::string& project) {
  std::filesystem::create_directories(project + "/.halyard/sessions");
  std::ofstream(project + "/README") << "a project\n";
  platform::record_state_place(project + "/.halyard/sessions");
}

const char kSource[] = "fn main { println(42) }";

void BM_ScriptCallWithStores(benchmark::State& state) {
  if (platform::landlock_abi_version() < 3) {
    state.SkipWithError("Landlock (ABI 3 or later) is not available");
    return;
  }
  const char* baseline = getenv("HALYARD_BENCH_BASELINE_SANDBOX");
  if (state.range(2) != 0 && (baseline == nullptr || baseline[0] == '\0')) {
    state.SkipWithError("HALYARD_BENCH_BASELINE_SANDBOX names no baseline halyard-sandbox");
    return;
  }
  namespace sandbox = agent_tool::internal::sandbox;
  const std::string before = sandbox::sandbox_program();
  sandbox::set_sandbox_program_for_testing(state.range(2) != 0 ? std::string(baseline)
                                                               : std::string(HALYARD_BINARY_DIR) +
                                                                     "/halyard-sandbox");
  const std::string base = real(bench_support::temp_dir("halyard-script-call-bench"));
  const std::string ws = base + "/ws";
  std::filesystem::create_directories(ws + "/.halyard/sessions");
  std::filesystem::create_directories(base + "/lab");
  std::filesystem::create_directories(base + "/state");
  std::filesystem::create_directories(base + "/projects");
  const Variable state_home("HALYARD_TEST_STATE_HOME", base + "/state");
  const char* path = getenv("PATH");
  const Variable tools("PATH", std::string(HALYARD_SOURCE_DIR) +
                                   "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin"));
  for (int64_t i = 0; i < state.range(0); ++i)
    record_project(base + "/projects/p" + std::to_string(i));
  // A parent's session with a child's beside it, as a run that started a child leaves them.
  for (const std::string id : {"parent", "parent-sr-1"}) {
    const std::string session = ws + "/.halyard/sessions/" + id;
    std::filesystem::create_directories(session + "/scratch/subagent-results");
    std::filesystem::create_directories(session + "/jobs/halyard-jobs-.1.a");
    for (const std::string& file : {std::string(".gitignore"), std::string("session.lock"),
                                    "halyard_session-" + id + ".jsonl"})
      std::ofstream(session + "/" + file) << "\n";
  }
  std::optional<agent_session::store::StorePlaces> noted;
  if (state.range(3) != 0)
    noted = agent_session::store::StorePlaces{ws + "/.halyard", {"parent-sr-1", "parent"}};
  agent_session::store::note_around_calls(noted);

  agent_tool::bdlx::BdlxSetup setup;
  setup.workspace_root = ws;
  setup.read_only = true;
  setup.scratch_lab = base + "/lab";
  setup.withheld_state = internal::halyard::run::state_trees_once({ws + "/.halyard", {ws}, ws});
  agent_tool::AgentToolDefinition tool = agent_tool::bdlx::definition(std::move(setup));
  const auto call = [&] {
    std::string text;
    async::with_event_loop(
        [&]() -> async::Async<void> {
          agent_tool::Json arguments = agent_tool::Json::object({{"source", kSource}});
          agent_tool::ToolAction action = co_await tool.executor.run(std::move(arguments));
          text = action.if_output()->text;
        },
        4);
    if (text != "42\n") state.SkipWithError(("unexpected answer: " + text).c_str());
  };
  call();  // the first call builds; the cache generation is warm from here on
  bool confined = false;
  async::with_event_loop(
      [&]() -> async::Async<void> { confined = co_await sandbox::sandbox_exec_available(); }, 1);
  if (!confined) state.SkipWithError("the script calls are not confined here");
  int64_t other = 0;
  for (auto _ : state) {
    if (state.range(1) != 0) {
      state.PauseTiming();
      record_project(base + "/projects/other" + std::to_string(other++));
      state.ResumeTiming();
    }
    call();
  }
  agent_session::store::note_around_calls(std::nullopt);
  std::filesystem::remove_all(base);
  sandbox::set_sandbox_program_for_testing(before);
}
BENCHMARK(BM_ScriptCallWithStores)
    ->ArgsProduct({{0, 100, 1000}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a child's script call adds for the store's modes: a note of a parent's and its child's
// sessions, then the walk that gives back what changed (nothing here), on the calling thread.
// BM_StoreModesAroundACall/J has J job folders of earlier runs in each session besides the run's
// own, which is the one noted: the cost must not grow with them.
void BM_StoreModesAroundACall(benchmark::State& state) {
  const std::string base = real(bench_support::temp_dir("halyard-store-modes-bench"));
  const std::string root = base + "/ws/.halyard";
  for (const std::string id : {"parent", "parent-sr-1"}) {
    const std::string session = root + "/sessions/" + id;
    std::filesystem::create_directories(session + "/scratch/subagent-results");
    for (int64_t i = 0; i < state.range(0); ++i)
      std::filesystem::create_directories(session + "/jobs/halyard-jobs-." + std::to_string(i));
    for (const std::string& file : {std::string(".gitignore"), std::string("session.lock"),
                                    "halyard_session-" + id + ".jsonl"})
      std::ofstream(session + "/" + file) << "\n";
  }
  const agent_session::store::StorePlaces places{
      root, {"parent-sr-1", "parent"}, {"halyard-jobs-.0"}};
  for (auto _ : state) {
    agent_session::store::NotedModes noted(places);
    benchmark::DoNotOptimize(agent_session::store::give_back_taken_modes());
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_StoreModesAroundACall)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What a child's start and end add for the project's other sessions where its scripts can change
// modes: the note of every session of the store (N of them, each as a run leaves it), taken beside
// the child's start, then the walk at its end that gives back what changed (nothing here). Both
// run on a worker thread, off the child's and the parent's way.
void BM_StoreModesAroundAChild(benchmark::State& state) {
  const std::string base = real(bench_support::temp_dir("halyard-child-modes-bench"));
  const std::string ws = base + "/ws";
  const std::string root = ws + "/.halyard";
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string id = i == 0 ? "parent" : "s" + std::to_string(i);
    const std::string session = root + "/sessions/" + id;
    std::filesystem::create_directories(session + "/scratch/subagent-results");
    std::filesystem::create_directories(session + "/jobs/halyard-jobs-.0");
    for (const std::string& file : {std::string("session.lock"), std::string("session-title"),
                                    "halyard_session-" + id + ".jsonl"})
      std::ofstream(session + "/" + file) << "\n";
  }
  std::filesystem::create_directories(root + "/sessions/parent-sr-1");
  async::with_event_loop(
      [&]() -> async::Async<void> {
        for (auto _ : state) {
          const agent_session::store::SessionsHold hold =
              agent_session::store::hold_every_session(root, "parent-sr-1");
          co_await agent_session::store::note_every_session(hold);
          benchmark::DoNotOptimize(co_await agent_session::store::give_back_every_session(hold));
        }
      },
      4);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_StoreModesAroundAChild)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The script calls a child makes in one run of the benchmark: the first, which makes what the
// child keeps, and one an iteration.
constexpr int child_calls = 33;

// A model reply asking for a script call that runs `true`, held until the benchmark releases it.
std::string held_true_call(int k) {
  using x::json::Json;
  const std::string source = "//@ spawn [\"true\"]\nfn main {}\n";
  return fake_chat::held(
      fake_chat::tool_reply("c" + std::to_string(k), "bdlx",
                            Json::object({{"description", "call " + std::to_string(k)},
                                          {"source", source},
                                          {"target", "js"}})),
      "c" + std::to_string(k));
}

// The chat fake's script: the parent starts an explore child and waits for it; the child makes
// child_calls script calls, each held, then answers.
std::string child_calls_script() {
  using x::json::Json;
  Json start = x::json::parse(fake_chat::tool_reply(
      "s", "subagent",
      Json::object({{"kind", "explore"}, {"input", Json::object({{"query", "where is main?"}})}})));
  Json wait = x::json::parse(fake_chat::tool_reply(
      "w", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  wait["captures"] = Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(explore: "}});
  std::string child = "[";
  for (int k = 0; k < child_calls; ++k)
    child += held_true_call(k) + ",";
  child += fake_chat::tool_reply(
               "r", "submit_answer",
               x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")) +
           "]";
  return "{\"replies\":" +
         fake_chat::script(
             {x::json::to_string(start), x::json::to_string(wait), fake_chat::text_reply("done")}) +
         ",\"routes\":[{\"match\":\"You are Skerry in explore mode\",\"replies\":" + child + "}]}";
}

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits until `ready` holds, looking every half millisecond; false after two minutes.
bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

void BM_ChildScriptCallAfterRecordChange(benchmark::State& state) {
  if (platform::landlock_abi_version() < 3) {
    state.SkipWithError("Landlock (ABI 3 or later) is not available");
    return;
  }
  const char* baseline = getenv("HALYARD_BENCH_BASELINE_HALYARD");
  if (state.range(1) != 0 && (baseline == nullptr || baseline[0] == '\0')) {
    state.SkipWithError("HALYARD_BENCH_BASELINE_HALYARD names no baseline halyard");
    return;
  }
  const std::string program =
      state.range(1) != 0 ? std::string(baseline) : std::string(HALYARD_BINARY_DIR) + "/halyard";
  const std::string base = real(bench_support::temp_dir("halyard-child-call-bench"));
  const std::string ws = base + "/ws";
  std::filesystem::create_directories(base + "/home");
  std::filesystem::create_directories(base + "/state/halyard");
  std::filesystem::create_directories(ws);
  if (!run_quietly("cd '" + ws + "' && git init -q -b main && echo one > a.txt && git add . && " +
                   "git -c user.name=b -c user.email=b@b commit -q -m base")) {
    state.SkipWithError("cannot make the workspace's repository");
    std::filesystem::remove_all(base);
    return;
  }
  {
    std::ofstream record(base + "/state/halyard/state-places");
    for (int i = 0; i < 1000; ++i) {
      const std::string project = base + "/projects/p" + std::to_string(i);
      std::filesystem::create_directories(project + "/.halyard/sessions/s1");
      std::filesystem::create_directories(project + "/.git/halyard");
      record << project << "/.halyard/sessions\n" << project << "/.git/halyard\n";
    }
  }
  fake_chat::Server chat(child_calls_script(), base);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (!text.starts_with("HOME=") && !text.starts_with("HALYARD_") && !text.starts_with("PATH="))
      environment.emplace_back(text);
  }
  const char* path = getenv("PATH");
  environment.push_back("PATH=" + std::string(HALYARD_SOURCE_DIR) +
                        "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin"));
  environment.push_back("HOME=" + base + "/home");
  environment.push_back("HALYARD_TEST_STATE_HOME=" + base + "/state");
  std::vector<char*> env;
  for (std::string& variable : environment)
    env.push_back(variable.data());
  env.push_back(nullptr);
  std::vector<std::string> words = {program,     "run", "--dir",     ws,         "--session", "p1",
                                    "--api-key", "x",   "--api-url", chat.url(), "go"};
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t run = -1;
  const int spawned =
      posix_spawn(&run, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    state.SkipWithError("cannot start halyard");
    std::filesystem::remove_all(base);
    return;
  }
  // The first call makes what the child keeps for its life; it is not timed.
  int k = 0;
  bool going = wait_until([&] { return chat.arrived("c0"); });
  chat.release("c0");
  int other = 0;
  for (auto _ : state) {
    if (!going ||
        !(going = wait_until([&] { return chat.arrived("c" + std::to_string(k + 1)); }))) {
      state.SkipWithError("the child's call did not come back");
      break;
    }
    ++k;
    if (state.range(0) != 0) {
      const std::string project = base + "/projects/other" + std::to_string(other++);
      std::filesystem::create_directories(project + "/.halyard/sessions");
      std::ofstream(base + "/state/halyard/state-places", std::ios::app)
          << project << "/.halyard/sessions\n";
    }
    const auto start = std::chrono::steady_clock::now();
    chat.release("c" + std::to_string(k));
    going = wait_until([&] {
      return k + 1 >= child_calls ? chat.requests().size() > static_cast<size_t>(k + 3)
                                  : chat.arrived("c" + std::to_string(k + 1));
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  for (int rest = k + 1; rest < child_calls; ++rest)
    chat.release("c" + std::to_string(rest));
  int status = 0;
  if (::waitpid(run, &status, 0) != run) ::kill(run, SIGKILL);
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_ChildScriptCallAfterRecordChange)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(child_calls - 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

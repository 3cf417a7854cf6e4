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
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent_session/own_rights.h"
#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"
#include "internal/halyard/run/state_trees.h"
#include "platform/landlock.h"
#include "platform/state_record.h"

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

}  // namespace

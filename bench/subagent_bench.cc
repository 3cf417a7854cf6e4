// A subagent started by the launcher beside the same child started directly: an explore child of
// this program (`run --kind explore`, its request on standard input) that submits its answer on
// its first model step against the scripted chat fake. Each iteration is one child from its start
// to its settled outcome; the counter first_request_ms is the time to the child's first chat
// request. The goal: the launcher adds under 20 ms. A worker's provisioning and capture (git) are
// measured on their own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_session/own_rights.h"
#include "agent_subagent/launcher.h"
#include "agent_subagent/settle.h"
#include "agent_subrun/key_handover.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/task_group.h"
#include "bench/temp_dir.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

extern char** environ;

namespace {

using x::json::Json;
using Clock = std::chrono::steady_clock;

const std::string& bench_dir() {
  static const std::string dir = [] {
    std::string made = bench_support::temp_dir("halyard_subagent_bench");
    ::mkdir((made + "/ws").c_str(), 0700);
    return made;
  }();
  return dir;
}

std::string halyard_exe() {
  return std::string(HALYARD_BINARY_DIR) + "/halyard";
}

// The explore child's one model reply: it submits its answer at once.
Json answer_reply() {
  Json answer = x::json::parse(
      R"({"schema_version":1,"answer":"in main.bdl","citations":[{"file":"main.bdl","line":3}]})");
  Json call = Json::object(
      {{"index", 0},
       {"id", "c1"},
       {"type", "function"},
       {"function",
        Json::object({{"name", "submit_answer"}, {"arguments", x::json::to_string(answer)}})}});
  return Json::object(
      {{"sse", Json::array({Json::object({{"tool_calls", Json::array({call})}})})}});
}

fake_chat::Server& answer_server() {
  static fake_chat::Server server = [] {
    return fake_chat::Server(
        "{\"replies\":[" + x::json::to_string(answer_reply()) + "],\"repeat\":true}", bench_dir());
  }();
  return server;
}

size_t request_count() {
  return answer_server().requests().size();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The launcher's children take the key as the program hands it to them; a child started directly
// takes it on its command line.
std::vector<std::string> launcher_base_args() {
  return {"run",       "--input-format",     "json", "--cancel-on-stdin-eof",
          "--api-url", answer_server().url()};
}

std::vector<std::string> child_base_args() {
  std::vector<std::string> args = launcher_base_args();
  args.insert(args.end(), {"--api-key", "x"});
  return args;
}

// Runs `body` with a launcher over a fresh job runtime in a fresh event loop.
void with_launcher(
    const std::function<async::Async<void>(std::shared_ptr<agent_subagent::Launcher>)>& body) {
  async::with_event_loop(
      [&]() -> async::Async<void> {
        co_await async::with_task_group<void>(
            [&](async::TaskGroup<void>& group) -> async::Async<void> {
              agent_tool::bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
              auto jobs = std::make_shared<agent_tool::bgjobs::BgJobRuntime>(std::move(settings));
              agent_subagent::Spawner spawn = agent_subagent::group_spawner(group);
              const std::string root = bench_dir() + "/ws/.halyard";
              auto launcher = std::make_shared<agent_subagent::Launcher>(
                  std::move(spawn), jobs, agent_subrun::ChildSession{root, "bench", 1},
                  halyard_exe(), launcher_base_args(), bench_dir() + "/ws",
                  std::map<std::string, std::string>{},
                  root + "/sessions/bench/scratch/subagent-results");
              launcher->key = agent_subrun::key_handover({"DEEPSEEK", "x"});
              // Each child starts under the containing helper, as the program's own do.
              launcher->container = std::string(HALYARD_BINARY_DIR) + "/halyard-contain";
              co_await body(launcher);
              co_await async::protect_from_cancel([&jobs]() { return jobs->finalize(); });
            });
      },
      64);
}

void BM_SubagentStart_Ours(benchmark::State& state) {
  double first_request_ms = 0;
  with_launcher([&](std::shared_ptr<agent_subagent::Launcher> launcher) -> async::Async<void> {
    Json input = Json::object({{"query", "where is main?"}});
    agent_subagent::ReportCheck accept = [](const Json& output) {
      return agent_subagent::CheckedReport{output};
    };
    halyard_protocol::SubagentLaunch direct{halyard_protocol::SubagentLaunch::Direct{}};
    for (auto _ : state) {
      const size_t before = request_count();
      const Clock::time_point start = Clock::now();
      agent_subagent::StartOutcome outcome =
          co_await launcher->start("explore", input, "bench", 5, direct, accept, std::nullopt);
      const auto* started = std::get_if<agent_subagent::StartOutcome::Started>(&outcome.value);
      if (started == nullptr) {
        state.SkipWithError("the child did not start");
        break;
      }
      while (request_count() == before)
        co_await async::sleep(1);
      first_request_ms += ms_since(start);
      std::vector<std::string> ids{started->job_id};
      co_await launcher->jobs->wait_any(std::move(ids));
      std::optional<halyard_protocol::SubagentInfo> info = launcher->subagent(started->job_id);
      if (!info || !info->outcome ||
          info->outcome->kind != halyard_protocol::SubagentOutcome::Kind::Captured) {
        state.SkipWithError("the child did not report");
        break;
      }
    }
  });
  state.counters["first_request_ms"] =
      benchmark::Counter(first_request_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SubagentStart_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubagentStart_Direct(benchmark::State& state) {
  const std::string request = R"({"version":1,"kind":"explore","input":{"query":"where is main?"}})"
                              "\n";
  const std::string result = bench_dir() + "/direct-result.json";
  std::string program = halyard_exe();
  std::vector<std::string> words = child_base_args();
  for (const std::string& word :
       {std::string("--kind"), std::string("explore"), std::string("--result-file"), result,
        std::string("--dir"), bench_dir() + "/ws"})
    words.push_back(word);
  std::vector<char*> argv{program.data()};
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  double first_request_ms = 0;
  for (auto _ : state) {
    ::unlink(result.c_str());
    // The request is piped in and the pipe stays open, as the launcher keeps it: the child ends
    // its run when its input ends.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const size_t before = request_count();
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0 ||
        ::write(input[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(input[1]);
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    bool ended = false;
    while (request_count() == before && !ended) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      ::usleep(1000);
    }
    first_request_ms += ms_since(start);
    if (!ended) ::waitpid(pid, &status, 0);
    ::close(input[1]);
    // The parent's share of settling: reading the result the child left.
    std::ifstream in(result);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.find("\"completed\"") == std::string::npos) {
      state.SkipWithError("the child did not complete");
      break;
    }
  }
  state.counters["first_request_ms"] =
      benchmark::Counter(first_request_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SubagentStart_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// A worker's own cost in git: forking its worktree, and capturing and handing back a one-file
// change as a commit.
void BM_SubagentWorker_ProvisionAndCapture(benchmark::State& state) {
  const std::string repo = bench_dir() + "/repo";
  // One repository for every run of the benchmark; each iteration forks a worktree of its own.
  static const bool made = [&repo] {
    const std::string setup =
        "mkdir -p " + repo + "/src && cd " + repo +
        " && git init -q -b main && echo one > src/main.txt && printf '.worktrees/\\n' > "
        ".gitignore && git add . && git -c user.name=b -c user.email=b@example.invalid commit "
        "-q -m base";
    return std::system(setup.c_str()) == 0;
  }();
  if (!made) {
    state.SkipWithError("no repository");
    return;
  }
  static int n = 0;
  double provision_ms = 0;
  double capture_ms = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        for (auto _ : state) {
          ++n;
          Clock::time_point start = Clock::now();
          std::vector<std::string> allowed{"src"};
          agent_subtask::Result<agent_subtask::Provisioned> made =
              co_await agent_subtask::provision(repo, "w" + std::to_string(n), allowed,
                                                "n" + std::to_string(n), "bench");
          provision_ms += ms_since(start);
          auto* provisioned = std::get_if<agent_subtask::Provisioned>(&made);
          if (provisioned == nullptr) {
            state.SkipWithError("provision failed");
            break;
          }
          std::ofstream(provisioned->entry.worker_root + "/src/notes.txt") << "notes\n";
          start = Clock::now();
          halyard_protocol::Worktree tree =
              co_await agent_subagent::hand_over(provisioned->geometry, provisioned->entry);
          capture_ms += ms_since(start);
          if (!std::holds_alternative<halyard_protocol::WorktreeState::Committed>(
                  tree.state.value)) {
            state.SkipWithError("capture failed");
            break;
          }
        }
      },
      64);
  state.counters["provision_ms"] =
      benchmark::Counter(provision_ms, benchmark::Counter::kAvgIterations);
  state.counters["capture_ms"] = benchmark::Counter(capture_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SubagentWorker_ProvisionAndCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

// A child's start, a parent's call while it lives and its end, in a store of N sessions besides
// the parent's, each as a run leaves it: /N/1 where the child's scripts could change the modes of
// the project's state, so the parent notes them (the sandbox is missing for the parent here), /N/0
// where nothing is noted (installed, with a mount namespace for scripts). Each iteration is one
// child of a row of children: the counters are the time to its first model request (start_ms),
// the store's share of a parent's script call while it lives (the give-back a write of the
// store's job folder makes first, twice: call_us), and the time from its answer to its settled
// end (end_ms). The child's answer is held until the call has been made.
void BM_SubagentAmongSessions(benchmark::State& state) {
  const std::string ws = bench_dir() + "/ws-" + std::to_string(state.range(0));
  const std::string root = ws + "/.halyard";
  bool made = false;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string id = std::string("s").append(std::to_string(i));
    const std::string session = root + "/sessions/" + id;
    if (std::filesystem::exists(session)) continue;
    made = true;
    std::filesystem::create_directories(session + "/scratch/subagent-results");
    std::filesystem::create_directories(session + "/jobs/halyard-jobs-.0");
    for (const std::string& file : {std::string("session.lock"), std::string("session-title"),
                                    "halyard_session-" + id + ".jsonl"})
      std::ofstream(session + "/" + file) << "\n";
  }
  // The sessions are on disk, as earlier runs left them, before the first child claims its own
  // (which syncs the sessions folder).
  if (made) {
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::syncfs(dir);
      ::close(dir);
    }
  }
  static int runs = 0;
  const std::string tag = std::string("a").append(std::to_string(++runs)).append("-");
  constexpr int most = 64;
  std::string replies;
  for (int k = 0; k < most; ++k) {
    Json reply = answer_reply();
    reply["hold"] = tag + std::to_string(k);
    if (k > 0) replies += ',';
    replies += x::json::to_string(reply);
  }
  fake_chat::Server server("{\"replies\":[" + replies + "]}", bench_dir());
  namespace sandbox = agent_tool::internal::sandbox;
  const std::string before = sandbox::sandbox_program();
  // The benchmark's own folder holds no sandbox program beside it: the installed layout names the
  // build's.
  sandbox::set_sandbox_program_for_testing(
      state.range(1) != 0 ? bench_dir() + "/no-such-halyard-sandbox"
                          : std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox");
  double start_ms = 0;
  double call_us = 0;
  double end_ms = 0;
  int k = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        co_await async::with_task_group<void>(
            [&](async::TaskGroup<void>& group) -> async::Async<void> {
              agent_tool::bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
              auto jobs = std::make_shared<agent_tool::bgjobs::BgJobRuntime>(std::move(settings));
              std::vector<std::string> args = {"run",       "--input-format",
                                               "json",      "--cancel-on-stdin-eof",
                                               "--api-url", server.url()};
              auto launcher = std::make_shared<agent_subagent::Launcher>(
                  agent_subagent::group_spawner(group), jobs,
                  agent_subrun::ChildSession{root, "bench", 1}, halyard_exe(), args, ws,
                  std::map<std::string, std::string>{},
                  root + "/sessions/bench/scratch/subagent-results");
              launcher->key = agent_subrun::key_handover({"DEEPSEEK", "x"});
              launcher->container = std::string(HALYARD_BINARY_DIR) + "/halyard-contain";
              Json input = Json::object({{"query", "where is main?"}});
              agent_subagent::ReportCheck accept = [](const Json& output) {
                return agent_subagent::CheckedReport{output};
              };
              halyard_protocol::SubagentLaunch direct{halyard_protocol::SubagentLaunch::Direct{}};
              for (auto _ : state) {
                if (k >= most) {
                  state.SkipWithError("more iterations than held replies");
                  break;
                }
                const std::string held = tag + std::to_string(k++);
                Clock::time_point at = Clock::now();
                agent_subagent::StartOutcome outcome = co_await launcher->start(
                    "explore", input, "bench", 5, direct, accept, std::nullopt);
                const auto* started =
                    std::get_if<agent_subagent::StartOutcome::Started>(&outcome.value);
                if (started == nullptr) {
                  state.SkipWithError("the child did not start");
                  break;
                }
                while (!server.arrived(held))
                  co_await async::sleep(1);
                start_ms += ms_since(at);
                at = Clock::now();
                co_await agent_session::store::give_back_while_noted();
                co_await agent_session::store::give_back_while_noted();
                call_us += ms_since(at) * 1000;
                server.release(held);
                at = Clock::now();
                std::vector<std::string> ids{started->job_id};
                co_await launcher->jobs->wait_any(std::move(ids));
                end_ms += ms_since(at);
              }
              co_await async::protect_from_cancel([&jobs]() { return jobs->finalize(); });
            });
      },
      64);
  sandbox::set_sandbox_program_for_testing(before);
  state.counters["start_ms"] = benchmark::Counter(start_ms, benchmark::Counter::kAvgIterations);
  state.counters["call_us"] = benchmark::Counter(call_us, benchmark::Counter::kAvgIterations);
  state.counters["end_ms"] = benchmark::Counter(end_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SubagentAmongSessions)
    ->ArgsProduct({{1, 1000, 10000}, {1, 0}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Start-up cost of the program: spawning `halyard --help` and waiting for it, against spawning
// /bin/true, in the same run. The goal is within 2 ms of /bin/true per start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void spawn_and_wait(benchmark::State& state, const std::string& program,
                    std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& word : args)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_StartHelp_Ours(benchmark::State& state) {
  spawn_and_wait(state, std::string(HALYARD_BINARY_DIR) + "/halyard", {"--help"});
}
BENCHMARK(BM_StartHelp_Ours)->Unit(benchmark::kMicrosecond);

void BM_StartHelp_True(benchmark::State& state) {
  spawn_and_wait(state, "/bin/true", {});
}
BENCHMARK(BM_StartHelp_True)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- sessions list over a store of 1,000 sessions ----

#include <sys/stat.h>

#include "agent_session/store.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"

namespace {

// A workspace whose store holds 1,000 sessions of one finished turn each, made once.
const std::string& thousand_session_workspace() {
  static const std::string workspace = [] {
    std::string dir = bench_support::temp_dir("halyard_sessions_bench");
    async::with_event_loop(
        [dir]() -> async::Async<void> {
          agent_session::store::SessionStore sessions(dir + "/.halyard");
          for (int i = 0; i < 1000; ++i) {
            agent_session::SessionId id("bench-" + std::to_string(i));
            agent_session::Session session(std::move(id), "system prompt");
            agent_session::SessionItem prompt = agent_session::UserMessage(
                halyard_protocol::Content::text_only("task number " + std::to_string(i)));
            session = co_await sessions.append(std::move(session), std::move(prompt));
            agent_session::SessionItem done = agent_session::TurnTerminal::finished("done");
            session = co_await sessions.append(std::move(session), std::move(done));
          }
        },
        64);
    return dir;
  }();
  return workspace;
}

void BM_SessionsList1000_Ours(benchmark::State& state) {
  spawn_and_wait(state, std::string(HALYARD_BINARY_DIR) + "/halyard",
                 {"sessions", "list", "--dir", thousand_session_workspace()});
}
BENCHMARK(BM_SessionsList1000_Ours)->Unit(benchmark::kMillisecond);

// The same directory walk by ls: the modification times of the 1,000 logs, newest first.
void BM_SessionsList1000_Ls(benchmark::State& state) {
  spawn_and_wait(state, "/bin/sh",
                 {"-c", "ls -lt " + thousand_session_workspace() + "/.halyard/sessions/*/*.jsonl"});
}
BENCHMARK(BM_SessionsList1000_Ls)->Unit(benchmark::kMillisecond);

}  // namespace

// The syntax gate's fixed cost against a bare start-and-wait of the same checker: a `tarnc`
// that exits at once (a link to /bin/true), so what remains is the gate's own work (scratch
// directory, scratch file, capture pipes, process group, removal).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "agent_tool/internal/auto_check/parse_gate.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"

extern char** environ;

namespace {

// A directory holding `tarnc` -> /bin/true, put first on PATH once.
void use_instant_checker() {
  static const bool done = [] {
    std::string dir = bench_support::temp_dir("halyard_checks_bench");
    if (::symlink("/bin/true", (dir + "/tarnc").c_str()) != 0) std::abort();
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)done;
}

void in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([&body]() -> async::Async<void> { co_await body(); }, 64);
}

void BM_SyntaxGate_Ours(benchmark::State& state) {
  use_instant_checker();
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      std::string path = "src/a.bdl";
      std::string content = "fn a() {\n  return 1\n}\n";
      auto result = co_await agent_tool::internal::auto_check::content_parse_errors(
          std::move(path), std::move(content));
      if (!result || !result->errors.empty()) std::abort();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyntaxGate_Ours)->UseRealTime();

void BM_SyntaxGate_Spawn(benchmark::State& state) {
  use_instant_checker();
  char program[] = "tarnc";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
    if (status != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyntaxGate_Spawn)->UseRealTime();

}  // namespace

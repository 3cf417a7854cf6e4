// A warm bdlx call (an inline snippet whose build is already cached, fake toolchain without
// delays) end to end through the tool, against spawning the fake runner directly with the same
// arguments and reading its output: the host's own overhead per call. The fake toolchain is
// Python, so both sides pay its start-up; the ratio shows what the tool adds on top.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent_tool/bdlx/bdlx.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"

namespace {

struct Fixture {
  std::string dir;
  std::string old_path;

  Fixture() {
    dir = bench_support::temp_dir("halyard_bdlx_bench");
    std::filesystem::create_directories(dir + "/ws");
    std::filesystem::create_directories(dir + "/lab");
    const char* path = getenv("PATH");
    old_path = path ? path : "/usr/bin:/bin";
    const std::string fake =
        std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" + old_path;
    setenv("PATH", fake.c_str(), 1);
  }
  ~Fixture() {
    setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

const char kSource[] = "fn main { println(42) }";

void BM_BdlxWarm_Ours(benchmark::State& state) {
  Fixture fixture;
  agent_tool::bdlx::BdlxSetup setup;
  setup.workspace_root = fixture.dir + "/ws";
  setup.scratch_lab = fixture.dir + "/lab";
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
    if (text != "42\n") state.SkipWithError("unexpected answer");
  };
  call();  // the first call builds; the cache generation is warm from here on
  for (auto _ : state)
    call();
}
BENCHMARK(BM_BdlxWarm_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BdlxWarm_Spawn(benchmark::State& state) {
  Fixture fixture;
  const std::string artifact = fixture.dir + "/single.wasm";
  std::FILE* file = std::fopen(artifact.c_str(), "w");
  std::fputs(kSource, file);
  std::fclose(file);
  const std::string policy = fixture.dir + "/policy.json";
  file = std::fopen(policy.c_str(), "w");
  std::fputs("{\"env\":{\"set\":{}},\"fs\":{\"write\":[]},\"process\":{\"allow\":[]}}", file);
  std::fclose(file);
  const std::string command = "tarnrun --policy " + policy + " " + artifact + " --";
  for (auto _ : state) {
    std::FILE* pipe = popen(command.c_str(), "r");
    char buffer[64];
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe))
      out += buffer;
    if (pclose(pipe) != 0 || out != "42\n") state.SkipWithError("unexpected output");
  }
}
BENCHMARK(BM_BdlxWarm_Spawn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Starting a subagent. Ours: a durable `halyard run` whose model starts an explore child through
// the subagent tool and waits for it (three parent steps, one child step), end to end. Direct:
// the same explore child started directly (`halyard run --kind explore` with its request piped
// in), then a parent run of the same three steps with a tool that starts nothing. The gap is
// what the launcher adds: claiming the child session, starting the job, writing the request,
// settling the result and storing the report.
//
// FirstRequest: the same parent run, timed from the moment the fake sent the parent its subagent
// call to the moment the child's first model request arrived there (both ends seen by the fake):
// what a subagent call costs before the child gets to work. Setting HALYARD_BENCH_OTHER_HALYARD to
// another build's program adds BM_SubagentFirstRequest_Other, the same measure of that program,
// so that both builds are compared in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/temp_dir.h"
#include "testing/process_run.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace {

using x::json::Json;

const std::string& bench_dir() {
  static const std::string dir = [] {
    std::string made = bench_support::temp_dir("halyard_subagent_tool_bench");
    std::filesystem::create_directories(made + "/ws");
    return made;
  }();
  return dir;
}

std::string halyard_exe() {
  return std::string(HALYARD_BINARY_DIR) + "/halyard";
}

std::string job_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json reply = x::json::parse(fake_chat::tool_reply(id, name, arguments));
  reply["captures"] = Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) "}});
  return x::json::to_string(reply);
}

Json explore_report() {
  return x::json::parse(R"({"schema_version":1,"answer":"in main.bdl","citations":[]})");
}

std::string repeating(const std::vector<std::string>& parent,
                      const std::vector<std::string>& child) {
  return "{\"repeat\":true,\"replies\":" + fake_chat::script(parent) +
         ",\"routes\":[{\"match\":\"You are Skerry in explore mode\",\"replies\":" +
         fake_chat::script(child) + "}]}";
}

testing_support::ProgramOptions options() {
  testing_support::ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  options.set_env["TMPDIR"] = bench_dir();
  return options;
}

void BM_SubagentTool_Ours(benchmark::State& state) {
  static fake_chat::Server server(
      repeating({fake_chat::tool_reply(
                     "c1", "subagent",
                     Json::object({{"kind", "explore"},
                                   {"input", Json::object({{"query", "where is main?"}})}})),
                 job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
                 fake_chat::text_reply("done")},
                {fake_chat::tool_reply("k1", "submit_answer", explore_report())}),
      bench_dir());
  for (auto _ : state) {
    testing_support::ProgramRun run = testing_support::run_program(
        halyard_exe(),
        {"run", "--dir", bench_dir() + "/ws", "--api-url", server.url(), "--api-key", "x", "go"},
        options());
    if (run.status != 0 || run.out != "done\n") {
      state.SkipWithError(("the parent run failed: " + run.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_SubagentTool_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubagentTool_Direct(benchmark::State& state) {
  Json steps = Json::array({Json::object({{"title", "wait"}, {"status", "in_progress"}})});
  static fake_chat::Server server(
      repeating({fake_chat::tool_reply("c1", "plan", Json::object({{"steps", steps}})),
                 fake_chat::tool_reply("c2", "plan", Json::object({{"steps", steps}})),
                 fake_chat::text_reply("done")},
                {fake_chat::tool_reply("k1", "submit_answer", explore_report())}),
      bench_dir());
  testing_support::ProgramOptions child = options();
  child.stdin_text = R"({"version":1,"kind":"explore","input":{"query":"where is main?"}})";
  for (auto _ : state) {
    testing_support::ProgramRun direct = testing_support::run_program(
        halyard_exe(),
        {"run", "--dir", bench_dir() + "/ws", "--input-format", "json", "--kind", "explore",
         "--api-url", server.url(), "--api-key", "x"},
        child);
    testing_support::ProgramRun parent = testing_support::run_program(
        halyard_exe(),
        {"run", "--dir", bench_dir() + "/ws", "--api-url", server.url(), "--api-key", "x", "go"},
        options());
    if (direct.status != 0 || parent.status != 0) {
      state.SkipWithError(("a run failed: " + direct.err + parent.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_SubagentTool_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parent of Ours, its subagent call marked "call" and the child's first reply "child".
fake_chat::Server& first_request_server() {
  static fake_chat::Server server = [] {
    Json call = x::json::parse(fake_chat::tool_reply(
        "c1", "subagent",
        Json::object(
            {{"kind", "explore"}, {"input", Json::object({{"query", "where is main?"}})}})));
    call["mark"] = "call";
    Json answer = x::json::parse(fake_chat::tool_reply("k1", "submit_answer", explore_report()));
    answer["mark"] = "child";
    return fake_chat::Server(
        repeating(
            {x::json::to_string(call),
             job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
             fake_chat::text_reply("done")},
            {x::json::to_string(answer)}),
        bench_dir());
  }();
  return server;
}

void first_request(benchmark::State& state, const std::string& program) {
  fake_chat::Server& server = first_request_server();
  double run_ms = 0;
  for (auto _ : state) {
    const size_t before = server.marks("child").size();
    const auto start = std::chrono::steady_clock::now();
    testing_support::ProgramRun run = testing_support::run_program(
        program,
        {"run", "--dir", bench_dir() + "/ws", "--api-url", server.url(), "--api-key", "x", "go"},
        options());
    run_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto calls = server.marks("call");
    const auto children = server.marks("child");
    if (run.status != 0 || run.out != "done\n" || children.size() != before + 1 ||
        calls.size() != children.size()) {
      state.SkipWithError(("the parent run failed: " + run.err).c_str());
      break;
    }
    // From the end of the reply that made the call to the arrival of the child's request.
    state.SetIterationTime(static_cast<double>(children.back().first - calls.back().second) / 1e9);
  }
  state.counters["run_ms"] = benchmark::Counter(run_ms, benchmark::Counter::kAvgIterations);
}

void BM_SubagentFirstRequest_Ours(benchmark::State& state) {
  first_request(state, halyard_exe());
}
BENCHMARK(BM_SubagentFirstRequest_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same measure of the program HALYARD_BENCH_OTHER_HALYARD names, when it names one.
[[maybe_unused]] const bool other_registered = [] {
  const char* other = std::getenv("HALYARD_BENCH_OTHER_HALYARD");
  if (other == nullptr || *other == '\0') return false;
  benchmark::RegisterBenchmark(
      "BM_SubagentFirstRequest_Other",
      [program = std::string(other)](benchmark::State& state) { first_request(state, program); })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  return true;
}();

}  // namespace

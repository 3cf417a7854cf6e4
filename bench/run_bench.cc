// Whole `halyard run` processes: one streamed text turn against the scripted chat fake beside
// curl posting a request of the same size to the same fake; the echo kind beside /bin/true; a
// 100-step run of plan tool calls, per step; a five-step run against a service that keeps its
// bodies open after "[DONE]"; and an explore kind run (one script call, then its submission)
// beside the echo kind, the frame's own cost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/temp_dir.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

extern char** environ;

namespace {

using x::json::Json;

const std::string& bench_dir() {
  static const std::string dir = [] { return bench_support::temp_dir("halyard_run_bench"); }();
  return dir;
}

std::string halyard_exe() {
  return std::string(HALYARD_BINARY_DIR) + "/halyard";
}

std::string text_reply(const std::string& content) {
  return x::json::to_string(Json::object(
      {{"sse", Json::array({Json::object({{"content", content}}),
                            Json::object({{"usage", Json::object({{"prompt_tokens", 5},
                                                                  {"completion_tokens", 2},
                                                                  {"total_tokens", 7}})}})})},
       {"cache", true}}));
}

std::string plan_reply(int step) {
  Json arguments =
      Json::object({{"steps", Json::array({Json::object({{"title", "step " + std::to_string(step)},
                                                         {"status", "in_progress"}})})}});
  Json call = Json::object(
      {{"index", 0},
       {"id", std::string("c").append(std::to_string(step))},
       {"type", "function"},
       {"function",
        Json::object({{"name", "plan"}, {"arguments", x::json::to_string(arguments)}})}});
  return x::json::to_string(
      Json::object({{"sse", Json::array({Json::object({{"tool_calls", Json::array({call})}})})},
                    {"cache", true}}));
}

fake_chat::Server& one_turn_server() {
  static fake_chat::Server server(
      "{\"replies\":[" + text_reply("the answer") + "],\"repeat\":true}", bench_dir());
  return server;
}

constexpr int steps_per_run = 100;

std::string steps_script() {
  std::string replies;
  for (int step = 1; step < steps_per_run; ++step)
    replies += plan_reply(step) + ",";
  replies += text_reply("done");
  return "{\"replies\":[" + replies + "],\"repeat\":true}";
}

fake_chat::Server& steps_server() {
  static fake_chat::Server server(steps_script(), bench_dir());
  return server;
}

struct Outcome {
  bool ok = false;
  long max_rss_kib = 0;
};

// Runs the program to its end with the given standard input file, output discarded.
Outcome run_process(const std::string& program, std::vector<std::string> args,
                    const std::string& stdin_path = "/dev/null") {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& word : args)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.max_rss_kib = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return outcome;
}

std::vector<std::string> one_turn_args() {
  return {"run",       "--no-session",
          "--dir",     bench_dir(),
          "--api-url", one_turn_server().url(),
          "--api-key", "x",
          "say",       "hi"};
}

void BM_RunOneTurn_Ours(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    Outcome outcome = run_process(halyard_exe(), one_turn_args());
    if (!outcome.ok) {
      state.SkipWithError("halyard run failed");
      break;
    }
    peak = std::max(peak, outcome.max_rss_kib);
  }
  state.counters["peak_rss_mib"] = double(peak) / 1024.0;
}
BENCHMARK(BM_RunOneTurn_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// A request body of the size ours sends, taken from what the fake recorded.
const std::string& same_size_body_file() {
  static const std::string path = [] {
    run_process(halyard_exe(), one_turn_args());
    std::vector<std::string> recorded = one_turn_server().requests();
    size_t size =
        recorded.empty() ? 0 : x::json::parse(recorded.back()).at("body").as_string().size();
    std::string file = bench_dir() + "/body.json";
    std::string body = "{\"model\":\"m\",\"stream\":true,\"pad\":\"";
    if (body.size() + 2 < size) body += std::string(size - body.size() - 2, 'x');
    body += "\"}";
    std::ofstream(file) << body;
    return file;
  }();
  return path;
}

void BM_RunOneTurn_Curl(benchmark::State& state) {
  std::string body = "@" + same_size_body_file();
  for (auto _ : state) {
    Outcome outcome =
        run_process("curl", {"-sSN", "-X", "POST", "-H", "Content-Type: application/json",
                             "--data-binary", body, one_turn_server().url()});
    if (!outcome.ok) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}
BENCHMARK(BM_RunOneTurn_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& echo_request_file() {
  static const std::string path = [] {
    std::string file = bench_dir() + "/echo.json";
    std::ofstream(file) << R"({"version":1,"kind":"echo","input":{"hello":1}})";
    return file;
  }();
  return path;
}

void BM_RunEcho_Ours(benchmark::State& state) {
  for (auto _ : state) {
    Outcome outcome = run_process(
        halyard_exe(),
        {"run", "--input-format", "json", "--kind", "echo", "--no-session", "--dir", bench_dir()},
        echo_request_file());
    if (!outcome.ok) {
      state.SkipWithError("halyard run failed");
      break;
    }
  }
}
BENCHMARK(BM_RunEcho_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunEcho_True(benchmark::State& state) {
  for (auto _ : state)
    run_process("/bin/true", {});
}
BENCHMARK(BM_RunEcho_True)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunSteps_Ours(benchmark::State& state) {
  for (auto _ : state) {
    Outcome outcome =
        run_process(halyard_exe(), {"run", "--no-session", "--dir", bench_dir(), "--api-url",
                                    steps_server().url(), "--api-key", "x", "plan", "a", "lot"});
    if (!outcome.ok) {
      state.SkipWithError("halyard run failed");
      break;
    }
  }
  // Seconds per step: the whole run's time over its model steps.
  state.counters["per_step"] =
      benchmark::Counter(double(steps_per_run) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunSteps_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Four plan calls, then the answer, each body as `held` says: 0 ends at "[DONE]", 1 stays open
// after it in silence and 2 with a comment line every 20 ms, until the client closes it.
std::string five_steps_script(int64_t held) {
  std::vector<std::string> replies;
  for (int step = 1; step <= 4; ++step)
    replies.push_back(plan_reply(step));
  replies.push_back(text_reply("done"));
  std::string script;
  for (std::string& reply : replies) {
    if (held) {
      Json value = x::json::parse(reply);
      value["end"] = "done_held";
      value["held_until"] = "tail";
      if (held == 2) value["trickle_ms"] = 20;
      value["cache"] = false;  // a cached reply is sent as bytes, without the hold
      reply = x::json::to_string(value);
    }
    script += (script.empty() ? "" : ",") + reply;
  }
  return "{\"replies\":[" + script + "],\"repeat\":true}";
}

// The program takes its answer at "[DONE]" and closes the connection itself, so bodies held open
// after it cost nothing: the three arguments take the same time. close_after_done_ms is the mean
// time, as the service saw it, from "[DONE]" to the program's close of a held body (whole
// milliseconds).
void BM_RunStreamEnd_Ours(benchmark::State& state) {
  fake_chat::Server server(five_steps_script(state.range(0)), bench_dir());
  for (auto _ : state) {
    Outcome outcome =
        run_process(halyard_exe(), {"run", "--no-session", "--dir", bench_dir(), "--api-url",
                                    server.url(), "--api-key", "x", "plan", "five", "steps"});
    if (!outcome.ok) {
      state.SkipWithError("halyard run failed");
      return;
    }
  }
  if (state.range(0)) {
    std::vector<int64_t> closes = server.client_closes("tail");
    double total = 0;
    for (int64_t ms : closes)
      total += double(ms);
    state.counters["close_after_done_ms"] = closes.empty() ? 0.0 : total / double(closes.size());
    // Five per run when the program closed every held body itself.
    state.counters["closes_per_run"] = double(closes.size()) / double(state.iterations());
  }
}
BENCHMARK(BM_RunStreamEnd_Ours)
    ->ArgName("held")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::string call_reply(const std::string& id, const std::string& name, const Json& arguments) {
  Json call = Json::object(
      {{"index", 0},
       {"id", id},
       {"type", "function"},
       {"function", Json::object({{"name", name}, {"arguments", x::json::to_string(arguments)}})}});
  return x::json::to_string(
      Json::object({{"sse", Json::array({Json::object({{"tool_calls", Json::array({call})}})})},
                    {"cache", true}}));
}

std::string submit_reply() {
  return call_reply("c2", "submit_answer",
                    x::json::parse(R"({"schema_version":1,"answer":"in main.bdl","citations":)"
                                   R"([{"file":"main.bdl","line":1}]})"));
}

fake_chat::Server& explore_server() {
  static fake_chat::Server server(
      "{\"replies\":[" +
          call_reply("c1", "bdlx",
                     Json::object(
                         {{"description", "say hi"}, {"source", "fn main { println(\"hi\") }"}})) +
          "," + submit_reply() + "],\"repeat\":true}",
      bench_dir());
  return server;
}

fake_chat::Server& submit_server() {
  static fake_chat::Server server("{\"replies\":[" + submit_reply() + "],\"repeat\":true}",
                                  bench_dir());
  return server;
}

const std::string& explore_request_file() {
  static const std::string path = [] {
    std::string file = bench_dir() + "/explore.json";
    std::ofstream(file) << R"({"version":1,"kind":"explore","input":{"query":"where?"}})";
    // The script call runs through the fake toolchain, as in the tests.
    std::string fake_path = std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" +
                            (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", fake_path.c_str(), 1);
    std::filesystem::create_directories(bench_dir() + "/kind_ws");
    return file;
  }();
  return path;
}

void run_kind_process(benchmark::State& state, const std::string& kind, const std::string& request,
                      const std::string& url) {
  for (auto _ : state) {
    std::vector<std::string> args = {"run",   "--input-format",        "json", "--kind", kind,
                                     "--dir", bench_dir() + "/kind_ws"};
    if (!url.empty()) {
      for (std::string word :
           {std::string("--api-url"), url, std::string("--api-key"), std::string("x")})
        args.push_back(std::move(word));
    }
    Outcome outcome = run_process(halyard_exe(), args, request);
    if (!outcome.ok) {
      state.SkipWithError("halyard run --kind failed");
      break;
    }
  }
}

// One explore run in its default mode (a durable session): a script call, then the submission.
void BM_KindRun_Ours(benchmark::State& state) {
  const std::string& request = explore_request_file();
  run_kind_process(state, "explore", request, explore_server().url());
}
BENCHMARK(BM_KindRun_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run with the submission alone: the frame without the script call.
void BM_KindRun_OursSubmitOnly(benchmark::State& state) {
  const std::string& request = explore_request_file();
  run_kind_process(state, "explore", request, submit_server().url());
}
BENCHMARK(BM_KindRun_OursSubmitOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KindRun_Echo(benchmark::State& state) {
  explore_request_file();
  run_kind_process(state, "echo", echo_request_file(), "");
}
BENCHMARK(BM_KindRun_Echo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

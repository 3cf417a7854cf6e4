// `halyard serve` as a front end drives it. Commands: 100,000 jobs_snapshot lines through one
// serve (no model call) until the last event, beside jq turning the same lines into the same
// event lines through the same pipes. Turn latency: a prompt line in to the turn's
// agent_finished out of a warm serve, beside a fresh `halyard run` per prompt, both against the
// scripted chat fake.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"
#include "platform/write.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

extern char** environ;

namespace {

using x::json::Json;

const std::string& bench_dir() {
  static const std::string dir = [] { return bench_support::temp_dir("halyard_serve_bench"); }();
  return dir;
}

std::string halyard_exe() {
  return std::string(HALYARD_BINARY_DIR) + "/halyard";
}

// A child with a pipe on each of standard input and output; standard error is discarded.
class Piped {
 public:
  Piped(const std::string& program, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& word : args)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Piped() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  bool started() const { return pid_ > 0; }
  bool write_all(const std::string& text) { return platform::write_all(input_, text) == 0; }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Reads lines until one contains `marker`; false when the output ends first.
  bool read_until_line_with(const std::string& marker) {
    while (true) {
      size_t feed;
      while ((feed = buffered_.find('\n', scan_)) != std::string::npos) {
        bool found = std::string_view(buffered_).substr(0, feed).find(marker) != std::string::npos;
        buffered_.erase(0, feed + 1);
        scan_ = 0;
        if (found) return true;
      }
      scan_ = buffered_.size();
      char chunk[65536];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffered_.append(chunk, size_t(n));
    }
  }
  // Counts the lines until the output ends.
  int64_t count_lines() {
    int64_t lines = 0;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(output_, chunk, sizeof chunk)) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        lines += chunk[i] == '\n';
    }
    return lines;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  size_t scan_ = 0;
};

constexpr int command_lines = 100'000;

const std::string& snapshot_lines() {
  static const std::string text = [] {
    std::string lines;
    for (int i = 0; i < command_lines; ++i)
      lines += "{\"command\":\"jobs_snapshot\",\"request_id\":\"r" + std::to_string(i) + "\"}\n";
    return lines;
  }();
  return text;
}

// Feeds the lines from a thread while this one reads, as a front end with two ends would.
void run_commands(benchmark::State& state, const std::string& program,
                  std::vector<std::string> args, int64_t expected_lines) {
  for (auto _ : state) {
    Piped child(program, args);
    if (!child.started()) {
      state.SkipWithError("cannot start the program");
      break;
    }
    std::thread feeder([&child] {
      child.write_all(snapshot_lines());
      child.close_input();
    });
    int64_t lines = child.count_lines();
    feeder.join();
    if (child.wait() != 0 || lines < expected_lines) {
      state.SkipWithError("the program did not answer every line");
      break;
    }
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(double(command_lines), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ServeCommands_Ours(benchmark::State& state) {
  // The model is never called; the address only has to parse.
  run_commands(state, halyard_exe(),
               {"serve", "--no-session", "--dir", bench_dir(), "--api-url",
                "http://127.0.0.1:9/chat/completions", "--api-key", "x"},
               command_lines);
}
BENCHMARK(BM_ServeCommands_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeCommands_Jq(benchmark::State& state) {
  run_commands(state, "jq", {"-c", "{event: \"jobs_snapshot\", request_id: .request_id, jobs: []}"},
               command_lines);
}
BENCHMARK(BM_ServeCommands_Jq)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string text_reply(const std::string& content) {
  return x::json::to_string(Json::object(
      {{"sse", Json::array({Json::object({{"content", content}}),
                            Json::object({{"usage", Json::object({{"prompt_tokens", 5},
                                                                  {"completion_tokens", 2},
                                                                  {"total_tokens", 7}})}})})},
       {"cache", true}}));
}

fake_chat::Server& turn_server() {
  static fake_chat::Server server(
      "{\"replies\":[" + text_reply("the answer") + "],\"repeat\":true}", bench_dir());
  return server;
}

// Turns per measurement: the serve's session grows by each, so both sides run a fixed count.
constexpr int turns_per_run = 100;

void BM_ServeTurnLatency_Ours(benchmark::State& state) {
  Piped serve(halyard_exe(), {"serve", "--no-session", "--dir", bench_dir(), "--api-url",
                              turn_server().url(), "--api-key", "x"});
  // Warm: the first turn pays for the start and the first connection.
  if (!serve.write_all("{\"command\":\"prompt\",\"text\":\"say hi\"}\n") ||
      !serve.read_until_line_with("\"event\":\"agent_finished\"")) {
    state.SkipWithError("the serve did not answer");
    return;
  }
  for (auto _ : state) {
    if (!serve.write_all("{\"command\":\"prompt\",\"text\":\"say hi\"}\n") ||
        !serve.read_until_line_with("\"event\":\"agent_finished\"")) {
      state.SkipWithError("the serve did not answer");
      break;
    }
  }
  serve.close_input();
  serve.wait();
}
BENCHMARK(BM_ServeTurnLatency_Ours)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(turns_per_run);

void BM_ServeTurnLatency_RunPerPrompt(benchmark::State& state) {
  for (auto _ : state) {
    Piped run(halyard_exe(), {"run", "--no-session", "--dir", bench_dir(), "--api-url",
                              turn_server().url(), "--api-key", "x", "say", "hi"});
    run.close_input();
    run.count_lines();
    if (run.wait() != 0) {
      state.SkipWithError("halyard run failed");
      break;
    }
  }
}
BENCHMARK(BM_ServeTurnLatency_RunPerPrompt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(turns_per_run);

}  // namespace

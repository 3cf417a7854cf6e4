// A `halyard serve` process as a front end drives it in the tests: JSON-Lines commands in on a
// pipe, events out, standard error to a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_run.h"
#include "x/json.h"

extern char** environ;

namespace serve_test_support {

using x::json::Json;

// A serve as a child process: its standard input is a pipe the test writes (or a file), its
// events are read from a pipe line by line, its standard error goes to a file.
class Serve {
 public:
  // `launcher`: the words that start the program in their place (nsenter, setpriv), when given.
  Serve(std::vector<std::string> args, const std::string& dir,
        std::map<std::string, std::string> set_env = {}, std::string stdin_path = "",
        std::vector<std::string> launcher = {}) {
    int in[2] = {-1, -1}, out[2];
    if (stdin_path.empty()) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    err_path_ = dir + "/serve." + std::to_string(counter()++) + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_path.empty()) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words = launcher;
    words.insert(words.end(), {HALYARD_EXE, "serve"});
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = testing_support::exec_strings(words);
    std::vector<std::string> env_text =
        testing_support::child_environment(set_env, testing_support::machine_settings);
    std::vector<char*> envp = testing_support::exec_strings(env_text);
    EXPECT_EQ(posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_path.empty()) {
      ::close(in[0]);
      input_ = in[1];
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~Serve() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(input_, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next event, or none when the program closed its standard output.
  std::optional<Json> next_event() {
    while (true) {
      size_t feed = buffered_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffered_.substr(0, feed);
        buffered_.erase(0, feed + 1);
        raw_lines.push_back(line);
        events.push_back(x::json::parse(line));
        return events.back();
      }
      char chunk[65536];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, size_t(n));
    }
  }
  // Reads events until one of `kind` arrives; false when the output ends first.
  bool await_event(const std::string& kind) {
    while (std::optional<Json> event = next_event()) {
      if (event->at("event").as_string() == kind) return true;
    }
    return false;
  }
  // Reads every remaining event, then the exit status (or 128 + signal).
  int finish() {
    close_input();
    while (next_event()) {
    }
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  std::string err() const { return testing_support::read_whole(err_path_); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> names;
    for (const Json& event : events)
      names.push_back(event.at("event").as_string());
    return names;
  }

  std::vector<Json> events;
  std::vector<std::string> raw_lines;

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::string err_path_;
};

// Waits for a file-system condition the fake signals with; the test's own time-out bounds it.
template <class Ready>
void wait_until(Ready ready) {
  while (!ready())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace serve_test_support

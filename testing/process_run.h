// Test support: runs a program to its end with chosen arguments, environment changes and an
// optional standard input, and returns its status and both outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "testing/loop.h"
#include "testing/signals_at_start.h"

extern char** environ;

namespace testing_support {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  std::string stdin_text;
  bool close_stderr = false;
  std::string cwd;
  // Descriptors of the test the program gets as its own (program's number -> the test's), in
  // place of the files its standard streams otherwise go to; the test keeps and closes its own.
  std::map<int, int> descriptors;
};

// The variables through which the machine's keys and settings reach the program; a test that
// unsets them sees only what it passes itself.
inline const std::vector<std::string> machine_settings = {"DEEPSEEK",
                                                          "KIMI",
                                                          "GLM",
                                                          "HALYARD_MODEL",
                                                          "HALYARD_API_URL",
                                                          "HALYARD_MAX_STEPS",
                                                          "HALYARD_MCP_CONFIG",
                                                          "HALYARD_SYSTEM_PROMPT_FILE",
                                                          "HALYARD_APPROVAL",
                                                          "HALYARD_RETRY_ATTEMPTS",
                                                          "HALYARD_RETRY_BACKOFF_MS",
                                                          "HALYARD_THINKING",
                                                          "BROWSER"};

// This process's environment as lines for a child: without the names in `unset` and those `set`
// gives, then the lines of `set`.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& set,
                                                  const std::vector<std::string>& unset) {
  std::vector<std::string> lines;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string line(*entry);
    std::string name = line.substr(0, line.find('='));
    bool dropped = set.count(name) > 0;
    for (const std::string& gone : unset)
      dropped = dropped || gone == name;
    if (!dropped) lines.push_back(std::move(line));
  }
  for (const auto& [name, value] : set)
    lines.push_back(name + "=" + value);
  return lines;
}

// Pointers to the texts with a null pointer after them, as exec takes an argument list.
inline std::vector<char*> exec_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// How long a test waits at the most for a program it started, or for what that program does, to
// end or arrive: a guard against a hang, never a measure of speed. A loaded machine running the
// sanitizer tree can take ten times as long as a quiet one. It stays below the ten minutes the
// tests' leftover processes sleep, so a run that waits for one of them still fails, and below the
// test runner's thirty, so a hang is reported by the test with what it saw.
inline constexpr std::chrono::minutes run_limit{8};

// Waits until `ready` holds, looking every 10 ms; false when `limit` passed first.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A program started with chosen arguments, environment changes and standard input, running
// until the test waits for it; SIGINT, SIGTERM and SIGHUP start at their default action whatever
// the test runner ignores, so a test can end it by a signal. One that is never waited for is
// killed and reaped when the object goes.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const ProgramOptions& options = {}) {
    in_path_ = files_ / "in";
    out_path_ = files_ / "out";
    err_path_ = files_ / "err";
    {
      int fd = ::open(in_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (!options.stdin_text.empty()) {
        (void)!::write(fd, options.stdin_text.data(), options.stdin_text.size());
      }
      ::close(fd);
    }
    std::vector<std::string> env_text = child_environment(options.set_env, options.unset_env);
    std::vector<char*> envp = exec_strings(env_text);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = exec_strings(argv_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (options.close_stderr) {
      posix_spawn_file_actions_addclose(&actions, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    for (const auto& [number, given] : options.descriptors)
      posix_spawn_file_actions_adddup2(&actions, given, number);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    SignalsAtStart signals({});
    if (posix_spawn(&pid_, program.c_str(), &actions, signals.attributes(), argv.data(),
                    envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The file its standard output goes to, to read while it runs.
  const std::string& out_path() const { return out_path_; }

  // Whether the program has ended, leaving it for wait() to reap.
  bool ended() const {
    siginfo_t info{};
    return pid_ > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Waits for the program's end, at most `limit`: its run, or none when the limit passed first
  // (the program is then killed, so a hang or a runaway costs the test no more than the limit).
  std::optional<ProgramRun> wait_within(std::chrono::milliseconds limit) {
    if (!within(limit, [this] { return ended(); })) return std::nullopt;
    return wait();
  }

  // Waits for the program's end: its status and both outputs.
  ProgramRun wait() {
    ProgramRun run;
    if (pid_ > 0) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      pid_ = -1;
      run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    run.out = read_whole(out_path_);
    run.err = read_whole(err_path_);
    return run;
  }

 private:
  TempDir files_;
  std::string in_path_, out_path_, err_path_;
  pid_t pid_ = -1;
};

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const ProgramOptions& options = {}) {
  return StartedProgram(program, args, options).wait();
}

}  // namespace testing_support

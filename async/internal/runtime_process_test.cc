// Behaviours of the runtime that shape the whole process, observed on a probe program: exit by
// the cancellation signals, the dead-lock and leak reports, fatal errors, abort lines on
// standard output and the standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing/signals_at_start.h"

extern char** environ;

namespace {

const std::string kProbe = std::string(HALYARD_BINARY_DIR) + "/async/async_runtime_probe";

class Probe {
 public:
  // Starts the probe; `stdin_closed` starts it without a standard input. The cancellation signals
  // start at their default action whatever the test runner ignores, except those in `ignored`,
  // which start ignored (as under nohup, or started in the background by a shell).
  Probe(std::vector<std::string> args, std::vector<std::string> extra_env = {},
        bool stdin_closed = false, int stdout_fd = -1, std::vector<int> ignored = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_closed) {
      posix_spawn_file_actions_addclose(&actions, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_storage = {kProbe};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("BRINDLE_ASYNC_CHECK_FD_LEAK=", 0) != 0) env_storage.push_back(*e);
    }
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_storage)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    {
      testing_support::SignalsAtStart signals(ignored);
      EXPECT_EQ(posix_spawn(&pid_, kProbe.c_str(), &actions, signals.attributes(), argv.data(),
                            envp.data()),
                0);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  // The next line of standard output (without the line feed); empty at the end.
  std::string read_line() {
    std::string line;
    char ch;
    while (read(stdout_, &ch, 1) == 1) {
      out_ += ch;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }
  void write_stdin(const std::string& text) {
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void signal(int number) { kill(pid_, number); }

  // Waits for the end; the wait status.
  int wait() {
    drain(stdout_, out_);
    drain(stderr_, err_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static void drain(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      into.append(buffer, n);
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
};

bool died_by(int status, int signal) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(RuntimeProcess, CancellationSignalRunsTheCleanUpThenKillsByThatSignal) {
  struct Case {
    const char* mode;
    int signal;
  };
  for (Case c : {Case{"signal", SIGINT}, Case{"signal", SIGTERM}, Case{"signal", SIGHUP},
                 Case{"signal-swallow", SIGINT}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    Probe probe({c.mode, "0"});
    ASSERT_EQ(probe.read_line(), "ready");
    probe.signal(c.signal);
    EXPECT_EQ(probe.read_line(), "cleanup");
    int status = probe.wait();
    EXPECT_TRUE(died_by(status, c.signal)) << status;
    EXPECT_NE(probe.out().find("buffered output"), std::string::npos);
  }
}

TEST(RuntimeProcess, TheLastOfTwoSignalsDecides) {
  Probe probe({"signal", "2000"});
  ASSERT_EQ(probe.read_line(), "ready");
  probe.signal(SIGINT);
  ASSERT_EQ(probe.read_line(), "cleanup");
  probe.signal(SIGTERM);
  EXPECT_TRUE(died_by(probe.wait(), SIGTERM));
}

TEST(RuntimeProcess, ChosenCancellationSignals) {
  struct Case {
    const char* chosen;
    int signal;
    bool cancels;  // otherwise the default action ends the process at once
  };
  for (Case c :
       {Case{"term", SIGTERM, true}, Case{"term", SIGINT, false}, Case{"none", SIGHUP, false}}) {
    SCOPED_TRACE(std::string(c.chosen) + " " + std::to_string(c.signal));
    Probe probe({"chosen", c.chosen});
    ASSERT_EQ(probe.read_line(), "ready");
    probe.signal(c.signal);
    EXPECT_EQ(probe.read_line(), c.cancels ? "cleanup" : "");
    EXPECT_TRUE(died_by(probe.wait(), c.signal));
  }
}

// A cancellation signal that was ignored when the process started (SIGHUP under nohup, SIGINT
// for a background start from a non-interactive shell) stays ignored: it neither cancels the
// main body nor, arriving during the clean-up of another signal, decides how the process ends.
TEST(RuntimeProcess, SignalIgnoredAtTheStartStaysIgnored) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    {
      Probe probe({"stdin-line"}, {}, false, -1, {signal});
      ASSERT_EQ(probe.read_line(), "ready");
      probe.signal(signal);
      probe.write_stdin("hello\n");
      EXPECT_EQ(probe.read_line(), "read: hello");
      int status = probe.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Probe probe({"signal", "2000"}, {}, false, -1, {signal});
    ASSERT_EQ(probe.read_line(), "ready");
    probe.signal(SIGTERM);
    ASSERT_EQ(probe.read_line(), "cleanup");
    probe.signal(signal);
    EXPECT_TRUE(died_by(probe.wait(), SIGTERM));
  }
}

// A handler some library installed after the start does not keep the process alive, nor make
// it exit 0: the cancellation ends it by the signal's default action.
TEST(RuntimeProcess, HandlerInstalledAfterTheStartDoesNotKeepTheProcessAlive) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Probe probe({"foreign-handler"});
    ASSERT_EQ(probe.read_line(), "ready");
    probe.signal(signal);
    EXPECT_EQ(probe.read_line(), "cleanup");
    EXPECT_TRUE(died_by(probe.wait(), signal));
  }
}

TEST(RuntimeProcess, SigusrFromOutsideDoesNothing) {
  Probe probe({"stdin-line"});
  ASSERT_EQ(probe.read_line(), "ready");
  for (int i = 0; i < 5; ++i) {
    probe.signal(SIGUSR2);
    usleep(5000);
  }
  probe.write_stdin("hello\n");
  EXPECT_EQ(probe.read_line(), "read: hello");
  int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RuntimeProcess, ReportsAndAborts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* stream;  // "out" or "err"
    std::string expected;
  };
  std::vector<Case> cases = {
      {{"deadlock"},
       {},
       "err",
       "Dead lock detected. Tasks spawned at the following locations are still alive: "
       "[\"async/probes/runtime_probe.cc:"},
      {{"fdleak"},
       {"BRINDLE_ASYNC_CHECK_FD_LEAK="},
       "err",
       "file descriptor leak detected: Pipe, Pipe\n"},
      {{"closed-wait"}, {}, "out", "file descriptor already closed\n"},
      {{"fatal"}, {}, "err", "fatal runtime error: hook broke\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Probe probe(c.args, c.env);
    int status = probe.wait();
    EXPECT_TRUE(died_by(status, SIGABRT)) << status;
    const std::string& text = std::string(c.stream) == "out" ? probe.out() : probe.err();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(RuntimeProcess, CoroutineIdsWrapInsteadOfAborting) {
  Probe probe({"coroutine-ids"});
  int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(probe.out(), "one more spawned\nids wrapped\n");
}

// A signal after the main body has ended, while a detached coroutine keeps the loop alive for a
// minute, ends the process at once and its buffered output is written first. ("At once": well
// before the detached coroutine ends, with room for the slowest machine.)
TEST(RuntimeProcess, SignalAfterTheMainBodyEndsTheProcessPromptly) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Probe probe({"outlived", "60000"});
    ASSERT_EQ(probe.read_line(), "ready");  // said once the main body has returned
    const auto start = std::chrono::steady_clock::now();
    probe.signal(signal);
    int status = probe.wait();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(died_by(status, signal)) << status;
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_NE(probe.out().find("buffered output"), std::string::npos) << probe.out();
  }
}

TEST(RuntimeProcess, DeadLockListsEveryLiveCoroutineInSpawnOrder) {
  Probe probe({"deadlock"});
  probe.wait();
  // The main coroutine (spawned where the loop was entered, near the end of the probe) first,
  // then the child it spawned.
  std::smatch match;
  std::string err = probe.err();
  ASSERT_TRUE(std::regex_search(
      err, match,
      std::regex(
          "\\[\"async/probes/runtime_probe.cc:([0-9]+):[0-9]+-[0-9]+:[0-9]+@async/probes\", "
          "\"async/probes/runtime_probe.cc:([0-9]+):[0-9]+-[0-9]+:[0-9]+@async/probes\"\\]")))
      << err;
  EXPECT_GT(std::stoi(match[1]), std::stoi(match[2]));
}

TEST(RuntimeProcess, LeakCheckIsOffWithoutTheVariable) {
  Probe probe({"fdleak"});
  int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << probe.err();
}

TEST(RuntimeProcess, MainBodyFailureIsOneLineAndStatusOne) {
  Probe probe({"fail"});
  int status = probe.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(probe.err(), "main body failed\n");
}

TEST(RuntimeProcess, ClosedStandardInputIsAnErrorOfThatStream) {
  Probe probe({"stdin-closed"}, {}, true);
  probe.wait();
  EXPECT_EQ(probe.out(), "OSError(\"initialize `stdin`: Bad file descriptor\")\n");
}

TEST(RuntimeProcess, StandardOutputToAnAppendedFileWritesAtItsEnd) {
  char dir_pattern[] = "/tmp/runtime_process_test.XXXXXX";
  std::string dir = mkdtemp(dir_pattern);
  std::string path = dir + "/out.txt";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_EQ(write(fd, "start-", 6), 6);
  {
    Probe probe({"stdout-write", "appended"}, {}, false, fd);
    EXPECT_EQ(probe.wait(), 0);
  }
  close(fd);
  char content[64] = {};
  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GT(read(fd, content, sizeof content), 0);
  close(fd);
  EXPECT_EQ(std::string(content), "start-appended");
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace

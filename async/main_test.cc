/*
 * Checks how a process ends under run_async_main by running a probe program as a child, since an
 * exit or a death by signal would take the test down with it. run_probe forks, ties the child's
 * two output streams to pipes, sends a signal if asked, reads both pipes to their end and reaps
 * the child. The tests then judge the status and texts in the ProbeRun.
 */
#include "async/main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace async {
namespace {

struct ProbeRun {
  // The raw status from waitpid; WIFEXITED or WIFSIGNALED must hold before the exit code or signal
  // is taken from it.
  int status = 0;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  // The end comes only when no write end is open, which is why the parent closes its own copies
  // before reading.
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, n);
  return text;
}

// Runs the probe with `mode`; with `signal` set, sends it once the body says "ready".
ProbeRun run_probe(const char* mode, int signal = 0) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A shell that starts us in the background ignores SIGINT for us; the probe needs the
    // default action to die by it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      ::signal(sig, SIG_DFL);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::string probe = std::string(HALYARD_BINARY_DIR) + "/async/async_main_probe";
    ::execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProbeRun run;
  if (signal != 0) {
    char ready[6] = {};
    EXPECT_EQ(::read(out[0], ready, 6), 6);
    run.out = std::string(ready, 6);
    ::kill(pid, signal);
  }
  run.out += read_all(out[0]);
  run.err = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(RunAsyncMainTest, BodyThatReturns) {
  ProbeRun run = run_probe("ok");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // The probe prints this after run_async_main, so it proves that the call came back.
  EXPECT_EQ(run.out, "returned\n");
  EXPECT_EQ(run.err, "");
}

TEST(RunAsyncMainTest, FailingBodyWritesOneLineAndExitsOne) {
  ProbeRun run = run_probe("fail");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(run.err, "main body failed\n");
  EXPECT_EQ(run.out, "");
}

TEST(RunAsyncMainTest, CancellationSignalKillsAfterCleanup) {
  struct Case {
    const char* mode;
    int signal;
  };
  for (Case c : {Case{"wait", SIGINT}, Case{"wait", SIGTERM}, Case{"wait-catch", SIGHUP},
                 Case{"wait-catch", SIGTERM}}) {
    ProbeRun run = run_probe(c.mode, c.signal);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.mode << " " << c.signal << " status " << run.status
                                         << " out " << run.out << " err " << run.err;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    // The probe does not flush "cleanup" itself, so its arrival shows that buffered output is
    // written before the signal kills the process. "returned" is absent even for "wait-catch",
    // whose body ends normally.
    EXPECT_EQ(run.out, "ready\ncleanup\n");
  }
}

}  // namespace
}  // namespace async

/*
 * Starts real programs through spawn_process and checks their exit codes, signals, output and
 * ignored signals. Tests build a child with start, read its pipe to the end where there is one,
 * then call wait_exit, which reaps it; the descriptor is closed last.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Child {
  platform::Spawned spawned;
  int rc;
};

// The arguments are taken by value so that argv and envp can point into writable strings that
// outlive the spawn call. With no env given, the child gets an empty environment, not this
// process's.
Child start(std::vector<std::string> args, const char* cwd = nullptr, int out = -1,
            std::vector<std::string> env = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  platform::SpawnRequest request;
  request.path = argv[0];
  request.argv = argv.data();
  request.envp = envp.data();
  request.stdout_fd = out;
  request.cwd = cwd;
  Child child;
  child.rc = platform::spawn_process(request, child.spawned);
  return child;
}

int32_t wait_exit(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  // reap_process does not block and would return 0 for a running child, so the descriptor is
  // polled first, for up to 10 seconds.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  // No exit code can be 12345, so a code left unfilled shows up.
  int32_t code = 12345;
  EXPECT_EQ(platform::reap_process(pidfd, code), 1);
  return code;
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int32_t code;
  } cases[] = {
      {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -15 $$", -15}, {"true", 0},
  };
  for (const Case& c : cases) {
    // The bare name "sh" takes the PATH search, while names with a slash elsewhere are started
    // directly. In the scripts, $$ is the shell's own pid, so the shell itself dies by the signal.
    Child child = start({"sh", "-c", c.script});
    ASSERT_EQ(child.rc, 0);
    EXPECT_EQ(wait_exit(child.spawned.pidfd), c.code) << c.script;
    ::close(child.spawned.pidfd);
  }
}

TEST(ProcessTest, StillRunningThenSignalledThroughDescriptor) {
  Child child = start({"/bin/sleep", "30"});
  ASSERT_EQ(child.rc, 0);
  int32_t code = 0;
  EXPECT_EQ(platform::reap_process(child.spawned.pidfd, code), 0);
  EXPECT_EQ(platform::signal_process(child.spawned.pidfd, SIGKILL), 0);
  EXPECT_EQ(wait_exit(child.spawned.pidfd), -9);
  // Reaped: the descriptor no longer reaches any process.
  EXPECT_EQ(platform::signal_process(child.spawned.pidfd, SIGKILL), -1);
  EXPECT_EQ(errno, ESRCH);
  ::close(child.spawned.pidfd);
}

TEST(ProcessTest, WorkingDirectoryEnvironmentAndOutput) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Child child = start({"/bin/sh", "-c", "pwd; echo $A"}, "/usr", p[1], {"A=one"});
  ::close(p[1]);
  ASSERT_EQ(child.rc, 0);
  std::string out;
  char buf[256];
  // Reading ends only when no write end is open: the parent's was closed above, and the child's
  // goes when it exits.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, n);
  ::close(p[0]);
  EXPECT_EQ(out, "/usr\none\n");
  EXPECT_EQ(wait_exit(child.spawned.pidfd), 0);
  ::close(child.spawned.pidfd);
}

TEST(ProcessTest, StartFailures) {
  EXPECT_EQ(start({"/no/such/program"}).rc, ENOENT);
  EXPECT_EQ(start({"no-such-program-anywhere"}).rc, ENOENT);
  // The program exists here; ENOENT comes from the change of directory, which happens in the child
  // before the exec.
  EXPECT_EQ(start({"/bin/true"}, "/no/such/dir").rc, ENOENT);
}

// The signals a child started now ignores, from the SigIgn line of its /proc status.
uint64_t ignored_by_child() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Child child = start({"/bin/cat", "/proc/self/status"}, nullptr, p[1]);
  ::close(p[1]);
  EXPECT_EQ(child.rc, 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, n);
  ::close(p[0]);
  EXPECT_EQ(wait_exit(child.spawned.pidfd), 0);
  ::close(child.spawned.pidfd);
  const size_t line = out.find("SigIgn:");
  EXPECT_NE(line, std::string::npos) << out;
  // Skips the 7 characters of "SigIgn:"; stoull passes over the blank after it and reads the mask
  // as hexadecimal.
  return line == std::string::npos ? 0 : std::stoull(out.substr(line + 7), nullptr, 16);
}

bool has(uint64_t set, int signal_number) {
  // Signal n is bit n-1 of the mask: SIGHUP (1) is bit 0, SIGTERM (15) is bit 14.
  return (set >> (signal_number - 1)) & 1;
}

// A child starts with every signal at its default action, except a hang-up or an interrupt this
// process ignores (nohup, a background start): those stay ignored, as across an exec.
TEST(ProcessTest, IgnoredHangupAndInterruptStayIgnoredInTheChild) {
  const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
  struct sigaction saved[4];
  for (int i = 0; i < 4; ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(signals[i], &ignore, &saved[i]);
  }
  // Must run before the saved actions are restored, since the spawn looks at what this process
  // ignores at that moment.
  const uint64_t while_ignored = ignored_by_child();
  for (int i = 0; i < 4; ++i)
    ::sigaction(signals[i], &saved[i], nullptr);
  EXPECT_TRUE(has(while_ignored, SIGHUP));
  EXPECT_TRUE(has(while_ignored, SIGINT));
  EXPECT_FALSE(has(while_ignored, SIGTERM));
  EXPECT_FALSE(has(while_ignored, SIGPIPE));

  // Set explicitly because the test run may itself have been started with these two ignored, as
  // under nohup.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int i = 0; i < 2; ++i)
    ::sigaction(signals[i], &default_action, &saved[i]);
  const uint64_t while_default = ignored_by_child();
  for (int i = 0; i < 2; ++i)
    ::sigaction(signals[i], &saved[i], nullptr);
  EXPECT_FALSE(has(while_default, SIGHUP));
  EXPECT_FALSE(has(while_default, SIGINT));
}

TEST(ProcessTest, StatusWordEncoding) {
  EXPECT_EQ(platform::exit_code_of_status(7 << 8), 7);
  EXPECT_EQ(platform::exit_code_of_status(9), -9);
  // 15 | 0x80 is 0x8F; the 0x80 bit marks a core dump and is masked off, leaving signal 15.
  EXPECT_EQ(platform::exit_code_of_status(15 | 0x80), -15);
}

}  // namespace

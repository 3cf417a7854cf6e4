// Crash safety: a probe appends in a loop and is killed with SIGKILL at random moments. After
// each kill the log loads, holds every event whose append had returned, and takes the next
// append.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "agent_session/store.h"
#include "async/os_error.h"
#include "testing/loop.h"

extern char** environ;

namespace agent_session::store {
namespace {

const std::string kProbe = std::string(HALYARD_BINARY_DIR) + "/agent_session/append_probe";

// Runs the probe for about `run_ms`, kills it, and returns the highest sequence it reported.
int32_t run_and_kill(const std::string& root, int run_ms) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string program = kProbe;
  std::string root_arg = root;
  std::string id = "crash";
  char* argv[] = {program.data(), root_arg.data(), id.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Lines written before the kill that the loop above did not read yet.
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int32_t last = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = seen.find('\n', start)) != std::string::npos; start = end + 1)
    last = std::max(last, static_cast<int32_t>(std::stoi(seen.substr(start, end - start))));
  return last;
}

TEST(CrashSafety, KilledAppendsLoseNothingThatReturned) {
  testing_support::TempDir dir;
  const std::string root = dir.path + "/root";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(20, 200);
  int32_t reported = 0;
  for (int run = 0; run < 20; ++run) {
    const int32_t last = run_and_kill(root, pause(random));
    ASSERT_GE(last, 0) << "the probe did not start";
    reported = std::max(reported, last);
    bool no_log_yet = false;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      SessionStore store(root);
      std::optional<Session> loaded;
      try {
        auto loading = store.load(SessionId("crash"));
        loaded = co_await std::move(loading);
      } catch (const async::os_error::OSError& error) {
        // A probe killed before its first append returned (a slow start on a busy machine) may
        // leave no log at all; nothing was promised yet.
        if (reported != 0 || !error.is_ENOENT()) throw;
        no_log_yet = true;
      }
      if (no_log_yet) co_return;
      Session session = std::move(*loaded);
      EXPECT_GE(session.last_sequence(), reported) << "run " << run;
      int32_t expected = 1;
      for (const SessionEvent& event : session.events()) {
        const RuntimeNotice* notice = event.item.if_runtime_notice();
        EXPECT_TRUE(notice && notice->content.rfind(std::to_string(expected) + " ", 0) == 0)
            << "run " << run << " event " << expected;
        ++expected;
      }
      auto appending = store.append(session, RuntimeNotice(std::to_string(expected) + " x"));
      session = co_await std::move(appending);
      reported = session.last_sequence();
    });
  }
}

}  // namespace
}  // namespace agent_session::store

// Running the event loop under a host's own loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "async/internal/event_loop.h"
#include "async/internal/io_handle.h"
#include "testing/loop.h"

namespace async::internal::event_loop {
namespace {

using coroutine::Coroutine;
using coroutine::spawn;

// A host that sleeps in poll() on its own wake-up pipe, which the waiter thread writes.
int host_pipe[2] = {-1, -1};
int host_notifications = 0;
int host_waits = 0;
bool host_finished = false;

// The result is ignored on purpose: when the non-blocking pipe is full, the unread bytes in it
// already make poll() return.
void notify_host(int32_t) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(host_pipe[1], &byte, 1);
}

// The pipe is created once and shared by later hosts, while the counters start afresh for each. It
// is non-blocking so that the draining loop in wait ends once the pipe is empty.
HostLoop make_host(bool fail_wait = false) {
  if (host_pipe[0] < 0) {
    EXPECT_EQ(pipe2(host_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  }
  host_notifications = 0;
  host_waits = 0;
  host_finished = false;
  HostLoop host;
  host.notifier = [] { return &notify_host; };
  host.wait = [fail_wait](std::optional<int32_t> timeout) {
    ++host_waits;
    if (fail_wait) throw std::runtime_error("host failed");
    pollfd p{host_pipe[0], POLLIN, 0};
    // With no timeout given, -1 lets poll() sleep until a notification comes.
    poll(&p, 1, timeout ? *timeout : -1);
    char buffer[64];
    // Counts reads, not bytes: three bytes pending together add one notification.
    while (read(host_pipe[0], buffer, sizeof buffer) > 0)
      ++host_notifications;
  };
  host.finish = [] {
    host_finished = true;
    // Goes to stderr because the death test matches its expected text against that stream.
    std::fputs("finish called\n", stderr);
  };
  return host;
}

using testing_support::run_body_in_loop;

TEST(HostLoop, TimersDescriptorsAndJobsRunUnderTheHost) {
  std::string read_back;
  set_external_loop(make_host());
  run_body_in_loop([&]() -> Async<void> {
    co_await sleep(5);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto reader = IoHandle::from_fd(fds[0], FileKind::Pipe, true, true);
    // The writer sleeps first, so the read below starts on an empty pipe and the data arrives only
    // later.
    Coroutine writer = spawn([&]() -> Async<void> {
      co_await sleep(5);
      EXPECT_EQ(write(fds[1], "host", 4), 4);
    });
    std::string buffer(8, '\0');
    int32_t n = co_await reader->read(reinterpret_cast<uint8_t*>(buffer.data()), 0, 8, "@t()");
    // Four of the eight bytes are filled, so only the first n are kept.
    read_back = buffer.substr(0, n);
    // The writer uses fds by reference, so it has to end before the descriptors are closed.
    co_await writer.wait();
    // A worker job's completion arrives through the kernel queue too.
    auto null_device = IoHandle::from_fd(open("/dev/null", O_RDONLY | O_CLOEXEC),
                                         FileKind::CharDevice, false, true);
    // The handle was made with watch false, so this read goes through a worker.
    co_await null_device->read(reinterpret_cast<uint8_t*>(buffer.data()), 0, 8, "@t()");
    null_device->close();
    reader->close();
    close(fds[1]);
  });
  EXPECT_EQ(read_back, "host");
  EXPECT_GT(host_waits, 0);
  EXPECT_GT(host_notifications, 0);
  EXPECT_TRUE(host_finished);
  // The host is taken out by the run: the next loop waits by itself.
  host_waits = 0;
  run_body_in_loop([]() -> Async<void> { co_await sleep(1); });
  EXPECT_EQ(host_waits, 0);
}

// The statement runs in a child process. The pattern fixes the order: the finish callback's line
// must come before the fatal error carrying the exception's text.
TEST(HostLoopDeathTest, FailingHostWaitIsFatalAfterFinish) {
  EXPECT_DEATH(
      {
        set_external_loop(make_host(true));
        run_body_in_loop([]() -> Async<void> { co_await sleep(1); });
      },
      "finish called\nfatal runtime error: host failed");
}

}  // namespace
}  // namespace async::internal::event_loop

/*
 * Wraps epoll so that descriptors and child processes report through one queue. Registration
 * stores a tagged id as user data, and wait splits it again to tell a process exit from readiness
 * and to fill the caller's events.
 */
#include "platform/event_bus.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform::event_bus {

namespace {

// epoll user data: the kind in the high half, the descriptor or process id in the low half.
constexpr uint64_t kFdTag = 0;
constexpr uint64_t kPidTag = 1;

// Process 42 gives 0x10000002A. The cast to 32 bits keeps a negative id from spilling into the
// kind.
uint64_t tag(uint64_t kind, int32_t id) {
  return (kind << 32) | static_cast<uint32_t>(id);
}

}  // namespace

int create() {
  return epoll_create1(EPOLL_CLOEXEC);
}

int destroy(int bus) {
  return close(bus);
}

int register_fd(int bus, int fd, bool read_only) {
  int flags = fcntl(fd, F_GETFL);
  // Edge-triggered input is reported once per change, so a reader has to drain it until EAGAIN,
  // which a blocking descriptor would not give.
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (read_only ? 0u : static_cast<uint32_t>(EPOLLOUT));
  ev.data.u64 = tag(kFdTag, fd);
  if (epoll_ctl(bus, EPOLL_CTL_ADD, fd, &ev) == 0) return 1;
  // EPERM: regular files and directories cannot be watched; they are served by workers.
  if (errno == EPERM) return 0;
  return -1;
}

int unregister_fd(int bus, int fd) {
  return epoll_ctl(bus, EPOLL_CTL_DEL, fd, nullptr);
}

int register_pid(int bus, int pid) {
  int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The kernel makes every process descriptor close-on-exec at its creation.
  if (pid_fd < 0) return -1;
  epoll_event ev{};
  // Without EPOLLET, an exited process is reported by each wait until unregister_pid.
  ev.events = EPOLLIN;
  ev.data.u64 = tag(kPidTag, pid);
  if (epoll_ctl(bus, EPOLL_CTL_ADD, pid_fd, &ev) != 0) {
    int saved = errno;
    close(pid_fd);
    errno = saved;
    return -1;
  }
  return pid_fd;
}

int unregister_pid(int bus, int pid_fd) {
  epoll_ctl(bus, EPOLL_CTL_DEL, pid_fd, nullptr);
  return close(pid_fd);
}

int wait(int bus, int timeout_ms, Event* events, int max) {
  constexpr int kBatch = 1024;
  epoll_event raw[kBatch];
  // A larger `max` is cut to 1024; further ready events stay queued for the next call.
  if (max > kBatch) max = kBatch;
  int n = epoll_wait(bus, raw, max, timeout_ms < 0 ? -1 : timeout_ms);
  for (int i = 0; i < n; ++i) {
    uint64_t data = raw[i].data.u64;
    events[i].id = static_cast<int32_t>(static_cast<uint32_t>(data));
    if ((data >> 32) == kPidTag) {
      events[i].bits = kProcessExit;
      continue;
    }
    uint32_t e = raw[i].events;
    uint32_t bits = 0;
    // Hangup and error set both directions, so a waiting reader or writer wakes: EPOLLHUP alone
    // gives 1 + 2 + 8 = 11, EPOLLRDHUP alone 1 + 8 = 9.
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) bits |= kReadable;
    if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) bits |= kWritable;
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) bits |= kHangup;
    events[i].bits = bits;
  }
  return n;
}

}  // namespace platform::event_bus

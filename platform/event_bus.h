// The kernel event queue under the event loop: epoll, edge-triggered, plus pidfd for the exit
// of child processes. Plain functions: -1 with errno on failure.
#pragma once

#include <cstdint>

namespace platform::event_bus {

// Readiness bits of one event.
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kWritable = 2;
inline constexpr uint32_t kProcessExit = 4;
// Set with kReadable when the peer has hung up or the descriptor is in error.
inline constexpr uint32_t kHangup = 8;

struct Event {
  int32_t id;  // the descriptor, or the process id for kProcessExit
  uint32_t bits;
};

// A new event queue, close-on-exec.
int create();
int destroy(int bus);

// Makes `fd` non-blocking and watches it, edge-triggered, for input and, unless `read_only`,
// output. 1 when watched; 0 when the kernel cannot watch this kind of descriptor (a regular
// file, a directory, /dev/null); -1 with errno when the call itself failed.
int register_fd(int bus, int fd, bool read_only);
// Stops watching `fd`; call before closing it. -1 with errno on failure.
int unregister_fd(int bus, int fd);

// Watches the exit of child process `pid`: a descriptor standing for the process (close it with
// unregister_pid when done), or -1 with errno (ESRCH when the process no longer exists).
int register_pid(int bus, int pid);
int unregister_pid(int bus, int pid_fd);

// Waits up to `timeout_ms` (negative: without limit) and fills at most `max` events.
// The number of events, or -1 with errno.
int wait(int bus, int timeout_ms, Event* events, int max);

}  // namespace platform::event_bus

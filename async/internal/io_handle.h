// Descriptor handles: one open descriptor attached to the event loop, read and written for
// coroutines without blocking the loop thread. A registered handle waits for readiness after a
// would-block attempt; an unregistered one (regular files, the standard streams, descriptors the
// kernel queue cannot watch) runs each read and write as a job on the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/async.h"
#include "async/internal/coroutine.h"
#include "async/internal/fd_util.h"
#include "async/internal/intrusive_list.h"

namespace async::internal::event_loop {

using fd_util::FileKind;

// What one direction of a handle is doing.
struct IoWaiter {
  enum class Tag : uint8_t { Idle = 0, InWorker = 1, Waiting = 2 };
  Tag tag = Tag::Idle;
  coroutine::CoroutineRecord* coroutine = nullptr;  // while Waiting
};

class IoHandle : public std::enable_shared_from_this<IoHandle> {
 public:
  int32_t fd = fd_util::invalid_fd;
  FileKind kind = FileKind::Unknown;
  bool registered = false;
  IoWaiter read_waiter;
  int64_t read_position = -1;
  IoWaiter write_waiter;
  int64_t write_position = -1;

  // Attaches an open descriptor to the current loop, registering it with the kernel queue when
  // `watch` (for input only when `read_only`). Closes `fd` and raises OSError when the
  // registration fails. Aborts without a loop or when `fd` is attached already.
  static std::shared_ptr<IoHandle> from_fd(int32_t fd, FileKind kind, bool watch, bool read_only);
  // A handle that is not attached to any loop (the standard streams attach theirs by hooks).
  static std::shared_ptr<IoHandle> unattached(int32_t fd, FileKind kind);

  // At most `count` bytes into buffer[offset...]; 0 at end of input. Raises Cancelled or
  // OSError naming `context`. `buffer` and `context` must stay valid until the await ends.
  Async<int32_t> read(uint8_t* buffer, int32_t offset, int32_t count, std::string_view context);
  // At most `count` bytes from buffer[offset...]; the count written, possibly fewer.
  Async<int32_t> write(const uint8_t* buffer, int32_t offset, int32_t count,
                       std::string_view context);

  Async<int32_t> read_via_event_bus(uint8_t* buffer, int32_t offset, int32_t count,
                                    std::string_view context);
  Async<int32_t> write_via_event_bus(const uint8_t* buffer, int32_t offset, int32_t count,
                                     std::string_view context);
  Async<int32_t> read_via_worker(uint8_t* buffer, int32_t offset, int32_t count,
                                 std::string_view context);
  Async<int32_t> write_via_worker(const uint8_t* buffer, int32_t offset, int32_t count,
                                  std::string_view context);

  // co_await: until the loop reports the descriptor readable (writable); raises Cancelled.
  struct WaitReady {
    IoHandle* handle;
    bool writing;
    coroutine::CoroutineRecord* self = nullptr;
    bool await_ready();
    void await_suspend(std::coroutine_handle<> frame);
    void await_resume();
  };
  WaitReady wait_read() { return WaitReady{this, false}; }
  WaitReady wait_write() { return WaitReady{this, true}; }

  // Detaches and closes the descriptor; never raises; a second close does nothing. While a job
  // of this handle is still on a worker, the descriptor is closed when the job ends, so that its
  // number cannot name another file meanwhile; a coroutine waiting for readiness is woken and
  // its retry fails with the bad-descriptor error.
  void close();
  // Takes the handle out of the loop's descriptor map, leaving the descriptor open.
  void detach_from_event_loop();

  bool attached() const { return node_.linked(); }

  IoHandle() = default;
  IoHandle(const IoHandle&) = delete;
  IoHandle& operator=(const IoHandle&) = delete;

 private:
  friend struct EventLoop;
  friend void dispatch_readiness(IoHandle& handle, uint32_t bits);
  friend void attach_handle(const std::shared_ptr<IoHandle>& handle);
  template <bool Writing>
  Async<int32_t> transfer(uint8_t* buffer, int32_t offset, int32_t count, std::string_view context);
  template <bool Writing>
  Async<int32_t> via_worker(uint8_t* buffer, int32_t offset, int32_t count,
                            std::string_view context);
  template <bool Writing>
  Async<int32_t> via_event_bus(uint8_t* buffer, int32_t offset, int32_t count,
                               std::string_view context);
  void finish_worker_operation();
  // Readiness reported by the loop: input may have arrived since the last short read.
  void note_read(int32_t n, int32_t count);
  void note_readable(bool hangup) {
    read_drained_ = false;
    read_hung_up_ = read_hung_up_ || hangup;
  }

  ListNode<IoHandle> node_;  // in the loop's insertion order while attached
  int32_t jobs_in_flight_ = 0;
  // A read of a pipe or socket that returned fewer bytes than asked took everything there was:
  // until the loop reports new input, a further attempt could only fail with would-block, so
  // the next read waits at once. Never after a hang-up, which is reported only once.
  bool read_drained_ = false;
  bool read_hung_up_ = false;
  int32_t deferred_close_fd_ = fd_util::invalid_fd;
};

// Wakes the coroutines waiting for the readiness in `bits` (the loop's dispatch).
void dispatch_readiness(IoHandle& handle, uint32_t bits);

// Adds a handle to the current loop's descriptor map without registering it; aborts when its
// descriptor is attached already.
void attach_handle(const std::shared_ptr<IoHandle>& handle);

// ---- standard streams ----

// The handle of standard descriptor `n` (made once per process; attached to every loop by
// hooks and detached at each loop's clean-up, never registered, never closed).
std::shared_ptr<IoHandle> setup_stdio(int32_t n, std::string_view context);
// The kind of an open descriptor, asked synchronously; raises OSError naming `context`.
FileKind kind_of_fd_sync(int32_t fd, std::string_view context);

}  // namespace async::internal::event_loop

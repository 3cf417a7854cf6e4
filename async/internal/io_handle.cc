/*
 * Reads and writes descriptors for coroutines by one of two routes. A handle registered with the
 * event bus tries the system call directly and, if that would block, parks its coroutine until
 * dispatch_readiness() wakes it; an unregistered handle sends a job to a worker. transfer() picks
 * the route and then advances the tracked file position. Each direction has one waiter slot, so a
 * read and a write may overlap, but a second wait or job in the same direction aborts. Closing
 * detaches the handle from the loop first and puts off the system close while jobs are in flight.
 */
#include "async/internal/io_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"
#include "async/os_error.h"
#include "platform/event_bus.h"
#include "platform/stat.h"

namespace async::internal::event_loop {

namespace {

using coroutine::CoroutineRecord;

IoWaiter& waiter_of(IoHandle& handle, bool writing) {
  return writing ? handle.write_waiter : handle.read_waiter;
}

int32_t system_io(int32_t fd, uint8_t* buffer, int32_t offset, int32_t count, bool writing) {
  return writing ? wrenfold_async_write(fd, buffer, offset, count)
                 : wrenfold_async_read(fd, buffer, offset, count);
}

[[noreturn]] void already_closed() {
  std::fputs("file descriptor already closed\n", stdout);
  // abort() need not flush stdio buffers, so the message could be lost without this.
  std::fflush(stdout);
  std::abort();
}

}  // namespace

// Enters the handle in both the fd lookup table, which shares ownership, and the ordered list,
// which does not. A second handle for the same number aborts.
void attach_handle(const std::shared_ptr<IoHandle>& handle) {
  EventLoop& loop = loop_or_abort();
  if (!loop.fds.emplace(handle->fd, handle).second) std::abort();
  handle->node_.owner = handle.get();
  loop.fd_order.push_back(&handle->node_);
}

std::shared_ptr<IoHandle> IoHandle::unattached(int32_t fd, FileKind kind) {
  auto handle = std::make_shared<IoHandle>();
  handle->fd = fd;
  handle->kind = kind;
  // Only regular files have a tracked position; -1 tells transfer() to leave it alone.
  int64_t position = kind == FileKind::Regular ? 0 : -1;
  handle->read_position = position;
  handle->write_position = position;
  return handle;
}

// Takes over fd: if registration fails, the descriptor is closed before the error is thrown, so
// the caller must not close it again.
std::shared_ptr<IoHandle> IoHandle::from_fd(int32_t fd, FileKind kind, bool watch, bool read_only) {
  EventLoop& loop = loop_or_abort();
  if (loop.fds.count(fd)) std::abort();
  bool registered = false;
  if (watch) {
    // Cleared so that a stale value is not taken for a registration error.
    errno = 0;
    int result = platform::event_bus::register_fd(loop.event_bus, fd, read_only);
    if (result < 0 && errno != 0) {
      // Saved because close() may overwrite errno. If closing fails as well, its error is thrown
      // instead.
      int register_error = errno;
      if (::close(fd) != 0 && errno != 0) {
        throw os_error::OSError(errno, "@event_loop.IoHandle::from_fd()");
      }
      throw os_error::OSError(register_error, "runtime internal: @event_loop.EventBus::register()");
    }
    // A result of 0 is no error, but leaves the handle on the worker route.
    registered = result > 0;
  }
  std::shared_ptr<IoHandle> handle = unattached(fd, kind);
  handle->registered = registered;
  attach_handle(handle);
  return handle;
}

// ---- readiness ----

bool IoHandle::WaitReady::await_ready() {
  loop_or_abort();
  if (handle->fd < 0) already_closed();
  IoWaiter& waiter = waiter_of(*handle, writing);
  if (waiter.tag != IoWaiter::Tag::Idle) std::abort();
  self = coroutine::detail::current_or_abort();
  // Thrown before the slot is taken, so a cancelled coroutine leaves no waiter behind.
  if (self->cancelled && !self->shielded) throw Cancelled{};
  waiter = {IoWaiter::Tag::Waiting, self};
  return false;
}

// pending_waits is raised here and lowered in await_resume(), so it covers just the suspended
// time.
void IoHandle::WaitReady::await_suspend(std::coroutine_handle<> frame) {
  ++loop_or_abort().pending_waits;
  coroutine::detail::park(self, frame);
}

void IoHandle::WaitReady::await_resume() {
  --loop_or_abort().pending_waits;
  // Frees the slot before a possible throw; otherwise the next wait in this direction would abort.
  waiter_of(*handle, writing) = {};
  if (self->resumed_cancelled) throw Cancelled{};
}

// Tries the call first, waits only if it would block, then tries once more. A read skips the first
// try when the previous one emptied the pipe or socket, unless a hang-up was seen.
template <bool Writing>
Async<int32_t> IoHandle::via_event_bus(uint8_t* buffer, int32_t offset, int32_t count,
                                       std::string_view context) {
  constexpr bool kReading = !Writing;
  if (!(kReading && read_drained_ && !read_hung_up_)) {
    int32_t n = system_io(fd, buffer, offset, count, Writing);
    if (n >= 0) {
      if (kReading) note_read(n, count);
      // Bytes taken from the kernel are delivered even to a coroutine cancelled meanwhile.
      co_await coroutine::pause_nocancel();
      co_return n;
    }
    int err = errno;
    if (!os_error::errno_is_nonblocking_io_error(err)) {
      if (err != 0) throw os_error::OSError(err, std::string(context));
      co_return n;
    }
  }
  co_await WaitReady{this, Writing};
  int32_t n = system_io(fd, buffer, offset, count, Writing);
  if (n < 0 && errno != 0) throw os_error::OSError(errno, std::string(context));
  if (kReading) note_read(n, count);
  co_return n;
}

void IoHandle::note_read(int32_t n, int32_t count) {
  // A short read means the kernel had no more: 4 bytes for a count of 8 marks the handle drained,
  // while a full 8 does not. A result of 0 is end of stream, so the next read asks the kernel
  // again rather than waiting.
  read_drained_ = n > 0 && n < count && (kind == FileKind::Pipe || kind == FileKind::Socket);
}

// Readability is noted even with no reader waiting, as a later read consults that state. Only
// slots tagged Waiting are woken; one tagged InWorker is left to its job.
void dispatch_readiness(IoHandle& handle, uint32_t bits) {
  if (bits & platform::event_bus::kReadable) {
    handle.note_readable(bits & platform::event_bus::kHangup);
    if (handle.read_waiter.tag == IoWaiter::Tag::Waiting) {
      coroutine::Coroutine(handle.read_waiter.coroutine).wake();
    }
  }
  if ((bits & platform::event_bus::kWritable) &&
      handle.write_waiter.tag == IoWaiter::Tag::Waiting) {
    coroutine::Coroutine(handle.write_waiter.coroutine).wake();
  }
}

// ---- workers ----

void IoHandle::finish_worker_operation() {
  // The last job to end performs the close that close() put off. With a read and a write in
  // flight, the first to finish leaves the count at 1 and the second closes.
  if (--jobs_in_flight_ == 0 && deferred_close_fd_ >= 0) {
    ::close(deferred_close_fd_);
    deferred_close_fd_ = fd_util::invalid_fd;
  }
}

template <bool Writing>
Async<int32_t> IoHandle::via_worker(uint8_t* buffer, int32_t offset, int32_t count,
                                    std::string_view context) {
  IoWaiter& waiter = waiter_of(*this, Writing);
  if (waiter.tag != IoWaiter::Tag::Idle) std::abort();
  // The handle must outlive the job even when its owner lets it go meanwhile.
  std::shared_ptr<IoHandle> keep = weak_from_this().lock();
  void* job = Writing ? native::make_write_job(fd, buffer, offset, count, write_position)
                      : native::make_read_job(fd, buffer, offset, count, read_position);
  waiter.tag = IoWaiter::Tag::InWorker;
  ++jobs_in_flight_;
  // Cleans up on normal return and on exceptions alike. It is declared after keep, so it is
  // destroyed first, while the handle still exists.
  struct End {
    IoHandle* handle;
    IoWaiter& waiter;
    void* job;
    ~End() {
      native::free_job(job);
      waiter = {};
      handle->finish_worker_operation();
    }
  } end{this, waiter, job};
  co_return co_await perform_job_in_worker(job, context, fd_util::can_poll(kind));
}

Async<int32_t> IoHandle::read_via_event_bus(uint8_t* buffer, int32_t offset, int32_t count,
                                            std::string_view context) {
  return via_event_bus<false>(buffer, offset, count, context);
}
// The const_cast only lets both directions share one template; the writing branch passes the
// buffer to the write call.
Async<int32_t> IoHandle::write_via_event_bus(const uint8_t* buffer, int32_t offset, int32_t count,
                                             std::string_view context) {
  return via_event_bus<true>(const_cast<uint8_t*>(buffer), offset, count, context);
}
Async<int32_t> IoHandle::read_via_worker(uint8_t* buffer, int32_t offset, int32_t count,
                                         std::string_view context) {
  return via_worker<false>(buffer, offset, count, context);
}
Async<int32_t> IoHandle::write_via_worker(const uint8_t* buffer, int32_t offset, int32_t count,
                                          std::string_view context) {
  return via_worker<true>(const_cast<uint8_t*>(buffer), offset, count, context);
}

template <bool Writing>
Async<int32_t> IoHandle::transfer(uint8_t* buffer, int32_t offset, int32_t count,
                                  std::string_view context) {
  // Checked before any I/O starts, so a cancelled caller loses no bytes.
  if (coroutine::is_being_cancelled()) throw Cancelled{};
  int32_t n;
  if (registered) {
    n = co_await via_event_bus<Writing>(buffer, offset, count, context);
  } else {
    n = co_await via_worker<Writing>(buffer, offset, count, context);
  }
  int64_t& position = Writing ? write_position : read_position;
  // Reads and writes track separate positions: a read of 4 bytes at 0 moves only read_position to
  // 4. A failed transfer throws earlier and leaves the position unchanged.
  if (position >= 0) position += n;
  co_return n;
}

Async<int32_t> IoHandle::read(uint8_t* buffer, int32_t offset, int32_t count,
                              std::string_view context) {
  return transfer<false>(buffer, offset, count, context);
}

Async<int32_t> IoHandle::write(const uint8_t* buffer, int32_t offset, int32_t count,
                               std::string_view context) {
  return transfer<true>(const_cast<uint8_t*>(buffer), offset, count, context);
}

// ---- detaching and closing ----

void IoHandle::detach_from_event_loop() {
  EventLoop& loop = loop_or_abort();
  if (fd < 0) return;
  // Being linked goes with being in loop.fds, so the two are undone together. A handle that was
  // never attached skips this.
  if (node_.linked()) {
    loop.fd_order.remove(&node_);
    loop.fds.erase(fd);
  }
  if (registered) {
    // Dropped explicitly: a duplicate of the descriptor elsewhere would keep the registration
    // alive and report events under a number that may be reused.
    platform::event_bus::unregister_fd(loop.event_bus, fd);
    registered = false;
  }
}

// A repeated call does nothing, since fd is already invalid. Detaching must come first because it
// needs the number while it is still open.
void IoHandle::close() {
  detach_from_event_loop();
  if (fd < 0) return;
  if (jobs_in_flight_ > 0) {
    // A worker may still be using the number; closing now could let the kernel reuse it for
    // another file under that job.
    deferred_close_fd_ = fd;
  } else {
    ::close(fd);
  }
  // Invalidated before the wakes, so a woken coroutine retries with the invalid number and not
  // with one that may have been reused.
  fd = fd_util::invalid_fd;
  for (IoWaiter* waiter : {&read_waiter, &write_waiter}) {
    if (waiter->tag == IoWaiter::Tag::Waiting) coroutine::Coroutine(waiter->coroutine).wake();
  }
}

// ---- standard streams ----

FileKind kind_of_fd_sync(int32_t fd, std::string_view context) {
  alignas(8) uint8_t area[16] = {};
  errno = 0;
  int result = platform::fstatx_sync(fd, platform::stat_kind, area, sizeof area);
  if (result < 0 && errno != 0) throw os_error::OSError(errno, std::string(context));
  uint32_t mask;
  std::memcpy(&mask, area + 4, sizeof mask);
  // The kind is read only when the mask confirms that it was filled in.
  if (mask != 1) throw os_error::OSError(os_error::errno_ENOTSUP, std::string(context));
  int32_t kind;
  std::memcpy(&kind, area + 8, sizeof kind);
  return static_cast<FileKind>(kind);
}

// Returns the same handle for repeated calls with one descriptor. The map is never destroyed, so
// handles stay usable during static destruction.
std::shared_ptr<IoHandle> setup_stdio(int32_t n, std::string_view context) {
  static auto* stdio_handles = new std::unordered_map<int32_t, std::shared_ptr<IoHandle>>();
  int32_t fd = n;
  auto found = stdio_handles->find(fd);
  if (found != stdio_handles->end()) return found->second;
  FileKind kind = kind_of_fd_sync(fd, context);
  std::shared_ptr<IoHandle> handle = IoHandle::unattached(fd, kind);
  // The offset is shared with whoever else holds the file, so even a regular file is read and
  // written at the descriptor's own offset.
  handle->read_position = -1;
  handle->write_position = -1;
  stdio_handles->emplace(fd, handle);
  // Attaching needs a running loop, so it is left to the hook; the paired hook detaches without
  // closing the descriptor. Both lambdas share ownership of the handle.
  register_hook([handle] { attach_handle(handle); },
                [handle] { handle->detach_from_event_loop(); });
  return handle;
}

}  // namespace async::internal::event_loop

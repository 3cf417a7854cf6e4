/*
 * Opens a listening TCP socket and serves the connections that arrive on it. Creation sets the
 * options, binds on a worker thread, listens and then reads back the bound address; the options
 * must come before the bind to affect it. Each accept yields one connection, and run_forever
 * repeats it inside a task group, with a coroutine for each peer. The listening handle is the
 * shared state, and its descriptor is invalidated on closing, so closing again does nothing.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/fd_util.h"
#include "async/internal/io_handle.h"
#include "async/os_error.h"
#include "async/semaphore.h"
#include "async/socket.h"
#include "async/task_group.h"
#include "platform/socket.h"

namespace async::socket {
namespace natives = platform::socket;
using internal::event_loop::IoHandle;

namespace {

constexpr std::string_view new_context = "@socket.TcpServer::new()";
constexpr std::string_view accept_context = "@socket.TcpServer::accept()";

// Detaches while the descriptor is still open, because after the close the system may give the
// same number to another file.
void close_handle(IoHandle& handle) {
  handle.detach_from_event_loop();
  if (handle.fd >= 0) natives::wrenfold_async_close(handle.fd);
  handle.fd = internal::fd_util::invalid_fd;
}

// Throws only if errno is set too, so callers clear errno before the native calls; a leftover
// value could otherwise be reported as the cause.
void check_option(int32_t result, std::string_view context) {
  if (result < 0 && errno != 0) throw os_error::OSError(errno, std::string(context));
}

struct BindJob {
  int32_t fd;
  Addr addr;
};

// Runs on a worker thread, so the error number goes back through err and the result only tells
// success (0) from failure (-1).
int32_t run_bind(BindJob& job, int32_t* err) {
  int32_t error = natives::wrenfold_async_bind(job.fd, job.addr.data(), job.addr.size);
  if (error != 0) *err = error;
  return error == 0 ? 0 : -1;
}

Async<void> bind_handle(IoHandle& handle, const Addr& addr, std::string_view context) {
  internal::coroutine::check_cancellation();
  void* job =
      internal::event_loop::native::make_typed_job<BindJob, run_bind>(BindJob{handle.fd, addr});
  // Holds the error until the job has been freed, so a failed bind releases it as well.
  std::exception_ptr failure;
  try {
    co_await internal::event_loop::perform_job_in_worker(job, context, false);
  } catch (...) {
    failure = std::current_exception();
  }
  internal::event_loop::native::free_job(job);
  if (failure) std::rethrow_exception(failure);
}

// Errors of accept(2) that concern one would-be connection, not the listening socket.
bool is_transient_accept_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR ||
         error == EPROTO;
}

}  // namespace

TcpServer::TcpServer(Addr address, std::shared_ptr<IoHandle> handle)
    : address_(address), handle_(std::move(handle)) {}

TcpServer::~TcpServer() {
  close();
}

void TcpServer::close() {
  if (handle_ && handle_->fd >= 0) close_handle(*handle_);
}

Async<std::unique_ptr<TcpServer>> TcpServer::create(const Addr& addr, bool dual_stack,
                                                    bool reuse_addr, bool reuse_port) {
  int32_t family = addr.family();
  int32_t fd = make_tcp_socket(family, new_context);
  std::shared_ptr<IoHandle> handle =
      IoHandle::from_fd(fd, internal::fd_util::FileKind::Socket, true, true);
  // Errors are parked here so that a single place below closes the handle, whichever step failed.
  std::exception_ptr failure;
  Addr bound;
  try {
    errno = 0;
    // Only the wildcard address can serve both families. With dual_stack true the IPv6-only option
    // is turned off, so "[::]:0" takes IPv4 peers too.
    if (addr.is_ipv6() && natives::wrenfold_async_addr_is_ipv6_wildcard(addr.data())) {
      check_option(natives::wrenfold_async_set_ipv6_only(handle->fd, !dual_stack), new_context);
    }
    if (reuse_addr) check_option(natives::wrenfold_async_allow_reuse_addr(handle->fd), new_context);
    if (reuse_port) check_option(natives::wrenfold_async_allow_reuse_port(handle->fd), new_context);
    co_await bind_handle(*handle, addr, new_context);
    errno = 0;
    check_option(natives::wrenfold_async_listen(handle->fd), new_context);
    // If port 0 was asked for, the system has chosen one by now, and the server must store that
    // port rather than 0.
    bound = getsockname(handle->fd, family, new_context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    close_handle(*handle);
    std::rethrow_exception(failure);
  }
  co_return std::make_unique<TcpServer>(bound, std::move(handle));
}

Async<std::pair<std::unique_ptr<Tcp>, Addr>> TcpServer::accept() {
  internal::coroutine::check_cancellation();
  // Sized for the server's own family, since accept writes the peer's address into it.
  Addr peer = Addr::empty(address_.family());
  int32_t fd = -1;
  // A connection that is reset before we take it, or an interrupted call, is no failure of
  // the server: wait for the next one.
  while (true) {
    errno = 0;
    fd = natives::wrenfold_async_accept(handle_->fd, peer.data());
    if (fd >= 0) break;
    int error = errno;
    if (!is_transient_accept_error(error))
      throw os_error::OSError(error, std::string(accept_context));
    // Only an empty queue needs a wait. After an aborted connection or an interrupted call another
    // peer may already be queued, so the loop tries again at once.
    if (error == EAGAIN || error == EWOULDBLOCK) co_await handle_->wait_read();
  }
  co_await internal::coroutine::pause_nocancel();
  std::shared_ptr<IoHandle> connection =
      IoHandle::from_fd(fd, internal::fd_util::FileKind::Socket, true, false);
  errno = 0;
  if (natives::wrenfold_async_disable_nagle(connection->fd) < 0 && errno != 0) {
    // Saved first, because closing the handle may change errno.
    int error = errno;
    close_handle(*connection);
    throw os_error::OSError(error, "@socket.TcpServer::accept(): set TCP_NODELAY");
  }
  co_return std::pair{std::make_unique<Tcp>(address_, std::move(connection)), peer};
}

Async<void> TcpServer::run_forever(Handler handler, bool allow_failure,
                                   std::optional<int32_t> max_connections) {
  std::unique_ptr<semaphore::Semaphore> permits;
  if (max_connections) permits = std::make_unique<semaphore::Semaphore>(*max_connections);
  std::exception_ptr failure;
  try {
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      while (true) {
        // Taken before accepting, so with a limit of 1 a second peer stays in the system's queue
        // until the first handler has finished.
        if (permits) co_await permits->acquire();
        std::pair<std::unique_ptr<Tcp>, Addr> accepted = co_await accept();
        // The connection and peer are captured by value, as the accepted pair is gone on the next
        // turn of the loop.
        group.spawn_coroutine(
            [&handler, &permits, connection = std::shared_ptr<Tcp>(std::move(accepted.first)),
             peer = accepted.second]() -> Async<void> {
              // Kept so that the permit is given back and the connection closed even when the
              // handler throws; allow_failure is passed on to the group for the error that
              // follows.
              std::exception_ptr error;
              try {
                co_await handler(*connection, peer);
              } catch (...) {
                error = std::current_exception();
              }
              if (permits) permits->release();
              connection->close();
              if (error) std::rethrow_exception(error);
            },
            false, allow_failure);
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on errors and cancellation too, so the port does not stay open after the loop ends.
  close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace async::socket

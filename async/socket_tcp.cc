/*
 * Opens outgoing TCP connections, by address or by host name, and does the raw reads and writes on
 * them. A host name is looked up on a worker thread, then the addresses found are tried in
 * staggered, overlapping attempts, and the first to connect wins. Each attempt goes through
 * Tcp::connect, which starts a non-blocking connect and waits for the socket to become writable.
 * The native calls report through errno, so it is cleared before a call and read right after it.
 * Descriptors are closed through their handle, which is then marked invalid so that a second close
 * has no effect.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/fd_util.h"
#include "async/internal/io_handle.h"
#include "async/os_error.h"
#include "async/socket.h"
#include "async/task_group.h"
#include "platform/socket.h"

namespace async::socket {
namespace natives = platform::socket;
using internal::event_loop::IoHandle;

namespace {

constexpr std::string_view connect_context = "@socket.Tcp::connect()";
constexpr std::string_view connect_to_host_context = "@socket.Tcp::connect_to_host()";
constexpr std::string_view read_context = "@socket.Tcp::read()";
constexpr std::string_view write_context = "@socket.Tcp::write()";

// Detaches and closes a handle, dropping any failure to close.
void close_stream_handle(IoHandle& handle) {
  handle.detach_from_event_loop();
  if (handle.fd >= 0) natives::wrenfold_async_close(handle.fd);
  handle.fd = internal::fd_util::invalid_fd;
}

// The owned result list of a name lookup.
struct AddrInfoList {
  addrinfo* list = nullptr;
  AddrInfoList() = default;
  explicit AddrInfoList(addrinfo* list) : list(list) {}
  AddrInfoList(AddrInfoList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  AddrInfoList& operator=(AddrInfoList&& other) noexcept {
    std::swap(list, other.list);
    return *this;
  }
  ~AddrInfoList() { natives::wrenfold_async_freeaddrinfo(list); }
};

// The lookup job: runs getaddrinfo on a worker thread; the list stays with the job until taken.
struct LookupJob {
  std::string host;
  addrinfo* result = nullptr;
  // Set once an AddrInfoList owns the result, after which the job must not free it.
  bool taken = false;
  ~LookupJob() {
    if (!taken) natives::wrenfold_async_freeaddrinfo(result);
  }
};

// Returns the getaddrinfo code, where 0 is success. Only the code for a system error also fills
// err; other codes, such as an unknown name, are left for the caller to turn into text.
int32_t run_lookup(LookupJob& job, int32_t* err) {
  int32_t system_errno = 0;
  int32_t code = natives::wrenfold_async_getaddrinfo(job.host.c_str(), &job.result, &system_errno);
  if (code == natives::wrenfold_async_eai_system() && system_errno != 0) *err = system_errno;
  return code;
}

// Starts as monostate, then holds either the address list or the text of a lookup failure.
struct LookupOutcome {
  std::variant<std::monostate, AddrInfoList, std::string> value;
  std::exception_ptr error;
};

std::string gai_error_to_string(int32_t code) {
  const char* text = natives::wrenfold_async_gai_strerror(code);
  return text ? std::string(text) : std::string();
}

// Resolves the host in a coroutine of its own, so that a cancelled caller returns at once while
// the system lookup runs on to completion and its result is freed unread.
Async<std::variant<AddrInfoList, std::string>> getaddrinfo(std::string_view host,
                                                           std::string_view context) {
  internal::coroutine::check_cancellation();
  // Shared by both coroutines, since a cancelled caller may leave while the lookup still has to
  // write to or read from them.
  auto outcome = std::make_shared<LookupOutcome>();
  auto abandoned = std::make_shared<bool>(false);
  // Copied because the lookup may outlive the text behind the caller's views.
  std::string host_text(host);
  std::string context_text(context);
  internal::coroutine::Coroutine lookup =
      internal::coroutine::spawn([outcome, abandoned, host_text, context_text]() -> Async<void> {
        auto* job = internal::event_loop::native::make_typed_job<LookupJob, run_lookup>(
            LookupJob{host_text, nullptr, false});
        std::exception_ptr failure;
        int32_t code = 0;
        try {
          code = co_await internal::event_loop::perform_job_in_worker(job, context_text, false);
        } catch (const os_error::OSError& error) {
          // Adds the quoted host to the context, so the message tells which name could not be
          // looked up.
          failure = std::make_exception_ptr(
              os_error::OSError(error.error_number,
                                error.context + ": " + os_error::quote_string_literal(host_text)));
        } catch (...) {
          failure = std::current_exception();
        }
        // A lookup nobody waits for leaves the list with the job, and free_job below then releases
        // it.
        if (!failure && !*abandoned) {
          if (code == 0) {
            // Must be set before free_job, or the list would be freed there while the outcome
            // still points to it.
            job->taken = true;
            outcome->value = AddrInfoList(job->result);
          } else {
            outcome->value = gai_error_to_string(code);
          }
        }
        internal::event_loop::native::free_job(job);
        if (failure) std::rethrow_exception(failure);
      });
  std::exception_ptr error;
  try {
    co_await lookup.wait();
  } catch (...) {
    error = std::current_exception();
  }
  *abandoned = true;
  if (error) std::rethrow_exception(error);
  if (auto* list = std::get_if<AddrInfoList>(&outcome->value)) co_return std::move(*list);
  co_return std::get<std::string>(std::move(outcome->value));
}

// Connects without blocking the loop. An immediate success returns at once; a connect in progress
// is finished by waiting until the socket is writable.
Async<void> connect_handle(IoHandle& handle, const Addr& addr, std::string_view context) {
  internal::coroutine::check_cancellation();
  errno = 0;
  if (natives::wrenfold_async_connect(handle.fd, addr.data(), addr.size) == 0) co_return;
  int error = errno;
  if (error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK) {
    co_await handle.wait_write();
    errno = 0;
    // Writable only means that the attempt has ended. The socket's pending error tells how: 0 is
    // connected, a positive value such as ECONNREFUSED is the failure.
    int32_t pending = natives::wrenfold_async_getsockerr(handle.fd);
    if (pending < 0) pending = errno;
    if (pending > 0) throw os_error::OSError(pending, std::string(context));
    co_return;
  }
  if (error != 0) throw os_error::OSError(error, std::string(context));
}

// Tells the family by address size: 4 asks for 16 bytes, 6 for 28. Without a family any size but 0
// will do.
bool family_matches(int32_t size, std::optional<int32_t> family) {
  if (!family) return size != 0;
  return size == (*family == 4 ? ipv4_addr_size : ipv6_addr_size);
}

}  // namespace

ResolveHostnameError::ResolveHostnameError(std::string message)
    : message(std::move(message)),
      text_("ResolveHostnameError(" + os_error::quote_string_literal(this->message) + ")") {}

// The caller owns the returned descriptor and has to put it in a handle or close it.
int32_t make_tcp_socket(int32_t family, std::string_view context) {
  errno = 0;
  int32_t fd = natives::wrenfold_async_make_tcp_socket(family);
  if (fd < 0) throw os_error::OSError(errno, std::string(context));
  return fd;
}

Addr getsockname(int32_t fd, int32_t family, std::string_view context) {
  // The family sets the buffer size, and so must be that of the socket.
  Addr addr = Addr::empty(family);
  errno = 0;
  if (natives::wrenfold_async_getsockname(fd, addr.data(), addr.size) < 0 && errno != 0) {
    throw os_error::OSError(errno, std::string(context));
  }
  return addr;
}

bool is_ip_literal(std::string_view host) {
  // The view need not end in a null character, which the native call requires, hence the copy.
  return natives::wrenfold_async_is_ip_literal(std::string(host).c_str());
}

Tcp::Tcp(Addr local, std::shared_ptr<IoHandle> handle)
    : local_(local), handle_(std::move(handle)) {}

Tcp::~Tcp() {
  close();
}

int32_t Tcp::fd() const {
  return handle_ ? handle_->fd : -1;
}

void Tcp::close() {
  if (handle_ && handle_->fd >= 0) close_stream_handle(*handle_);
}

Async<int32_t> Tcp::_direct_read(char* dest, int32_t max_len) {
  co_return co_await handle_->read(reinterpret_cast<uint8_t*>(dest), 0, max_len, read_context);
}

// send(2) with MSG_NOSIGNAL on the readiness path, so that a peer that went away gives EPIPE
// instead of a signal.
Async<int32_t> Tcp::write_once(const char* src, int32_t len) {
  while (true) {
    errno = 0;
    int64_t n =
        natives::wrenfold_async_send(handle_->fd, reinterpret_cast<const uint8_t*>(src), len);
    if (n >= 0) co_return static_cast<int32_t>(n);
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      throw os_error::OSError(error, std::string(write_context));
    }
    co_await handle_->wait_write();
  }
}

Async<std::unique_ptr<Tcp>> Tcp::connect(const Addr& addr) {
  int32_t family = addr.family();
  int32_t fd = make_tcp_socket(family, connect_context);
  std::shared_ptr<IoHandle> handle =
      IoHandle::from_fd(fd, internal::fd_util::FileKind::Socket, true, false);
  std::exception_ptr failure;
  Addr local;
  try {
    errno = 0;
    if (natives::wrenfold_async_disable_nagle(handle->fd) < 0 && errno != 0) {
      throw os_error::OSError(errno, "@socket.Tcp::connect(): set TCP_NODELAY");
    }
    co_await connect_handle(*handle, addr, connect_context);
    // Read after connecting, because the system picks the local address and port during the
    // connect.
    local = getsockname(handle->fd, family, connect_context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    close_stream_handle(*handle);
    std::rethrow_exception(failure);
  }
  co_return std::make_unique<Tcp>(local, std::move(handle));
}

// Resolves the host, then races its addresses. Ipv4First and Ipv6First run a second pass for the
// other family only if the first found no winner; Any takes both families in list order.
Async<std::unique_ptr<Tcp>> Tcp::connect_to_host(std::string_view host, int32_t port,
                                                 IpProtocol protocol) {
  std::variant<AddrInfoList, std::string> lookup =
      co_await getaddrinfo(host, connect_to_host_context);
  if (auto* message = std::get_if<std::string>(&lookup)) throw ResolveHostnameError(*message);
  AddrInfoList list = std::get<AddrInfoList>(std::move(lookup));

  std::unique_ptr<Tcp> winner;
  // Shared by both passes, so when everything fails the caller gets the earliest recorded error,
  // even from the first pass.
  std::exception_ptr first_error;
  // One pass over the list for a family (nullopt: both), attempts 250 ms apart.
  auto pass = [&](std::optional<int32_t> family) -> Async<void> {
    co_await with_task_group([&](TaskGroup<void>& group) -> Async<void> {
      for (const addrinfo* entry = list.list; !natives::wrenfold_async_addrinfo_is_null(entry);
           entry = natives::wrenfold_async_addrinfo_get_next(entry)) {
        int32_t size = natives::wrenfold_async_addrinfo_addr_size(entry);
        // Skipped before the sleep, so an address of the wrong family costs no delay.
        if (!family_matches(size, family)) continue;
        Addr addr;
        addr.size = size;
        natives::wrenfold_async_addrinfo_fill_addr(entry, addr.data(), port);
        // The address is copied into the attempt, since the loop moves on while it is still
        // connecting.
        group.spawn_coroutine(
            [&, addr]() -> Async<void> {
              std::unique_ptr<Tcp> connection;
              std::exception_ptr error;
              try {
                connection = co_await Tcp::connect(addr);
              } catch (const Cancelled&) {
                // Passed on unrecorded, so a cancelled attempt is not reported as the reason for
                // the failure.
                throw;
              } catch (...) {
                error = std::current_exception();
              }
              if (error) {
                if (!first_error) first_error = error;
                std::rethrow_exception(error);
              }
              // Two attempts may both succeed before the group ends; the later one is closed so
              // that just one connection is returned.
              if (winner) {
                connection->close();
              } else {
                winner = std::move(connection);
              }
              group.return_immediately();
            },
            false, true);
        // Follows the last address as well, which gives that attempt its 250 ms. A single refused
        // address thus still takes about that long to fail.
        co_await sleep(250);
      }
    });
  };

  std::exception_ptr failure;
  try {
    switch (protocol) {
      case IpProtocol::Ipv4:
        co_await pass(4);
        break;
      case IpProtocol::Ipv6:
        co_await pass(6);
        break;
      case IpProtocol::Any:
        co_await pass(std::nullopt);
        break;
      case IpProtocol::Ipv4First:
        co_await pass(4);
        if (!winner) co_await pass(6);
        break;
      case IpProtocol::Ipv6First:
        co_await pass(6);
        if (!winner) co_await pass(4);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An error such as a cancellation can come after an attempt has won, and the caller will never
    // receive that connection.
    if (winner) winner->close();
    std::rethrow_exception(failure);
  }
  if (winner) co_return std::move(winner);
  if (first_error) std::rethrow_exception(first_error);
  if (protocol == IpProtocol::Ipv6) throw ResolveHostnameError("No available IPv6 address");
  throw ResolveHostnameError("No available IPv4 address");
}

}  // namespace async::socket

#pragma once
// Socket addresses, TCP connections and the TCP server of the runtime.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "async/async.h"
#include "async/io.h"

namespace async::internal::event_loop {
class IoHandle;
}

namespace async::socket {

// Text that is not a socket address.
struct InvalidAddr : std::exception {
  const char* what() const noexcept override { return "InvalidAddr"; }
};

// An IPv4 or IPv6 socket address held as the exact bytes of the system's sockaddr_in or
// sockaddr_in6, handed to connect, bind, accept and getsockname as they are.
struct Addr {
  // The structure's bytes; the first `size` are live. `size` is also the address length of the
  // system calls.
  std::array<uint8_t, 28> bytes{};
  int32_t size = 0;

  // "1.2.3.4:80" or "[::1]:443" or "[fe80::1%lo]:80"; never resolves host names.
  static Addr parse(std::string_view text);
  // ip in host order, the first dotted part in the top 8 bits.
  static Addr new_ipv4(uint32_t ip, int32_t port);
  static Addr new_ipv6(std::span<const uint8_t, 16> bytes, int32_t port, uint32_t scope_id);
  // The all-zero address of a family (4 gives IPv4, anything else IPv6).
  static Addr empty(int32_t family);

  // 6 for an IPv6 address, else 4.
  int32_t family() const;
  bool is_ipv6() const;
  int32_t port() const;

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
};

extern const int32_t ipv4_addr_size;
extern const int32_t ipv6_addr_size;
extern const std::array<uint8_t, 16> empty_ipv6_bytes;

void init_ip_addr(Addr& addr, uint32_t ip, int32_t port);
void init_ipv6_addr(Addr& addr, std::span<const uint8_t, 16> bytes, int32_t port,
                    uint32_t scope_id);

// The index of a network interface; 0 when there is none and the system set no error number.
// Raises OSError otherwise.
uint32_t if_nametoindex(std::string_view name, std::string_view context);

// A close-on-exec datagram socket (IPv4 for family 4, else IPv6); raises OSError.
int32_t make_udp_socket(int32_t family, bool reuse_port, std::string_view context);

// The datagram socket the interface-name lookup asks; -1 while there is none.
int32_t global_ifname_socket();

// ---------------------------------------------------------------------------------------------
// TCP connections

// Which resolved addresses connect_to_host tries.
enum class IpProtocol { Ipv4, Ipv6, Ipv4First, Ipv6First, Any };

// A host name that gives no usable address.
class ResolveHostnameError : public std::exception {
 public:
  explicit ResolveHostnameError(std::string message);
  const char* what() const noexcept override { return text_.c_str(); }
  std::string message;

 private:
  std::string text_;
};

// A TCP socket made close-on-exec; raises OSError.
int32_t make_tcp_socket(int32_t family, std::string_view context);
// The local address of a socket; raises OSError.
Addr getsockname(int32_t fd, int32_t family, std::string_view context);
// True for an IPv4 or IPv6 address literal (without brackets).
bool is_ip_literal(std::string_view host);

// One open TCP stream. Closed only by close() (or its destructor); never copied.
class Tcp final : public io::Reader, public io::Writer {
 public:
  // One connection to one address.
  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<std::unique_ptr<Tcp>> connect(const Addr& addr);
  // Resolves the host on a worker thread and tries its addresses 250 ms apart, the first
  // connection to succeed winning.
  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<std::unique_ptr<Tcp>> connect_to_host(std::string_view host, int32_t port,
                                                     IpProtocol protocol = IpProtocol::Any);

  Tcp(Addr local, std::shared_ptr<internal::event_loop::IoHandle> handle);
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;
  ~Tcp() override;

  io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;
  Async<int32_t> write_once(const char* src, int32_t len) override;

  // Detaches and closes the socket; a second call does nothing. Never raises.
  void close();
  int32_t fd() const;
  const Addr& local_address() const { return local_; }

 private:
  Addr local_;
  std::shared_ptr<internal::event_loop::IoHandle> handle_;
  io::ReaderBuffer buffer_;
};

// ---------------------------------------------------------------------------------------------
// TCP server

class TcpServer {
 public:
  using Handler = std::function<Async<void>(Tcp&, const Addr&)>;

  // Makes, configures, binds (on a worker thread) and listens; raises OSError.
  // Awaited in place: the caller keeps what the parameters refer to.
  static Async<std::unique_ptr<TcpServer>> create(const Addr& addr, bool dual_stack,
                                                  bool reuse_addr, bool reuse_port);

  TcpServer(Addr address, std::shared_ptr<internal::event_loop::IoHandle> handle);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();

  // The next connection and its peer's address.
  Async<std::pair<std::unique_ptr<Tcp>, Addr>> accept();
  // Accepts and serves each connection in its own task until failure or cancellation; never
  // returns normally. The listening socket is closed when it ends.
  Async<void> run_forever(Handler handler, bool allow_failure,
                          std::optional<int32_t> max_connections);
  void close();
  // The bound address (a requested port 0 replaced by the system's choice).
  const Addr& address() const { return address_; }

 private:
  Addr address_;
  std::shared_ptr<internal::event_loop::IoHandle> handle_;
};

}  // namespace async::socket

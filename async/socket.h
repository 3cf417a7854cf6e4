#pragma once
// Socket addresses, TCP connections and the TCP server of the runtime.

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace async::socket

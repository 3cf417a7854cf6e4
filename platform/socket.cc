/*
 * Wraps the system's socket, name lookup and interface calls around addresses held as plain bytes.
 * The init functions and the address list filler write such a buffer, the getters read it, and the
 * socket calls hand it to the kernel. The family field inside the buffer sets the length used by
 * accept, recvfrom, sendto and the UDP connect, so it must be filled in before those calls, even
 * where the address is only an output. Ports and IPv4 addresses are passed in host byte order and
 * stored in network order, while IPv6 addresses stay 16 bytes in network order.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::socket {
namespace {

// Copied out with memcpy because a byte buffer need not be aligned for a sockaddr. The field sits
// at the same place in both address types, so the family can be read before the type is known.
sa_family_t family_of(const uint8_t* addr) {
  sa_family_t family;
  std::memcpy(&family, addr + offsetof(sockaddr, sa_family), sizeof family);
  return family;
}

int set_int_option(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

int32_t wrenfold_async_ipv4_addr_size() {
  return sizeof(sockaddr_in);
}
int32_t wrenfold_async_ipv6_addr_size() {
  return sizeof(sockaddr_in6);
}

void wrenfold_async_init_ip_addr(uint8_t* addr, uint32_t ip, int32_t port) {
  sockaddr_in value{};
  value.sin_family = AF_INET;
  value.sin_port = htons(static_cast<uint16_t>(port));
  value.sin_addr.s_addr = htonl(ip);
  std::memcpy(addr, &value, sizeof value);
}

// Writes 28 bytes, and reads exactly 16 from `bytes`. The scope id is stored in host order, unlike
// the port.
void wrenfold_async_init_ipv6_addr(uint8_t* addr, const uint8_t* bytes, int32_t port,
                                   uint32_t scope_id) {
  sockaddr_in6 value{};
  value.sin6_family = AF_INET6;
  value.sin6_port = htons(static_cast<uint16_t>(port));
  value.sin6_flowinfo = 0;
  std::memcpy(&value.sin6_addr, bytes, 16);
  value.sin6_scope_id = scope_id;
  std::memcpy(addr, &value, sizeof value);
}

// Any family other than 4 gives an IPv6 address, so the buffer then needs 28 bytes. The result is
// the wildcard address with port 0, with its family set as the receiving calls need it.
void wrenfold_async_init_empty_addr(uint8_t* addr, int32_t family) {
  if (family == 4) {
    wrenfold_async_init_ip_addr(addr, 0, 0);
  } else {
    const uint8_t zero[16] = {};
    wrenfold_async_init_ipv6_addr(addr, zero, 0, 0);
  }
}

// sin_port and sin6_port share one offset, so this serves both families.
int32_t wrenfold_async_ip_addr_get_port(const uint8_t* addr) {
  uint16_t port;
  std::memcpy(&port, addr + offsetof(sockaddr_in, sin_port), sizeof port);
  return ntohs(port);
}

bool wrenfold_async_addr_is_ipv6(const uint8_t* addr) {
  return family_of(addr) == AF_INET6;
}

// Does not check the family. It reads bytes 8 to 23, which run past a 16-byte IPv4 address, so
// call it only for IPv6.
bool wrenfold_async_addr_is_ipv6_wildcard(const uint8_t* addr) {
  const uint8_t* bytes = addr + offsetof(sockaddr_in6, sin6_addr);
  for (int i = 0; i < 16; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// For IPv4 only: in an IPv6 address the same offset holds the flow information.
uint32_t wrenfold_async_ip_addr_get_ip(const uint8_t* addr) {
  uint32_t ip;
  std::memcpy(&ip, addr + offsetof(sockaddr_in, sin_addr), sizeof ip);
  return ntohl(ip);
}

bool wrenfold_async_addr_is_multicast(const uint8_t* addr) {
  switch (family_of(addr)) {
    case AF_INET6:
      return addr[offsetof(sockaddr_in6, sin6_addr)] == 0xFF;
    case AF_INET:
      return (addr[offsetof(sockaddr_in, sin_addr)] & 0xF0) == 0xE0;
    default:
      return false;
  }
}

int32_t wrenfold_async_addr_get_ipv6_bytes_offset() {
  return offsetof(sockaddr_in6, sin6_addr);
}

uint32_t wrenfold_async_addr_get_ipv6_scope_id(const uint8_t* addr) {
  uint32_t scope_id;
  std::memcpy(&scope_id, addr + offsetof(sockaddr_in6, sin6_scope_id), sizeof scope_id);
  return scope_id;
}

uint32_t wrenfold_async_if_nametoindex(int32_t socket, const char* name) {
  ifreq request{};
  size_t length = std::strlen(name);
  // The field holds 16 bytes with the closing zero, so 15 characters is the longest name. The
  // zeroed request supplies that closing zero, as only the characters are copied.
  if (length >= sizeof request.ifr_name) {
    errno = ENODEV;
    return 0;
  }
  std::memcpy(request.ifr_name, name, length);
  errno = 0;
  if (::ioctl(socket, SIOCGIFINDEX, &request) < 0) return 0;
  return static_cast<uint32_t>(request.ifr_ifindex);
}

int32_t wrenfold_async_make_udp_socket(int32_t family, bool reuse_port) {
  int fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !reuse_port) return fd;
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) < 0) {
    // close may change errno, so the cause of the failed option is kept across it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int32_t wrenfold_async_make_tcp_socket(int32_t family) {
  return ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int32_t wrenfold_async_disable_nagle(int32_t fd) {
  return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int32_t wrenfold_async_connect(int32_t fd, const uint8_t* addr, int32_t addr_len) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(addr), static_cast<socklen_t>(addr_len));
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come up.
int32_t wrenfold_async_getsockerr(int32_t fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
  return error;
}

// The length the kernel reports stays in a local, so the caller has to tell the address size from
// the family field.
int32_t wrenfold_async_getsockname(int32_t fd, uint8_t* addr, int32_t addr_len) {
  socklen_t length = static_cast<socklen_t>(addr_len);
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &length);
}

// Must come before bind, since Linux refuses to change this option on a bound socket.
int32_t wrenfold_async_set_ipv6_only(int32_t fd, bool value) {
  return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, value ? 1 : 0);
}

int32_t wrenfold_async_allow_reuse_addr(int32_t fd) {
  return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

int32_t wrenfold_async_allow_reuse_port(int32_t fd) {
  return set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
}

int32_t wrenfold_async_listen(int32_t fd) {
  return ::listen(fd, 128);
}

int32_t wrenfold_async_accept(int32_t fd, uint8_t* addr) {
  socklen_t length = family_of(addr) == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return ::accept4(fd, reinterpret_cast<sockaddr*>(addr), &length, SOCK_CLOEXEC);
}

// Failure is a positive errno here, not -1, so a test for a negative result would miss it.
int32_t wrenfold_async_bind(int32_t fd, const uint8_t* addr, int32_t addr_len) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(addr), static_cast<socklen_t>(addr_len)) < 0) {
    return errno;
  }
  return 0;
}

int32_t wrenfold_async_close(int32_t fd) {
  return ::close(fd);
}

// May take fewer than `len` bytes; the caller has to send the rest.
int64_t wrenfold_async_send(int32_t fd, const uint8_t* data, int64_t len) {
  return ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
}

// A successful lookup leaves a list that the caller must release with wrenfold_async_freeaddrinfo.
// `*system_errno` is written only for EAI_SYSTEM and otherwise keeps its old value.
int32_t wrenfold_async_getaddrinfo(const char* host, addrinfo** result, int32_t* system_errno) {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  // One entry per address: without a socket type each comes back once per type (stream,
  // datagram, raw), and a dead address would be dialled three times.
  hints.ai_socktype = SOCK_STREAM;
  *result = nullptr;
  errno = 0;
  int code = ::getaddrinfo(host, nullptr, &hints, result);
  if (code == EAI_SYSTEM) *system_errno = errno;
  return code;
}

void wrenfold_async_freeaddrinfo(addrinfo* list) {
  if (list != nullptr) ::freeaddrinfo(list);
}

bool wrenfold_async_addrinfo_is_null(const addrinfo* entry) {
  return entry == nullptr;
}

// The entry must not be null, and the one returned belongs to the same list, so it is gone once
// the list is freed.
const addrinfo* wrenfold_async_addrinfo_get_next(const addrinfo* entry) {
  return entry->ai_next;
}

// 0 marks an entry with no IPv4 or IPv6 address, which the filler below leaves uncopied.
int32_t wrenfold_async_addrinfo_addr_size(const addrinfo* entry) {
  if (entry == nullptr || entry->ai_addr == nullptr) return 0;
  if (entry->ai_family == AF_INET) return sizeof(sockaddr_in);
  if (entry->ai_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

void wrenfold_async_addrinfo_fill_addr(const addrinfo* entry, uint8_t* destination, int32_t port) {
  int32_t size = wrenfold_async_addrinfo_addr_size(entry);
  if (size == 0) return;
  std::memcpy(destination, entry->ai_addr, static_cast<size_t>(size));
  // The lookup is made without a service, so its addresses carry no port; it is put in here, at
  // the offset both families share.
  uint16_t network_port = htons(static_cast<uint16_t>(port));
  std::memcpy(destination + offsetof(sockaddr_in, sin_port), &network_port, sizeof network_port);
}

namespace {

socklen_t length_of(const uint8_t* addr) {
  return family_of(addr) == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

// The kernel overwrites `addr` with the sender. A datagram longer than `length` is cut and its
// remainder lost.
int64_t wrenfold_async_recvfrom(int32_t fd, uint8_t* buffer, int32_t offset, int32_t length,
                                uint8_t* addr) {
  socklen_t addr_length = length_of(addr);
  return ::recvfrom(fd, buffer + offset, static_cast<size_t>(length), 0,
                    reinterpret_cast<sockaddr*>(addr), &addr_length);
}

int64_t wrenfold_async_sendto(int32_t fd, const uint8_t* data, int32_t offset, int32_t length,
                              const uint8_t* addr) {
  return ::sendto(fd, data + offset, static_cast<size_t>(length), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(addr), length_of(addr));
}

// Connecting a datagram socket sends nothing; it fixes the peer for later sends and drops
// datagrams from others.
int32_t wrenfold_async_udp_client_connect(int32_t fd, const uint8_t* addr) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(addr), length_of(addr));
}

// Both addresses are in host order. An interface of 0 lets the kernel choose one.
int32_t wrenfold_async_join_multicast_group(int32_t fd, uint32_t group, uint32_t interface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

int32_t wrenfold_async_join_multicast_group_v6(int32_t fd, const uint8_t* group,
                                               uint32_t interface_index) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group, 16);
  request.ipv6mr_interface = interface_index;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
}

int32_t wrenfold_async_set_multicast_interface(int32_t fd, uint32_t addr) {
  in_addr value{};
  value.s_addr = htonl(addr);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value);
}

int32_t wrenfold_async_set_multicast_interface_v6(int32_t fd, uint32_t interface_index) {
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface_index,
                      sizeof interface_index);
}

int32_t wrenfold_async_set_multicast_ttl(int32_t fd, int32_t ttl, int32_t family) {
  return family == 4 ? set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)
                     : set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl);
}

int32_t wrenfold_async_set_multicast_loopback(int32_t fd, bool on, int32_t family) {
  return family == 4 ? set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0)
                     : set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

// A value below 1 leaves the system's setting in place. Options set before a failing one stay set,
// so -1 can leave keep-alive switched on.
int32_t wrenfold_async_enable_keepalive(int32_t fd, int32_t idle, int32_t count, int32_t interval) {
  if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) < 0) return -1;
  if (count >= 1 && set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, count) < 0) return -1;
  if (idle >= 1 && set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) < 0) return -1;
  if (interval >= 1 && set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval) < 0) return -1;
  return 0;
}

const char* wrenfold_async_if_indextoname(uint32_t index) {
  // One buffer per thread: the next call on the same thread overwrites the name, so copy it if it
  // must last.
  static thread_local char name[IF_NAMESIZE];
  return ::if_indextoname(index, name);
}

uint32_t wrenfold_async_find_ipv6_test_interface() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  constexpr unsigned wanted = IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST;
  for (ifaddrs* entry = list; entry != nullptr && found == 0; entry = entry->ifa_next) {
    // getifaddrs gives one entry per address, and an interface without one can have a null
    // ifa_addr.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    if ((entry->ifa_flags & wanted) != wanted) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&addr->sin6_addr)) found = ::if_nametoindex(entry->ifa_name);
  }
  ::freeifaddrs(list);
  return found;
}

// The 16 bytes have room for either form. inet_pton gives 1 only for a complete literal, so a
// short form such as "127.1" is not one.
bool wrenfold_async_is_ip_literal(const char* host) {
  in6_addr bytes;
  return ::inet_pton(AF_INET, host, &bytes) == 1 || ::inet_pton(AF_INET6, host, &bytes) == 1;
}

const char* wrenfold_async_gai_strerror(int32_t code) {
  return ::gai_strerror(code);
}
// The value is the C library's own, so callers ask for it to learn whether a lookup's code comes
// with an errno.
int32_t wrenfold_async_eai_system() {
  return EAI_SYSTEM;
}

}  // namespace platform::socket

#pragma once
// Socket system calls. Each native wraps one call and returns its result unchanged (negative
// with errno set on failure); callers turn results into errors. Addresses are the exact bytes of
// the system's sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes).

#include <cstdint>

struct addrinfo;

namespace platform::socket {

int32_t wrenfold_async_ipv4_addr_size();
int32_t wrenfold_async_ipv6_addr_size();
void wrenfold_async_init_ip_addr(uint8_t* addr, uint32_t ip, int32_t port);
void wrenfold_async_init_ipv6_addr(uint8_t* addr, const uint8_t* bytes, int32_t port,
                                   uint32_t scope_id);
int32_t wrenfold_async_ip_addr_get_port(const uint8_t* addr);
bool wrenfold_async_addr_is_ipv6(const uint8_t* addr);
bool wrenfold_async_addr_is_ipv6_wildcard(const uint8_t* addr);
uint32_t wrenfold_async_ip_addr_get_ip(const uint8_t* addr);
bool wrenfold_async_addr_is_multicast(const uint8_t* addr);
int32_t wrenfold_async_addr_get_ipv6_bytes_offset();
uint32_t wrenfold_async_addr_get_ipv6_scope_id(const uint8_t* addr);
// Family code written into an empty address of family 4 or 6.
void wrenfold_async_init_empty_addr(uint8_t* addr, int32_t family);

// The index of a network interface, asked through the given datagram socket; 0 with errno set
// when there is none.
uint32_t wrenfold_async_if_nametoindex(int32_t socket, const char* name);

// Sockets are made close-on-exec from the start, so no child can inherit one in between.
int32_t wrenfold_async_make_udp_socket(int32_t family, bool reuse_port);
int32_t wrenfold_async_make_tcp_socket(int32_t family);
int32_t wrenfold_async_disable_nagle(int32_t fd);
int32_t wrenfold_async_connect(int32_t fd, const uint8_t* addr, int32_t addr_len);
// The pending error of a socket, or -1 when it cannot be read.
int32_t wrenfold_async_getsockerr(int32_t fd);
int32_t wrenfold_async_getsockname(int32_t fd, uint8_t* addr, int32_t addr_len);
int32_t wrenfold_async_set_ipv6_only(int32_t fd, bool value);
int32_t wrenfold_async_allow_reuse_addr(int32_t fd);
int32_t wrenfold_async_allow_reuse_port(int32_t fd);
int32_t wrenfold_async_listen(int32_t fd);
// Accepts one connection, close-on-exec, filling addr (sized by its family field).
int32_t wrenfold_async_accept(int32_t fd, uint8_t* addr);
// bind(2); returns 0 or the errno.
int32_t wrenfold_async_bind(int32_t fd, const uint8_t* addr, int32_t addr_len);
int32_t wrenfold_async_close(int32_t fd);
// send(2) without SIGPIPE: a peer that went away gives EPIPE, never a signal.
int64_t wrenfold_async_send(int32_t fd, const uint8_t* data, int64_t len);

// Datagram, multicast, keep-alive and interface natives. Each returns the system call's result
// (negative with errno set on failure) unless said otherwise.
int64_t wrenfold_async_recvfrom(int32_t fd, uint8_t* buffer, int32_t offset, int32_t length,
                                uint8_t* addr);
int64_t wrenfold_async_sendto(int32_t fd, const uint8_t* data, int32_t offset, int32_t length,
                              const uint8_t* addr);
int32_t wrenfold_async_udp_client_connect(int32_t fd, const uint8_t* addr);
int32_t wrenfold_async_join_multicast_group(int32_t fd, uint32_t group, uint32_t interface);
int32_t wrenfold_async_join_multicast_group_v6(int32_t fd, const uint8_t* group,
                                               uint32_t interface_index);
int32_t wrenfold_async_set_multicast_interface(int32_t fd, uint32_t addr);
int32_t wrenfold_async_set_multicast_interface_v6(int32_t fd, uint32_t interface_index);
int32_t wrenfold_async_set_multicast_ttl(int32_t fd, int32_t ttl, int32_t family);
int32_t wrenfold_async_set_multicast_loopback(int32_t fd, bool on, int32_t family);
// SO_KEEPALIVE, then each of count, idle and interval that is at least 1; -1 at the first
// failure, else 0.
int32_t wrenfold_async_enable_keepalive(int32_t fd, int32_t idle, int32_t count, int32_t interval);
// The interface's name in a buffer of the native's own, or null.
const char* wrenfold_async_if_indextoname(uint32_t index);
// The first interface that is up, loopback, running and multicast-capable with an IPv6
// link-local address; 0 when there is none.
uint32_t wrenfold_async_find_ipv6_test_interface();

// True for an IPv4 or IPv6 address literal.
bool wrenfold_async_is_ip_literal(const char* host);

// Name lookup: getaddrinfo of host with AI_ADDRCONFIG, any family, type and protocol. Returns the
// resolver's code; for EAI_SYSTEM *system_errno receives errno.
int32_t wrenfold_async_getaddrinfo(const char* host, addrinfo** result, int32_t* system_errno);
void wrenfold_async_freeaddrinfo(addrinfo* list);
bool wrenfold_async_addrinfo_is_null(const addrinfo* entry);
const addrinfo* wrenfold_async_addrinfo_get_next(const addrinfo* entry);
int32_t wrenfold_async_addrinfo_addr_size(const addrinfo* entry);
void wrenfold_async_addrinfo_fill_addr(const addrinfo* entry, uint8_t* destination, int32_t port);
// The resolver's text for a code.
const char* wrenfold_async_gai_strerror(int32_t code);
int32_t wrenfold_async_eai_system();

}  // namespace platform::socket

/*
 * Exercises the socket natives against the real kernel over loopback, with no fake layer between.
 * The lookup test walks one result list and frees it, the datagram test passes a single address
 * buffer from bind to sending and connecting, and the last test covers keep-alive, interface
 * lookups and address predicates. Each test opens and closes its own descriptors, so none depends
 * on another.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace platform::socket {
namespace {

// A name lookup lists each address once, not once per socket type: every entry is a connect
// attempt, and a dead address must not be dialled three times.
TEST(SocketNatives, NameLookupListsEachAddressOnce) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    addrinfo* list = nullptr;
    int32_t system_errno = 0;
    ASSERT_EQ(wrenfold_async_getaddrinfo(host, &list, &system_errno), 0) << host;
    std::vector<std::string> seen;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      // The raw socket address is the key, so an address repeated for a second socket type
      // compares equal to the first.
      std::string bytes(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), bytes), 0) << host;
      seen.push_back(bytes);
    }
    // An empty list would pass the duplicate check without proving anything.
    EXPECT_GE(seen.size(), 1u) << host;
    wrenfold_async_freeaddrinfo(list);
  }
}

TEST(SocketNatives, DatagramsOverLoopback) {
  int32_t receiver = wrenfold_async_make_udp_socket(4, false);
  int32_t sender = wrenfold_async_make_udp_socket(4, false);
  ASSERT_GE(receiver, 0);
  uint8_t addr[16];
  wrenfold_async_init_ip_addr(addr, 0x7f000001, 0);
  ASSERT_EQ(wrenfold_async_bind(receiver, addr, sizeof addr), 0);
  // Binding to port 0 lets the kernel choose a free port; this call writes the choice back into
  // addr, which the send and the connect below use as their destination.
  ASSERT_EQ(wrenfold_async_getsockname(receiver, addr, sizeof addr), 0);
  EXPECT_NE(wrenfold_async_ip_addr_get_port(addr), 0);
  const uint8_t message[] = "xhello";
  // Offset 1 skips the "x" and length 5 stops before the terminating zero, so just "hello"
  // travels.
  EXPECT_EQ(wrenfold_async_sendto(sender, message, 1, 5, addr), 5);
  uint8_t buffer[16] = {};
  uint8_t from[16];
  wrenfold_async_init_ip_addr(from, 0, 0);
  EXPECT_EQ(wrenfold_async_recvfrom(receiver, buffer, 2, 10, from), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 2), 5), "hello");
  EXPECT_EQ(wrenfold_async_ip_addr_get_ip(from), 0x7f000001u);
  EXPECT_EQ(wrenfold_async_udp_client_connect(sender, addr), 0);
  EXPECT_EQ(wrenfold_async_set_multicast_ttl(sender, 2, 4), 0);
  EXPECT_EQ(wrenfold_async_set_multicast_loopback(sender, true, 4), 0);
  ::close(receiver);
  ::close(sender);
}

TEST(SocketNatives, KeepAliveAndInterfaces) {
  int32_t fd = wrenfold_async_make_tcp_socket(4);
  EXPECT_EQ(wrenfold_async_enable_keepalive(fd, 30, 3, 5), 0);
  EXPECT_EQ(wrenfold_async_enable_keepalive(fd, 0, 0, 0), 0);
  ::close(fd);
  int32_t probe = wrenfold_async_make_udp_socket(4, false);
  uint32_t lo = wrenfold_async_if_nametoindex(probe, "lo");
  ::close(probe);
  ASSERT_NE(lo, 0u);
  EXPECT_STREQ(wrenfold_async_if_indextoname(lo), "lo");
  EXPECT_EQ(wrenfold_async_if_indextoname(999999), nullptr);
  // Loopback carries no link-local IPv6 address on Linux, so nothing may qualify.
  wrenfold_async_find_ipv6_test_interface();
  uint8_t multicast[16];
  wrenfold_async_init_ip_addr(multicast, 0xe0000001, 0);
  EXPECT_TRUE(wrenfold_async_addr_is_multicast(multicast));
  EXPECT_TRUE(wrenfold_async_is_ip_literal("::1"));
  EXPECT_FALSE(wrenfold_async_is_ip_literal("localhost"));
}

}  // namespace
}  // namespace platform::socket

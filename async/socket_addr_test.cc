/*
 * Checks the address parser and the Addr accessors against exact results. The valid table compares
 * family, address bytes, port and scope id, which describe reads from the raw bytes of an Addr,
 * while the invalid table asks for InvalidAddr alone. Zone names are looked up on the system, so
 * those tests expect the index of the interface "lo" and, for an unknown name, an OSError that
 * quotes it. The last test pins the sizes of 16 and 28 bytes for the two families.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/socket.h"

namespace async::socket {
namespace {

struct Parsed {
  int family;
  std::array<uint8_t, 16> ip;  // IPv4 uses the first four bytes
  int port;
  uint32_t scope_id;
};

// Reads by the socket address layout: an IPv6 address starts at byte 8 and its scope id at byte
// 24, an IPv4 address starts at byte 4. Bytes that are not filled stay zero, so results can be
// compared as whole arrays.
Parsed describe(const Addr& addr) {
  Parsed parsed{addr.family(), {}, addr.port(), 0};
  if (addr.is_ipv6()) {
    std::copy_n(addr.data() + 8, 16, parsed.ip.begin());
    uint32_t scope;
    // The scope id is kept in host byte order, so zone 7 reads back as 7 without a swap.
    std::memcpy(&scope, addr.data() + 24, 4);
    parsed.scope_id = scope;
  } else {
    std::copy_n(addr.data() + 4, 4, parsed.ip.begin());
  }
  return parsed;
}

// The twelve bytes not listed become zero, which matches what describe leaves there for IPv4.
std::array<uint8_t, 16> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}

TEST(AddrParse, ValidAddresses) {
  std::array<uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  std::array<uint8_t, 16> six_and_v4 = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4};
  // A "::" after seven groups stands for the one group still missing, hence the two zero bytes at
  // the end.
  std::array<uint8_t, 16> seven_and_gap = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0};
  std::array<uint8_t, 16> link_local{};
  link_local[0] = 0xfe, link_local[1] = 0x80, link_local[15] = 1;
  struct Case {
    const char* text;
    Parsed expected;
  };
  // Numbers follow prefixes, not C rules: "0o177" is 64 + 56 + 7 = 127, but "010" is decimal 10.
  // An underscore may separate digits or follow a prefix.
  const Case cases[] = {
      {"127.0.0.1:0", {4, v4(127, 0, 0, 1), 0, 0}},
      {"0x7f.0.0.1:80", {4, v4(127, 0, 0, 1), 80, 0}},
      {"0b1111111.0.0.1:80", {4, v4(127, 0, 0, 1), 80, 0}},
      {"0o177.0.0.1:80", {4, v4(127, 0, 0, 1), 80, 0}},
      {"010.0.0.1:80", {4, v4(10, 0, 0, 1), 80, 0}},
      {"1_0.0.0.1:80", {4, v4(10, 0, 0, 1), 80, 0}},
      {"0x_f.0.0.1:80", {4, v4(15, 0, 0, 1), 80, 0}},
      {"1.2.3.4:+80", {4, v4(1, 2, 3, 4), 80, 0}},
      {"1.2.3.4:-0", {4, v4(1, 2, 3, 4), 0, 0}},
      {"1.2.3.4:65535", {4, v4(1, 2, 3, 4), 65535, 0}},
      {"[::1]:443", {6, loopback6, 443, 0}},
      {"[::]:8080", {6, {}, 8080, 0}},
      {"[::ffff:1.2.3.4]:80", {6, mapped, 80, 0}},
      {"[1:2:3:4:5:6:1.2.3.4]:80", {6, six_and_v4, 80, 0}},
      {"[1:2:3:4:5:6:7::]:80", {6, seven_and_gap, 80, 0}},
      {"[fe80::1%7]:80", {6, link_local, 80, 7}},
      {"[fe80::1%0x10]:80", {6, link_local, 80, 16}},
      {"[FE80:0:0:0:0:0:0:1]:80", {6, link_local, 80, 0}},
      {"[fe80::0x1]:80", {6, link_local, 80, 0}},
  };
  for (const Case& c : cases) {
    Parsed got = describe(Addr::parse(c.text));
    EXPECT_EQ(got.family, c.expected.family) << c.text;
    EXPECT_EQ(got.ip, c.expected.ip) << c.text;
    EXPECT_EQ(got.port, c.expected.port) << c.text;
    EXPECT_EQ(got.scope_id, c.expected.scope_id) << c.text;
  }
}

TEST(AddrParse, InvalidAddresses) {
  // Several cases sit just past a limit: 256 for a byte, 65536 for a port, five digits in a group,
  // or a "::" next to eight full groups.
  const char* cases[] = {
      "256.0.0.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "1.2.3.4:65536",
      "1.2.3.4:-1",
      "1.2.3.4:",
      "1.2.3.4",
      "[::1]",
      "[::1]:",
      "[::1]x80",
      "[1:2:3:4:5:6:7:8::]:80",
      "[1::2::3]:80",
      "[1:::2]:80",
      "[12345::1]:80",
      "[fe80::1%]:80",
      "[::1]]:80",
      "localhost:80",
      " 1.2.3.4:80",
      "1.2.3.4: 80",
      "_1.0.0.1:80",
      "1_.0.0.1:80",
      "1__0.0.0.1:80",
      "0x.0.0.1:80",
      "1.2.3.4:0x",
      "[1:2:3:4:5:6:7]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[:::]:80",
      "[::1.2.3]:80",

      "[1.2.3.4::]:80",
      "1.2.3.4:99999999999999999999999",
      "[1:2:3:4:5:6:7:1.2.3.4]:80",
      "[::1:2:3:4:5:6:1.2.3.4]:80",
      "",
  };
  for (const char* text : cases) {
    EXPECT_THROW(Addr::parse(text), InvalidAddr) << text;
  }
}

TEST(AddrParse, ZoneNamesAnInterface) {
  // Also after a loop has ended: its clean-up closed the lookup socket.
  for (bool after_a_loop : {false, true}) {
    if (after_a_loop) internal::event_loop::with_event_loop([]() -> Async<void> { co_return; }, 4);
    Addr addr = Addr::parse("[fe80::1%lo]:80");
    EXPECT_EQ(describe(addr).scope_id, if_nametoindex("lo", "test"));
    // Index 0 belongs to no interface, so this stops the check above from passing on two empty
    // results.
    EXPECT_NE(describe(addr).scope_id, 0u);
  }
}

TEST(AddrParse, UnknownInterfaceRaisesWithTheQuotedName) {
  try {
    Addr::parse("[fe80::1%no\"such]:80");
    FAIL() << "no error";
  } catch (const os_error::OSError& error) {
    EXPECT_EQ(error.context, "@socket.Addr::parse(): if_nametoindex(\"no\\\"such\")");
  }
}

TEST(Addr, ConstructorsAndAccessors) {
  Addr v4addr = Addr::new_ipv4(0x7f000001, 8080);
  EXPECT_EQ(v4addr.size, 16);
  EXPECT_EQ(v4addr.family(), 4);
  EXPECT_EQ(v4addr.port(), 8080);
  Addr empty6 = Addr::empty(6);
  EXPECT_EQ(empty6.size, 28);
  EXPECT_EQ(empty6.family(), 6);
  EXPECT_EQ(empty6.port(), 0);
  EXPECT_EQ(Addr::empty(4).size, 16);
  EXPECT_EQ(ipv4_addr_size, 16);
  EXPECT_EQ(ipv6_addr_size, 28);
  EXPECT_GE(global_ifname_socket(), 0);
}

}  // namespace
}  // namespace async::socket

/*
 * Parses socket address text into system address bytes, and keeps the datagram socket that
 * interface-name lookups need. Addr::parse picks the bracketed IPv6 or the plain IPv4 form; small
 * parsers return nothing on bad text, and the two form parsers turn that into InvalidAddr. Only
 * then are the bytes filled in by the platform functions. An IPv6 zone that is not a number goes
 * through if_nametoindex, which uses the shared ifname_socket. That socket is made at program
 * start, closed and remade by event loop hooks, and remade on demand by a lookup outside a loop.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/socket.h"
#include "platform/socket.h"

namespace async::socket {
namespace natives = platform::socket;

const int32_t ipv4_addr_size = natives::wrenfold_async_ipv4_addr_size();
const int32_t ipv6_addr_size = natives::wrenfold_async_ipv6_addr_size();
const std::array<uint8_t, 16> empty_ipv6_bytes{};

namespace {

// Letters run on past 'f' up to 35, and 99 stands for no digit; both are refused by the caller's
// comparison with the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned number: an optional 0x/0o/0b prefix (only 0x when the base is forced to 16),
// digits of that base, single underscores between digits or right after a prefix; 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text, int forced_base = 0) {
  int base = forced_base == 0 ? 10 : forced_base;
  size_t pos = 0;
  bool prefixed = false;
  // A leading 0 without a marker changes nothing, so "010" is ten. With base 16 forced, 'b' is a
  // plain digit: "0b1" reads as hexadecimal 0B1, which is 177.
  if (text.size() >= 2 && text[0] == '0') {
    char marker = text[1];
    int prefix_base = 0;
    if (marker == 'x' || marker == 'X') prefix_base = 16;
    if (forced_base == 0 && (marker == 'o' || marker == 'O')) prefix_base = 8;
    if (forced_base == 0 && (marker == 'b' || marker == 'B')) prefix_base = 2;
    if (prefix_base != 0) {
      base = prefix_base;
      pos = 2;
      prefixed = true;
    }
  }
  uint64_t value = 0;
  int digits = 0;
  bool after_underscore = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '_') {
      // Refuses "_1" and "1__2" but lets "0x_1" through, since a prefix counts as something before
      // the underscore.
      if (after_underscore || (digits == 0 && !prefixed)) return std::nullopt;
      after_underscore = true;
      continue;
    }
    int digit = digit_value(c);
    if (digit >= base) return std::nullopt;
    // The test comes before the multiplication, which would wrap round silently. In base 10,
    // 1844674407370955161 may still take a 5, giving exactly UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    ++digits;
    after_underscore = false;
  }
  // Catches empty text, a bare prefix such as "0x", and a trailing underscore.
  if (digits == 0 || after_underscore) return std::nullopt;
  return value;
}

std::optional<int32_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> value = parse_unsigned(text);
  // A minus sign is accepted only for zero, so "-0" gives 0 and "-1" fails, while "+80" gives 80.
  // A sign with nothing after it was already refused by parse_unsigned.
  if (!value || *value > 65535 || (negative && *value != 0)) return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    bool last = part == 3;
    // The dot must be missing in the fourth part and only there, so "1.2.3" and "1.2.3.4.5" both
    // fail.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::optional<uint64_t> value = parse_unsigned(text.substr(0, dot));
    if (!value || *value > 255) return std::nullopt;
    ip = (ip << 8) | static_cast<uint32_t>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return ip;
}

// Splits at ':' into groups; an empty piece has no groups.
bool split_groups(std::string_view piece, std::array<std::string_view, 9>& parts, int& count) {
  count = 0;
  if (piece.empty()) return true;
  while (true) {
    // Nine pieces still fit, one more than an address can have, and the callers' count checks
    // refuse them; a tenth would overrun the array.
    if (count == 9) return false;
    size_t colon = piece.find(':');
    parts[count++] = piece.substr(0, colon);
    if (colon == std::string_view::npos) return true;
    piece.remove_prefix(colon + 1);
  }
}

// Writes one group as two bytes, high byte first: "1f90" gives 0x1F, 0x90. The four-character
// limit includes a prefix, so "0xff" passes and "0x1ff" does not.
bool parse_group(std::string_view text, uint8_t* out) {
  if (text.empty() || text.size() > 4) return false;
  std::optional<uint64_t> value = parse_unsigned(text, 16);
  if (!value || *value > 0xFFFF) return false;
  out[0] = static_cast<uint8_t>(*value >> 8);
  out[1] = static_cast<uint8_t>(*value);
  return true;
}

// out must have room for two bytes per group. On failure the groups before the bad one are already
// written, so callers must drop the buffer.
bool parse_groups(std::span<const std::string_view> groups, uint8_t* out) {
  for (std::string_view group : groups) {
    if (!parse_group(group, out)) return false;
    out += 2;
  }
  return true;
}

void put_ipv4(uint32_t ip, uint8_t* out) {
  out[0] = static_cast<uint8_t>(ip >> 24);
  out[1] = static_cast<uint8_t>(ip >> 16);
  out[2] = static_cast<uint8_t>(ip >> 8);
  out[3] = static_cast<uint8_t>(ip);
}

// Without "::" all sixteen bytes must be spelled out. With it, the left groups fill from the
// front, the right groups are placed to end at the last byte, and the zeros already in the buffer
// form the gap. Empty groups fail in parse_group, so a stray single colon at either end is
// refused.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  if (text == "::") return bytes;
  size_t gap = text.find("::");
  std::array<std::string_view, 9> parts;
  int count = 0;
  if (gap == std::string_view::npos) {
    if (!split_groups(text, parts, count)) return std::nullopt;
    bool with_ipv4 = count > 0 && parts[count - 1].find('.') != std::string_view::npos;
    if (with_ipv4) {
      // A dotted tail takes the place of two groups, so six ordinary groups come before it.
      if (count != 7) return std::nullopt;
      std::optional<uint32_t> ip = parse_ipv4(parts[6]);
      if (!ip || !parse_groups({parts.data(), 6}, bytes.data())) return std::nullopt;
      put_ipv4(*ip, bytes.data() + 12);
      return bytes;
    }
    if (count != 8 || !parse_groups({parts.data(), 8}, bytes.data())) return std::nullopt;
    return bytes;
  }
  std::string_view left = text.substr(0, gap);
  std::string_view right = text.substr(gap + 2);
  // Three colons in a row get past this test but leave an empty first group on the right, which
  // parse_group refuses.
  if (right.find("::") != std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 9> right_parts;
  int right_count = 0;
  if (!split_groups(left, parts, count) || !split_groups(right, right_parts, right_count)) {
    return std::nullopt;
  }
  std::optional<uint32_t> ip;
  // A dotted part is looked for only at the very end; elsewhere the dot fails as a digit.
  if (right_count > 0 && right_parts[right_count - 1].find('.') != std::string_view::npos) {
    ip = parse_ipv4(right_parts[right_count - 1]);
    if (!ip) return std::nullopt;
    --right_count;
  }
  int groups = count + right_count + (ip ? 2 : 0);
  // The "::" has to stand for at least one group, so no more than seven of the eight can be
  // spelled out.
  if (groups > 7) return std::nullopt;
  if (!parse_groups({parts.data(), static_cast<size_t>(count)}, bytes.data())) return std::nullopt;
  uint8_t* right_out = bytes.data() + 2 * (8 - right_count - (ip ? 2 : 0));
  if (!parse_groups({right_parts.data(), static_cast<size_t>(right_count)}, right_out)) {
    return std::nullopt;
  }
  if (ip) put_ipv4(*ip, bytes.data() + 12);
  return bytes;
}

// A zone that reads as a 32-bit number is used directly without asking the system; anything else,
// including a larger number, is taken as an interface name.
uint32_t zone_scope_id(std::string_view zone) {
  std::optional<uint64_t> number = parse_unsigned(zone);
  if (number && *number < (uint64_t{1} << 32)) return static_cast<uint32_t>(*number);
  return if_nametoindex(zone, "@socket.Addr::parse()");
}

Addr parse_ipv6_form(std::string_view text) {
  size_t close = text.rfind(']');
  // The bounds test must come before the look at the next character. In "[::1]:443" the bracket is
  // at 4, so the host is the three characters from 1 and the port starts at 6.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    throw InvalidAddr{};
  }
  std::string_view host = text.substr(1, close - 1);
  std::string_view port_text = text.substr(close + 2);
  std::optional<std::string_view> zone;
  size_t percent = host.find('%');
  if (percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (zone->empty()) throw InvalidAddr{};
  }
  std::optional<std::array<uint8_t, 16>> bytes = parse_ipv6(host);
  std::optional<int32_t> port = parse_port(port_text);
  if (!bytes || !port) throw InvalidAddr{};
  // The zone is resolved last, so malformed text raises InvalidAddr before a lookup that may raise
  // OSError.
  uint32_t scope_id = zone ? zone_scope_id(*zone) : 0;
  return Addr::new_ipv6(*bytes, *port, scope_id);
}

// Shared by the loop hooks and the lookups; -1 means there is no socket and the next user has to
// make one.
int32_t ifname_socket = -1;

const char ifname_socket_context[] = "creating global socket object for interface name lookup";

// The lookup socket, numbered above the standard streams: made while one of them is closed, it
// would otherwise take that number, and the closed stream would read as open (to the runtime's
// standard streams set up after it, and to a child the program starts).
int32_t make_ifname_socket() {
  int32_t fd = make_udp_socket(4, false, ifname_socket_context);
  if (fd > 2) return fd;
  int32_t moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Saved at once, because the close below may change errno. The low-numbered original is closed
  // whether or not the copy succeeded.
  int error = errno;
  platform::socket::wrenfold_async_close(fd);
  if (moved < 0) throw os_error::OSError(error, ifname_socket_context);
  return moved;
}

// Made at program start so that zone lookups never fail for want of a socket; each event loop
// makes it again when an earlier loop's clean-up closed it.
struct IfnameSocketAtStart {
  IfnameSocketAtStart() {
    // An exception leaving a static initialiser would end the program through std::terminate, so
    // the message is printed here before aborting.
    try {
      ifname_socket = make_ifname_socket();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      std::abort();
    }
    internal::event_loop::register_hook(
        [] {
          if (ifname_socket < 0) ifname_socket = make_ifname_socket();
        },
        [] {
          if (ifname_socket < 0) return;
          // The variable is reset before the close, so even if the close raises, nobody goes on
          // using a number the system may have given to another file.
          int32_t fd = std::exchange(ifname_socket, -1);
          errno = 0;
          if (platform::socket::wrenfold_async_close(fd) < 0 && errno != 0) {
            throw os_error::OSError(errno,
                                    "closing global socket object for interface name lookup");
          }
        });
  }
} ifname_socket_at_start;

}  // namespace

// Text without an opening bracket can only be IPv4: "::1:80" splits at its last colon and then
// fails because "::1" has no four dotted parts.
Addr Addr::parse(std::string_view text) {
  if (!text.empty() && text[0] == '[') return parse_ipv6_form(text);
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw InvalidAddr{};
  std::optional<int32_t> port = parse_port(text.substr(colon + 1));
  std::optional<uint32_t> ip = parse_ipv4(text.substr(0, colon));
  if (!port || !ip) throw InvalidAddr{};
  return new_ipv4(*ip, *port);
}

Addr Addr::new_ipv4(uint32_t ip, int32_t port) {
  Addr addr;
  init_ip_addr(addr, ip, port);
  return addr;
}

Addr Addr::new_ipv6(std::span<const uint8_t, 16> bytes, int32_t port, uint32_t scope_id) {
  Addr addr;
  init_ipv6_addr(addr, bytes, port, scope_id);
  return addr;
}

Addr Addr::empty(int32_t family) {
  if (family == 4) return new_ipv4(0, 0);
  return new_ipv6(empty_ipv6_bytes, 0, 0);
}

int32_t Addr::family() const {
  return is_ipv6() ? 6 : 4;
}
bool Addr::is_ipv6() const {
  return natives::wrenfold_async_addr_is_ipv6(data());
}
int32_t Addr::port() const {
  return natives::wrenfold_async_ip_addr_get_port(data());
}

void init_ip_addr(Addr& addr, uint32_t ip, int32_t port) {
  // Cleared first so that an Addr that held an IPv6 address keeps none of its bytes behind the
  // shorter IPv4 structure.
  addr.bytes = {};
  natives::wrenfold_async_init_ip_addr(addr.data(), ip, port);
  addr.size = ipv4_addr_size;
}

void init_ipv6_addr(Addr& addr, std::span<const uint8_t, 16> bytes, int32_t port,
                    uint32_t scope_id) {
  addr.bytes = {};
  natives::wrenfold_async_init_ipv6_addr(addr.data(), bytes.data(), port, scope_id);
  addr.size = ipv6_addr_size;
}

namespace {

// A loop's clean-up closes the socket; a lookup made after that (outside any loop) makes it
// again instead of failing with EBADF.
int32_t ensure_ifname_socket() {
  if (ifname_socket < 0) ifname_socket = make_ifname_socket();
  return ifname_socket;
}

}  // namespace

uint32_t if_nametoindex(std::string_view name, std::string_view context) {
  // A string_view need not end in a null byte, which the C call relies on.
  std::string terminated(name);
  uint32_t index =
      natives::wrenfold_async_if_nametoindex(ensure_ifname_socket(), terminated.c_str());
  if (index != 0) return index;
  // Copied before the message is built, since the allocations there may change errno.
  int error = errno;
  if (error == 0) return 0;
  std::string message(context);
  message += ": if_nametoindex(";
  message += os_error::quote_string_literal(name);
  message += ")";
  throw os_error::OSError(error, std::move(message));
}

int32_t make_udp_socket(int32_t family, bool reuse_port, std::string_view context) {
  // Cleared so that the test after the call cannot pick up an error left by earlier code; a
  // negative result without an error number is returned, not raised.
  errno = 0;
  int32_t fd = natives::wrenfold_async_make_udp_socket(family, reuse_port);
  if (fd < 0 && errno != 0) throw os_error::OSError(errno, std::string(context));
  // The socket is made close-on-exec by the system call itself.
  return fd;
}

int32_t global_ifname_socket() {
  return ensure_ifname_socket();
}

}  // namespace async::socket

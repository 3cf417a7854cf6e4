/*
 * Finds the socket behind a loopback TCP connection by matching both its ends against the kernel's
 * socket tables, then looks for a process that holds it. Addresses from the caller and from the
 * tables are turned into the same End form, so one comparison serves IPv4 and IPv6. The inode that
 * loopback_tcp_inode returns is what process_tree_holds_socket takes, and 0 means no socket in
 * both. Nothing is kept between calls, so an answer describes only the moment /proc was read.
 */
#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_tree.h"

namespace platform {
namespace {

// One end of a connection as IPv6 address bytes (an IPv4 address mapped) and a port.
struct End {
  unsigned char address[16] = {};
  // Stays -1 for an address of neither family, which loopback_tcp_inode answers with 0.
  int port = -1;
};

bool same(const End& a, const End& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, 16) == 0;
}

// Gives the form ::ffff:a.b.c.d. Bytes 0 to 9 are not written, so `end` must come in with them
// zero, as a fresh End does.
void map_ipv4(const void* ipv4, End& end) {
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  std::memcpy(end.address + 12, ipv4, 4);
}

End end_of(const sockaddr* address) {
  End end;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    map_ipv4(&in.sin_addr, end);
    end.port = ntohs(in.sin_port);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(end.address, &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
  }
  return end;
}

// One address of /proc/net/tcp{,6}: 32-bit words in hexadecimal, each printed as the machine
// holds it, so its bytes are the address's bytes in network order once copied out.
bool parse_address(const char* hex, End& end) {
  const size_t length = std::strlen(hex);
  if (length != 8 && length != 32) return false;
  unsigned char bytes[16] = {};
  for (size_t word = 0; word * 8 < length; ++word) {
    char digits[9] = {};
    std::memcpy(digits, hex + word * 8, 8);
    // On a little-endian machine "0100007F" becomes 0x0100007F, stored as the bytes 7f 00 00 01:
    // 127.0.0.1.
    const uint32_t value = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (length == 8)
    map_ipv4(bytes, end);
  else
    std::memcpy(end.address, bytes, 16);
  return true;
}

bool is_loopback(const End& end) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char any[15] = {};
  if (std::memcmp(end.address, mapped, 12) == 0) return end.address[12] == 127;
  return std::memcmp(end.address, any, 15) == 0 && end.address[15] == 1;
}

uint64_t inode_in(const char* table, const End& local, const End& peer) {
  FILE* file = std::fopen(table, "re");
  if (file == nullptr) return 0;
  uint64_t found = 0;
  char line[512];
  std::fgets(line, sizeof line, file);  // the heading
  while (found == 0 && std::fgets(line, sizeof line, file) != nullptr) {
    char local_hex[33] = {};
    char peer_hex[33] = {};
    unsigned local_at = 0;
    unsigned peer_at = 0;
    unsigned long long inode = 0;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    if (std::sscanf(
            line, " %*d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %llu",
            local_hex, &local_at, peer_hex, &peer_at, &inode) != 5) {
      continue;
    }
    End row_local;
    End row_peer;
    if (!parse_address(local_hex, row_local) || !parse_address(peer_hex, row_peer)) continue;
    row_local.port = static_cast<int>(local_at);
    row_peer.port = static_cast<int>(peer_at);
    // A matching row whose inode is 0 leaves `found` at 0, so the scan goes on.
    if (same(row_local, local) && same(row_peer, peer)) found = inode;
  }
  std::fclose(file);
  return found;
}

bool holds_socket(int pid, const std::string& link) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(directory.c_str());
  // A process that has ended, or whose descriptors may not be listed, counts as not holding the
  // socket.
  if (fds == nullptr) return false;
  bool held = false;
  char target[64];
  while (!held) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    // readlinkat adds no terminator, so the length is compared first; a failed call gives -1 and
    // matches nothing. `link` has at most 29 characters, so a target cut off at 64 bytes cannot
    // match either.
    held = n == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), target, n) == 0;
  }
  ::closedir(fds);
  return held;
}

}  // namespace

uint64_t loopback_tcp_inode(const sockaddr* local, const sockaddr* peer) {
  const End near = end_of(local);
  const End far = end_of(peer);
  if (near.port < 0 || far.port < 0 || !is_loopback(near) || !is_loopback(far)) return 0;
  const uint64_t inode = inode_in("/proc/net/tcp", near, far);
  return inode != 0 ? inode : inode_in("/proc/net/tcp6", near, far);
}

bool process_tree_holds_socket(int root, uint64_t inode) {
  if (inode == 0) return false;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  if (holds_socket(root, link)) return true;
  std::vector<int> below;
  // Without a list of descendants the answer is no: only a descriptor actually seen counts as
  // held.
  if (list_descendants(root, below) < 0) return false;
  for (const int pid : below) {
    if (holds_socket(pid, link)) return true;
  }
  return false;
}

}  // namespace platform

#include "platform/loopback_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_tree.h"

namespace platform {
namespace {

// One address of /proc/net/tcp{,6}: 32-bit words in hexadecimal, each printed as the machine
// holds it, so its bytes are the address's bytes in network order once copied out.
bool is_loopback(const char* hex) {
  const size_t length = std::strlen(hex);
  if (length != 8 && length != 32) return false;
  unsigned char bytes[16] = {};
  for (size_t word = 0; word * 8 < length; ++word) {
    char digits[9] = {};
    std::memcpy(digits, hex + word * 8, 8);
    const uint32_t value = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  if (length == 8) return bytes[0] == 127;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char any[15] = {};
  if (std::memcmp(bytes, mapped, 12) == 0) return bytes[12] == 127;
  return std::memcmp(bytes, any, 15) == 0 && bytes[15] == 1;
}

uint64_t inode_in(const char* table, int local_port, int peer_port) {
  FILE* file = std::fopen(table, "re");
  if (file == nullptr) return 0;
  uint64_t found = 0;
  char line[512];
  std::fgets(line, sizeof line, file);  // the heading
  while (found == 0 && std::fgets(line, sizeof line, file) != nullptr) {
    char local[33] = {};
    char peer[33] = {};
    unsigned local_at = 0;
    unsigned peer_at = 0;
    unsigned long long inode = 0;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    if (std::sscanf(
            line, " %*d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %llu",
            local, &local_at, peer, &peer_at, &inode) != 5) {
      continue;
    }
    if (static_cast<int>(local_at) == local_port && static_cast<int>(peer_at) == peer_port &&
        is_loopback(local) && is_loopback(peer)) {
      found = inode;
    }
  }
  std::fclose(file);
  return found;
}

bool holds_socket(int pid, const std::string& link) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(directory.c_str());
  if (fds == nullptr) return false;
  bool held = false;
  char target[64];
  while (!held) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    held = n == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), target, n) == 0;
  }
  ::closedir(fds);
  return held;
}

}  // namespace

uint64_t loopback_tcp_inode(int local_port, int peer_port) {
  const uint64_t inode = inode_in("/proc/net/tcp", local_port, peer_port);
  return inode != 0 ? inode : inode_in("/proc/net/tcp6", local_port, peer_port);
}

bool process_tree_holds_socket(int root, uint64_t inode) {
  if (inode == 0) return false;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  if (holds_socket(root, link)) return true;
  std::vector<int> below;
  if (list_descendants(root, below) < 0) return false;
  for (const int pid : below) {
    if (holds_socket(pid, link)) return true;
  }
  return false;
}

}  // namespace platform

// Test support: a loopback port for a peer that cannot bind port 0 itself and say which port it
// got (node servers, nginx, tinyproxy).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testing_support {

// A loopback port that was free a moment ago. It is drawn at random from below the kernel's
// ephemeral range: a port that range gave out (every fake bound to port 0 by the tests running
// beside this one) would be taken again by the next such bind before the peer starts.
inline int free_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  if (ephemeral_low <= 11000) ephemeral_low = 32768;
  static thread_local std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, ephemeral_low - 1);
  for (;;) {
    int port = pick(draw);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace testing_support

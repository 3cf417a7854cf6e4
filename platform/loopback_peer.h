#pragma once
// Which process is at the far end of a loopback TCP connection, from /proc: an endpoint that
// serves only the processes it started tells them apart from any other process that learned its
// address and secret.

#include <sys/socket.h>

#include <cstdint>

namespace platform {

// The inode of the TCP socket of this network namespace whose own end is `local` and whose far
// end is `peer`, both loopback addresses (sockaddr_in or sockaddr_in6; /proc/net/tcp, then
// /proc/net/tcp6, where an IPv4 address may appear mapped); 0 when there is none. Both ends are
// compared whole, address and port: loopback holds many addresses, so a port alone names no
// connection.
uint64_t loopback_tcp_inode(const sockaddr* local, const sockaddr* peer);

// Whether `root` or a live process below it holds a descriptor of the socket `inode`.
bool process_tree_holds_socket(int root, uint64_t inode);

}  // namespace platform

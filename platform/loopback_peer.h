#pragma once
// Which process is at the far end of a loopback TCP connection, from /proc: an endpoint that
// serves only the processes it started tells them apart from any other process that learned its
// address and secret.

#include <cstdint>

namespace platform {

// The inode of the TCP socket of this network namespace whose local address is loopback port
// `local_port` and whose peer is loopback port `peer_port` (/proc/net/tcp, then /proc/net/tcp6,
// where an IPv4 loopback address may appear mapped); 0 when there is none.
uint64_t loopback_tcp_inode(int local_port, int peer_port);

// Whether `root` or a live process below it holds a descriptor of the socket `inode`.
bool process_tree_holds_socket(int root, uint64_t inode);

}  // namespace platform

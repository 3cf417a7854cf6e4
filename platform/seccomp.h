#pragma once
// A seccomp filter that keeps a confined program away from the servers of the user's other
// processes: it cannot make a unix-domain socket, so it cannot connect to one, pathname or
// abstract. socketpair stays allowed (both ends belong to the caller), and so do sockets of every
// other family. io_uring is refused as a whole, since its socket and connect operations would
// pass the filter unseen.
//
// A filter holds for the calling thread and everything it executes or starts afterwards, and
// cannot be lifted.

namespace platform {

// Installs the filter: socket(AF_UNIX, ...) fails with EACCES, io_uring_setup, io_uring_enter and
// io_uring_register with ENOSYS (as on a kernel without io_uring, so a program falls back to
// ordinary calls). Sets no-new-privileges first. Returns 0, or -1 with errno set (ENOTSUP on an
// architecture the filter does not know).
int seccomp_refuse_unix_sockets();

}  // namespace platform

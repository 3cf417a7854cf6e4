#include "platform/handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Closes both ends and gives the first error back in errno.
int fail_with(int error, int first, int second) {
  if (first >= 0) ::close(first);
  if (second >= 0) ::close(second);
  errno = error;
  return -1;
}

}  // namespace

int handover_socket(const char* bytes, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(ends[1], bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno == EAGAIN ? EMSGSIZE : errno, ends[0], ends[1]);
    sent += static_cast<size_t>(n);
  }
  ::close(ends[1]);
  // A process started with a standard stream closed would get the socket as that stream's
  // number, which the child's own standard streams then replace.
  if (ends[0] > 2) return ends[0];
  const int moved = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(ends[0]);
  if (moved < 0) errno = error;
  return moved;
}

int take_handover(int fd, std::string& out, size_t limit) {
  out.clear();
  char buffer[4096];
  while (true) {
    // Everything was sent before this process started, so nothing here may wait.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno, fd, -1);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return fail_with(EMSGSIZE, fd, -1);
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace platform

#include "platform/handover.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Every seal that keeps the bytes of a memory file as they are.
constexpr int content_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// `fd` itself when it is numbered above 2, else a close-on-exec copy above 2 (`fd` closed).
int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  if (moved < 0) errno = error;
  return moved;
}

// Reads `fd` to its end, at most `limit` bytes, into `out`, and closes it on every path: a socket
// without waiting (everything was sent before this process started), a file from where it stands.
int take_to_end(int fd, std::string& out, size_t limit, bool socket) {
  char buffer[65536];
  while (true) {
    const ssize_t n = socket ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                             : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno, fd, -1);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return fail_with(EMSGSIZE, fd, -1);
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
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
  return above_standard_streams(ends[0]);
}

int sealed_handover_file(const char* bytes, size_t size) {
  const int fd = ::memfd_create("halyard-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(errno, fd, -1);
    written += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::fcntl(fd, F_ADD_SEALS, content_seals) != 0)
    return fail_with(errno, fd, -1);
  return above_standard_streams(fd);
}

int map_sealed_handover(int fd, std::string_view& out, size_t limit) {
  out = {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return fail_with(errno == EINVAL ? EPERM : errno, fd, -1);
  if ((seals & content_seals) != content_seals) return fail_with(EPERM, fd, -1);
  // Sealed, its bytes and size stay what they are: seen in place, with no copy made of them.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail_with(errno, fd, -1);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return fail_with(errno, fd, -1);
  const size_t size = status.st_size > at ? static_cast<size_t>(status.st_size - at) : 0;
  if (size > limit) return fail_with(EMSGSIZE, fd, -1);
  if (size == 0) {
    ::close(fd);
    return 0;
  }
  void* const mapped =
      ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail_with(errno, fd, -1);
  ::close(fd);
  out = std::string_view(static_cast<const char*>(mapped) + at, size);
  return 0;
}

int handover_descriptor(std::string_view text) {
  if (text.empty() || text.size() > 9) return -1;
  int fd = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return -1;
    fd = fd * 10 + (digit - '0');
  }
  return fd > 2 ? fd : -1;
}

int take_handover(int fd, std::string& out, size_t limit) {
  out.clear();
  return take_to_end(fd, out, limit, true);
}

}  // namespace platform

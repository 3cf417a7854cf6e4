/*
 * Closes ranges of descriptors, names them under /proc, and passes single ones between processes
 * over a Unix socket. Sender and receiver share one message shape, a byte of data with a
 * descriptor in the control part, and the receiver refuses a message whose control part differs.
 */
#include "platform/descriptors.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

#ifdef __NR_close_range
constexpr long nr_close_range = __NR_close_range;
#else
constexpr long nr_close_range = 436;  // the same on every architecture
#endif

// A message of one byte with room for one descriptor, over `byte` and `control`.
msghdr one_byte_message(char& byte, iovec& data, char* control, size_t control_size) {
  // The message only points at the caller's byte, iovec and control buffer, so they must live
  // until the call that uses it.
  data = iovec{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = control_size;
  return message;
}

}  // namespace

int close_descriptors_from(unsigned first) {
  // The upper bound ~0U leaves the range open: a first of 3 keeps just the three standard streams.
  return static_cast<int>(syscall(nr_close_range, first, ~0U, 0U));
}

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int send_descriptor(int socket, int fd) {
  char byte = 'd';
  iovec data{};
  // A plain char array has no alignment guarantee that suits the cmsghdr written into it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_byte_message(byte, data, control, sizeof control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int received_descriptor(int socket, bool wait) {
  char byte = 0;
  iovec data{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_byte_message(byte, data, control, sizeof control);
  // The descriptor arrives with close-on-exec already set, so no exec in another thread can
  // inherit it in between. End of stream counts as failure too.
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT)) <= 0) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    errno = EPROTO;
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace platform

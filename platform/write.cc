/*
 * Both writers run one retry loop and differ only in the system call: each passes a lambda that
 * writes the tail left after `done` bytes.
 */
#include "platform/write.h"

#include <errno.h>
#include <unistd.h>

namespace platform {
namespace {

// Calls `write_some(done)` until every byte is written.
template <class WriteSome>
int write_until_done(std::string_view bytes, WriteSome write_some) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write_some(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  return write_until_done(
      bytes, [&](size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

int pwrite_all(int fd, std::string_view bytes, int64_t offset) {
  return write_until_done(bytes, [&](size_t done) {
    // The file offset moves with the count: from offset 100 with 5 bytes done, the next call
    // writes at 105.
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                    static_cast<off_t>(offset + int64_t(done)));
  });
}

}  // namespace platform

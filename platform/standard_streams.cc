#include "platform/standard_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace platform {

namespace {

// Bit n is set when descriptor n was closed; written once, before any thread starts.
unsigned closed_at_start = 0;

// Follows at most as many links as the kernel does when it resolves a path.
constexpr int max_link_hops = 40;

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// n when `canonical_dir`/`name` is "<this process's descriptor directory>/<n>": /proc/<pid>/fd,
// or a thread's /proc/<pid>/task/<tid>/fd; -1 otherwise.
int descriptor_in(std::string_view canonical_dir, std::string_view name) {
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  if (!canonical_dir.starts_with(own) || !canonical_dir.ends_with("/fd")) return -1;
  std::string_view thread = canonical_dir.substr(own.size());
  thread.remove_suffix(2);
  if (!thread.empty()) {
    // "task/<tid>/"
    if (!thread.starts_with("task/") || !thread.ends_with('/')) return -1;
    if (!all_digits(thread.substr(5, thread.size() - 6))) return -1;
  }
  if (!all_digits(name)) return -1;
  int number = 0;
  for (char c : name)
    number = number * 10 + (c - '0');
  return number;
}

}  // namespace

int fill_closed_standard_streams() {
  int answer = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed_at_start |= 1u << fd;
    // The lowest free number is the closed one, as the lower ones are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      answer = -1;
    } else if (opened != fd) {
      // Something else holds the lower numbers' place; move the stream where it belongs.
      const int moved = ::dup2(opened, fd);
      const int saved = errno;
      ::close(opened);
      errno = saved;
      if (moved < 0) answer = -1;
    }
  }
  return answer;
}

bool standard_stream_was_closed(int fd) {
  return fd >= 0 && fd <= 2 && (closed_at_start & (1u << fd)) != 0;
}

int descriptor_named_by(const char* path) {
  std::string current = path;
  for (int hop = 0; hop < max_link_hops; ++hop) {
    const size_t slash = current.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : current.substr(0, slash);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return -1;
    const std::string canonical_dir = resolved;
    ::free(resolved);
    if (const int fd = descriptor_in(canonical_dir, name); fd >= 0) return fd;
    const std::string place = (canonical_dir == "/" ? std::string() : canonical_dir) + "/" + name;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(place.c_str(), target, sizeof target);
    if (length < 0 || size_t(length) >= sizeof target) return -1;
    const std::string_view link(target, size_t(length));
    current = link.starts_with('/') ? std::string(link)
                                    : (canonical_dir == "/" ? std::string() : canonical_dir) + "/" +
                                          std::string(link);
  }
  return -1;
}

void write_line_to_stderr(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd writable{STDERR_FILENO, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&writable, 1, 1000) > 0) continue;
    return;
  }
}

}  // namespace platform

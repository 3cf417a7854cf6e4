#include "platform/pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace platform {
namespace {

// Writes `text` whole to the /proc file at `path`; the kernel takes such a write in one piece.
bool write_proc_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = std::strlen(text);
  const ssize_t written = ::write(fd, text, length);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written == static_cast<ssize_t>(length);
}

// The user and group of this process, mapped to themselves in the user namespace it has just
// entered. Supplementary groups must be switched off before an unprivileged process may map a
// group.
bool map_self(uid_t uid, gid_t gid) {
  char line[64];
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(uid),
                static_cast<unsigned>(uid));
  if (!write_proc_file("/proc/self/uid_map", line)) return false;
  if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT) return false;
  std::snprintf(line, sizeof line, "%u %u 1\n", static_cast<unsigned>(gid),
                static_cast<unsigned>(gid));
  return write_proc_file("/proc/self/gid_map", line);
}

}  // namespace

int enter_new_pid_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return 0;
  if (errno != EPERM) return -1;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return -1;
  // The user namespace is entered for good: without its maps this process runs as the overflow
  // user, which the caller must not hand to anything it starts.
  if (!map_self(uid, gid)) return -2;
  return 0;
}

bool pid_namespace_possible() {
  // The child shares this process's memory and runs while this thread waits (a vfork), so its
  // start copies nothing; it ends at once.
  alignas(16) static thread_local char stack[16 * 1024];
  const auto end_at_once = [](void*) -> int { return 0; };
  for (const int namespaces : {CLONE_NEWPID, CLONE_NEWUSER | CLONE_NEWPID}) {
    const int child = ::clone(end_at_once, stack + sizeof stack,
                              CLONE_VM | CLONE_VFORK | namespaces | SIGCHLD, nullptr);
    if (child < 0) continue;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  }
  return false;
}

int die_with_parent() {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

}  // namespace platform

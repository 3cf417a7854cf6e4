#include "platform/pid_namespace.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "platform/user_namespace.h"

namespace platform {

int enter_new_pid_namespace() {
  if (::unshare(CLONE_NEWPID) == 0) return 0;
  if (errno != EPERM) return -1;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return -1;
  // The user namespace is entered for good: without its maps this process runs as the overflow
  // user, which the caller must not hand to anything it starts.
  if (map_self_in_user_namespace(uid, gid) != 0) return -2;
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

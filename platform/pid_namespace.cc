#include "platform/pid_namespace.h"

#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/short_child.h"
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
  // The child makes the namespace by the calls halyard-contain makes it with (a filter of the
  // environment may refuse unshare and let clone make namespaces), maps included: root without
  // capabilities may enter a user namespace but not map itself there. It ends at once, its
  // namespaces with it.
  const auto try_entering = [](void*) -> int {
    if (::unshare(CLONE_NEWPID) == 0) return 0;
    if (errno != EPERM) return 1;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return 1;
    return try_mapping_self_in_user_namespace(uid, gid) == 0 ? 0 : 1;
  };
  return status_of_short_child(try_entering, nullptr) == 0;
}

int die_with_parent() {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

}  // namespace platform

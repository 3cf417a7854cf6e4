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

bool pid_namespace_possible(UnmappedUserNamespace* unmapped) {
  // The child makes the namespace by the calls halyard-contain makes it with (a filter of the
  // environment may refuse unshare and let clone make namespaces), maps included: root without
  // capabilities may enter a user namespace but not map itself there. It ends at once, its
  // namespaces with it, and says a refused map in the memory it shares with this process.
  const auto try_entering = [](void* said) -> int {
    if (::unshare(CLONE_NEWPID) == 0) return 0;
    if (errno != EPERM) return 1;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return 1;
    UnmappedUserNamespace& refusal = *static_cast<UnmappedUserNamespace*>(said);
    if (try_mapping_self_in_user_namespace(uid, gid, &refusal.refused_write) == 0) return 0;
    refusal.error = errno;
    return 1;
  };
  UnmappedUserNamespace refusal;
  const bool possible = status_of_short_child(try_entering, &refusal) == 0;
  if (unmapped != nullptr) *unmapped = possible ? UnmappedUserNamespace{} : refusal;
  return possible;
}

int die_with_parent() {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
}

}  // namespace platform

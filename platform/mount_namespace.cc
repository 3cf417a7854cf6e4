#include "platform/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "platform/user_namespace.h"

namespace platform {

static_assert(mount_read_only == MOUNT_ATTR_RDONLY && mount_no_setid == MOUNT_ATTR_NOSUID &&
              mount_no_devices == MOUNT_ATTR_NODEV);

namespace {

// Propagation private throughout: no mount made elsewhere later reaches these mounts, and none
// made here reaches elsewhere.
int make_mounts_private() {
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// Whether the system allows no user namespace at all (its limit is 0): a refusal that lasts,
// unlike the limit of how many there may be, which a sibling's namespaces can reach for a while.
bool user_namespaces_switched_off() {
  const int fd = ::open("/proc/sys/user/max_user_namespaces", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return got >= 1 && text[0] == '0' && (got == 1 || text[1] == '\n');
}

// The refusals of a namespace or of its mounts that hold for good on this machine: the kernel or
// a security policy refuses it (EPERM, EACCES), the kernel lacks it or the root is no mount
// (EINVAL), or user namespaces are switched off (ENOSPC with a limit of 0).
bool lasting_refusal(int error) {
  if (error == EPERM || error == EACCES || error == EINVAL) return true;
  return error == ENOSPC && user_namespaces_switched_off();
}

}  // namespace

int enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return -1;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
    if (map_self_in_user_namespace(uid, gid) != 0) return -2;
  }
  if (make_mounts_private() != 0) return -2;
  return 0;
}

int private_mount_namespace_possible() {
  // The child shares this process's memory and runs while this thread waits (a vfork), so its
  // start copies nothing; it answers with its exit status and ends at once, its namespaces with
  // it. Without maps it is the overflow user, which the change of propagation does not mind.
  alignas(16) static thread_local char stack[16 * 1024];
  const auto try_private = [](void*) -> int { return make_mounts_private() == 0 ? 0 : errno; };
  int refused = 0;
  for (const int namespaces : {CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWNS}) {
    const int child = ::clone(try_private, stack + sizeof stack,
                              CLONE_VM | CLONE_VFORK | namespaces | SIGCHLD, nullptr);
    if (child < 0) {
      refused = errno;
      if (refused == EPERM) continue;
      break;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
      errno = ECHILD;
      return -1;
    }
    if (WEXITSTATUS(status) == 0) return 1;
    refused = WEXITSTATUS(status);
    break;
  }
  const bool lasting = lasting_refusal(refused);
  errno = refused;
  return lasting ? 0 : -1;
}

int clone_mount_tree(const char* path) {
  return ::open_tree(AT_FDCWD, path,
                     OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
}

int add_mount_attributes(int dir_fd, const char* path, uint64_t attributes, bool recursive) {
  mount_attr attr{};
  attr.attr_set = attributes;
  unsigned int flags = AT_SYMLINK_NOFOLLOW;
  if (path[0] == '\0') flags |= AT_EMPTY_PATH;
  if (recursive) flags |= AT_RECURSIVE;
  return ::mount_setattr(dir_fd, path, flags, &attr, sizeof attr);
}

int bind_mount_over_itself(const char* path) {
  return ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr);
}

int attach_mount_tree(int tree_fd, const char* path) {
  return ::move_mount(tree_fd, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH);
}

}  // namespace platform

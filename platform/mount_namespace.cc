#include "platform/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "platform/short_child.h"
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

// The refusals of a namespace or of its mounts that hold for good on this machine: the kernel
// lacks the call (ENOSYS, which a filter of the environment also answers) or a security policy or
// filter refuses it (EPERM, EACCES), the kernel lacks the namespace or the root is no mount
// (EINVAL), or user namespaces are switched off (ENOSPC with a limit of 0).
bool lasting_refusal(int error) {
  if (error == ENOSYS || error == EPERM || error == EACCES || error == EINVAL) return true;
  return error == ENOSPC && user_namespaces_switched_off();
}

// enter_private_mount_namespace, naming in `call` the call that failed; a user namespace entered
// gets its maps only when `mapped`.
int enter_naming_call(const char*& call, bool mapped) {
  call = "unshare";
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return -1;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
    if (mapped && map_self_in_user_namespace(uid, gid) != 0) return -2;
  }
  call = "mount";
  if (make_mounts_private() != 0) return -2;
  return 0;
}

// Runs in the short-lived child: enters the namespace as the sandbox does, then copies a mount,
// seals the copy and mounts it again, each call once, on /dev/null as the sandbox does (a copy of
// one file, so it costs the same on every machine). Records the call that failed and its errno in
// the MountNamespaceTry it is given, which it shares with the process that waits for it.
int try_every_call(void* trial_pointer) {
  MountNamespaceTry& trial = *static_cast<MountNamespaceTry*>(trial_pointer);
  const char* call = nullptr;
  const auto failed = [&] {
    trial.call = call;
    trial.error = errno;
    return 1;
  };
  // Its user namespace, if it needs one, goes without maps: it shares the memory of a process
  // that may be undumpable, whose /proc files, the maps among them, then belong to root. Without
  // them it is the overflow user, which the calls below do not mind.
  if (enter_naming_call(call, false) != 0) return failed();
  call = "open_tree";
  constexpr const char* copied = "/dev/null";
  const int tree = clone_mount_tree(copied);
  if (tree < 0) return failed();
  call = "mount_setattr";
  if (add_mount_attributes(tree, "", mount_read_only | mount_no_setid | mount_no_devices, true) !=
      0)
    return failed();
  call = "move_mount";
  if (attach_mount_tree(tree, copied) != 0) return failed();
  return 0;
}

}  // namespace

int enter_private_mount_namespace() {
  const char* call = nullptr;
  return enter_naming_call(call, true);
}

MountNamespaceTry private_mount_namespace_possible() {
  MountNamespaceTry trial;
  const int status = status_of_short_child(try_every_call, &trial);
  if (status < 0) return {-1, "clone", errno};
  if (status == 0) return {};
  trial.answer = lasting_refusal(trial.error) ? 0 : -1;
  return trial;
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

namespace {

// Closes `fd` and answers -1 with the errno of the failure before it.
int fail_closing(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// A new empty tmpfs, detached, as a descriptor; -1 with errno set.
int new_empty_mount() {
  const int context = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return -1;
  if (::fsconfig(context, FSCONFIG_SET_STRING, "mode", "0555", 0) != 0 ||
      ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return fail_closing(context);
  const int mount =
      ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  if (mount < 0) return fail_closing(context);
  ::close(context);
  return mount;
}

}  // namespace

int mount_empty_over(const char* path, bool file) {
  int tree = new_empty_mount();
  if (tree < 0) return -1;
  if (file) {
    const int made = ::openat(tree, "empty", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
    if (made < 0) return fail_closing(tree);
    ::close(made);
    const int copy = ::open_tree(tree, "empty", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (copy < 0) return fail_closing(tree);
    ::close(tree);
    tree = copy;
  }
  if (add_mount_attributes(tree, "", mount_read_only, false) != 0 ||
      attach_mount_tree(tree, path) != 0)
    return fail_closing(tree);
  ::close(tree);
  return 0;
}

int mount_copy_over(const char* from, const char* path) {
  const int tree =
      ::open_tree(AT_FDCWD, from, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
  if (tree < 0) return -1;
  if (attach_mount_tree(tree, path) != 0) return fail_closing(tree);
  ::close(tree);
  return 0;
}

}  // namespace platform

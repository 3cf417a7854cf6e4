#include "platform/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/short_child.h"
#include "platform/user_namespace.h"

namespace platform {

static_assert(mount_read_only == MOUNT_ATTR_RDONLY && mount_no_setid == MOUNT_ATTR_NOSUID &&
              mount_no_devices == MOUNT_ATTR_NODEV);

namespace {

// The kernel's requests on process and namespace descriptors, newer than this system's headers.
constexpr unsigned long pidfd_get_mount_namespace = _IO(0xFF, 3);
constexpr unsigned long pidfd_get_user_namespace = _IO(0xFF, 9);
constexpr unsigned long namespace_get_user_namespace = _IO(0xb7, 0x1);
constexpr unsigned long namespace_get_type = _IO(0xb7, 0x3);
constexpr unsigned long namespace_get_mount_namespace_id = _IOR(0xb7, 0x5, uint64_t);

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
// gets its maps as a try makes them where `trying` (platform/user_namespace.h).
int enter_naming_call(const char*& call, bool trying) {
  call = "unshare";
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return -1;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
    const int mapped = trying ? try_mapping_self_in_user_namespace(uid, gid, &call)
                              : map_self_in_user_namespace(uid, gid, &call);
    if (mapped != 0) return -2;
  }
  call = "mount";
  if (make_mounts_private() != 0) return -2;
  return 0;
}

// Closes `fd` and answers -1 with the errno of the failure before it.
int fail_closing(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// A new empty tmpfs, detached, as a descriptor; -1 with errno set and the failing call named.
int new_empty_mount(const char*& call) {
  call = "fsopen";
  const int context = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return -1;
  call = "fsconfig";
  if (::fsconfig(context, FSCONFIG_SET_STRING, "mode", "0555", 0) != 0 ||
      ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
    return fail_closing(context);
  call = "fsmount";
  const int mount =
      ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  if (mount < 0) return fail_closing(context);
  ::close(context);
  return mount;
}

// Writes `folder`/`name` (`folder` alone for an empty name) into `text`; false when it does not
// fit. It allocates nothing: it also runs in a short child sharing a threaded process's memory.
bool joined_path(char (&text)[PATH_MAX], const char* folder, const char* name) {
  const int length = name[0] == '\0' ? std::snprintf(text, sizeof text, "%s", folder)
                                     : std::snprintf(text, sizeof text, "%s/%s", folder, name);
  return length >= 0 && length < static_cast<int>(sizeof text);
}

// A copy of `name` in the new file system `tree` (its root for an empty name), which is attached
// over `folder` for a moment and detached again: a kernel before 6.15 copies nothing out of a
// mount that is attached nowhere. Nothing else runs in this namespace meanwhile.
int copy_through_folder(int tree, const char* name, const char* folder, const char*& call) {
  char copied[PATH_MAX];
  if (!joined_path(copied, folder, name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  call = "move_mount";
  if (attach_mount_tree(tree, folder) != 0) return -1;
  call = "open_tree";
  const int copy =
      ::open_tree(AT_FDCWD, copied, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
  const int saved = errno;
  call = "umount2";
  if (::umount2(folder, MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
    return copy < 0 ? -1 : fail_closing(copy);
  call = "open_tree";
  errno = saved;
  return copy;
}

// A detached copy of `part`, a descriptor of `name` in the new file system `tree` (of its root
// for an empty name): by the descriptor, or through `folder` where the kernel copies nothing of a
// mount attached nowhere (EINVAL). -1 with errno set and the failing call named.
int detached_copy(int tree, int part, const char* name, const char* folder, const char*& call) {
  call = "open_tree";
  const int copy = ::open_tree(part, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
  if (copy >= 0 || errno != EINVAL) return copy;
  return copy_through_folder(tree, name, folder, call);
}

// An empty read-only file of its own, detached, as a descriptor, made in the new file system
// `tree` (which it closes) to cover `path`; -1 with errno set and the failing call named.
int new_empty_file_mount(int tree, const char* path, const char*& call) {
  call = "openat";
  const int made = ::openat(tree, "empty", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
  if (made < 0) return fail_closing(tree);
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  int copy = -1;
  if (slash == nullptr || !joined_path(folder, path, "")) {
    errno = EINVAL;
  } else {
    folder[std::max<ptrdiff_t>(slash - path, 1)] = '\0';
    copy = detached_copy(tree, made, "empty", folder, call);
  }
  const int saved = errno;
  ::close(made);
  ::close(tree);
  errno = saved;
  return copy;
}

// Makes the detached `cover` read-only and mounts it over `path`, then closes it unless `kept`
// takes it; -1 with errno set and the failing call named.
int attach_cover(int cover, const char* path, const char*& call, int* kept = nullptr) {
  call = "mount_setattr";
  if (add_mount_attributes(cover, "", mount_read_only, false) != 0) return fail_closing(cover);
  call = "move_mount";
  if (attach_mount_tree(cover, path) != 0) return fail_closing(cover);
  if (kept != nullptr) {
    *kept = cover;
  } else {
    ::close(cover);
  }
  return 0;
}

// mount_empty_over, naming in `call` the call that failed.
int cover_naming_call(const char* path, bool file, const char*& call, int* kept) {
  int tree = new_empty_mount(call);
  if (tree < 0) return -1;
  if (file) {
    tree = new_empty_file_mount(tree, path, call);
    if (tree < 0) return -1;
  }
  return attach_cover(tree, path, call, kept);
}

// The calls of a cover of halyard's state, in the forms the sandbox makes them, over `folder`:
// its user namespace in the short child may have no maps (platform/user_namespace.h), and then no
// file can be made in the new file system (EOVERFLOW), so the copy is of the file system's root
// instead.
int try_cover(const char* folder, const char*& call) {
  const int tree = new_empty_mount(call);
  if (tree < 0) return -1;
  const int copy = detached_copy(tree, tree, "", folder, call);
  if (copy < 0) return fail_closing(tree);
  ::close(tree);
  return attach_cover(copy, folder, call);
}

// Runs in the short-lived child: enters the namespace as the sandbox does, then makes each call
// the sandbox makes there once, in the form it makes it, on /dev/null (one file, so it costs the
// same on every machine): copies the mount and seals the copy, mounts it again, mounts it over
// itself and seals that by its path; then covers its folder as halyard's state is covered. Names
// the call under way in the MountNamespaceTry it is given, which it shares with the process that
// waits for it, before making it: a filter that kills the child leaves that name behind.
int try_every_call(void* trial_pointer) {
  MountNamespaceTry& trial = *static_cast<MountNamespaceTry*>(trial_pointer);
  const auto failed = [&] {
    trial.error = errno;
    return 1;
  };
  // Its user namespace, if it needs one, gets its maps as the sandbox's does: root without
  // capabilities may enter one but not map itself there.
  if (enter_naming_call(trial.call, true) != 0) return failed();
  constexpr const char* copied = "/dev/null";
  constexpr uint64_t sealed = mount_read_only | mount_no_setid | mount_no_devices;
  trial.call = "open_tree";
  const int tree = clone_mount_tree(copied);
  if (tree < 0) return failed();
  trial.call = "mount_setattr";
  if (add_mount_attributes(tree, "", sealed, true) != 0) return failed();
  trial.call = "move_mount";
  if (attach_mount_tree(tree, copied) != 0) return failed();
  trial.call = "mount";
  if (bind_mount_over_itself(copied) != 0) return failed();
  trial.call = "mount_setattr";
  if (add_mount_attributes(AT_FDCWD, copied, sealed, true) != 0) return failed();
  if (try_cover("/dev", trial.call) != 0) return failed();
  trial.call = nullptr;
  return 0;
}

}  // namespace

int enter_private_mount_namespace() {
  const char* call = nullptr;
  return enter_naming_call(call, false);
}

MountNamespaceTry private_mount_namespace_possible() {
  MountNamespaceTry trial;
  int ended_by = 0;
  const int status = status_of_short_child(try_every_call, &trial, &ended_by);
  if (status == 0) return {};
  // A filter of the environment that kills what makes a call refuses it for good.
  if (status < 0 && ended_by == SIGSYS) return {0, trial.call, 0, SIGSYS};
  if (status < 0) return {-1, "clone", errno, ended_by};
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

int bind_mount(const char* source, const char* path) {
  return ::mount(source, path, nullptr, MS_BIND | MS_REC, nullptr);
}

int attach_mount_tree(int tree_fd, const char* path) {
  return ::move_mount(tree_fd, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH);
}

int mount_empty_over(const char* path, bool file, int* cover) {
  const char* call = nullptr;
  return cover_naming_call(path, file, call, cover);
}

int mount_namespace_of(int pidfd) {
  return ::ioctl(pidfd, pidfd_get_mount_namespace, 0);
}

int mount_namespace_id(int ns_fd, uint64_t& id) {
  return ::ioctl(ns_fd, namespace_get_mount_namespace_id, &id) == 0 ? 0 : -1;
}

namespace {

// Whether the descriptors `a` and `b` are of one namespace: 1, 0, or -1 with errno set.
int same_namespace(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return -1;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino ? 1 : 0;
}

// The user namespace owning the mount namespace `ns_fd`, entered unless it is this process's
// own. Returns 1 when entered, 0 when it is this process's own, or -1 with errno set and nothing
// changed.
int enter_owner_of(int ns_fd) {
  const int owner = ::ioctl(ns_fd, namespace_get_user_namespace);
  if (owner < 0) return -1;
  const int self = open_process_descriptor(::getpid());
  const int own = self < 0 ? -1 : ::ioctl(self, pidfd_get_user_namespace, 0);
  const int same = own < 0 ? -1 : same_namespace(owner, own);
  int rc = -1;
  if (same == 1) {
    rc = 0;
  } else if (same == 0) {
    rc = ::setns(owner, CLONE_NEWUSER) == 0 ? 1 : -1;
  }
  const int saved = errno;
  for (const int fd : {owner, self, own}) {
    if (fd >= 0) ::close(fd);
  }
  errno = saved;
  return rc;
}

// Whether `ns_fd` is of a mount namespace; false with errno set where not.
bool of_mount_namespace(int ns_fd) {
  if (::ioctl(ns_fd, namespace_get_type) == CLONE_NEWNS) return true;
  if (errno == 0 || errno == ENOTTY) errno = EINVAL;
  return false;
}

// Moves this process into the mount namespace behind `ns_fd`, through its owner. Returns 0, -1
// with nothing changed, or -2 where the owner was entered and the namespace was not.
int enter_through_owner(int ns_fd) {
  if (!of_mount_namespace(ns_fd)) return -1;
  const int entered_owner = enter_owner_of(ns_fd);
  if (entered_owner < 0) return -1;
  if (::setns(ns_fd, CLONE_NEWNS) != 0) return entered_owner == 1 ? -2 : -1;
  return 0;
}

}  // namespace

int enter_copy_of_mount_namespace(int ns_fd) {
  const int entered = enter_through_owner(ns_fd);
  if (entered != 0) return entered;
  if (::unshare(CLONE_NEWNS) != 0) return -2;
  return 0;
}

namespace {

// What the short child making a copy is given, and what it found: the copy's descriptor, or the
// errno of its failure.
struct CopyTry {
  int from = -1;
  int copy = -1;
  int error = 0;
};

// Runs in the short child, which shares this process's descriptors: enters a copy of the
// namespace and takes a descriptor of it, which stays open here. It shares the memory of a
// threaded process too, so it allocates nothing.
int make_copy(void* pointer) {
  CopyTry& attempt = *static_cast<CopyTry*>(pointer);
  if (enter_copy_of_mount_namespace(attempt.from) != 0) {
    attempt.error = errno;
    return 1;
  }
  const int self = open_process_descriptor(::getpid());
  attempt.copy = self < 0 ? -1 : mount_namespace_of(self);
  attempt.error = errno;
  if (self >= 0) ::close(self);
  return attempt.copy < 0 ? 1 : 0;
}

}  // namespace

// Every call but the short child's start and end is made in the child: a filter of the
// environment that kills one ends the child, not this process.
int copy_of_mount_namespace(int ns_fd) {
  CopyTry attempt{ns_fd, -1, 0};
  const int status = status_of_short_child(make_copy, &attempt, nullptr, true);
  if (status == 0) return attempt.copy;
  if (attempt.copy >= 0) ::close(attempt.copy);
  if (status > 0) errno = attempt.error;
  return -1;
}

int enter_mount_namespace_copy(int ns_fd) {
  return enter_through_owner(ns_fd);
}

int unmount(const char* path) {
  return ::umount2(path, MNT_DETACH | UMOUNT_NOFOLLOW);
}

int mount_copy_over(int cover, const char* path) {
  // By the descriptor's own link in /proc, which names the mount it was opened on: a kernel before
  // 6.15 refuses some copies by a descriptor alone.
  char from[32];
  std::snprintf(from, sizeof from, "/proc/self/fd/%d", cover);
  const int tree = ::open_tree(AT_FDCWD, from, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree < 0) return -1;
  if (attach_mount_tree(tree, path) != 0) return fail_closing(tree);
  ::close(tree);
  return 0;
}

}  // namespace platform

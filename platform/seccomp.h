#pragma once
// A seccomp filter that keeps a confined program away from the servers and shared kernel objects
// of the user's other processes:
// - it cannot make a unix-domain socket, so it cannot connect to one, pathname or abstract;
// - socketpair makes unix stream pairs only: a datagram end can be pointed at any socket by
//   sendto or connect, and a connected stream end is the one kind sure to stay with its peer;
// - System V IPC (shared memory, message queues, semaphores), POSIX message queues and kernel
//   keys are refused as a whole: their objects are named across the machine (or the user), not
//   by files the sandbox confines, and one the program made would outlive it;
// - io_uring is refused as a whole, since its socket and connect operations would pass the
//   filter unseen.
// Sockets of every other family stay allowed. Further filters refuse what reaches or changes a
// file past what Landlock judges (file handles, leases, inode flags, set-ID bits, all but a short
// list of ioctls), what changes a file's length where Landlock cannot confine it, and owner and
// extended-attribute changes where no mount namespace keeps them off the user's files.
//
// A filter holds for the calling thread and everything it executes or starts afterwards, and
// cannot be lifted.

namespace platform {

// Installs the filter: socket(AF_UNIX, ...) and socketpair(AF_UNIX, ...) of any type but
// SOCK_STREAM fail with EACCES; the IPC, message-queue, key and io_uring calls with ENOSYS (as on
// a kernel built without them, so a program falls back to what it does there). Sets
// no-new-privileges first. Returns 0, or -1 with errno set (ENOTSUP on an architecture the filter
// does not know).
int seccomp_refuse_shared_ipc();

// Installs a filter that refuses what changes a file's length without asking to write it, for
// kernels whose Landlock (before ABI 3) does not confine truncation: truncate by path fails with
// EACCES, and so does an open with O_TRUNC whose access mode is not write-only or read-write;
// openat2, whose flags the filter cannot read, fails with ENOSYS (callers fall back to openat).
// Truncating through a descriptor opened for writing, which Landlock checked at the open, stays
// allowed. Sets no-new-privileges first. Returns 0, or -1 with errno set.
int seccomp_refuse_truncation();

// Installs a filter that keeps a confined program from changing who owns a file or its extended
// attributes (access lists, file capabilities, security labels among them), for where nothing
// else keeps it from doing so outside the places it may write: the chown calls fail with EPERM,
// and every call on extended attributes (setting, removing, reading and listing them) with
// EOPNOTSUPP, as on a file system without them. The filter cannot tell the program's own files
// from the user's, so it answers so for all: copies that keep modes and attributes (cp -a, tar x
// --xattrs --acls, rsync -a, Python's copy2) take that answer for a file system without them and
// set the modes alone, which a refused change (EPERM) would fail; a copy's modes then come from
// the original's mode bits, since no access list is read either. Mode changes stay allowed
// (set-ID bits are refused by seccomp_refuse_routes_around_landlock). Sets no-new-privileges
// first. Returns 0, or -1 with errno set.
int seccomp_refuse_owner_changes();

// The same filter but that it lets the chown calls through: for where a filter with a supervisor
// hands them to it (seccomp_refuse_routes_around_landlock_but_folders), which then judges each.
int seccomp_refuse_extended_attributes();

// Installs a filter that refuses what reaches or changes a file other than by a path Landlock
// judges, and what Landlock leaves unjudged on the way:
// - open_by_handle_at fails with EPERM, as without the capability it needs: a file opened by its
//   handle through a descriptor of a place the program may write would be judged by that place,
//   wherever the file lies;
// - a lease (fcntl F_SETLEASE) fails with EACCES, as on another's file: a read lease holds every
//   writer's open of the file for the kernel's lease-break time; fcntl commands newer than the
//   filter (delegations among them) fail with EINVAL, as on a kernel without them;
// - the ioctls that set a file's inode flags, extended flags, generation, verity or encryption
//   policy, or add or remove a key of encrypted folders, and file_setattr, fail with EPERM: they
//   need only the file's owner (or its permission bits) and any descriptor of it;
// - nothing set-user-ID or set-group-ID is made: the chmod calls whose mode holds either bit, and
//   open, openat, creat, mknod and mknodat making a file with one, fail with EPERM; openat2, whose
//   mode the filter cannot read, fails with ENOSYS (callers fall back to openat).
// Sets no-new-privileges first. Returns 0, or -1 with errno set.
int seccomp_refuse_routes_around_landlock();

// Installs a filter that lets through only the ioctls honest programs make (terminal, descriptor
// and socket queries; reading a file's flags, attributes and extents; cloning into a file opened
// for writing, from a file it opened, each judged by Landlock at its open): a file system's own
// ioctls need no more than the file's owner and a descriptor of it, which Landlock does not judge,
// and a read-only mount refuses only those that write through the descriptor's own mount. btrfs
// makes a subvolume or a snapshot in a folder, or makes a subvolume read-only, deduplicates into
// a file opened only for reading, and makes a snapshot whose source is a read-only descriptor of
// the workspace in a folder the program may write, which copies everything the workspace holds,
// whatever is withheld from reading there, into the program's reach. Every other ioctl fails with
// ENOTTY, as one the file does not offer, so programs take their fallback; the inode-flag and
// attribute ioctls fail with EPERM, as seccomp_refuse_routes_around_landlock refuses them. Sets
// no-new-privileges first. Returns 0, or -1 with errno set.
int seccomp_refuse_unlisted_ioctls();

// The same filter, but that a chmod call (chmod, fchmod, fchmodat, fchmodat2) whose mode holds the
// set-group-ID bit and not the set-user-ID bit waits for a supervisor holding the answered
// descriptor (seccomp_notify.h), which can look whether its target is a folder (the bit is then
// kept by coreutils, tar and copies of folders in a set-group-ID folder). With
// `every_mode_and_owner_change` every chmod call asking for no set-user-ID bit, every chown call
// (chown, lchown, fchown, fchownat) and every call setting a file's times (utime, utimes,
// futimesat, utimensat), in each form, waits for it as well, which can look where its target
// lies. Returns that descriptor (close-on-exec), or -1 with errno set, nothing
// installed, where the system refuses a filter with a supervisor (before Linux 5.0, a filter of
// the environment, or one with a supervisor already over this process: EBUSY).
int seccomp_refuse_routes_around_landlock_but_folders(bool every_mode_and_owner_change = false);

}  // namespace platform

#pragma once
// A mount namespace of this process's own, and the calls that reshape its mounts.
//
// A process that enters a private mount namespace gets a copy of the mounts it saw, and nothing
// mounted elsewhere afterwards reaches the copy (its propagation is private throughout). Its
// mounts can then be made read-only, or refuse device nodes and set-id bits, without touching
// the mounts every other process sees:
//
//   if (platform::enter_private_mount_namespace() != 0) ...;       // before any mount is read
//   const int tree = platform::clone_mount_tree("/work/lab");        // keeps its flags, detached
//   platform::add_mount_attributes(AT_FDCWD, "/", platform::mount_read_only, true);
//   platform::attach_mount_tree(tree, "/work/lab");                  // writable again there
//
// A process without the privilege for a mount namespace enters a user namespace of its own first,
// its user and group mapped to themselves: that gives it the privilege over the new mounts and
// nothing over anything else, and what it executes afterwards holds no capability there.
#include <cstdint>

namespace platform {

// Attributes of a mount (their values are the kernel's).
inline constexpr uint64_t mount_read_only = 0x1;
inline constexpr uint64_t mount_no_setid = 0x2;    // set-user-ID and set-group-ID bits do not count
inline constexpr uint64_t mount_no_devices = 0x4;  // no device node opens

// Moves this process into a new mount namespace whose mounts propagate nothing in either
// direction. Returns 0; -1 with errno set when no namespace could be entered and nothing changed;
// or -2 with errno set when one was entered but not finished (its maps or its propagation could
// not be set): this process should then start nothing. The process must not be threaded.
int enter_private_mount_namespace();

// What a try of the calls a private mount namespace takes found.
struct MountNamespaceTry {
  // 1 when they all succeed; 0 when one is refused for a reason that does not pass (the kernel
  // lacks it, the system or a filter of the environment refuses it, user namespaces are switched
  // off, root without capabilities may not map itself in one); -1 when the try itself failed or met
  // a refusal that may pass (a process limit, memory, a limit on the number of namespaces or mounts
  // reached).
  int answer = 1;
  // The call that refused or failed ("unshare", "the uid_map write", "open_tree", ...), and its
  // errno; none and 0 when every call succeeded.
  const char* call = nullptr;
  int error = 0;
  // The signal that ended the try, 0 for none: SIGSYS where a filter of the environment kills
  // what makes `call` (its answer is then 0, and `error` 0).
  int signal = 0;
};

// Whether enter_private_mount_namespace and the calls that reshape the namespace's mounts
// (clone_mount_tree, add_mount_attributes by a descriptor and by a path, attach_mount_tree,
// bind_mount_over_itself, mount_empty_over of a file) succeed here, each tried as the sandbox
// makes it, in a short-lived child of its own: threads of this process do not matter to the try,
// and nothing here changes. The cost is one child start and one copy of the mount table.
MountNamespaceTry private_mount_namespace_possible();

// A detached copy of the mount at `path` and every mount below it, each with its own flags, as a
// descriptor (close-on-exec) for add_mount_attributes and attach_mount_tree. Returns the
// descriptor, or -1 with errno set.
int clone_mount_tree(const char* path);

// Adds `attributes` (mount_read_only, mount_no_setid, mount_no_devices) to the mount at
// `path` below `dir_fd`, or to the tree `dir_fd` itself when `path` is empty, and to every mount
// below it when `recursive`. Flags already set stay, those locked by a less privileged namespace
// included. Returns 0, or -1 with errno set.
int add_mount_attributes(int dir_fd, const char* path, uint64_t attributes, bool recursive);

// Mounts the mount at `path`, and every mount below it, again over `path` (a bind mount of the
// place onto itself), so that attributes added there reach no further. Returns 0, or -1 with
// errno set.
int bind_mount_over_itself(const char* path);

// Mounts the mount at `source`, and every mount below it, over `path` (a bind mount). Returns 0,
// or -1 with errno set.
int bind_mount(const char* source, const char* path);

// Mounts the detached tree `tree_fd` at `path`, over what is there (a trailing link is not
// followed). Returns 0, or -1 with errno set.
int attach_mount_tree(int tree_fd, const char* path);

// Mounts an empty read-only file system of its own over `path` (a trailing link is not
// followed): an empty folder over a folder, an empty file over any other file, neither allowing
// device nodes, set-id bits or execution. What was there is out of sight in this namespace, and
// nothing there can be opened or locked through `path`. Where the kernel copies no part of a
// mount attached nowhere (before 6.15), the empty file is copied while its file system is
// attached over the folder holding `path` for a moment. With `cover` given, a descriptor of the
// cover mounted (close-on-exec, the caller's to close) is answered in it: its file system's device
// names what this namespace's covers are, and mount_copy_over shows it again elsewhere, whatever
// becomes of `path` meanwhile. Returns 0, or -1 with errno set.
int mount_empty_over(const char* path, bool file, int* cover = nullptr);

// A mount namespace kept for a while without a process in it (a descriptor of it keeps it), and
// copies of it entered by processes that each reshape their own:
//
//   const int kept = platform::mount_namespace_of(pidfd);   // of the process that made it
//   platform::mount_namespace_id(kept, id);                   // names it for good
//   // later, in another process, handed `kept`:
//   if (platform::enter_copy_of_mount_namespace(kept) == 0) ...   // a copy of its own
//
// The id of a mount namespace is never given to another one while the system runs, unlike the
// process ids and inode numbers that also name it.

// A descriptor (close-on-exec) of the mount namespace of the process behind `pidfd`, or -1 with
// errno set (ENOTTY, EINVAL on a kernel before 6.11).
int mount_namespace_of(int pidfd);

// The id of the mount namespace behind the descriptor `ns_fd` in `id`. Returns 0, or -1 with
// errno set (a descriptor of something else; a kernel before 6.8).
int mount_namespace_id(int ns_fd, uint64_t& id);

// Moves this process into a new mount namespace copied from the one behind `ns_fd` (through the
// user namespace that owns it, where that is not this process's own), propagating nothing in
// either direction. The working directory and root are then that namespace's root: the caller
// enters its working directory again. Returns 0; -1 with errno set when nothing changed; or -2
// with errno set when this process was moved but not into a copy of its own: it should then
// start nothing. The process must not be threaded.
int enter_copy_of_mount_namespace(int ns_fd);

// A new mount namespace copied from the one behind `ns_fd` as enter_copy_of_mount_namespace
// copies it (through the user namespace that owns it), that no process is in, so that a threaded
// process may make one ahead of the process that will use it. A short child sharing this
// process's descriptors makes it and ends; every call but the child's start and end is made
// there, so a filter of the environment that kills one ends the child alone. Returns a descriptor
// of it (close-on-exec), or -1 with errno set.
int copy_of_mount_namespace(int ns_fd);

// Moves this process into the mount namespace behind `ns_fd` itself (through the user namespace
// that owns it, where that is not this process's own): a copy made for this process alone by
// copy_of_mount_namespace, which nothing else ever enters. The working directory and root are
// then that namespace's root. Returns as enter_copy_of_mount_namespace. The process must not be
// threaded.
int enter_mount_namespace_copy(int ns_fd);

// Takes away the mount at `path` in this namespace, and what is mounted below it (a trailing link
// is not followed). Returns 0, or -1 with errno set.
int unmount(const char* path);

// Mounts a copy of the cover `cover` (a descriptor mount_empty_over answered: its root, with its
// attributes) over `path`, whose trailing link is not followed: the same cover shown again
// elsewhere at the cost of a copy rather than of a new file system. Returns 0, or -1 with errno
// set.
int mount_copy_over(int cover, const char* path);

}  // namespace platform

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

// Whether enter_private_mount_namespace can succeed here, tried in a short-lived child of its own
// (threads of this process do not matter to the try, and nothing here changes): 1 when it can;
// 0 when it cannot, for a reason that does not pass (the kernel or the system refuses such
// namespaces, user namespaces are switched off), errno saying which; -1 with errno set when the
// try itself failed (a process limit, memory, a limit on the number of namespaces reached).
int private_mount_namespace_possible();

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

// Mounts the detached tree `tree_fd` at `path`, over what is there (a trailing link is not
// followed). Returns 0, or -1 with errno set.
int attach_mount_tree(int tree_fd, const char* path);

}  // namespace platform

#pragma once
// The maps of a user namespace this process has just entered.

#include <sys/types.h>

namespace platform {

// Maps `uid` and `gid` (this process's user and group before it entered the namespace) to
// themselves in the user namespace this process has just entered, so it keeps its own files'
// access there. Supplementary groups are switched off first, as an unprivileged process must
// before it may map a group. Returns 0, or -1 with errno set and `*refused_write`, when given,
// naming the write refused, for a line to the user ("the uid_map write", "the setgroups write",
// "the gid_map write"); without its maps the process runs as the overflow user. Since Linux 5.12
// a map of uid 0 is refused (EPERM) to a process that held no CAP_SETFCAP where it made the
// namespace: root without capabilities gets no mapped user namespace.
int map_self_in_user_namespace(uid_t uid, gid_t gid, const char** refused_write = nullptr);

// The same writes made by a try of a namespace in a short child (platform/short_child.h), which
// answers as map_self_in_user_namespace would in a process of its own. The child shares the
// memory of a process that may be undumpable, whose /proc files then belong to root: a user other
// than root cannot even open its maps there. Such a refused open counts as written, since the
// kernel grants a user its own uid and group (setgroups denied) whatever it holds; only a map of
// uid 0 asks for more, and root opens its maps either way.
int try_mapping_self_in_user_namespace(uid_t uid, gid_t gid, const char** refused_write = nullptr);

}  // namespace platform

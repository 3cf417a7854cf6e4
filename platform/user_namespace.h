#pragma once
// The maps of a user namespace this process has just entered.

#include <sys/types.h>

namespace platform {

// Maps `uid` and `gid` (this process's user and group before it entered the namespace) to
// themselves in the user namespace this process has just entered, so it keeps its own files'
// access there. Supplementary groups are switched off first, as an unprivileged process must
// before it may map a group. Returns 0, or -1 with errno set; without its maps the process runs
// as the overflow user.
int map_self_in_user_namespace(uid_t uid, gid_t gid);

}  // namespace platform

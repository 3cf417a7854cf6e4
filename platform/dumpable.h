#pragma once

namespace platform {

// Marks this process as not dumpable (prctl PR_SET_DUMPABLE 0): no core file, and its /proc
// entries (environ, mem, maps, fd) belong to root, so another process of the same user can
// neither read them nor attach to it. An exec resets the mark. Returns 0, or -1 with errno set.
int make_undumpable();

// Whether this process is dumpable: 1 or 0, or -1 with errno set.
int is_dumpable();

}  // namespace platform

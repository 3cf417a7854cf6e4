// Test support: whether a process group still has live members, read from /proc (zombies left
// to a reaper that is not ours count as dead).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "async/async.h"
#include "async/event_loop.h"

namespace testing_support {

// Live (not zombie) processes of process group `pgid`.
inline int live_group_members(int32_t pgid) {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Read with plain calls: a process that ends between the listing and the read fails the
    // read with ESRCH, which a stream would raise as an exception.
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(dir);
  return count;
}

// Waits for the group to empty; false only when it is still there after two minutes, far beyond
// what the slowest machine takes to end and reap it.
inline async::Async<bool> group_gone(int32_t pgid) {
  for (int i = 0; i < 12000 && live_group_members(pgid) > 0; ++i)
    co_await async::sleep(10);
  co_return live_group_members(pgid) == 0;
}

}  // namespace testing_support

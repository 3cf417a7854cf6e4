// Test support: whether a process group still has live members, read from /proc (zombies left
// to a reaper that is not ours count as dead).
#pragma once

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "async/async.h"
#include "async/internal/event_loop.h"

namespace testing_support {

// Live (not zombie) processes of process group `pgid`.
inline int live_group_members(int32_t pgid) {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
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

// Waits up to 3 s for the group to empty.
inline async::Async<bool> group_gone(int32_t pgid) {
  for (int i = 0; i < 300 && live_group_members(pgid) > 0; ++i)
    co_await async::sleep(10);
  co_return live_group_members(pgid) == 0;
}

}  // namespace testing_support

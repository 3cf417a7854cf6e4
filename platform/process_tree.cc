#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

// One process as /proc/<pid>/stat shows it; the pid and its start time name it uniquely.
struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  unsigned long long started = 0;
  bool ended = false;  // a zombie, or on its way out
};

constexpr int kill_wait_ms = 1000;

// Reads /proc/<pid>/stat with plain calls: a process may end between the listing and the read.
bool read_entry(int pid, ProcessEntry& entry) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name may hold any byte, a ')' too: the fields start after the last one.
  const char* fields = std::strrchr(buffer, ')');
  if (fields == nullptr) return false;
  char state = 0;
  int parent = 0;
  unsigned long long started = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(fields + 1,
                  " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &parent, &started) != 3) {
    return false;
  }
  entry.pid = pid;
  entry.parent = parent;
  entry.started = started;
  entry.ended = state == 'Z' || state == 'X' || state == 'x';
  return true;
}

// Whether /proc numbers processes as this process does. In a pid namespace of its own under a
// /proc mounted outside it, the numbers /proc shows are those of another namespace: a walk by them
// would signal whatever process here happens to bear the same number.
bool proc_shows_our_pids() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::atoi(link) == ::getpid();
}

// Every process below `root` that has not ended, parents before their children.
bool live_descendants(int root, std::vector<ProcessEntry>& out) {
  if (!proc_shows_our_pids()) {
    errno = ESRCH;
    return false;
  }
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  std::unordered_map<int, std::vector<ProcessEntry>> children;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
    ProcessEntry entry;
    if (read_entry(std::atoi(item->d_name), entry) && !entry.ended)
      children[entry.parent].push_back(entry);
  }
  ::closedir(dir);
  out.clear();
  std::vector<int> parents{root};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    auto found = children.find(parent);
    if (found == children.end()) continue;
    for (const ProcessEntry& child : found->second) {
      out.push_back(child);
      parents.push_back(child.pid);
    }
    children.erase(found);
  }
  return true;
}

// A process descriptor of the process `entry` names, or -1 when it is gone (its pid may already
// name another process).
int open_same_process(const ProcessEntry& entry) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
  if (pidfd < 0) return -1;
  ProcessEntry now;
  if (!read_entry(entry.pid, now) || now.started != entry.started) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

}  // namespace

int keep_orphaned_descendants() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int kill_descendants(int pid, bool reap) {
  // Every descendant is below some child, so a process without one is done in one call, with
  // no look through /proc.
  siginfo_t any_child;
  if (pid == ::getpid() && ::waitid(P_ALL, 0, &any_child, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno == ECHILD) {
    return 0;
  }
  std::set<std::pair<int, unsigned long long>> seen;
  std::vector<ProcessEntry> found;
  int killed = 0;
  while (true) {
    if (!live_descendants(pid, found)) return -1;
    std::vector<int> dying;
    bool new_found = false;
    for (const ProcessEntry& entry : found) {
      if (!seen.emplace(entry.pid, entry.started).second) continue;
      new_found = true;
      const int pidfd = open_same_process(entry);
      if (pidfd < 0) continue;
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
        dying.push_back(pidfd);
        ++killed;
      } else {
        ::close(pidfd);
      }
    }
    // A process descriptor becomes readable once its process has ended, reaped or not.
    for (const int pidfd : dying) {
      pollfd ready{pidfd, POLLIN, 0};
      while (::poll(&ready, 1, kill_wait_ms) < 0 && errno == EINTR) {
      }
      // Fails (ECHILD) for a process whose parent is another: that parent, or the subreaper it
      // leaves them to, reaps it.
      siginfo_t ended;
      if (reap) ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &ended, WEXITED | WNOHANG);
      ::close(pidfd);
    }
    if (!new_found) return killed;
  }
}

int kill_rest_of_namespace(int wait_ms) {
  if (::kill(-1, SIGKILL) != 0) {
    if (errno == ESRCH) return 0;
    if (errno != EPERM) return -1;
  }
  // Until no process but the init and this one is left, zombies included: this process reaps
  // its own, the init the others as they end.
  for (int waited = 0;; ++waited) {
    siginfo_t ended{};
    while (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG) == 0 && ended.si_pid != 0)
      ended.si_pid = 0;
    if (::kill(-1, 0) != 0 && errno == ESRCH) return 0;
    if (waited >= wait_ms) {
      errno = ETIMEDOUT;
      return -1;
    }
    ::poll(nullptr, 0, 1);
  }
}

int list_descendants(int root, std::vector<int>& out) {
  std::vector<ProcessEntry> entries;
  if (!live_descendants(root, entries)) return -1;
  out.clear();
  for (const ProcessEntry& entry : entries)
    out.push_back(entry.pid);
  return static_cast<int>(out.size());
}

}  // namespace platform

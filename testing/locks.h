// Test support: sees who waits for a file lock, so a test can prove that a process is blocked on
// a lock held elsewhere instead of guessing from how long it has not finished.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/state_locks.h"

namespace testing_support {

// The file whose flock is halyard's lock of the store's lock file at `path`
// (platform/state_locks.h), which another process of halyard's holds while it has the store; made
// when missing, as halyard makes it. The store's lock file itself when there is no lock folder.
inline std::string state_lock_file(const std::string& path) {
  const std::optional<std::string> dir = platform::state_locks::lock_dir();
  struct stat st;
  if (!dir || ::stat(path.c_str(), &st) != 0) return path;
  ::mkdir(dir->c_str(), 0700);
  return *dir + "/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// How /proc/locks names the file at `path` (" <major>:<minor>:<inode> "); empty when it is
// missing.
inline std::string proc_locks_id(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  return id;
}

// The number of lines of /proc/locks for the file at `path` that hold all of `parts`.
inline int proc_locks_lines(const std::string& path, std::initializer_list<const char*> parts) {
  const std::string id = proc_locks_id(path);
  if (id.empty()) return 0;
  int count = 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    bool all = line.find(id) != std::string::npos;
    for (const char* part : parts)
      all = all && line.find(part) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

// The number of waiters blocked on a flock(2) or POSIX lock of the file at `path` (the "->"
// lines of /proc/locks for its device and inode); 0 when the file is missing.
inline int lock_waiters(const std::string& path) {
  return proc_locks_lines(path, {" -> "});
}

// Whether a lease on the file at `path` is being broken: someone opened it in a way the lease
// holds until its holder lets go or the kernel's lease-break time passes. (The opener that waits
// shows in /proc/locks without the file's name.)
inline bool lease_breaking(const std::string& path) {
  return proc_locks_lines(path, {"LEASE", "BREAKING"}) > 0;
}

// Whether process `pid` has the file at `path` open. A process that waits for a lock by asking
// again and again (flock with LOCK_NB) is no waiter in /proc/locks, but it keeps the file open
// while it waits.
inline bool has_open(int pid, const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (entry->d_name[0] == '.' || ::stat((fds + "/" + entry->d_name).c_str(), &info) != 0)
      continue;
    if (info.st_dev == target.st_dev && info.st_ino == target.st_ino) found = true;
  }
  ::closedir(dir);
  return found;
}

// Whether some process holds the flock(2) lock of the file at `path`. A process that leaves
// others behind can make one of them take a lock, which then shows whether any of them is alive
// whatever they did to their pids.
inline bool lock_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace testing_support

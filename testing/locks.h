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
#include <string>

namespace testing_support {

// The number of waiters blocked on a flock(2) or POSIX lock of the file at `path` (the "->"
// lines of /proc/locks for its device and inode); 0 when the file is missing.
inline int lock_waiters(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  int waiters = 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) ++waiters;
  }
  return waiters;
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

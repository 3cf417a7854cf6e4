#include "platform/folder_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/capabilities.h"
#include "platform/confined_open.h"
#include "platform/descriptors.h"
#include "platform/dumpable.h"
#include "platform/seccomp_notify.h"

namespace platform {

namespace {

// The descriptor numbers of the supervisor's own: its end of the hand-over socket, its listener.
constexpr int socket_number = 3;

// The pid `pid` of this process's pid namespace (the one a call's pid is given in) as /proc
// shows it, which may be the namespace around it; 0 where /proc does not show it. A pidfd's
// description there names it as its /proc sees it.
int pid_in_proc(int pid) {
  constexpr unsigned pidfd_thread = O_EXCL;  // a thread's own pidfd (Linux 6.9)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, pidfd_thread));
  if (pidfd < 0 && errno == EINVAL) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0) return 0;
  const std::string info = "/proc/self/fdinfo/" + std::to_string(pidfd);
  char text[1024] = {};
  const int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t length = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
  if (fd >= 0) ::close(fd);
  ::close(pidfd);
  if (length <= 0) return 0;
  const char* line = std::strstr(text, "\nPid:");
  if (line == nullptr) line = std::strncmp(text, "Pid:", 4) == 0 ? text - 1 : nullptr;
  if (line == nullptr) return 0;
  const int shown = std::atoi(line + 5);
  return shown > 0 ? shown : 0;
}

// The NUL-terminated path at `address` in the memory of `pid`, read a page at most at a time so
// that no read crosses into a page that is not there. Empty with errno set when it cannot be read.
bool read_path(int pid, uint64_t address, std::string& path) {
  const std::string memory = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr uint64_t page = 4096;
  path.clear();
  char chunk[page];
  while (path.size() < PATH_MAX) {
    const size_t want = static_cast<size_t>(page - address % page);
    const ssize_t got = ::pread(fd, chunk, want, static_cast<off_t>(address));
    if (got <= 0) {
      if (got == 0) errno = EFAULT;
      ::close(fd);
      return false;
    }
    const void* end = std::memchr(chunk, '\0', static_cast<size_t>(got));
    if (end != nullptr) {
      path.append(chunk, static_cast<const char*>(end) - chunk);
      ::close(fd);
      return true;
    }
    path.append(chunk, static_cast<size_t>(got));
    address += static_cast<uint64_t>(got);
  }
  ::close(fd);
  errno = ENAMETOOLONG;
  return false;
}

// The file the change aims at, opened (O_PATH) without following a last link unless the call
// follows one, or -1 with errno set.
int open_target(const FileChange& change) {
  const int pid = pid_in_proc(change.pid);
  if (pid == 0) {
    errno = EPERM;
    return -1;
  }
  const std::string process = "/proc/" + std::to_string(pid);
  const std::string base_path = change.dir_fd == AT_FDCWD
                                    ? process + "/cwd"
                                    : process + "/fd/" + std::to_string(change.dir_fd);
  if (change.by_descriptor) return ::open(base_path.c_str(), O_PATH | O_CLOEXEC);
  std::string path;
  if (!read_path(pid, change.path, path)) return -1;
  // The caller's own entries of /proc (glibc changes a mode through /proc/self/fd/N) are its,
  // not this process's.
  for (const std::string_view self : {"/proc/self", "/proc/thread-self"}) {
    if (path == self || (path.starts_with(self) && path[self.size()] == '/'))
      path = process + path.substr(self.size());
  }
  const int base = ::open(base_path.c_str(), O_PATH | O_CLOEXEC);
  if (base < 0) return -1;
  if (path.empty()) {
    if (change.flags & AT_EMPTY_PATH) return base;
    ::close(base);
    errno = ENOENT;
    return -1;
  }
  // A descriptor's entry is a link of the kernel's own to what the descriptor holds, which is
  // what the caller changes; a link on any other path is followed only where the call would.
  const bool descriptor = path.starts_with(process + "/fd/");
  const int target =
      ::openat(base, path.c_str(),
               O_PATH | O_CLOEXEC | (descriptor || change.follows_link ? 0 : O_NOFOLLOW));
  const int error = errno;
  ::close(base);
  errno = error;
  return target;
}

// Whether the file behind `target` lies in a place the program may write, by `writable`: it is
// no device (a node the profile lets it write, /dev/null, is the machine's), and is a folder or
// has one name only (a second name, a hard link planted in its place, may lie anywhere); that
// name is the path the kernel gives for it, which must still lead to it, walked without a link
// (the name of a file since removed reads with " (deleted)" added, which another file may bear).
bool in_writable_place(int target, const WritablePath& writable) {
  struct stat status {};
  if (::fstat(target, &status) != 0 || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
    return false;
  if (!S_ISDIR(status.st_mode) && status.st_nlink != 1) return false;
  char path[PATH_MAX];
  const std::string self = descriptor_path(target);
  const ssize_t length = ::readlink(self.c_str(), path, sizeof path);
  if (length <= 1 || length >= static_cast<ssize_t>(sizeof path) || path[0] != '/') return false;
  const std::string_view named(path, static_cast<size_t>(length));
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int again = root < 0 ? -1 : open_beneath(root, named.substr(1), O_PATH, 0);
  if (root >= 0) ::close(root);
  struct stat found {};
  const bool same = again >= 0 && ::fstat(again, &found) == 0 && found.st_dev == status.st_dev &&
                    found.st_ino == status.st_ino;
  if (again >= 0) ::close(again);
  return same && writable(named);
}

// The errno a mode change gets (0 for done); -1 when its caller is gone and nothing is answered.
int judge_mode(int listener, const FileChange& change) {
  if ((change.mode & S_ISUID) != 0) return EPERM;
  const int target = open_target(change);
  if (target < 0) return errno == EACCES ? EPERM : errno;
  int error = 0;
  struct stat status {};
  // What was read through the caller's pid is the caller's only while its call still waits.
  if (!seccomp_call_waits(listener, change.id)) {
    error = -1;
  } else if (::fstat(target, &status) != 0 || !S_ISDIR(status.st_mode)) {
    error = EPERM;
  } else {
    const std::string self = descriptor_path(target);
    error = ::chmod(self.c_str(), change.mode & 07777) == 0 ? 0 : errno;
  }
  ::close(target);
  return error;
}

// The same for an owner change, made on the file this process opened, which is the one it
// judged whatever is renamed or replaced meanwhile. The kernel clears set-ID bits on it as on any
// owner change.
int judge_owner(int listener, const FileChange& change, const WritablePath& writable) {
  if (!writable) return EPERM;
  if ((change.flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return EINVAL;
  const int target = open_target(change);
  if (target < 0) return errno == EACCES ? EPERM : errno;
  int error = 0;
  if (!seccomp_call_waits(listener, change.id)) {
    error = -1;
  } else if (!in_writable_place(target, writable)) {
    error = EPERM;
  } else {
    error = ::fchownat(target, "", change.uid, change.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0
                ? 0
                : errno;
  }
  ::close(target);
  return error;
}

// The errno the change gets (0 for done); -1 when its caller is gone and nothing is answered.
int judge(int listener, const FileChange& change, const WritablePath& writable) {
  if (!change.known) return EPERM;
  return change.kind == FileChange::Kind::mode ? judge_mode(listener, change)
                                               : judge_owner(listener, change, writable);
}

// Readies the process to be the supervisor: `socket` becomes its one descriptor beside standard
// streams on /dev/null, and it keeps no capability the program does not keep. The memory it
// shares with the caller is made undumpable for both: the caller is about to become the program,
// whose execution makes it new memory of its own.
bool prepare(int socket) {
  if (::dup2(socket, socket_number) != socket_number || close_descriptors_from(socket_number + 1))
    return false;
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int stream = 0; stream < 3; ++stream)
      ::dup2(null, stream);
    ::close(null);
  } else {
    for (int stream = 0; stream < 3; ++stream)
      ::close(stream);
  }
  return make_undumpable() == 0 && keep_only_file_capabilities() == 0;
}

[[noreturn]] void supervise(const WritablePath& writable) {
  const int listener = received_descriptor(socket_number);
  ::close(socket_number);
  if (listener < 0) _exit(0);
  while (true) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    // Every process under the filter has ended.
    if (waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
    FileChange change;
    if (seccomp_receive_file_change(listener, change) != 0) {
      if (errno == ENOENT || errno == EINTR) continue;
      _exit(1);
    }
    const int error = judge(listener, change, writable);
    // An answer to a call gone fails harmlessly.
    if (error >= 0) seccomp_answer(listener, change.id, error);
  }
}

// The supervisor and the process between it and the caller share the caller's memory, so that
// starting them copies none of it (a copy of every page table, and a copy of each page either
// side writes next, cost the caller far more than the program's own start). Each runs on a stack
// of its own, below a page that faults.
constexpr size_t guard_size = 4096;
constexpr size_t middle_stack_size = size_t{64} << 10;
constexpr size_t supervisor_stack_size = size_t{1} << 20;

// A stack of `size` bytes above a guard page at its lowest address, or nullptr.
void* map_stack(size_t size) {
  void* base = ::mmap(nullptr, guard_size + size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (::mprotect(base, guard_size, PROT_NONE) != 0) {
    ::munmap(base, guard_size + size);
    return nullptr;
  }
  return base;
}

void* top_of(void* stack, size_t size) {
  return static_cast<char*>(stack) + guard_size + size;
}

struct Start {
  int socket;
  const WritablePath* writable;  // the caller's, alive while the middle runs
  void* supervisor_stack;
};

// The places a supervisor judges owner changes by: a copy of its caller's, which it outlives.
// Each is held from here, where the caller's memory keeps it reachable, not from a supervisor's
// stack alone, and is never freed.
struct Places {
  WritablePath writable;
  const Places* earlier;
};
const Places* supervised_places = nullptr;

int run_supervisor(void* places) {
  supervise(static_cast<const Places*>(places)->writable);
}

// The process between: readies what the supervisor inherits and starts it while the caller waits,
// so that nothing of theirs runs at once but the supervisor's wait for its listener.
int run_middle(void* argument) {
  const Start& start = *static_cast<const Start*>(argument);
  if (!prepare(start.socket)) return 1;
  auto* places = new Places{*start.writable, supervised_places};
  supervised_places = places;
  const pid_t supervisor =
      ::clone(run_supervisor, top_of(start.supervisor_stack, supervisor_stack_size),
              CLONE_VM | SIGCHLD, places);
  return supervisor < 0 ? 1 : 0;
}

}  // namespace

int start_folder_mode_supervisor(const WritablePath& owner_changes_in) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  void* const middle_stack = map_stack(middle_stack_size);
  void* const supervisor_stack = middle_stack ? map_stack(supervisor_stack_size) : nullptr;
  Start start{ends[1], &owner_changes_in, supervisor_stack};
  // Started twice over, so that it is no child of the program, which may wait for all of its own.
  const pid_t middle = supervisor_stack == nullptr
                           ? -1
                           : ::clone(run_middle, top_of(middle_stack, middle_stack_size),
                                     CLONE_VM | SIGCHLD, &start);
  const int error = errno;
  int status = 0;
  while (middle > 0 && ::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(ends[1]);
  if (middle_stack != nullptr) ::munmap(middle_stack, guard_size + middle_stack_size);
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The supervisor's stack is the supervisor's once it started: it stays mapped here.
    if (supervisor_stack != nullptr && middle < 0)
      ::munmap(supervisor_stack, guard_size + supervisor_stack_size);
    ::close(ends[0]);
    errno = middle < 0 ? error : ECHILD;
    return -1;
  }
  return ends[0];
}

int hand_to_folder_mode_supervisor(int supervisor, int listener) {
  const int sent = send_descriptor(supervisor, listener);
  const int error = errno;
  ::close(supervisor);
  ::close(listener);
  errno = error;
  return sent;
}

}  // namespace platform

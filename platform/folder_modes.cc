#include "platform/folder_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/capabilities.h"
#include "platform/descriptors.h"
#include "platform/dumpable.h"
#include "platform/seccomp_notify.h"
#include "platform/system_call_numbers.h"

namespace platform {

namespace {

// The descriptor numbers of the supervisor's own: its end of the hand-over socket, its listener.
constexpr int socket_number = 3;

// Room for what is put before a caller's path ("/proc/<pid>/fd/<fd>/").
constexpr size_t prefix_room = 64;

// A pid's pidfd, and that pid as /proc shows it, kept while its process lives: a caller making
// one call after another (chmod -R) is looked up once.
struct ShownPid {
  int pid = 0;
  int pidfd = -1;
  int shown = 0;
};

// What the supervisor keeps between calls. Nothing of it is allocated per call: a copy or a
// `chmod -R` makes thousands of them, each waiting for its answer.
struct Supervision {
  int listener = -1;
  // Where the program may write: every mode and owner change is judged by it. Empty where a mount
  // namespace keeps the program's changes in its places: then only the set-group-ID bit of a
  // folder comes here.
  const WritablePath* writable = nullptr;
  int root = -1;  // "/", beneath which the name the kernel gives a target is walked again
  // Whether /proc shows this process's own pid namespace, so that a caller's pid is its pid there.
  bool own_pids_in_proc = false;
  ShownPid last_shown;
  // Whether fchmodat2 takes AT_EMPTY_PATH here (Linux 6.6); else a mode changes through /proc.
  bool mode_by_descriptor = true;
};

// The times of a call on times, as utimensat takes them.
struct AskedTimes {
  timespec times[2] = {};
  bool given = false;  // false: both now, as a call without times asks
};

// The pidfd of the thread `pid`, or -1 with errno set.
int pidfd_of(int pid) {
  constexpr unsigned pidfd_thread = O_EXCL;  // a thread's own pidfd (Linux 6.9)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, pidfd_thread));
  if (pidfd >= 0 || errno != EINVAL) return pidfd;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// The number after `field` ("\nPid:") in the description of `pidfd`, and in `entries` how many
// numbers that line holds; 0 where it is not there. The description names the process as the
// /proc it is read through sees it, and its "NSpid:" line holds one number for each pid namespace
// from the one that /proc shows down to the process's own.
int described_pid(int pidfd, const char* field, int* entries = nullptr) {
  char info[40];
  std::snprintf(info, sizeof info, "/proc/self/fdinfo/%d", pidfd);
  char text[1024] = {};
  const int fd = ::open(info, O_RDONLY | O_CLOEXEC);
  const ssize_t length = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
  if (fd >= 0) ::close(fd);
  if (length <= 0) return 0;
  const char* line = std::strstr(text, field);
  if (line == nullptr) return 0;
  line += std::strlen(field);
  const int shown = std::atoi(line);
  if (entries != nullptr) {
    *entries = 1;
    for (const char* at = line; *at != '\0' && *at != '\n'; ++at)
      *entries += *at == '\t' && at != line ? 1 : 0;
  }
  return shown > 0 ? shown : 0;
}

// Whether /proc shows the pid namespace this process is in: its "NSpid:" line then names it alone.
bool proc_shows_own_pids() {
  const int pidfd = pidfd_of(static_cast<int>(::getpid()));
  if (pidfd < 0) return false;
  int entries = 0;
  const int shown = described_pid(pidfd, "\nNSpid:", &entries);
  ::close(pidfd);
  return shown == static_cast<int>(::getpid()) && entries == 1;
}

bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

// The pid `pid` of this process's pid namespace (the one a call's pid is given in) as /proc
// shows it, which may be the namespace around it; 0 where /proc does not show it. A kept pidfd
// that has not ended holds its pid, which no other process can then bear.
int pid_in_proc(Supervision& supervision, int pid) {
  if (supervision.own_pids_in_proc) return pid;
  ShownPid& last = supervision.last_shown;
  if (last.pidfd >= 0 && last.pid == pid && !has_ended(last.pidfd)) return last.shown;
  if (last.pidfd >= 0) ::close(last.pidfd);
  last = ShownPid{};
  const int pidfd = pidfd_of(pid);
  if (pidfd < 0) return 0;
  const int shown = described_pid(pidfd, "\nPid:");
  if (shown == 0) {
    ::close(pidfd);
    return 0;
  }
  last = ShownPid{pid, pidfd, shown};
  return shown;
}

// Asks the kernel to run the supervisor on the caller's processor when a call waits for it
// (Linux 6.6), as the caller sleeps meanwhile: each call's answer then costs no move between
// processors. Where the kernel lacks it, calls are answered all the same.
void wake_on_callers_processor(int listener) {
  constexpr unsigned long set_flags = _IOW('!', 4, uint64_t);  // SECCOMP_IOCTL_NOTIF_SET_FLAGS
  constexpr unsigned long sync_wake_up = 1;                    // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
  (void)::ioctl(listener, set_flags, sync_wake_up);
}

// The NUL-terminated path at `address` in the memory of the thread `pid` (this namespace's), into
// `path` (PATH_MAX bytes); false with errno set when it cannot be read. The kernel copies whole
// pieces only, so the read is cut at the end of the page holding its start: a path close to an
// unmapped page still reads.
bool read_path(int pid, uint64_t address, char* path) {
  constexpr uint64_t page = 4096;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(page - address % page, PATH_MAX));
  iovec local{path, PATH_MAX};
  iovec remote[2] = {{reinterpret_cast<void*>(address), first},
                     {reinterpret_cast<void*>(address + first), PATH_MAX - first}};
  const ssize_t got = ::process_vm_readv(pid, &local, 1, remote, first == PATH_MAX ? 1 : 2, 0);
  if (got < 0) return false;
  if (std::memchr(path, '\0', static_cast<size_t>(got)) != nullptr) return true;
  errno = got == PATH_MAX ? ENAMETOOLONG : EFAULT;
  return false;
}

// Whether `path` is `entry` or lies below it.
bool at_or_below(const char* path, std::string_view entry) {
  return std::strncmp(path, entry.data(), entry.size()) == 0 &&
         (path[entry.size()] == '\0' || path[entry.size()] == '/');
}

// Writes into `where` the path by which this process reaches what the caller's `path` names
// (the caller is `pid` in /proc): its entries of /proc as the caller's own (glibc changes a mode
// through /proc/self/fd/N), a relative path below its working directory or the descriptor it is
// given from. Sets `descriptor` where it names a descriptor's entry. False with errno set.
bool caller_path(const FileChange& change, int pid, const char* path, char* where,
                 bool& descriptor) {
  const size_t room = PATH_MAX + prefix_room;
  int length = 0;
  if (path[0] == '\0') {
    if ((change.flags & AT_EMPTY_PATH) == 0) {
      errno = ENOENT;
      return false;
    }
    descriptor = true;
    length = change.dir_fd == AT_FDCWD
                 ? std::snprintf(where, room, "/proc/%d/cwd", pid)
                 : std::snprintf(where, room, "/proc/%d/fd/%d", pid, change.dir_fd);
  } else if (path[0] != '/') {
    length = change.dir_fd == AT_FDCWD
                 ? std::snprintf(where, room, "/proc/%d/cwd/%s", pid, path)
                 : std::snprintf(where, room, "/proc/%d/fd/%d/%s", pid, change.dir_fd, path);
  } else {
    const char* rest = path;
    for (const std::string_view self : {"/proc/self", "/proc/thread-self"}) {
      if (at_or_below(path, self)) rest = path + self.size();
    }
    length = rest == path ? std::snprintf(where, room, "%s", path)
                          : std::snprintf(where, room, "/proc/%d%s", pid, rest);
    char entries[prefix_room];
    std::snprintf(entries, sizeof entries, "/proc/%d/fd/", pid);
    descriptor = std::strncmp(where, entries, std::strlen(entries)) == 0;
  }
  if (length < 0 || static_cast<size_t>(length) >= room) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The file the change aims at, opened (O_PATH) without following a last link unless the call
// follows one, or -1 with errno set.
int open_target(Supervision& supervision, const FileChange& change) {
  const int pid = pid_in_proc(supervision, change.pid);
  if (pid == 0) {
    errno = EPERM;
    return -1;
  }
  char where[PATH_MAX + prefix_room];
  if (change.by_descriptor) {
    std::snprintf(where, sizeof where, "/proc/%d/fd/%d", pid, change.dir_fd);
    const int target = ::open(where, O_PATH | O_CLOEXEC);
    // No entry: the caller holds no such descriptor.
    if (target < 0 && errno == ENOENT) errno = EBADF;
    return target;
  }
  char path[PATH_MAX];
  bool descriptor = false;
  if (!read_path(change.pid, change.path, path) ||
      !caller_path(change, pid, path, where, descriptor))
    return -1;
  // A descriptor's entry is a link of the kernel's own to what the descriptor holds, which is
  // what the caller changes; a link on any other path is followed only where the call would.
  return ::open(where, O_PATH | O_CLOEXEC | (descriptor || change.follows_link ? 0 : O_NOFOLLOW));
}

// Whether the file behind `target` (of `status`) lies in a place the program may write, by
// `writable`: it is no device (a node the profile lets it write, /dev/null, is the machine's),
// and is a folder or has one name only (a second name, a hard link planted in its place, may lie
// anywhere; a file or folder removed has none); that name is the path the kernel gives for it,
// which must still lead to it (the name of something removed reads with " (deleted)" added,
// which another file may bear). One look at that path serves: a folder on it turned into a link
// since would have to lead to the same single-named file, which then lies where the name says,
// and the program can move nothing out of its places. A copy or a `chmod -R` asks this once per
// file, and each call here costs it a round trip.
bool in_writable_place(const Supervision& supervision, int target, const struct stat& status) {
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return false;
  if (status.st_nlink != 1 && !(S_ISDIR(status.st_mode) && status.st_nlink != 0)) return false;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", target);
  char path[PATH_MAX];
  const ssize_t length = ::readlink(self, path, sizeof path);
  if (length <= 1 || length >= static_cast<ssize_t>(sizeof path) || path[0] != '/') return false;
  path[length] = '\0';
  struct stat found {};
  const bool same = ::fstatat(supervision.root, path + 1, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                    found.st_dev == status.st_dev && found.st_ino == status.st_ino;
  return same && (*supervision.writable)(std::string_view(path, static_cast<size_t>(length)));
}

// Sets the mode of the file behind `target`; 0, or the errno.
int set_mode(Supervision& supervision, int target, unsigned mode) {
  if (supervision.mode_by_descriptor) {
    if (::syscall(fchmodat2_nr, target, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno == ENOSYS || errno == EINVAL) supervision.mode_by_descriptor = false;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", target);
  return ::chmod(self, mode) == 0 ? 0 : errno;
}

// A mode change of the file behind `target`, made where the rules allow it: a set-group-ID bit on
// a folder alone; and where the program's places are judged here, only in them. A link has no mode
// of its own to change.
int changed_mode(Supervision& supervision, int target, unsigned mode) {
  struct stat status {};
  if (::fstat(target, &status) != 0) return errno;
  const bool setgid = (mode & S_ISGID) != 0;
  if (*supervision.writable) {
    if (!in_writable_place(supervision, target, status)) return EPERM;
  } else if (!setgid) {
    return EPERM;
  }
  if (setgid && !S_ISDIR(status.st_mode)) return EPERM;
  if (S_ISLNK(status.st_mode)) return EOPNOTSUPP;
  return set_mode(supervision, target, mode & 07777);
}

// The same for an owner change, made on the file this process opened, which is the one it judged
// whatever is renamed or replaced meanwhile. The kernel clears set-ID bits on it as on any owner
// change.
int changed_owner(const Supervision& supervision, int target, const FileChange& change) {
  struct stat status {};
  if (::fstat(target, &status) != 0) return errno;
  if (!*supervision.writable || !in_writable_place(supervision, target, status)) return EPERM;
  return ::fchownat(target, "", change.uid, change.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

// The times `change` asks for, read from its caller; 0, or the errno the call gets. The forms
// with timevals take microseconds below a second only, as the kernel does.
int read_times(const FileChange& change, AskedTimes& asked) {
  using Times = FileChange::Times;
  if (change.times == 0) return 0;
  const Times form = change.times_form;
  const bool wide =
      form == Times::seconds64 || form == Times::timevals64 || form == Times::timespecs64;
  const bool pairs = form != Times::seconds64 && form != Times::seconds32;
  const size_t field = wide ? 8 : 4;
  const size_t count = pairs ? 4 : 2;
  unsigned char raw[32];
  iovec local{raw, field * count};
  iovec remote{reinterpret_cast<void*>(change.times), field * count};
  if (::process_vm_readv(change.pid, &local, 1, &remote, 1, 0) !=
      static_cast<ssize_t>(field * count))
    return EFAULT;
  int64_t values[4] = {};
  for (size_t i = 0; i < count; ++i) {
    if (wide) {
      std::memcpy(&values[i], raw + i * 8, 8);
    } else {
      int32_t narrow = 0;
      std::memcpy(&narrow, raw + i * 4, 4);
      values[i] = narrow;
    }
  }
  asked.given = true;
  for (int i = 0; i < 2; ++i) {
    timespec& time = asked.times[i];
    if (!pairs) {
      time = {static_cast<time_t>(values[i]), 0};
      continue;
    }
    time.tv_sec = static_cast<time_t>(values[2 * i]);
    const int64_t fraction = values[2 * i + 1];
    if (form == Times::timevals64 || form == Times::timevals32) {
      if (fraction < 0 || fraction >= 1'000'000) return EINVAL;
      time.tv_nsec = static_cast<long>(fraction * 1000);
    } else {
      time.tv_nsec = static_cast<long>(fraction);
    }
  }
  return 0;
}

// Sets the times of the file behind `target` (a link's own where it is one); 0, or the errno.
// Where utimensat takes no empty path (before Linux 5.8) they change through /proc, which a link
// cannot.
int set_times(int target, const struct stat& status, const AskedTimes& asked) {
  const timespec* times = asked.given ? asked.times : nullptr;
  if (::utimensat(target, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EINVAL || S_ISLNK(status.st_mode)) return errno;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", target);
  return ::utimensat(AT_FDCWD, self, times, 0) == 0 ? 0 : errno;
}

// The same for a change of times, made only in the places the program may write.
int changed_times(const Supervision& supervision, int target, const AskedTimes& asked) {
  struct stat status {};
  if (::fstat(target, &status) != 0) return errno;
  if (!*supervision.writable || !in_writable_place(supervision, target, status)) return EPERM;
  return set_times(target, status, asked);
}

// The errno the change gets (0 for done); -1 when its caller is gone and nothing is answered.
int judge(Supervision& supervision, const FileChange& change) {
  const bool mode = change.kind == FileChange::Kind::mode;
  const bool times = change.kind == FileChange::Kind::times;
  if (!change.known || (mode && (change.mode & S_ISUID) != 0) || (!mode && !*supervision.writable))
    return EPERM;
  if ((change.flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return EINVAL;
  AskedTimes asked;
  if (times) {
    // A descriptor's own times take no flags, and the working directory is no descriptor.
    if (change.by_descriptor && change.flags != 0) return EINVAL;
    if (change.by_descriptor && change.dir_fd == AT_FDCWD) return EFAULT;
    if (const int error = read_times(change, asked); error != 0) return error;
  }
  const int target = open_target(supervision, change);
  if (target < 0) return errno == EACCES ? EPERM : errno;
  int error = -1;
  // What was read through the caller's pid is the caller's only while its call still waits.
  if (seccomp_call_waits(supervision.listener, change.id)) {
    error = mode    ? changed_mode(supervision, target, change.mode)
            : times ? changed_times(supervision, target, asked)
                    : changed_owner(supervision, target, change);
  }
  ::close(target);
  return error;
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
  Supervision supervision;
  supervision.listener = received_descriptor(socket_number);
  const int listener = supervision.listener;
  ::close(socket_number);
  if (listener < 0) _exit(0);
  supervision.writable = &writable;
  supervision.root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  supervision.own_pids_in_proc = proc_shows_own_pids();
  wake_on_callers_processor(listener);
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
    const int error = judge(supervision, change);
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

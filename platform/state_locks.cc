#include "platform/state_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/descriptors.h"
#include "platform/entropy.h"
#include "platform/own_modes.h"
#include "platform/standard_streams.h"
#include "platform/user_state_dir.h"

namespace platform::state_locks {

namespace {

constexpr const char* locks_folder_name = "locks";
// A lock file removed and made again between our open and our flock sends us round again; more
// rounds than this in one ask are taken for a busy lock, asked again by the caller.
constexpr int max_rounds = 8;

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The lock folder, opened without following a link; -1 with errno set.
int open_lock_folder() {
  const std::optional<std::string> state = user_state_dir();
  if (!state) {
    errno = ENOENT;
    return -1;
  }
  const int parent = ::open(state->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return -1;
  const int fd = open_own_dir(parent, locks_folder_name);
  const int failure = errno;
  ::close(parent);
  errno = failure;
  return fd;
}

// The marks of the holders of a store: each holder's write lock (an open file description lock) on
// one byte of its own, far past the end of the store's lock file, in the exclusive range or the
// shared one. A mark needs a descriptor that can write the file, which no script has.
constexpr off_t marks_start = off_t{1} << 40;
constexpr off_t marks_span = off_t{1} << 36;

// A descriptor of its own, open for writing, on the regular file open as `fd`.
int writable_descriptor(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_PATH) == 0 && (flags & O_ACCMODE) == O_RDWR)
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The file itself, whatever its name leads to now.
  return ::open(descriptor_path(fd).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Puts a mark of this holder's on the file open as `fd`: 0 with `at` its byte, else -1. Where a
// process that only reads the file holds a read lock where the mark must go (no holder takes one;
// a script that reached the file, or any reader), errno is unsure_of_holders: the mark cannot be
// put but by waiting on that process.
int set_mark(int fd, bool exclusive, off_t& at) {
  for (int round = 0; round < max_rounds; ++round) {
    uint64_t pick = 0;
    if (secure_random(reinterpret_cast<uint8_t*>(&pick), sizeof pick) != 0) return -1;
    at = marks_start + (exclusive ? 0 : marks_span) + static_cast<off_t>(pick % marks_span);
    struct flock mark {};
    mark.l_type = F_WRLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = at;
    mark.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &mark) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    // Another holder's mark on the same byte: pick another. A reader's lock there: stop.
    struct flock probe = mark;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_RDLCK) {
      at = -1;
      errno = unsure_of_holders;
      return -1;
    }
  }
  at = -1;
  errno = EWOULDBLOCK;
  return -1;
}

// Whether another holder's mark keeps this one out: any mark for an exclusive holder, an
// exclusive one for a shared holder. -1 with errno set where the file cannot be asked.
int marked_by_another(int fd, bool exclusive) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = marks_start;
  probe.l_len = exclusive ? 2 * marks_span : marks_span;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_UNLCK ? 0 : 1;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens (making, 0600) the lock file `name` in the lock folder: a regular file of ours named
// directly. Anything else there (only this user or root could have put it in a folder of ours) is
// removed and the file made again; a file of ours left without the owner's rights gets them back.
int open_lock_file(int dir, const std::string& name) {
  for (int round = 0; round < 2; ++round) {
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // On a folder that became read-only a lock file another run keeps there is still flocked
    // through a descriptor that only reads; a missing one cannot be made.
    if (fd < 0 && errno == EROFS) {
      fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) errno = EROFS;
    }
    struct stat st {};
    if (fd < 0) {
      const int failure = errno;
      if (failure == EROFS) return -1;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = failure;
        return -1;
      }
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          (failure == EACCES || failure == EPERM)) {
        if (!give_back_modes(dir, name.c_str())) {
          errno = failure;
          return -1;
        }
        continue;
      }
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        errno = failure;
        return -1;
      }
    } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      return fd;
    } else {
      ::close(fd);
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return -1;
  }
  errno = EPERM;
  return -1;
}

// Takes the flock of the lock file for `store` in `dir`: 0 with `fd` holding it, else -1.
int lock_in_folder(int dir, const struct stat& store, int operation, int& fd, std::string& name) {
  name = std::to_string(static_cast<unsigned long long>(store.st_dev)) + "-" +
         std::to_string(static_cast<unsigned long long>(store.st_ino));
  for (int round = 0; round < max_rounds; ++round) {
    fd = open_lock_file(dir, name);
    if (fd < 0) return -1;
    if (::flock(fd, operation | LOCK_NB) != 0) {
      const int failure = errno;
      close_quietly(fd);
      errno = failure;
      return -1;
    }
    // The holder before us may have removed the file as it let go: the lock is ours only while
    // the name still leads to the file we locked.
    struct stat locked;
    struct stat named;
    if (::fstat(fd, &locked) == 0 &&
        ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(locked, named))
      return 0;
    close_quietly(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

// Why the lock folder could not hold a lock in this process, as a clause; empty while it could.
struct Fallback {
  std::mutex mutex;
  std::string reason;
};

Fallback& fallback() {
  static auto* kept = new Fallback();
  return *kept;
}

void note_fallback(int failure) {
  {
    Fallback& kept = fallback();
    const std::lock_guard<std::mutex> held(kept.mutex);
    if (!kept.reason.empty()) return;
    const std::optional<std::string> dir = lock_dir();
    kept.reason = (dir ? *dir : std::string("the lock folder")) +
                  " cannot hold a lock: " + std::strerror(failure);
  }
  say_unprotected_once();
}

std::string fallback_reason() {
  Fallback& kept = fallback();
  const std::lock_guard<std::mutex> held(kept.mutex);
  return kept.reason;
}

}  // namespace

Held::Held(Held&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      store_fd_(std::exchange(other.store_fd_, -1)),
      store_locked_(std::exchange(other.store_locked_, false)),
      mark_(std::exchange(other.mark_, -1)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    name_ = std::move(other.name_);
    store_fd_ = std::exchange(other.store_fd_, -1);
    store_locked_ = std::exchange(other.store_locked_, false);
    mark_ = std::exchange(other.mark_, -1);
  }
  return *this;
}

void Held::release() noexcept {
  if (mark_ >= 0) {
    // The descriptor may share its open file with the caller's, which outlives it.
    struct flock mark {};
    mark.l_type = F_UNLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = mark_;
    mark.l_len = 1;
    ::fcntl(store_fd_, F_OFD_SETLK, &mark);
    mark_ = -1;
  }
  if (store_locked_) ::flock(store_fd_, LOCK_UN);
  store_locked_ = false;
  if (lock_fd_ >= 0) {
    // The file goes only when no one else holds it; one who waits on it sees the name gone once
    // granted, and makes the file again.
    struct stat locked;
    struct stat named;
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock_fd_, &locked) == 0 &&
        ::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(locked, named)) {
      ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    ::flock(lock_fd_, LOCK_UN);
  }
  close_quietly(lock_fd_);
  close_quietly(dir_fd_);
  close_quietly(store_fd_);
}

int try_lock(int store_fd, bool exclusive, Held& held) {
  held.release();
  struct stat store;
  if (::fstat(store_fd, &store) != 0) return -1;
  if (!S_ISREG(store.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  // A descriptor of our own on the store's file keeps its inode, and so the lock's name, taken;
  // it writes, for the mark.
  Held taking;
  // A store this process cannot write (a read-only mount, a listing's reader) takes no mark: it
  // still sees the marks of the others.
  taking.store_fd_ = writable_descriptor(store_fd);
  const bool can_mark = taking.store_fd_ >= 0;
  if (!can_mark) taking.store_fd_ = ::fcntl(store_fd, F_DUPFD_CLOEXEC, 0);
  if (taking.store_fd_ < 0) return -1;
  const int flags = ::fcntl(store_fd, F_GETFL);
  const bool can_see_marks = flags >= 0 && (flags & O_PATH) == 0;
  bool in_folder = false;
  if (user_state_dir()) {
    taking.dir_fd_ = open_lock_folder();
    if (taking.dir_fd_ >= 0 &&
        lock_in_folder(taking.dir_fd_, store, operation, taking.lock_fd_, taking.name_) == 0) {
      in_folder = true;
    } else if (errno == EWOULDBLOCK) {
      taking.release();
      errno = EWOULDBLOCK;
      return -1;
    } else {
      // A folder made read-only, removed, replaced, full or closed to us since the run began
      // cannot hold this lock: the store's own file holds it, as where there is no folder.
      note_fallback(errno);
      close_quietly(taking.dir_fd_);
    }
  }
  bool locked = in_folder;
  if (in_folder) {
    // Only for an older halyard's sake: a script may hold this one, so it is never waited for.
    taking.store_locked_ = ::flock(taking.store_fd_, operation | LOCK_NB) == 0;
  } else {
    locked = ::flock(taking.store_fd_, operation | LOCK_NB) == 0;
    taking.store_locked_ = locked;
  }
  if (locked) {
    // Runs that see the lock folder differently take different locks above; the mark on the
    // store's own file, which every name of the store reaches, keeps them apart. It is put before
    // the others are looked for, so of two runs asking at once at least one sees the other. A
    // holder that can mark goes on only marked, since another in a different view sees nothing
    // else of it; but a shared holder only reads, so a reader's lock in the way of its mark
    // leaves it unmarked, as a holder that cannot write the file is.
    off_t mark = -1;
    if (can_mark && set_mark(taking.store_fd_, exclusive, mark) != 0 &&
        (exclusive || errno != unsure_of_holders)) {
      locked = false;
    } else {
      taking.mark_ = mark;
      // A descriptor that only names the file cannot ask for the marks: it sees what a holder
      // saw before there were marks.
      const int other = can_see_marks ? marked_by_another(taking.store_fd_, exclusive) : 0;
      if (other != 0) {
        if (other > 0) errno = EWOULDBLOCK;
        locked = false;
      }
    }
  }
  if (!locked) {
    const int failure = errno;
    taking.release();
    errno = failure;
    return -1;
  }
  held = std::move(taking);
  return 0;
}

std::optional<std::string> lock_dir() {
  const std::optional<std::string> state = user_state_dir();
  if (!state) return std::nullopt;
  return *state + "/" + locks_folder_name;
}

std::optional<std::string> unprotected_notice() {
  std::string why;
  if (!user_state_dir()) {
    why = user_state_dir_absence();
  } else {
    why = fallback_reason();
    if (why.empty()) return std::nullopt;
  }
  return "halyard's locks cannot be kept out of reach on this machine (" + why +
         "), so the scripts of child runs can still hold the lock of a run's session and make the "
         "run wait";
}

namespace {

std::atomic<TerminalLine> terminal_line{nullptr};

}  // namespace

void set_terminal_line(TerminalLine make) {
  terminal_line = make;
}

void say_unprotected_once() {
  static std::atomic<bool> said{false};
  const std::optional<std::string> notice = unprotected_notice();
  if (!notice || said.exchange(true)) return;
  const TerminalLine make = terminal_line;
  write_line_to_stderr(make ? make("warning", *notice) : "warning: " + *notice + "\n");
}

}  // namespace platform::state_locks

#include "agent_session/internal/file_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_session/own_rights.h"
#include "async/blocking.h"
#include "async/mutex.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "platform/bounded_read.h"
#include "platform/clock.h"
#include "platform/regular_file.h"
#include "platform/rename.h"
#include "platform/state_locks.h"
#include "platform/state_record.h"
#include "platform/write.h"
#include "x/path.h"

namespace agent_session::store::internal {

using async::os_error::OSError;
using async::os_path::path_context;

// ---- blocking file operations, run inside worker jobs ----

void raise_errno(int err, std::string_view context, std::string_view path) {
  throw OSError(err, path_context(context, path));
}

void raise_refused(const std::string& what, const std::string& path, int flags, int err) {
  throw StoreAccessError(refusal_line(what, path, flags, err));
}

Fd open_or_raise(const std::string& path, int flags, mode_t mode) {
  for (GiveBacks give_backs;;) {
    const int fd = ::open(async::os_path::encode(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EACCES && give_backs.retry()) continue;
    if (err == EACCES || err == EPERM || err == EROFS)
      raise_refused((flags & O_ACCMODE) == O_RDONLY ? "read" : "write", path, flags, err);
    raise_errno(err, "@fs.open()", path);
  }
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  if (platform::write_all(fd, bytes) != 0) raise_errno(errno, "@fs.write()", path);
}

bool exists_now(const std::string& path) {
  struct stat st;
  for (GiveBacks give_backs;;) {
    if (::stat(async::os_path::encode(path).c_str(), &st) == 0) return true;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    if (err != EACCES) raise_errno(err, "@fs.exists()", path);
    if (give_backs.retry()) continue;
    raise_refused("reach", path, O_RDONLY, err);
  }
}

void mkdir_recursive(const std::string& path, mode_t mode) {
  const std::string encoded = async::os_path::encode(path);
  if (::mkdir(encoded.c_str(), mode) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      try {
        mkdir_recursive(path.substr(0, slash), mode);
      } catch (const OSError& error) {
        if (!error.is_EEXIST()) throw;
      }
      if (::mkdir(encoded.c_str(), mode) == 0) return;
      err = errno;
    }
  }
  raise_errno(err, "@fs.mkdir()", path);
}

void ensure_dir_exists_now(const std::string& path, int32_t retries) {
  for (;;) {
    if (exists_now(path)) return;
    try {
      mkdir_recursive(path, 0755);
      return;
    } catch (const OSError& error) {
      if (error.is_EEXIST() && retries >= 1) {
        --retries;
        continue;
      }
      if (exists_now(path)) return;
      throw;
    }
  }
}

namespace {

// What an earlier version wrote: it hid everything, the project's own files in the root as well.
constexpr std::string_view hide_all_ignore_text = "*\n";

// Creates the ignore file; one that appeared meanwhile is kept. Best effort: a session is never
// refused over its ignore file, and one that could not be written whole is removed, so that the
// next write under the root tries again.
void create_ignore_file(const std::string& path, std::string_view text) {
  const std::string encoded = async::os_path::encode(path);
  const int fd = ::open(encoded.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Fd file(fd);
  if (platform::write_all(file.fd, text) != 0) ::unlink(encoded.c_str());
}

// Replaces the ignore file through a temporary file, so that git never reads half of it.
void replace_ignore_file(const std::string& path) {
  // Worker threads of one process and other processes may write at once: a name of its own each.
  static std::atomic<uint64_t> writes{0};
  const std::string temporary = async::os_path::encode(path + "." + std::to_string(::getpid()) +
                                                       "-" + std::to_string(writes++) + ".tmp");
  {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    Fd file(fd);
    if (platform::write_all(file.fd, session_root_ignore_text()) != 0) {
      ::unlink(temporary.c_str());
      return;
    }
  }
  if (platform::rename_path(temporary.c_str(), async::os_path::encode(path).c_str(), true) != 0) {
    ::unlink(temporary.c_str());
  }
}

// Whether the file at the path is the ignore file of an earlier version, which this one replaces.
bool holds_hide_all_ignore(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(hide_all_ignore_text.size())) {
    return false;
  }
  try {
    return read_file_now(path, static_cast<int64_t>(hide_all_ignore_text.size())) ==
           hide_all_ignore_text;
  } catch (const x::Failure&) {
    return false;
  } catch (const OSError&) {
    return false;
  }
}

}  // namespace

namespace {

// The text of the link at `path`, for the user.
std::string link_text(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(async::os_path::encode(path).c_str(), target, sizeof target - 1);
  return n < 0 ? std::string("somewhere") : std::string(target, static_cast<std::size_t>(n));
}

// Why the program's own root, or its sessions directory, could lead the store out of the
// workspace or into the hands of another user; none when it cannot.
std::optional<std::string> moved_root_reason(const std::string& root) {
  const std::string what =
      "halyard writes its sessions only into a folder of its own there, so "
      "it wrote nothing";
  struct stat st;
  if (::lstat(async::os_path::encode(root).c_str(), &st) != 0) return std::nullopt;
  // A link to nothing holds nothing; the check of the root names it as such.
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(async::os_path::encode(root).c_str(), &target) != 0)
    return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    return "it is a link (to " + link_text(root) + "), and " + what +
           "; remove the link, or give --session-root with the folder you mean";
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  struct stat above;
  const bool of_workspace_owner =
      ::stat(async::os_path::encode(x::path::posix::Path::dirname(root)).c_str(), &above) == 0 &&
      above.st_uid == st.st_uid;
  if (st.st_uid != ::geteuid() && !of_workspace_owner) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + "), and " + what +
           "; remove it, or give --session-root with a folder of yours";
  }
  // In a folder open to all only the sticky bit (a tmpfs mounted there has it) keeps others
  // from replacing what is in it; what they may have made there first is looked at below.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "every user can write it, and " + what + "; run chmod o-w on it";
  }
  const bool open_to_all = (st.st_mode & S_IWOTH) != 0;
  const uid_t owner = st.st_uid;
  const std::string sessions = root + "/" + std::string(session_dir_name);
  if (::lstat(async::os_path::encode(sessions).c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    return sessions + " is a link (to " + link_text(sessions) + "), and " + what +
           "; remove the link, or give --session-root with the folder you mean";
  }
  if (open_to_all && st.st_uid != ::geteuid() && st.st_uid != owner) {
    return sessions + " belongs to another user (uid " + std::to_string(st.st_uid) + "), and " +
           what + "; remove it, or give --session-root with a folder of yours";
  }
  return std::nullopt;
}

}  // namespace

void refuse_moved_root_now(const std::string& root, const std::string& session_dir) {
  if (!is_own_root(root)) return;
  std::optional<std::string> reason = moved_root_reason(root);
  struct stat st;
  if (!reason && !session_dir.empty() &&
      ::lstat(async::os_path::encode(session_dir).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    reason = session_dir + " is a link (to " + link_text(session_dir) +
             "), and halyard writes its sessions only into a folder of its own there, so it "
             "wrote nothing; remove the link";
  }
  if (reason) throw SessionStoreError("cannot keep sessions in " + root + ": " + *reason);
}

void ensure_session_root_now(const std::string& root) {
  refuse_moved_root_now(root);
  if (!exists_now(root)) {
    try {
      mkdir_recursive(root, 0755);
    } catch (const OSError& error) {
      // Another process made the root at the same moment.
      if (!error.is_EEXIST()) throw;
    }
  }
  keep_root_out_of_git_now(root);
}

namespace {

// Why the session root cannot hold sessions, in the user's terms; none when it can.
std::optional<std::string> unusable_root_reason(const std::string& root) {
  const std::string encoded = async::os_path::encode(root);
  struct stat st;
  if (::stat(encoded.c_str(), &st) != 0) {
    const int err = errno;
    struct stat link;
    if (err == ENOENT && ::lstat(encoded.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return "it is a link to a missing directory";
    }
    return async::os_error::errno_to_string(err);
  }
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (::access(encoded.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    const std::string cause = refusal_cause(root, O_WRONLY, err);
    return async::os_error::errno_to_string(err) + (cause.empty() ? "" : "; " + cause);
  }
  return std::nullopt;
}

}  // namespace

void prepare_session_root_now(const std::string& root) {
  std::optional<OSError> failure;
  try {
    ensure_session_root_now(root);
  } catch (const OSError& error) {
    failure = error;
  }
  std::optional<std::string> reason = unusable_root_reason(root);
  if (!reason && failure) reason = async::os_error::errno_to_string(failure->error_number);
  if (reason) throw SessionStoreError("cannot keep sessions in " + root + ": " + *reason);
}

bool is_own_root(std::string_view root) {
  while (root.size() > 1 && root.ends_with('/'))
    root.remove_suffix(1);
  const std::size_t slash = root.rfind('/');
  return root.substr(slash == std::string_view::npos ? 0 : slash + 1) == default_root_name;
}

void keep_root_out_of_git_now(const std::string& root) {
  // Any other folder may be the user's, its ignore file and a "sessions" folder of theirs too:
  // there the session directories keep themselves out of git instead.
  if (!is_own_root(root)) return;
  const std::string path = root + "/.gitignore";
  struct stat st;
  if (::stat(async::os_path::encode(path).c_str(), &st) != 0) {
    // Also after the user removed the root or cleaned the ignored files away while a serve was
    // idle: the next write under the root puts the file back.
    if (errno == ENOENT) create_ignore_file(path, session_root_ignore_text());
    return;
  }
  if (holds_hide_all_ignore(path, st)) replace_ignore_file(path);
}

void keep_session_dir_out_of_git_now(const std::string& session_dir) {
  const std::string path = session_dir + "/" + std::string(ignore_file_name);
  struct stat st;
  if (::stat(async::os_path::encode(path).c_str(), &st) != 0 && errno == ENOENT) {
    create_ignore_file(path, session_dir_ignore_text);
  }
}

void keep_out_of_git_now(const std::string& root, const std::string& session_dir) {
  refuse_moved_root_now(root, session_dir);
  keep_root_out_of_git_now(root);
  keep_session_dir_out_of_git_now(session_dir);
}

void ensure_session_dir_now(const std::string& root, const std::string& session_dir) {
  ensure_session_root_now(root);
  giving_back_rights([&] {
    refuse_moved_root_now(root, session_dir);
    ensure_dir_exists_now(session_dir, 4);
    keep_session_dir_out_of_git_now(session_dir);
  });
}

void sync_dir_now(const std::string& path) {
  const int fd = ::open(async::os_path::encode(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_text_atomic_now(const std::string& path, std::string_view text,
                           const std::vector<std::string>& dirs_to_sync) {
  const std::string temporary = path + ".tmp";
  {
    // One data-synchronized write of the whole text.
    Fd file = open_or_raise(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC, 0644);
    write_all(file.fd, text, temporary);
  }
  if (platform::rename_path(async::os_path::encode(temporary).c_str(),
                            async::os_path::encode(path).c_str(), true) != 0) {
    throw OSError(errno, async::os_path::rename_context("@fs.rename()", temporary, path));
  }
  for (const std::string& dir : dirs_to_sync)
    sync_dir_now(dir);
}

FileFingerprint fingerprint_of(const struct stat& st) {
  return FileFingerprint{
      static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
      static_cast<int32_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
      static_cast<int32_t>(st.st_ctim.tv_nsec), static_cast<uint64_t>(st.st_dev),
      static_cast<uint64_t>(st.st_ino)};
}

bool job_still_wanted() {
  return async::call_cancellable([] { return 0; }).has_value();
}

std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  return "a file";
}

std::string not_a_session_folder(mode_t mode) {
  return "not a session folder (" + kind_of(mode) + ")";
}

Fd open_session_folder_now(const std::string& path) {
  const std::string encoded = async::os_path::encode(path);
  for (GiveBacks give_backs;;) {
    // O_PATH needs no right on the folder itself: one its user closed is still found, and what
    // is refused is named at the read of its files.
    const int fd = ::open(encoded.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    struct stat seen;
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(encoded.c_str(), &seen) == 0 &&
        !S_ISDIR(seen.st_mode)) {
      throw SessionStoreError("cannot read " + path + ": " + not_a_session_folder(seen.st_mode));
    }
    if (err == EACCES && give_backs.retry()) continue;
    if (err == EACCES) raise_refused("reach", path, O_RDONLY, err);
    raise_errno(err, "@fs.open()", path);
  }
}

Fd open_session_folder_if_there_now(const std::string& path) {
  try {
    return open_session_folder_now(path);
  } catch (const OSError& error) {
    if (!error.is_ENOENT() && error.error_number != ENOTDIR) throw;
  }
  return Fd();
}

namespace {

// "1 GiB", "64 KiB": a bound as the user reads it.
std::string size_text(int64_t bytes) {
  if (bytes % (int64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes % (int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

StoreRead read_store_file_now(int dir_fd, const std::string& name, const std::string& path,
                              int64_t max_bytes, std::string& out, std::string& problem) {
  const std::string encoded = async::os_path::encode(name);
  for (GiveBacks give_backs;;) {
    const int answer =
        platform::read_bounded_file_at(dir_fd, encoded.c_str(), max_bytes, out, job_still_wanted);
    const int err = errno;
    if (answer == 0) return StoreRead::done;
    if (answer == -1 && err == ECANCELED) throw JobCancelled{};
    if (answer == platform::read_too_large) {
      problem = "cannot read " + path + ": larger than " + size_text(max_bytes);
      return StoreRead::unfit;
    }
    struct stat seen;
    if ((answer == platform::open_not_regular || err == ELOOP) &&
        ::fstatat(dir_fd, encoded.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(seen.st_mode)) {
      problem = "cannot read " + path + ": not a regular file (" + kind_of(seen.st_mode) + ")";
      return StoreRead::unfit;
    }
    if (answer != -1) {
      problem = "cannot read " + path + ": not a regular file";
      return StoreRead::unfit;
    }
    if (err == ENOENT) {
      problem = "cannot read " + path + ": it does not exist";
      return StoreRead::missing;
    }
    if (err == EACCES && give_backs.retry()) continue;
    if (err == EACCES || err == EPERM) {
      problem = refusal_line("read", path, O_RDONLY, err);
      return StoreRead::refused;
    }
    problem = "cannot read " + path + " (" + async::os_error::errno_to_string(err) + ")";
    return StoreRead::unfit;
  }
}

std::string read_store_file_or_raise(int dir_fd, const std::string& name, const std::string& path,
                                     int64_t max_bytes) {
  std::string text;
  std::string problem;
  switch (read_store_file_now(dir_fd, name, path, max_bytes, text, problem)) {
    case StoreRead::done:
      return text;
    case StoreRead::missing:
      raise_errno(ENOENT, "@fs.open()", path);
    case StoreRead::refused:
      throw StoreAccessError(problem);
    case StoreRead::unfit:
      break;
  }
  throw SessionStoreError(problem);
}

std::string read_file_now(const std::string& path, int64_t max_bytes) {
  return read_store_file_or_raise(AT_FDCWD, path, path, max_bytes);
}

namespace {

// How the lock file is open for its lock.
enum class LockFileAccess {
  // There is none, and none could be made: no writer holds the session, a reader goes on.
  none,
  // A descriptor that only names it (O_PATH): the lock folder's lock alone.
  name_only,
  read,
  // Its lock marks it (platform/state_locks.h).
  write,
};

// Opens (creating, 0644) the session's lock file: for writing where this process can, so that its
// lock marks the file; else for reading, all a lock needs (a read-only mount, another user's store
// the user may read, a lock file its owner made read-only, which keeps its modes); else, for a
// file this user cannot even read, by its name only, as the lock folder needs its identity alone.
// Rights a script took from halyard's own files are given back (agent_session/own_rights.h).
// A shared lock of a session whose lock file is missing and cannot be made has none: `access` none.
Fd open_lock_file_now(const std::string& lock_path, bool exclusive, LockFileAccess& access) {
  const std::string encoded = async::os_path::encode(lock_path);
  for (GiveBacks give_backs;;) {
    int fd = ::open(encoded.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    access = LockFileAccess::write;
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EACCES && err != EPERM && err != EROFS) raise_errno(err, "@fs.open()", lock_path);
    // While a child lives, a write right its script took is given back before the lock goes on
    // without its mark.
    if (err == EACCES && give_backs.retry()) continue;
    fd = ::open(encoded.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    access = LockFileAccess::read;
    if (fd >= 0) return Fd(fd);
    const int read_err = errno;
    if (read_err == EINTR) continue;
    if (read_err == ENOENT) {
      access = LockFileAccess::none;
      if (!exclusive) return Fd();
      raise_refused("make the session lock", lock_path, O_RDWR | O_CREAT, err);
    }
    if (read_err == EACCES && give_backs.retry()) continue;
    if (read_err == EACCES) {
      fd = ::open(encoded.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      access = LockFileAccess::name_only;
      if (fd >= 0) return Fd(fd);
    }
    if (read_err != EACCES && read_err != EPERM) raise_errno(read_err, "@fs.open()", lock_path);
    raise_refused("open the session lock", lock_path, O_RDONLY, read_err);
  }
}

}  // namespace

// The lock is taken out of every script's reach (platform/state_locks.h); where it cannot be, a
// script can hold it through the store's own file, so it is asked for again and again, at pauses
// growing to 100 ms, rather than waited for in a call that could block for good.
StoreLock lock_now(const std::string& lock_path, bool exclusive) {
  // Children are kept out of every store a run of the user's locks: the sessions folder two
  // levels above the lock goes into the per-user record first (platform/state_record.h).
  const std::string session_dir = lock_path.substr(0, lock_path.rfind('/'));
  platform::record_state_place(session_dir.substr(0, session_dir.rfind('/')));
  StoreLock lock;
  LockFileAccess access = LockFileAccess::none;
  lock.file = open_lock_file_now(lock_path, exclusive, access);
  if (access == LockFileAccess::none) return lock;
  struct stat st;
  if (::fstat(lock.file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw SessionStoreError("the session lock " + lock_path + " is not a regular file");
  const int64_t deadline = platform::clock::monotonic_ms() + session_lock_wait_ms;
  for (int64_t pause_ms = 1;; pause_ms = std::min<int64_t>(pause_ms * 2, 100)) {
    if (platform::state_locks::try_lock(lock.file.fd, exclusive, lock.held) == 0) return lock;
    const int err = errno;
    if (err == platform::state_locks::unsure_of_holders) {
      throw SessionStoreError("cannot lock the session with " + lock_path +
                              ": another process holds a read lock over that file where each run "
                              "marks its hold, so this run cannot be sure it is the only one "
                              "writing the session; end that process (lslocks names it)");
    }
    if (err == EBADF && access == LockFileAccess::name_only) {
      throw SessionStoreError("cannot lock the session with " + lock_path +
                              ": this user cannot read it" +
                              (platform::state_locks::lock_dir()
                                   ? std::string(", and halyard's lock folder cannot hold a lock")
                                   : std::string(", and there is no lock folder of halyard's")));
    }
    if (err != EWOULDBLOCK && err != EINTR) {
      throw SessionStoreError("cannot lock the session with " + lock_path + " (" +
                              std::strerror(err) + ")");
    }
    const int64_t left = deadline - platform::clock::monotonic_ms();
    if (left <= 0) {
      throw SessionLockError("could not lock the session: another process has held " + lock_path +
                             " for " + std::to_string(session_lock_wait_ms / 1000) + " s");
    }
    const int64_t nap = std::min(pause_ms, left);
    const timespec pause{static_cast<time_t>(nap / 1000),
                         static_cast<long>(nap % 1000) * 1'000'000};
    if (!async::call_cancellable([&] { return ::nanosleep(&pause, nullptr); }))
      throw JobCancelled{};
  }
}

void unlock_and_close(StoreLock& lock) {
  lock.held.release();
  lock.file.reset();
}

std::vector<std::string> names_in(const std::string& dir) {
  const std::string encoded = async::os_path::encode(dir);
  int fd = ::open(encoded.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Fd folder(fd);
    std::vector<std::string> names;
    if (names_at(folder.fd, names)) return names;
  }
  int err = errno;
  for (GiveBacks give_backs; err == EACCES && give_backs.retry();) {
    std::vector<std::string> names;
    Fd folder(::open(encoded.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0 && names_at(folder.fd, names)) return names;
    err = errno;
  }
  if (err == EACCES) raise_refused("list", dir, O_RDONLY, EACCES);
  raise_errno(err, "@fs.readdir()", dir);
}

bool names_at(int dir_fd, std::vector<std::string>& names) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* handle = ::fdopendir(fd);
  if (!handle) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  names.clear();
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(handle);
  return true;
}

void Fd::reset() noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- in-process gates in front of the file locks ----

struct Gate {
  std::string key;
  async::Mutex mutex;
  ~Gate();
};

namespace {

// Gates by lock path; an entry lives while some task holds or waits for its gate.
std::unordered_map<std::string, std::weak_ptr<Gate>>& gates() {
  static auto* table = new std::unordered_map<std::string, std::weak_ptr<Gate>>();
  return *table;
}

}  // namespace

Gate::~Gate() {
  auto& table = gates();
  auto it = table.find(key);
  if (it != table.end() && it->second.expired()) table.erase(it);
}

namespace {

std::shared_ptr<Gate> gate_for(const std::string& lock_path) {
  auto& table = gates();
  if (auto it = table.find(lock_path); it != table.end()) {
    if (std::shared_ptr<Gate> gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<Gate>();
  gate->key = lock_path;
  table[lock_path] = gate;
  return gate;
}

}  // namespace

void GateHold::release() noexcept {
  if (gate) gate->mutex.release();
  gate.reset();
}

async::Async<GateHold> enter_gate(const std::string& lock_path) {
  std::shared_ptr<Gate> gate = gate_for(lock_path);
  co_await gate->mutex.acquire();
  GateHold hold;
  hold.gate = std::move(gate);
  co_return hold;
}

}  // namespace agent_session::store::internal

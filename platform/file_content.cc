#include "platform/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/file_space.h"
#include "platform/regular_file.h"
#include "platform/rename.h"

namespace platform {

namespace {

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void failed(ContentReplacement& job, ReplaceOutcome outcome, const char* call) {
  job.outcome = outcome;
  job.error_number = errno;
  job.failed_call = call;
}

// Writes all of `bytes` at offset 0; true, or false with errno set.
bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The whole file from offset 0, however long it is by now; true, or false with errno set.
bool read_all(int fd, int64_t size_hint, std::string& out) {
  out.assign(static_cast<size_t>(size_hint > 0 ? size_hint : 0) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t got =
        ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  out.resize(filled);
  return true;
}

// Opens the target for reading and writing; `created` tells whether this call made it, which
// an exclusive attempt first decides for a file that may be missing.
int open_target(const ContentReplacement& job, RegularFile& found, bool& created) {
  const int base = O_RDWR | O_DSYNC | (job.follow_links ? 0 : O_NOFOLLOW);
  created = false;
  const auto open = [&](int flags, int mode) {
    return open_regular_file_at(job.directory, job.path.c_str(), flags, mode, found);
  };
  if (job.creation == Creation::Existing) return open(base, 0);
  if (job.creation == Creation::Exclusive) {
    created = true;
    return open(base | O_CREAT | O_EXCL, 0644);
  }
  // A name removed between the two attempts is tried again; one that keeps flipping is left to
  // the last plain open.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(base | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (fd == open_not_regular || errno != EEXIST) return fd;
    const int existing = open(base, 0);
    if (existing >= 0 || existing == open_not_regular || errno != ENOENT) return existing;
  }
  return open(base, 0);
}

// Removes the file this call created, when the name still leads to it.
void remove_created(const ContentReplacement& job, const RegularFile& found) {
  struct stat now {};
  if (::fstatat(job.directory, job.path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == found.device && now.st_ino == found.inode) {
    ::unlinkat(job.directory, job.path.c_str(), 0);
  }
}

// The new content over the old, in place; the earlier bytes come back when a write fails.
void write_over(ContentReplacement& job, int fd, const RegularFile& found, bool created,
                const std::string& old) {
  const bool shorter = job.content.size() < old.size();
  if (write_all(fd, job.content) &&
      (!shorter || ::ftruncate(fd, static_cast<off_t>(job.content.size())) == 0)) {
    job.outcome = ReplaceOutcome::Replaced;
    return;
  }
  failed(job, ReplaceOutcome::Restored, "@fs.write()");
  if (created) {
    remove_created(job, found);
    return;
  }
  if (!write_all(fd, old)) {
    job.outcome = ReplaceOutcome::Damaged;
    job.restore_error_number = errno;
    job.restore_failed_call = "@fs.write()";
  } else if (::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    job.outcome = ReplaceOutcome::Damaged;
    job.restore_error_number = errno;
    job.restore_failed_call = "@fs.truncate()";
  }
}

std::atomic<unsigned> temporary_counter{0};

// Where the file really is: an open directory and the file's name in it.
struct Place {
  Descriptor directory;
  std::string name;
};

// The file's place, found again and checked to hold the file that was opened; false when it
// cannot be found or the name now leads elsewhere.
bool locate(const ContentReplacement& job, const RegularFile& found, Place& place) {
  std::string path = job.path;
  if (job.follow_links) {
    if (job.directory != AT_FDCWD) return false;
    char* resolved = ::realpath(job.path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    path = resolved;
    std::free(resolved);
  }
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  place.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  place.directory.fd = ::openat(job.directory, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (place.directory.fd < 0) return false;
  struct stat now {};
  return ::fstatat(place.directory.fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == found.device && now.st_ino == found.inode;
}

// Opens a new file beside `name` in `directory` under a fresh temporary name, which `temporary`
// receives. Returns the descriptor, or -1 with errno set.
int open_beside(int directory, const std::string& name, int mode, std::string& temporary) {
  const std::string prefix = "." + name + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = prefix + std::to_string(::getpid()) + "-" +
                std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    const int fd = ::openat(directory, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The content in a new file beside the target, renamed over it. False, with nothing changed,
// when the new file cannot be made to match the target's owner and mode (the caller then writes
// in place); true once the outcome is decided.
bool replace_by_rename(ContentReplacement& job, const RegularFile& found) {
  Place place;
  if (!locate(job, found, place)) return false;
  const int directory = place.directory.fd;
  std::string temporary;
  Descriptor written(open_beside(directory, place.name, 0600, temporary));
  if (written.fd < 0) return false;
  // The owner first: changing it clears set-id bits, which the mode then puts back.
  if (::fchown(written.fd, found.owner, found.group) != 0 ||
      ::fchmod(written.fd, static_cast<mode_t>(found.mode)) != 0) {
    ::unlinkat(directory, temporary.c_str(), 0);
    return false;
  }
  if (!write_all(written.fd, job.content) || ::fsync(written.fd) != 0) {
    failed(job, ReplaceOutcome::Untouched, "@fs.write()");
    ::unlinkat(directory, temporary.c_str(), 0);
    return true;
  }
  if (rename_at(directory, temporary.c_str(), directory, place.name.c_str(), true) != 0) {
    failed(job, ReplaceOutcome::Untouched, "@fs.rename()");
    ::unlinkat(directory, temporary.c_str(), 0);
    return true;
  }
  job.outcome = ReplaceOutcome::Replaced;
  // The rename is made durable where the directory allows it; the content already is.
  ::fsync(directory);
  return true;
}

}  // namespace

void replace_file_content(ContentReplacement& job) {
  RegularFile found;
  bool created = false;
  Descriptor file(open_target(job, found, created));
  if (file.fd == open_not_regular) {
    file.fd = -1;
    job.outcome = ReplaceOutcome::NotRegular;
    return;
  }
  if (file.fd < 0) return failed(job, ReplaceOutcome::Unopened, "@fs.open()");
  if (job.refuse_hard_links && found.links > 1) {
    job.outcome = ReplaceOutcome::HardLinked;
    return;
  }
  std::string old;
  if (!read_all(file.fd, found.size, old)) {
    failed(job, ReplaceOutcome::Untouched, "@fs.read()");
    if (created) remove_created(job, found);
    return;
  }
  if (job.expected && old != *job.expected) {
    job.outcome = ReplaceOutcome::Differs;
    job.found = std::move(old);
    if (created) remove_created(job, found);
    return;
  }
  if (reserve_file_space(file.fd, static_cast<int64_t>(job.content.size())) == 0)
    return write_over(job, file.fd, found, created, old);
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    failed(job, ReplaceOutcome::Untouched, "@fs.reserve()");
    if (created) remove_created(job, found);
    return;
  }
  if (!created && found.links == 1 && replace_by_rename(job, found)) return;
  write_over(job, file.fd, found, created, old);
}

namespace {

// Moves the finished file beside to `name` unless `name` exists; file systems that cannot rename
// without replacing get a second link instead, which refuses an existing name the same way.
bool place_without_replacing(int directory, const std::string& temporary, const std::string& name) {
  if (rename_at(directory, temporary.c_str(), directory, name.c_str(), false) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0) == 0;
}

}  // namespace

int create_file_whole(int dir_fd, const std::string& name, std::string_view content, int mode) {
  std::string temporary;
  Descriptor written(open_beside(dir_fd, name, mode, temporary));
  if (written.fd < 0) return -1;
  const bool placed = write_all(written.fd, content) && ::fsync(written.fd) == 0 &&
                      place_without_replacing(dir_fd, temporary, name);
  const int saved = errno;
  // After a rename the name beside is gone already; after a link or a failure it goes now.
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  if (!placed) {
    errno = saved;
    return -1;
  }
  // The new name is made durable where the directory allows it; the content already is. The
  // directory is opened again, as a descriptor that only names it cannot be synced.
  Descriptor directory(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.fd >= 0) ::fsync(directory.fd);
  return 0;
}

}  // namespace platform

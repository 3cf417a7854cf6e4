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
  if (job.creation == Creation::Existing)
    return open_regular_file(job.path.c_str(), base, 0, found);
  if (job.creation == Creation::Exclusive) {
    created = true;
    return open_regular_file(job.path.c_str(), base | O_CREAT | O_EXCL, 0644, found);
  }
  // A name removed between the two attempts is tried again; one that keeps flipping is left to
  // the last plain open.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open_regular_file(job.path.c_str(), base | O_CREAT | O_EXCL, 0644, found);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (fd == open_not_regular || errno != EEXIST) return fd;
    const int existing = open_regular_file(job.path.c_str(), base, 0, found);
    if (existing >= 0 || existing == open_not_regular || errno != ENOENT) return existing;
  }
  return open_regular_file(job.path.c_str(), base, 0, found);
}

// Removes the file this call created, when the name still leads to it.
void remove_created(const ContentReplacement& job, const RegularFile& found) {
  struct stat now {};
  if (::lstat(job.path.c_str(), &now) == 0 && now.st_dev == found.device &&
      now.st_ino == found.inode) {
    ::unlink(job.path.c_str());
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

// The content in a new file beside the target, renamed over it. False, with nothing changed,
// when the new file cannot be made to match the target's owner and mode (the caller then writes
// in place); true once the outcome is decided.
bool replace_by_rename(ContentReplacement& job, const RegularFile& found) {
  char* resolved = ::realpath(job.path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string real = resolved;
  std::free(resolved);
  struct stat now {};
  if (::stat(real.c_str(), &now) != 0 || now.st_dev != found.device || now.st_ino != found.inode)
    return false;
  const size_t slash = real.rfind('/');
  const std::string directory = slash == 0 ? "/" : real.substr(0, slash);
  const std::string prefix = real.substr(0, slash + 1) + "." + real.substr(slash + 1) + ".";
  std::string temporary;
  Descriptor written;
  for (int attempt = 0; attempt < 100 && written.fd < 0; ++attempt) {
    temporary = prefix + std::to_string(::getpid()) + "-" +
                std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    written.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (written.fd < 0 && errno != EEXIST) return false;
  }
  if (written.fd < 0) return false;
  // The owner first: changing it clears set-id bits, which the mode then puts back.
  if (::fchown(written.fd, found.owner, found.group) != 0 ||
      ::fchmod(written.fd, static_cast<mode_t>(found.mode)) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (!write_all(written.fd, job.content) || ::fsync(written.fd) != 0) {
    failed(job, ReplaceOutcome::Untouched, "@fs.write()");
    ::unlink(temporary.c_str());
    return true;
  }
  if (rename_path(temporary.c_str(), real.c_str(), true) != 0) {
    failed(job, ReplaceOutcome::Untouched, "@fs.rename()");
    ::unlink(temporary.c_str());
    return true;
  }
  job.outcome = ReplaceOutcome::Replaced;
  Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is made durable where the directory allows it; the content already is.
  if (parent.fd >= 0) ::fsync(parent.fd);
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

}  // namespace platform

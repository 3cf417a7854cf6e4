/*
 * Opens, creates and replaces files below a directory descriptor while refusing paths that leave
 * it or pass through a link. Opens go through openat2, and through a walk of single components
 * once that call proves unavailable. The directory and replacement functions build on these opens
 * and hold a descriptor of the parent, so their last step names a single component that cannot
 * lead elsewhere. Descriptors returned belong to the caller, and the given directory descriptor is
 * left open.
 */
#include "platform/confined_open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/write.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef RESOLVE_NO_MAGICLINKS
#define RESOLVE_NO_MAGICLINKS 0x02
#endif
#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif
#ifndef RESOLVE_BENEATH
#define RESOLVE_BENEATH 0x08
#endif

namespace platform {

namespace {

// Has the layout of the kernel's open_how, whose size is passed along with it in the call.
struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};

}  // namespace

int open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, int mode) {
  if (relative.empty() || relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  // A duplicate, because the loop closes the current directory at each step and must not close the
  // caller's.
  int current = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // With no slash left the count is huge and substr cuts it to the rest: "a/b" gives "a", then
    // "b" from start 2.
    const std::string component(relative.substr(start, slash - start));
    if (component == "..") {
      ::close(current);
      errno = EXDEV;
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    const int next = component.empty() || component == "."
                         ? ::fcntl(current, F_DUPFD_CLOEXEC, 0)
                         : ::openat(current, component.c_str(),
                                    last ? flags | O_CLOEXEC | O_NOFOLLOW
                                         : O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW,
                                    mode);
    // close may change errno, so the result of the open is kept across it.
    const int saved = errno;
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    start = slash + 1;
  }
}

int open_beneath_without_copy(int dir_fd, const char* relative, int flags, int mode) {
  // Shared by all calls: after one ENOSYS or EPERM, later calls go straight to the walk.
  static std::atomic<bool> have_openat2{true};
  if (have_openat2) {
    // openat2 answers EINVAL to a nonzero mode without O_CREAT or O_TMPFILE, so a plain O_RDONLY
    // open passes 0 whatever mode was given.
    OpenHow how{static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW),
                (flags & (O_CREAT | O_TMPFILE)) ? static_cast<uint64_t>(mode) : 0,
                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
    const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // EPERM: a seccomp filter that does not know the call.
    have_openat2 = false;
  }
  return open_beneath_by_walk(dir_fd, relative, flags, mode);
}

int open_beneath(int dir_fd, std::string_view relative, int flags, int mode) {
  // A string_view need not end in NUL, which the system call requires.
  const std::string path(relative);
  return open_beneath_without_copy(dir_fd, path.c_str(), flags, mode);
}

int make_directories_beneath(int dir_fd, std::string_view relative, int mode) {
  int current = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string component(
        relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    // Past the end, this stops the loop; a trailing slash gives one more round with an empty
    // component, which is skipped.
    start = slash == std::string_view::npos ? relative.size() + 1 : slash + 1;
    if (component.empty() || component == ".") continue;
    // EEXIST says nothing about what stands there: the open below rejects a file or a link, and
    // "..", which also exists, fails there with EXDEV.
    if (::mkdirat(current, component.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      const int saved = errno;
      ::close(current);
      errno = saved;
      return -1;
    }
    const int next = open_beneath(current, component, O_PATH | O_DIRECTORY, 0);
    const int saved = errno;
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  return current;
}

int open_parent_beneath(int dir_fd, std::string_view relative, std::string& name) {
  // "a/b//" becomes "a/b", which gives the name "b" and the parent "a".
  while (relative.size() > 1 && relative.back() == '/')
    relative.remove_suffix(1);
  const size_t slash = relative.rfind('/');
  name = std::string(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (name.empty() || name == "." || name == "..") {
    errno = EXDEV;
    return -1;
  }
  // The parent is the given directory itself; a duplicate lets the caller close the result in
  // either case.
  if (slash == std::string_view::npos) return ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  return open_beneath(dir_fd, relative.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

int replace_file_beneath(int dir_fd, std::string_view relative, std::string_view content,
                         int mode) {
  std::string name;
  const int parent = open_parent_beneath(dir_fd, relative, name);
  if (parent < 0) return -1;
  static std::atomic<unsigned> counter{0};
  int answer = -1;
  // A name beside it that is taken (perhaps on purpose) is passed over, never opened.
  for (int attempt = 0; attempt < 16 && answer != 0; ++attempt) {
    // The pid separates processes and the counter separates calls within one. Being in the same
    // directory, the file can be renamed over the name in one step.
    const std::string fresh =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd =
        ::openat(parent, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    const bool written = write_all(fd, content) == 0;
    int saved = errno;
    ::close(fd);
    if (written && ::renameat(parent, fresh.c_str(), parent, name.c_str()) == 0) {
      answer = 0;
      break;
    }
    // A failed write had its errno saved before the close; here the rename failed, and its errno
    // must outlast the unlink.
    if (written) saved = errno;
    ::unlinkat(parent, fresh.c_str(), 0);
    errno = saved;
    break;
  }
  const int saved = errno;
  ::close(parent);
  errno = saved;
  return answer;
}

}  // namespace platform

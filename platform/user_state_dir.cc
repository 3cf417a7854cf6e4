#include "platform/user_state_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes a descriptor at the end of a scope.
struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `name` in `parent` as a folder, making it (0700) when missing, without following a link.
int open_or_make_dir(int parent, const char* name) {
  int fd = ::openat(parent, name, dir_flags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name, dir_flags);
  }
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
  }
  return fd;
}

// A folder of ours that a script left without the owner's rights gets them back once.
int open_restoring_mode(int parent, const char* name) {
  const int fd = open_or_make_dir(parent, name);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int failure = errno;
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || ::fchmodat(parent, name, 0700, 0) != 0) {
    errno = failure;
    return -1;
  }
  return open_or_make_dir(parent, name);
}

std::string error_text(int err) {
  return std::strerror(err);
}

// Opens the absolute folder `dir` as the last folder of ours on the way: the folders above it are
// taken as they resolve, then every folder from `first_own` on is opened without following a link.
// Returns the canonical path of `dir`, or none with `absence` saying why.
std::optional<std::string> made_below(const std::string& base,
                                      const std::vector<const char*>& names, bool base_must_be_ours,
                                      std::string& absence) {
  char real[PATH_MAX];
  if (::realpath(base.c_str(), real) == nullptr) {
    absence = base + " cannot be used (" + error_text(errno) + ")";
    return std::nullopt;
  }
  Closer at{::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat st;
  if (at.fd < 0 || ::fstat(at.fd, &st) != 0) {
    absence = base + " cannot be used (" + error_text(errno) + ")";
    return std::nullopt;
  }
  if (base_must_be_ours && st.st_uid != ::geteuid()) {
    absence = base + " is not this user's";
    return std::nullopt;
  }
  std::string path = real;
  if (path == "/") path.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    Closer next{last ? open_own_dir(at.fd, names[i]) : open_or_make_dir(at.fd, names[i])};
    path += "/";
    path += names[i];
    if (next.fd < 0 && last && errno == EPERM) {
      absence = path + " is another user's";
      return std::nullopt;
    }
    if (next.fd < 0) {
      absence = path + " cannot be used (" + error_text(errno) + ")";
      return std::nullopt;
    }
    std::swap(at.fd, next.fd);
  }
  return path;
}

struct Chosen {
  std::optional<std::string> dir;
  std::string absence;
};

Chosen choose_for_this_user() {
  Chosen chosen;
  std::string home;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  chosen.dir = choose_state_dir(home, "/tmp/halyard-" + std::to_string(::getuid()), chosen.absence);
  return chosen;
}

const Chosen& chosen_for_this_user() {
  static const Chosen chosen = choose_for_this_user();
  return chosen;
}

}  // namespace

int open_own_dir(int parent, const char* name) {
  const int fd = open_restoring_mode(parent, name);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  const mode_t wanted = (st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) | S_IRWXU;
  if (wanted != (st.st_mode & 07777) && ::fchmod(fd, wanted) != 0) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

std::optional<std::string> choose_state_dir(const std::string& home, const std::string& fallback,
                                            std::string& absence) {
  std::string home_absence = "no home in the password database";
  if (!home.empty() && home.front() == '/') {
    std::optional<std::string> dir =
        made_below(home, {".local", "state", "halyard"}, true, home_absence);
    if (dir) {
      absence.clear();
      return dir;
    }
  }
  const size_t slash = fallback.rfind('/');
  std::string fallback_absence;
  std::optional<std::string> dir =
      made_below(slash == 0 ? "/" : fallback.substr(0, slash), {fallback.c_str() + slash + 1},
                 false, fallback_absence);
  if (dir) {
    absence.clear();
    return dir;
  }
  absence = home_absence + ", and " + fallback_absence;
  return std::nullopt;
}

std::optional<std::string> user_state_dir() {
  return chosen_for_this_user().dir;
}

std::string user_state_dir_absence() {
  return chosen_for_this_user().absence;
}

}  // namespace platform

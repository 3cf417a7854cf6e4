#include "platform/user_state_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (making it where missing) the folder `name` in `parent` without following a link, and
// answers it only when it is a folder of `uid`.
int open_own_folder(int parent, const char* name, unsigned uid) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::openat(parent, name, dir_flags);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The last folder is this user's alone and must take new files.
bool usable(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return false;
  struct statvfs volume {};
  return ::fstatvfs(fd, &volume) == 0 && (volume.f_flag & ST_RDONLY) == 0;
}

std::optional<std::string> below_home(const std::string& home, unsigned uid) {
  if (home.empty() || home[0] != '/' || home == "/") return std::nullopt;
  // The home itself is the administrator's word and may be reached through a link.
  Dir dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(dir.fd(), &status) != 0 || status.st_uid != uid) return std::nullopt;
  for (const char* name : {".local", "state", "halyard"}) {
    dir.reset(open_own_folder(dir.fd(), name, uid));
    if (dir.fd() < 0) return std::nullopt;
  }
  if (!usable(dir.fd())) return std::nullopt;
  return (home.ends_with('/') ? home : home + "/") + ".local/state/halyard";
}

std::optional<std::string> in_temporary(const std::string& root, unsigned uid) {
  Dir top(::open(root.c_str(), dir_flags));
  if (top.fd() < 0) return std::nullopt;
  const std::string name = "halyard-" + std::to_string(uid);
  Dir dir(open_own_folder(top.fd(), name.c_str(), uid));
  if (dir.fd() < 0 || !usable(dir.fd())) return std::nullopt;
  return root + "/" + name;
}

std::string password_home(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

}  // namespace

std::optional<std::string> find_user_state_dir(const std::string& home, unsigned uid,
                                               const std::string& temporary_root) {
  if (std::optional<std::string> dir = below_home(home, uid)) return dir;
  return in_temporary(temporary_root, uid);
}

std::optional<std::string> user_state_dir() {
  static const std::optional<std::string> dir = [] {
    const unsigned uid = ::geteuid();
    return find_user_state_dir(password_home(uid), uid, "/tmp");
  }();
  return dir;
}

}  // namespace platform

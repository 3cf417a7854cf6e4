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

#include "platform/own_modes.h"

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
// A folder of halyard's `own` that a script left without the owner's rights gets them back once;
// the user's own folders on the way are left as they are.
int open_or_make_dir(int parent, const char* name, bool own) {
  const auto open = [&] {
    return own ? open_giving_back_modes(parent, name, dir_flags)
               : ::openat(parent, name, dir_flags);
  };
  int fd = open();
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = open();
  }
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
  }
  return fd;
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
    Closer next{last ? open_own_dir(at.fd, names[i]) : open_or_make_dir(at.fd, names[i], false)};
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

// The password database's home of this user (empty where it gives none) and the fallback folder.
struct Places {
  std::string home;
  std::string fallback;
  std::vector<std::string> state_dirs;
};

const Places& places_for_this_user() {
  static const Places places = [] {
    Places found;
    struct passwd entry;
    struct passwd* user = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &user) == 0 &&
        user != nullptr && user->pw_dir != nullptr)
      found.home = user->pw_dir;
    found.fallback = "/tmp/halyard-" + std::to_string(::getuid());
    if (found.home.starts_with('/'))
      found.state_dirs.push_back((found.home == "/" ? "" : found.home) + "/.local/state/halyard");
    found.state_dirs.push_back(found.fallback);
    return found;
  }();
  return places;
}

std::optional<std::string> made_in_home(const std::string& home, std::string& absence) {
  absence = "no home in the password database";
  if (!home.starts_with('/')) return std::nullopt;
  return made_below(home, {".local", "state", "halyard"}, true, absence);
}

std::optional<std::string> made_fallback(const std::string& fallback, std::string& absence) {
  const size_t slash = fallback.rfind('/');
  return made_below(slash == 0 ? "/" : fallback.substr(0, slash), {fallback.c_str() + slash + 1},
                    false, absence);
}

struct Chosen {
  std::optional<std::string> dir;
  std::string absence;
};

const Chosen& chosen_for_this_user() {
  static const Chosen chosen = [] {
    Chosen chosen;
    const Places& places = places_for_this_user();
    chosen.dir = choose_state_dir(places.home, places.fallback, chosen.absence);
    return chosen;
  }();
  return chosen;
}

}  // namespace

int open_own_dir(int parent, const char* name) {
  const int fd = open_or_make_dir(parent, name, true);
  if (fd < 0) return -1;
  struct stat st;
  int failure = EPERM;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
    if (keep_own_modes(fd, st) == 0) return fd;
    failure = errno;
  }
  ::close(fd);
  errno = failure;
  return -1;
}

std::optional<std::string> choose_state_dir(const std::string& home, const std::string& fallback,
                                            std::string& absence) {
  std::string home_absence;
  std::optional<std::string> dir = made_in_home(home, home_absence);
  if (dir) {
    absence.clear();
    return dir;
  }
  std::string fallback_absence;
  dir = made_fallback(fallback, fallback_absence);
  if (dir) {
    absence.clear();
    return dir;
  }
  absence = home_absence + ", and " + fallback_absence;
  return std::nullopt;
}

const std::vector<std::string>& user_state_dir_places() {
  return places_for_this_user().state_dirs;
}

const std::string& user_state_dir_home() {
  static const std::string home =
      places_for_this_user().home.starts_with('/') ? places_for_this_user().home : "";
  return home;
}

std::optional<std::string> make_user_state_dir_place(const std::string& place,
                                                     std::string& absence) {
  const Places& places = places_for_this_user();
  if (place == places.fallback) return made_fallback(place, absence);
  if (place == places.state_dirs.front()) return made_in_home(places.home, absence);
  absence = place + " is no place of halyard's state folder";
  return std::nullopt;
}

std::optional<std::string> user_state_dir() {
  return chosen_for_this_user().dir;
}

std::string user_state_dir_absence() {
  return chosen_for_this_user().absence;
}

}  // namespace platform

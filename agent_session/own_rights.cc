#include "agent_session/own_rights.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent_session/internal/file_jobs.h"
#include "agent_session/store.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/os_path.h"
#include "platform/descriptors.h"

namespace agent_session::store {

namespace {

// A place as it was noted; `mode` holds its type too.
struct Noted {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  int holders = 0;
};

// The places the living notes hold, by path: a folder sorts before everything below it, so a walk
// in this order gives a folder its mode back before it opens what lies in it.
std::mutex places_mutex;
std::map<std::string, Noted>& noted_places() {
  static std::map<std::string, Noted> places;
  return places;
}

std::optional<StorePlaces> places_around_calls;

using internal::Fd;

// The names in the folder open (O_PATH) as `dir`, at most listed_at_most of them; none where it
// cannot be read. A session's folder holds a few names of halyard's own.
std::vector<std::string> names_in_folder(int dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    ::close(fd);
    return names;
  }
  while (names.size() < listed_at_most) {
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(handle);
  return names;
}

// Notes the place `name` in the folder `dir` (AT_FDCWD for a path of its own) as `path` where it
// is a file or folder of this user's; a place noted already keeps its mode while it is the same
// one. With `opened`, returns it open (O_PATH, not followed) where it is such a folder, for what
// lies in it; the others are only looked at.
Fd note_place(int dir, const std::string& name, const std::string& path,
              std::vector<std::string>& held, bool opened = false) {
  const std::string encoded = async::os_path::encode(name);
  Fd place(opened ? ::openat(dir, encoded.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat status {};
  const int looked = opened ? (place.fd < 0 ? -1 : ::fstat(place.fd, &status))
                            : ::fstatat(dir, encoded.c_str(), &status, AT_SYMLINK_NOFOLLOW);
  if (looked != 0 || status.st_uid != ::geteuid() ||
      !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)))
    return Fd();
  Noted& noted = noted_places()[path];
  if (noted.holders == 0 || noted.dev != status.st_dev || noted.ino != status.st_ino) {
    noted = Noted{status.st_dev, status.st_ino, status.st_uid, status.st_mode, noted.holders};
  }
  ++noted.holders;
  held.push_back(path);
  if (!S_ISDIR(status.st_mode)) return Fd();
  return place;
}

// A session's folder and what lies directly in it; below its scratch folder only the results of
// its children, and below its jobs folder the job folders named.
void note_session(int sessions, const std::string& sessions_path, const std::string& id,
                  const std::vector<std::string>& job_folders, std::vector<std::string>& held) {
  const std::string path = sessions_path + "/" + id;
  const Fd session = note_place(sessions, id, path, held, true);
  if (session.fd < 0) return;
  for (const std::string& name : names_in_folder(session.fd)) {
    const bool holds_more = name == scratch_dir_name || name == "jobs";
    const Fd inside = note_place(session.fd, name, path + "/" + name, held, holds_more);
    if (inside.fd < 0) continue;
    if (name == scratch_dir_name) {
      note_place(inside.fd, "subagent-results", path + "/" + name + "/subagent-results", held);
    } else if (name == "jobs") {
      for (const std::string& job_folder : job_folders)
        note_place(inside.fd, job_folder, path + "/jobs/" + job_folder, held);
    }
  }
}

// Whether a place of mode `noted` lost a right at `now`, or gained one that lets others change it.
bool taken(mode_t noted, mode_t now) {
  const mode_t lost = noted & ~now & 07777;
  const mode_t gained = now & ~noted & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX);
  return lost != 0 || gained != 0;
}

// Changes the mode of the file or folder open (O_PATH) as `fd` itself, whatever its name leads to
// now.
int change_mode(int fd, mode_t mode) {
  return ::chmod(platform::descriptor_path(fd).c_str(), mode);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The place `name` in `dir` opened (O_PATH, not followed) where it is still the one `noted` holds;
// an empty descriptor where it was removed or replaced since (a log written again whole), which is
// halyard's own doing.
Fd open_noted(int dir, const std::string& name, const Noted& noted) {
  Fd place(::openat(dir, async::os_path::encode(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (place.fd < 0 || ::fstat(place.fd, &status) != 0 || status.st_dev != noted.dev ||
      status.st_ino != noted.ino || status.st_uid != noted.uid ||
      (status.st_mode & S_IFMT) != (noted.mode & S_IFMT))
    return Fd();
  return place;
}

// The walk of give_back_taken_modes, with places_mutex held; `given` is set where a mode was
// given back. A folder with places below it is opened, to reach them through it once its mode
// is back; any other place is only looked at, and opened where its mode is to be given back.
std::vector<std::string> give_back_places(bool& given) {
  std::vector<std::string> kept;
  std::map<std::string, Fd> folders;
  const std::map<std::string, Noted>& places = noted_places();
  for (const auto& [path, noted] : places) {
    const std::size_t slash = path.rfind('/');
    int dir = AT_FDCWD;
    std::string name = path;
    if (slash != std::string::npos && places.contains(path.substr(0, slash))) {
      // Below a folder that is no longer the one noted, or cannot be reached, nothing is touched.
      const auto folder = folders.find(path.substr(0, slash));
      if (folder == folders.end()) continue;
      dir = folder->second.fd;
      name = path.substr(slash + 1);
    }
    const auto below = places.lower_bound(path + "/");
    const bool holds_more = below != places.end() && below->first.starts_with(path + "/");
    struct stat status {};
    if (!holds_more &&
        (::fstatat(dir, async::os_path::encode(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
         !taken(noted.mode, status.st_mode)))
      continue;
    Fd place = open_noted(dir, name, noted);
    if (place.fd < 0 || ::fstat(place.fd, &status) != 0) continue;
    if (taken(noted.mode, status.st_mode)) {
      if (change_mode(place.fd, noted.mode & 07777) == 0) {
        given = true;
      } else {
        kept.push_back("the modes a script set on " + path + " could not be given back (" +
                       std::strerror(errno) + ")");
      }
    }
    if (holds_more) folders.emplace(path, std::move(place));
  }
  return kept;
}

}  // namespace

NotedModes::NotedModes(const StorePlaces& places) {
  const std::lock_guard<std::mutex> hold(places_mutex);
  const Fd root = note_place(AT_FDCWD, places.root, places.root, held_, true);
  if (root.fd < 0) return;
  note_place(root.fd, std::string(ignore_file_name), places.root + "/.gitignore", held_);
  note_place(root.fd, std::string(general_child_lock_file_name),
             places.root + "/" + std::string(general_child_lock_file_name), held_);
  const std::string sessions_path = places.root + "/" + std::string(session_dir_name);
  const Fd sessions =
      note_place(root.fd, std::string(session_dir_name), sessions_path, held_, true);
  if (sessions.fd < 0) return;
  for (const std::string& id : places.sessions)
    note_session(sessions.fd, sessions_path, id, places.job_folders, held_);
}

NotedModes::~NotedModes() {
  const std::lock_guard<std::mutex> hold(places_mutex);
  std::map<std::string, Noted>& places = noted_places();
  for (const std::string& path : held_) {
    const auto place = places.find(path);
    if (place != places.end() && --place->second.holders <= 0) places.erase(place);
  }
}

std::vector<std::string> give_back_taken_modes() {
  const std::lock_guard<std::mutex> hold(places_mutex);
  bool given = false;
  return give_back_places(given);
}

bool give_back_noted() {
  const std::lock_guard<std::mutex> hold(places_mutex);
  bool given = false;
  give_back_places(given);
  return given;
}

std::string refusal_cause(const std::string& path, int flags, int err) {
  if (err == EROFS) return "";
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const uid_t me = ::geteuid();
  const auto owned_by_another = [&](const std::string& what, const struct stat& st) {
    return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  };
  struct stat st;
  const std::string encoded = async::os_path::encode(path);
  const bool there = ::lstat(encoded.c_str(), &st) == 0;
  if (there && me != 0) {
    if (st.st_uid != me) return owned_by_another("it", st);
    const mode_t needed = writes ? S_IWUSR : S_IRUSR;
    if ((st.st_mode & needed) == 0) {
      return std::string("its modes (") + mode_text(st.st_mode) + ") do not let its owner " +
             (writes ? "write" : "read") + " it";
    }
  }
  // The folders above it, nearest first: the one it is made in must take a new name; every one
  // must let this user through.
  std::string dir = path;
  bool nearest = true;
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
       slash = dir.rfind('/')) {
    dir.resize(slash);
    if (::stat(async::os_path::encode(dir).c_str(), &st) != 0 || me == 0) break;
    if (st.st_uid != me &&
        ((nearest && !there && (flags & O_CREAT) != 0) || (st.st_mode & S_IXOTH) == 0))
      return owned_by_another("its folder " + dir, st);
    if (st.st_uid == me) {
      const bool made = nearest && !there && (flags & O_CREAT) != 0;
      const mode_t needed = made ? (S_IWUSR | S_IXUSR) : S_IXUSR;
      if ((st.st_mode & needed) != needed) {
        return "the modes of its folder " + dir + " (" + mode_text(st.st_mode) +
               ") do not let its owner " + (needed & S_IWUSR ? "make files in it" : "into it");
      }
    }
    nearest = false;
  }
  return "";
}

async::Async<std::shared_ptr<NotedModes>> note_modes(StorePlaces places) {
  auto noted = std::make_shared<std::shared_ptr<NotedModes>>();
  auto note = [noted, places = std::move(places)]() -> int64_t {
    *noted = std::make_shared<NotedModes>(places);
    return 0;
  };
  co_await async::run_blocking(std::move(note), "@fs.stat()");
  co_return std::move(*noted);
}

async::Async<std::vector<std::string>> give_back_modes() {
  auto kept = std::make_shared<std::vector<std::string>>();
  auto giving = [kept]() -> async::Async<void> {
    auto give = [kept]() -> int64_t {
      *kept = give_back_taken_modes();
      return 0;
    };
    co_await async::run_blocking(std::move(give), "@fs.chmod()");
  };
  co_await async::protect_from_cancel(std::move(giving));
  co_return std::move(*kept);
}

async::Async<void> give_back_while_noted() {
  {
    const std::lock_guard<std::mutex> hold(places_mutex);
    if (noted_places().empty()) co_return;
  }
  auto give = []() -> int64_t {
    give_back_noted();
    return 0;
  };
  co_await async::run_blocking(std::move(give), "@fs.chmod()");
}

void note_around_calls(std::optional<StorePlaces> places) {
  places_around_calls = std::move(places);
}

const std::optional<StorePlaces>& noted_around_calls() {
  return places_around_calls;
}

}  // namespace agent_session::store

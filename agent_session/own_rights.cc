#include "agent_session/own_rights.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
#include "platform/git_dir.h"
#include "platform/refusal.h"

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

// The names in the folder open (O_PATH) as `dir`, at most `most` of them; none where it cannot be
// read. A session's folder holds a few names of halyard's own.
std::vector<std::string> names_in_folder(int dir, std::size_t most = listed_at_most) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    ::close(fd);
    return names;
  }
  while (names.size() < most) {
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
  static const uid_t me = ::geteuid();
  if (looked != 0 || status.st_uid != me || !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)))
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

// A session's folder and what lies directly in it; for a session in play (`job_folders` given)
// below its scratch folder the results of its children, and below its jobs folder the job
// folders named.
void note_session(int sessions, const std::string& sessions_path, const std::string& id,
                  const std::vector<std::string>* job_folders, std::vector<std::string>& held) {
  const std::string path = sessions_path + "/" + id;
  const Fd session = note_place(sessions, id, path, held, true);
  if (session.fd < 0) return;
  for (const std::string& name : names_in_folder(session.fd)) {
    const bool holds_more = job_folders != nullptr && (name == scratch_dir_name || name == "jobs");
    const Fd inside = note_place(session.fd, name, path + "/" + name, held, holds_more);
    if (inside.fd < 0) continue;
    if (name == scratch_dir_name) {
      note_place(inside.fd, "subagent-results", path + "/" + name + "/subagent-results", held);
    } else if (name == "jobs") {
      for (const std::string& job_folder : *job_folders)
        note_place(inside.fd, job_folder, path + "/jobs/" + job_folder, held);
    }
  }
}

// The worktree registry: its folder, what lies directly in it (its lock, its records' folder) and
// its records.
void note_registry(const std::string& checkout, std::vector<std::string>& held) {
  const std::optional<std::string> common =
      platform::common_git_dir(async::os_path::encode(checkout));
  if (!common) return;
  const std::string registry = *common + "/halyard";
  const Fd folder = note_place(AT_FDCWD, registry, registry, held, true);
  if (folder.fd < 0) return;
  for (const std::string& name : names_in_folder(folder.fd)) {
    const Fd inside = note_place(folder.fd, name, registry + "/" + name, held, true);
    if (inside.fd < 0) continue;
    for (const std::string& below : names_in_folder(inside.fd))
      note_place(inside.fd, below, registry + "/" + name + "/" + below, held);
  }
}

// The mode a place noted with `noted` gets back at `now`: the owner's rights halyard needs that it
// had then and lost, and without the write rights for group or others, set-ID and sticky bits it
// gained (which would let others change halyard's state); `now` itself where neither is so. A
// right of group or others that is gone stays gone, and so does a read right they gained.
mode_t given_back_mode(mode_t noted, mode_t now) {
  const mode_t needed = S_ISDIR(noted) ? S_IRWXU : (S_IRUSR | S_IWUSR);
  const mode_t lost = noted & needed & ~now;
  const mode_t gained = now & ~noted & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX);
  return ((now | lost) & ~gained) & 07777;
}

bool taken(mode_t noted, mode_t now) {
  return given_back_mode(noted, now) != (now & 07777);
}

// Changes the mode of the file or folder open (O_PATH) as `fd` itself, whatever its name leads to
// now.
int change_mode(int fd, mode_t mode) {
  return ::chmod(platform::descriptor_path(fd).c_str(), mode);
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
std::vector<std::string> give_back_places(bool& given, const std::vector<std::string>* only) {
  std::vector<std::string> kept;
  std::map<std::string, Fd> folders;
  const std::map<std::string, Noted>& places = noted_places();
  const auto give_back = [&](const std::string& path, const Noted& noted) {
    const std::size_t slash = path.rfind('/');
    int dir = AT_FDCWD;
    std::string name = path;
    if (slash != std::string::npos && places.contains(path.substr(0, slash))) {
      // Below a folder that is no longer the one noted, or cannot be reached, nothing is touched.
      const auto folder = folders.find(path.substr(0, slash));
      if (folder == folders.end()) return;
      dir = folder->second.fd;
      name = path.substr(slash + 1);
    }
    const auto below = places.lower_bound(path + "/");
    const bool holds_more = below != places.end() && below->first.starts_with(path + "/");
    struct stat status {};
    if (!holds_more &&
        (::fstatat(dir, async::os_path::encode(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
         !taken(noted.mode, status.st_mode)))
      return;
    Fd place = open_noted(dir, name, noted);
    if (place.fd < 0 || ::fstat(place.fd, &status) != 0) return;
    if (taken(noted.mode, status.st_mode)) {
      if (change_mode(place.fd, given_back_mode(noted.mode, status.st_mode)) == 0) {
        given = true;
      } else {
        kept.push_back("the modes a script set on " + path + " could not be given back (" +
                       std::strerror(errno) + ")");
      }
    }
    if (holds_more) folders.emplace(path, std::move(place));
  };
  if (only == nullptr) {
    for (const auto& [path, noted] : places)
      give_back(path, noted);
    return kept;
  }
  for (const std::string& path : *only) {
    const auto place = places.find(path);
    if (place != places.end()) give_back(path, place->second);
  }
  return kept;
}

// What a note holds of `places`, each noted place's path added to `held`.
void note_places(const StorePlaces& places, std::vector<std::string>& held) {
  if (!places.checkout.empty()) note_registry(places.checkout, held);
  const Fd root = note_place(AT_FDCWD, places.root, places.root, held, true);
  if (root.fd < 0) return;
  note_place(root.fd, std::string(ignore_file_name), places.root + "/.gitignore", held);
  note_place(root.fd, std::string(general_child_lock_file_name),
             places.root + "/" + std::string(general_child_lock_file_name), held);
  const std::string sessions_path = places.root + "/" + std::string(session_dir_name);
  const Fd sessions = note_place(root.fd, std::string(session_dir_name), sessions_path, held, true);
  if (sessions.fd < 0) return;
  for (const std::string& id : places.sessions)
    note_session(sessions.fd, sessions_path, id, &places.job_folders, held);
  if (!places.every_session) return;
  for (const std::string& id : names_in_folder(sessions.fd, SIZE_MAX)) {
    if (std::find(places.sessions.begin(), places.sessions.end(), id) == places.sessions.end())
      note_session(sessions.fd, sessions_path, id, nullptr, held);
  }
}

}  // namespace

NotedModes::NotedModes(const StorePlaces& places) {
  const std::lock_guard<std::mutex> hold(places_mutex);
  note_places(places, held_);
  // The walk that gives back goes in path order: a folder before what lies in it.
  order_ = held_;
  std::sort(order_.begin(), order_.end());
  order_.erase(std::unique(order_.begin(), order_.end()), order_.end());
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
  return give_back_places(given, nullptr);
}

std::vector<std::string> NotedModes::give_back() const {
  const std::lock_guard<std::mutex> hold(places_mutex);
  bool given = false;
  return give_back_places(given, &order_);
}

bool give_back_noted() {
  const std::lock_guard<std::mutex> hold(places_mutex);
  bool given = false;
  give_back_places(given, nullptr);
  return given;
}

std::string refusal_cause(const std::string& path, int flags, int err) {
  return platform::refusal_cause(async::os_path::encode(path), flags, err);
}

std::string refusal_line(const std::string& what, const std::string& path, int flags, int err) {
  const std::string cause = refusal_cause(path, flags, err);
  return "cannot " + what + " " + path + " (" + std::strerror(err) + ")" +
         (cause.empty() ? "" : ": " + cause);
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

async::Async<std::vector<std::string>> give_back_modes(std::shared_ptr<NotedModes> noted) {
  auto kept = std::make_shared<std::vector<std::string>>();
  auto giving = [kept, noted]() -> async::Async<void> {
    auto give = [kept, noted]() -> int64_t {
      *kept = noted ? noted->give_back() : give_back_taken_modes();
      return 0;
    };
    co_await async::run_blocking(std::move(give), "@fs.chmod()");
  };
  co_await async::protect_from_cancel(std::move(giving));
  co_return std::move(*kept);
}

async::Async<std::vector<std::string>> give_back_modes() {
  co_return co_await give_back_modes(nullptr);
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

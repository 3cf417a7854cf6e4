#include "agent_session/own_rights.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_session/internal/file_jobs.h"
#include "agent_session/store.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/os_path.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/dir.h"
#include "platform/git_dir.h"
#include "platform/place_status.h"
#include "platform/refusal.h"
#include "platform/stat.h"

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

// A session in play: its folder and what lies directly in it, below its scratch folder the
// results of its children, and below its jobs folder the job folders named.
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
    note_session(sessions.fd, sessions_path, id, places.job_folders, held);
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

// ---- the note of every session of a store, shared by the children alive ----

namespace {

// A place of a note of every session: its name among the note's names, and what it was.
struct SessionPlace {
  uint32_t name_at = 0;
  uint32_t name_size = 0;
  uint64_t device = 0;
  uint64_t file_id = 0;
  uint32_t owner = 0;
  uint32_t mode = 0;
  // Noted when a script of the child may already have changed it: its mode is no before-state.
  bool changed_since_start = false;
};

// A session's folder and what lies directly in it, `count` places of the note's from `first`.
struct NotedSession {
  SessionPlace folder;
  uint32_t first = 0;
  uint32_t count = 0;
  // What lies in the folder could not be read when noted (a script had closed it): once its
  // rights are back, what in it changed since `started_ns` gets the owner's needed rights back.
  bool listed = false;
  int64_t started_ns = 0;
};

// Entries a session's folder is read in at a time: a session holds a few names of halyard's own.
constexpr int session_batch_size = 4096;

}  // namespace

class SessionsNote {
 public:
  explicit SessionsNote(std::string root) : root(std::move(root)) {}

  const std::string root;
  std::mutex mutex;  // one walk of the note at a time
  // Set by a walk that waits for the mutex: a walk that runs beside a child's start, at the
  // lowest priority, stops at the next session and leaves the rest to it.
  std::atomic<bool> hurry{false};
  std::string names;
  std::vector<NotedSession> sessions;  // by name up to `sorted`, then as noted since
  std::size_t sorted = 0;
  std::vector<SessionPlace> places;
};

namespace {

std::mutex notes_mutex;
// The note of every session of each store some child holds, by the store's root.
std::map<std::string, std::weak_ptr<SessionsNote>>& living_notes() {
  static std::map<std::string, std::weak_ptr<SessionsNote>> notes;
  return notes;
}

std::string_view name_of(const SessionsNote& note, const SessionPlace& place) {
  return std::string_view(note.names).substr(place.name_at, place.name_size);
}

// The place `name` of a folder as `status` shows it, its name kept in the note's names.
SessionPlace session_place(SessionsNote& note, std::string_view name,
                           const platform::PlaceStatus& status, int64_t started_ns) {
  SessionPlace place;
  place.name_at = static_cast<uint32_t>(note.names.size());
  place.name_size = static_cast<uint32_t>(name.size());
  note.names.append(name);
  place.device = status.device;
  place.file_id = status.file_id;
  place.owner = status.owner;
  place.mode = status.mode;
  place.changed_since_start = status.changed_ns >= started_ns;
  return place;
}

bool same_place(const SessionPlace& place, const platform::PlaceStatus& status) {
  return status.device == place.device && status.file_id == place.file_id &&
         status.owner == place.owner && (status.mode & S_IFMT) == (place.mode & S_IFMT);
}

bool ours(const platform::PlaceStatus& status) {
  static const uid_t me = ::geteuid();
  return status.owner == me && (S_ISDIR(status.mode) || S_ISREG(status.mode));
}

// The mode `place` gets back at `now`: where it was noted after its child started, the owner's
// needed rights count as had before, and only what it gained since the note is taken.
mode_t session_mode_back(const SessionPlace& place, mode_t now) {
  mode_t noted = place.mode;
  if (place.changed_since_start) noted |= S_ISDIR(noted) ? S_IRWXU : (S_IRUSR | S_IWUSR);
  return given_back_mode(noted, now);
}

bool session_noted(const SessionsNote& note, std::string_view name) {
  const auto end = note.sessions.begin() + static_cast<std::ptrdiff_t>(note.sorted);
  const auto at = std::lower_bound(note.sessions.begin(), end, name,
                                   [&note](const NotedSession& session, std::string_view wanted) {
                                     return name_of(note, session.folder) < wanted;
                                   });
  return at != end && name_of(note, at->folder) == name;
}

// Notes the session `name` (zero-terminated) of the sessions folder open as `sessions`.
void note_one_session(SessionsNote& note, int sessions, std::string_view name, int64_t started_ns,
                      char* batch) {
  const Fd folder(::openat(sessions, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  platform::PlaceStatus status;
  const int looked = folder.fd >= 0 ? platform::place_status(folder.fd, "", status)
                                    : platform::place_status(sessions, name.data(), status);
  if (looked != 0 || !ours(status) || !S_ISDIR(status.mode)) return;
  NotedSession session;
  session.folder = session_place(note, name, status, started_ns);
  session.first = static_cast<uint32_t>(note.places.size());
  session.listed = folder.fd >= 0;
  session.started_ns = started_ns;
  std::size_t listed = 0;
  while (folder.fd >= 0 && listed < listed_at_most) {
    const int filled = platform::read_dir_batch(folder.fd, batch, session_batch_size, false);
    if (filled <= 0) break;
    platform::DirEntry entry{};
    for (int offset = 0;
         listed < listed_at_most && platform::next_dir_entry(batch, filled, offset, entry);) {
      if (entry.name == "." || entry.name == "..") continue;
      ++listed;
      if (platform::place_status(folder.fd, entry.name.data(), status) == 0 && ours(status))
        note.places.push_back(session_place(note, entry.name, status, started_ns));
    }
  }
  session.count = static_cast<uint32_t>(note.places.size()) - session.first;
  note.sessions.push_back(session);
}

// The store's sessions folder, open to read (or only to reach what lies in it).
Fd sessions_folder(const SessionsNote& note, int how) {
  const Fd root(::open(async::os_path::encode(note.root).c_str(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return Fd();
  return Fd(::openat(root.fd, std::string(session_dir_name).c_str(),
                     how | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Notes every session the note lacks, with the note's mutex held.
void note_lacking(SessionsNote& note, int64_t started_ns, bool yields = false) {
  const Fd sessions = sessions_folder(note, O_RDONLY);
  if (sessions.fd < 0) return;
  const std::unique_ptr<char[]> batch(new char[platform::dir_batch_size]);
  const std::unique_ptr<char[]> inner(new char[session_batch_size]);
  for (bool stop = false; !stop;) {
    const int filled =
        platform::read_dir_batch(sessions.fd, batch.get(), platform::dir_batch_size, false);
    if (filled <= 0) break;
    platform::DirEntry entry{};
    for (int offset = 0; platform::next_dir_entry(batch.get(), filled, offset, entry);) {
      if (yields && note.hurry.load(std::memory_order_relaxed)) {
        stop = true;
        break;
      }
      if (entry.name == "." || entry.name == "..") continue;
      if (entry.kind != -1 && entry.kind != platform::kind_directory) continue;
      if (session_noted(note, entry.name)) continue;
      note_one_session(note, sessions.fd, entry.name, started_ns, inner.get());
    }
  }
  std::sort(note.sessions.begin(), note.sessions.end(),
            [&note](const NotedSession& a, const NotedSession& b) {
              return name_of(note, a.folder) < name_of(note, b.folder);
            });
  note.sorted = note.sessions.size();
}

// Gives `place`, open (O_PATH) as `fd` and now `now`, its mode back where a script took it; a
// change that fails is named in `kept` by `path()`.
template <class Path>
void give_back_session_place(int fd, const SessionPlace& place, mode_t now, const Path& path,
                             std::vector<std::string>& kept) {
  const mode_t back = session_mode_back(place, now);
  if (back == (now & 07777) || change_mode(fd, back) == 0) return;
  kept.push_back("the modes a script set on " + path() + " could not be given back (" +
                 std::strerror(errno) + ")");
}

// What lies in a session folder that could not be read when noted, open (O_PATH) as `folder`:
// the owner's needed rights, for what of it changed since the session was noted and not after
// `ended_ns`.
void give_back_unlisted(int folder, int64_t started_ns, int64_t ended_ns, char* batch) {
  const Fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t listed = 0;
  while (listing.fd >= 0 && listed < listed_at_most) {
    const int filled = platform::read_dir_batch(listing.fd, batch, session_batch_size, false);
    if (filled <= 0) break;
    platform::DirEntry entry{};
    for (int offset = 0;
         listed < listed_at_most && platform::next_dir_entry(batch, filled, offset, entry);) {
      if (entry.name == "." || entry.name == "..") continue;
      ++listed;
      platform::PlaceStatus status;
      if (platform::place_status(folder, entry.name.data(), status) != 0 || !ours(status) ||
          status.changed_ns < started_ns || status.changed_ns > ended_ns)
        continue;
      const Fd place(::openat(folder, entry.name.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      platform::PlaceStatus opened;
      if (place.fd < 0 || platform::place_status(place.fd, "", opened) != 0 ||
          opened.file_id != status.file_id)
        continue;
      const mode_t needed = S_ISDIR(opened.mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
      if ((opened.mode & needed) != needed) change_mode(place.fd, (opened.mode | needed) & 07777);
    }
  }
}

// Gives back what a script took from every place the note holds, with the note's mutex held: a
// folder first, then what lies in it, reached through the folder as it is now; below a folder
// that is no longer the one noted nothing is touched, and nothing changed after `ended_ns` is.
std::vector<std::string> give_back_sessions(const SessionsNote& note, int64_t ended_ns) {
  std::vector<std::string> kept;
  const Fd sessions = sessions_folder(note, O_PATH);
  if (sessions.fd < 0) return kept;
  const std::unique_ptr<char[]> batch(new char[session_batch_size]);
  // Reused for each call's zero-terminated name, so the walk allocates nothing per place.
  std::string name;
  std::string entry;
  for (const NotedSession& session : note.sessions) {
    name.assign(name_of(note, session.folder));
    const Fd folder(::openat(sessions.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    platform::PlaceStatus now;
    if (folder.fd < 0 || platform::place_status(folder.fd, "", now) != 0 ||
        !same_place(session.folder, now))
      continue;
    const auto folder_path = [&] {
      return note.root + "/" + std::string(session_dir_name) + "/" + name;
    };
    if (now.changed_ns <= ended_ns)
      give_back_session_place(folder.fd, session.folder, now.mode, folder_path, kept);
    if (!session.listed) give_back_unlisted(folder.fd, session.started_ns, ended_ns, batch.get());
    for (uint32_t i = session.first; i < session.first + session.count; ++i) {
      const SessionPlace& place = note.places[i];
      entry.assign(name_of(note, place));
      platform::PlaceStatus status;
      if (platform::place_status(folder.fd, entry.c_str(), status) != 0 ||
          !same_place(place, status) || status.changed_ns > ended_ns ||
          session_mode_back(place, status.mode) == (status.mode & 07777))
        continue;
      const Fd opened(::openat(folder.fd, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (opened.fd < 0 || platform::place_status(opened.fd, "", status) != 0 ||
          !same_place(place, status) || status.changed_ns > ended_ns)
        continue;
      give_back_session_place(
          opened.fd, place, status.mode, [&] { return folder_path() + "/" + entry; }, kept);
    }
  }
  return kept;
}

}  // namespace

namespace {

// Until when (platform::clock::monotonic_ms) give-backs of every session step aside for a child's
// start.
std::atomic<int64_t> starts_until_ms{0};

// The most one give-back waits for starts in all: a run that starts children without a pause
// still gives back.
constexpr int64_t most_stepped_aside_ms = 3000;

// Waits, on the event loop, while a child's start is under way.
async::Async<void> step_aside_for_starts() {
  for (int64_t left = most_stepped_aside_ms; left > 0;) {
    const int64_t wait = std::min(
        starts_until_ms.load(std::memory_order_relaxed) - platform::clock::monotonic_ms(), left);
    if (wait <= 0) co_return;
    co_await async::sleep(static_cast<int32_t>(wait));
    left -= wait;
  }
}

}  // namespace

void child_starting() {
  const int64_t until = platform::clock::monotonic_ms() + child_start_grace_ms;
  int64_t seen = starts_until_ms.load(std::memory_order_relaxed);
  while (seen < until &&
         !starts_until_ms.compare_exchange_weak(seen, until, std::memory_order_relaxed)) {
  }
}

SessionsHold hold_every_session(const std::string& root, const std::string& session) {
  SessionsHold hold;
  {
    const std::lock_guard<std::mutex> hold_notes(notes_mutex);
    std::map<std::string, std::weak_ptr<SessionsNote>>& notes = living_notes();
    std::erase_if(notes, [](const auto& living) { return living.second.expired(); });
    std::weak_ptr<SessionsNote>& living = notes[root];
    hold.note = living.lock();
    if (!hold.note) {
      hold.note = std::make_shared<SessionsNote>(root);
      living = hold.note;
    }
  }
  hold.started_ns = platform::change_clock_ns();
  // A store on a file system whose clock runs behind this machine's (a file server's) stamps
  // what a script changes from now on with that clock: the child's own session folder, made
  // before it starts, tells where that clock stands.
  const std::string folder = root + "/" + std::string(session_dir_name) + "/" + session;
  platform::PlaceStatus status;
  if (platform::place_status(AT_FDCWD, async::os_path::encode(folder).c_str(), status) == 0)
    hold.started_ns = std::min(hold.started_ns, status.changed_ns);
  return hold;
}

async::Async<void> note_every_session(SessionsHold hold) {
  auto note = [hold]() -> int64_t {
    // The walk runs beside the child's start, which the user waits for: on a thread of its own
    // at the lowest priority, which ends with it, so that it takes only what the start leaves.
    const auto walk = [&hold](bool yields) {
      const std::lock_guard<std::mutex> walking(hold.note->mutex);
      note_lacking(*hold.note, hold.started_ns, yields);
    };
    try {
      std::thread walker([&walk] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        walk(true);
      });
      walker.join();
    } catch (const std::system_error&) {
      // No thread to be had: the walk runs here, as any other.
      walk(false);
    }
    return 0;
  };
  co_await async::run_blocking(std::move(note), "@fs.stat()");
}

async::Async<std::vector<std::string>> give_back_every_session(SessionsHold hold) {
  if (hold.ended_ns == 0) hold.ended_ns = platform::changes_made_by_ns();
  auto kept = std::make_shared<std::vector<std::string>>();
  auto giving = [kept, hold]() -> async::Async<void> {
    co_await step_aside_for_starts();
    auto give = [kept, hold]() -> int64_t {
      // A walk at the lowest priority still running leaves the rest to this one.
      hold.note->hurry = true;
      const std::lock_guard<std::mutex> walking(hold.note->mutex);
      hold.note->hurry = false;
      note_lacking(*hold.note, hold.started_ns);
      *kept = give_back_sessions(*hold.note, hold.ended_ns);
      return 0;
    };
    co_await async::run_blocking(std::move(give), "@fs.chmod()");
  };
  co_await async::protect_from_cancel(std::move(giving));
  co_return std::move(*kept);
}

void note_around_calls(std::optional<StorePlaces> places) {
  places_around_calls = std::move(places);
}

const std::optional<StorePlaces>& noted_around_calls() {
  return places_around_calls;
}

}  // namespace agent_session::store

#include "platform/state_record.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/moves_watch.h"
#include "platform/own_modes.h"
#include "platform/rename.h"
#include "platform/standard_streams.h"
#include "platform/user_state_dir.h"
#include "platform/write.h"

namespace platform {

namespace {

constexpr const char* record_file_name = "state-places";
constexpr const char* lock_file_name = "state-places.lock";
constexpr const char* temporary_prefix = "state-places.new.";
// Beside the record under /tmp: a run with a home copied its home's record there.
constexpr const char* home_copy_mark = "state-places.from-home";
// The mark's first line: the copy it vouches for holds every line of the home's record. A mark
// without it was left by a build whose copy left out the places missing then (a disk not
// mounted), and that copy is made again, though neither record changed since.
constexpr std::string_view home_copy_form = "every line\n";
// Room for a hundred thousand places and more; a record past it is not guessed at.
constexpr int64_t max_record_bytes = 16 << 20;
// A writer reads further, so that a record grown past what a reader takes heals once it is
// bounded again.
constexpr int64_t max_bounded_bytes = 4 * max_record_bytes;
// A record a writer takes past state_record_bound_bytes keeps the places recorded last up to this
// size, so that the next such rewrite is a million bytes of new places away.
constexpr size_t record_kept_bytes = 3 << 20;
// A writer holds the lock for one read and one write; a wait this long means a writer that
// stopped, and the line is then appended without the lock (appends never mix their lines).
constexpr auto lock_wait = std::chrono::seconds(5);

constexpr char new_line_mark = '+';
constexpr char line_end_mark = ';';
// Ends a last line that a crash cut short, so that it names nothing in either form.
constexpr char cut_line_end = 0x7f;

enum class PlaceKind { Folder, File, Registry };

std::optional<PlaceKind> kind_of_name(std::string_view name) {
  if (name == "sessions") return PlaceKind::Folder;
  if (name == "general-child.lock") return PlaceKind::File;
  if (name == "halyard") return PlaceKind::Registry;
  return std::nullopt;
}

bool must_escape(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == '%' || byte == line_end_mark;
}

// Appends the line of `path` to `text`.
void append_encoded(std::string& text, std::string_view path) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  text += new_line_mark;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (!must_escape(byte)) {
      text += c;
      continue;
    }
    text += '%';
    text += hex[byte >> 4];
    text += hex[byte & 0xf];
  }
  text += line_end_mark;
  text += '\n';
}

std::string encoded_line(std::string_view path) {
  std::string line;
  append_encoded(line, path);
  return line;
}

// The size of the line of `path`.
size_t encoded_size(std::string_view path) {
  size_t size = 3;
  for (const char c : path)
    size += must_escape(static_cast<unsigned char>(c)) ? 3 : 1;
  return size;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path a line of the record names: a line of the current form whole to its end mark, or a
// plain path of the older form; none for anything else.
std::optional<std::string> decoded_line(std::string_view line) {
  if (line.starts_with('/')) {
    const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == cut_line_end;
    });
    if (!plain) return std::nullopt;
    return std::string(line);
  }
  if (!line.starts_with(new_line_mark) || !line.ends_with(line_end_mark)) return std::nullopt;
  line = line.substr(1, line.size() - 2);
  // Most paths have no byte written "%XX": taken whole where none is.
  if (std::none_of(line.begin(), line.end(),
                   [](char c) { return must_escape(static_cast<unsigned char>(c)); }))
    return std::string(line);
  std::string path;
  path.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      if (must_escape(static_cast<unsigned char>(line[i]))) return std::nullopt;
      path += line[i];
      continue;
    }
    const int high = i + 2 < line.size() ? hex_value(line[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(line[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

// Calls `take` with each path the record's `text` names, in order, as often as it is named. Only
// lines ended by a newline count: the last one, if cut short, is being written or was cut by a
// crash.
template <typename Take>
void for_each_recorded_path(std::string_view text, Take&& take) {
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    std::optional<std::string> path = decoded_line(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (path && path->starts_with('/')) take(std::move(*path));
  }
}

// The paths the record's `text` names, each once, at its first line.
std::vector<std::string> recorded_paths(std::string_view text) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  for_each_recorded_path(text, [&paths](std::string&& path) { paths.push_back(std::move(path)); });
  // The set holds views of the paths, which stay where they are while it lives: no path is copied
  // for it.
  std::vector<char> first(paths.size(), 0);
  bool twice = false;
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      first[i] = seen.insert(paths[i]).second;
      twice = twice || !first[i];
    }
  }
  if (!twice) return paths;
  size_t kept = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!first[i]) continue;
    if (kept != i) paths[kept] = std::move(paths[i]);
    ++kept;
  }
  paths.resize(kept);
  return paths;
}

std::optional<std::string> absolute_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string canonical_or_given(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

std::optional<std::string> password_home() {
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

// The folders no place may be at or above, canonical: "/", the homes, and `kept_open`.
std::vector<std::string> guarded_folders(const std::vector<std::string>& kept_open) {
  std::vector<std::string> guarded = {"/"};
  for (const std::optional<std::string>& home : {absolute_variable("HOME"), password_home()}) {
    if (home) guarded.push_back(canonical_or_given(*home));
  }
  for (const std::string& folder : kept_open) {
    if (folder.starts_with('/')) guarded.push_back(canonical_or_given(folder));
  }
  return guarded;
}

bool at_or_above(std::string_view place, std::string_view folder) {
  return folder == place ||
         (folder.starts_with(place) && folder.size() > place.size() && folder[place.size()] == '/');
}

// The names of `path` from "/", none when it is not absolute and canonical in form.
std::optional<std::vector<std::string_view>> names_of(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2) return std::nullopt;
  std::vector<std::string_view> names;
  for (path.remove_prefix(1);;) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    path.remove_prefix(slash + 1);
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a walk to a place found.
enum class PlaceCheck {
  Store,     // a store place of the kind its name says
  NotStore,  // definitely none: a link on the way, the wrong kind, another owner
  Gone,      // nothing there
  Unchecked  // cannot be told: withheld all the same, and looked at again
};

// Whose place it is: a line of the record counts only for a place of this user's (a registry
// beside a git HEAD); a place a child knows as its own is asked neither.
enum class Known { Recorded, Own };

// Whether this process sees every owner as itself: outside every user namespace the whole range
// is mapped to itself.
bool every_owner_known() {
  Fd map(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
  char line[256] = {};
  if (map.get() < 0 || ::read(map.get(), line, sizeof line - 1) <= 0) return false;
  unsigned long inside = 1, outside = 1, count = 0;
  return std::sscanf(line, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
         outside == 0 && count == 4294967295UL;
}

// Whether `owner` cannot be known here: the overflow user that a user namespace shows for every
// owner it does not map, in one that does not map them all. Asked only of a place of another
// owner's, so read each time: a process forked into a namespace of its own asks anew.
bool owner_unknown(uid_t owner) {
  uid_t overflow = 65534;
  char buffer[64] = {};
  Fd fd(::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0 && ::read(fd.get(), buffer, sizeof buffer - 1) > 0)
    overflow = static_cast<uid_t>(std::strtoul(buffer, nullptr, 10));
  if (owner != overflow) return false;
  return !every_owner_known();
}

PlaceSeen seen_of(const struct stat& status) {
  return PlaceSeen{status.st_dev, status.st_ino, status.st_mode, status.st_uid,
                   status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec};
}

// What is at `name` in the folder `dir` now, not followed if a link: nothing (a default
// PlaceSeen) where nothing is.
PlaceSeen seen_in(int dir, const char* name) {
  struct stat status {};
  return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? seen_of(status) : PlaceSeen{};
}

// What is at `path` now, not followed if a link: nothing (a default PlaceSeen) where nothing is.
PlaceSeen seen_at(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? seen_of(status) : PlaceSeen{};
}

PlaceCheck last_place_check(int at, const struct stat& status, PlaceKind kind, Known known,
                            PlaceRefusal* refusal) {
  const bool folder = kind != PlaceKind::File;
  if (refusal != nullptr) refusal->object = seen_of(status);
  if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return PlaceCheck::NotStore;
  if (known == Known::Own) return PlaceCheck::Store;
  if (status.st_uid != ::geteuid())
    return owner_unknown(status.st_uid) ? PlaceCheck::Unchecked : PlaceCheck::NotStore;
  if (kind != PlaceKind::Registry) return PlaceCheck::Store;
  struct stat head {};
  if (::fstatat(at, "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) {
    if (refusal != nullptr) refusal->head = seen_of(head);
    return S_ISREG(head.st_mode) ? PlaceCheck::Store : PlaceCheck::NotStore;
  }
  if (refusal != nullptr) refusal->head = PlaceSeen{};
  return errno == ENOENT ? PlaceCheck::NotStore : PlaceCheck::Unchecked;
}

// Walks from "/" along `names`, no link followed, to an object of `kind`. The owners of the
// folders on the way are not asked: a user namespace shows most of them as the overflow user,
// and a checkout may lie in a folder of another owner's. Where it answers NotStore, `refusal`
// (if given) names what decided it.
PlaceCheck check_place(const std::vector<std::string_view>& names, PlaceKind kind, Known known,
                       PlaceRefusal* refusal = nullptr) {
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return PlaceCheck::Unchecked;
  size_t length = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    length += 1 + name.size();
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return errno == ENOENT || errno == ENOTDIR ? PlaceCheck::Gone : PlaceCheck::Unchecked;
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return PlaceCheck::Unchecked;
    if (refusal != nullptr) refusal->length = length;
    if (S_ISLNK(status.st_mode)) {
      if (refusal != nullptr) refusal->object = seen_of(status);
      return PlaceCheck::NotStore;
    }
    if (i + 1 == names.size()) return last_place_check(at.get(), status, kind, known, refusal);
    if (!S_ISDIR(status.st_mode)) return PlaceCheck::Gone;
    at = std::move(next);
  }
  return PlaceCheck::Gone;
}

// The check of a line of the record: a store, or unchecked; none of the others at or above a
// guarded folder. Where it answers NotStore, `refusal` (if given) names what decided it.
PlaceCheck check_recorded(const std::string& path, const std::vector<std::string>& guarded,
                          PlaceRefusal* refusal = nullptr) {
  const std::optional<std::vector<std::string_view>> names = names_of(path);
  if (!names) return PlaceCheck::NotStore;
  const std::optional<PlaceKind> kind = kind_of_name(names->back());
  if (!kind) return PlaceCheck::NotStore;
  for (const std::string& folder : guarded) {
    if (at_or_above(path, folder)) return PlaceCheck::NotStore;
  }
  return check_place(*names, *kind, Known::Recorded, refusal);
}

// Whether what `refusal` saw of the line `path` is there still, unchanged: a walk along it would
// then refuse it as the one that found it did.
bool still_refused(const std::string& path, const PlaceRefusal& refusal) {
  if (refusal.length == 0) return true;
  // A registry refused for what is beside it: both looks are into one folder, whose path is
  // resolved once as each look's would be.
  const size_t slash = path.rfind('/');
  if (refusal.head && refusal.length == path.size() && slash != std::string::npos && slash > 0) {
    const Fd folder(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
      return seen_in(folder.get(), path.c_str() + slash + 1) == refusal.object &&
             seen_in(folder.get(), "HEAD") == *refusal.head;
  }
  if (!(seen_at(path.substr(0, refusal.length)) == refusal.object)) return false;
  return !refusal.head || seen_at(path.substr(0, path.rfind('/') + 1) + "HEAD") == *refusal.head;
}

// The length of the folder whose names alone decide `refusal` of the line `path`, 0 where none
// does: a link met on the way or at the end, the place of the wrong kind, or a registry of this
// user's whose HEAD is missing or not a plain file (where every owner is known here, so that an
// owner changed in place still refuses it). Such an object's kind, and HEAD's coming, change the
// folder's times; an owner asked of the place itself does not, so those are looked at each time.
// `self` is this process's effective user, asked once for a read's many lines.
size_t deciding_folder(const std::string& path, const PlaceRefusal& refusal, bool owners_known,
                       uid_t self) {
  if (refusal.length == 0 || refusal.length > path.size()) return 0;
  const mode_t type = refusal.object.mode & S_IFMT;
  bool decided = type == S_IFLNK;
  if (!decided && refusal.length == path.size()) {
    const std::optional<PlaceKind> kind = kind_of_name(path.substr(path.rfind('/') + 1));
    if (!kind) return 0;
    decided = type != (*kind == PlaceKind::File ? S_IFREG : S_IFDIR) ||
              (*kind == PlaceKind::Registry && owners_known && refusal.head &&
               refusal.object.owner == self && (refusal.head->mode & S_IFMT) != S_IFREG);
  }
  if (!decided) return 0;
  const size_t slash = path.rfind('/', refusal.length - 1);
  return slash == std::string::npos || slash == 0 ? 0 : slash;
}

int64_t ns_of(const struct timespec& time) {
  return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// Whether a change made to a folder at or after `look_ns` (the real time a look at it started)
// gives it another time than `time_ns`, which the look found: a time older than the look by
// more than the file system's step. A file system's time is the clock's as of its last tick,
// cut to its step: nanoseconds on the trusted local ones, or whole seconds where a time has no
// nanoseconds (older inodes).
bool time_moves_after(int64_t time_ns, int64_t look_ns) {
  constexpr int64_t fine_step_ns = 50'000'000;
  constexpr int64_t second_step_ns = 2'000'000'000;
  return time_ns < look_ns - (time_ns % 1'000'000'000 == 0 ? second_step_ns : fine_step_ns);
}

// Whether a folder on the file system of `path` keeps times a change is sure to move: one of this
// machine alone, not the FAT kinds, whose change time is their making time.
bool keeps_change_times(const char* path) {
  struct statfs status {};
  if (::statfs(path, &status) != 0) return false;
  const auto magic = static_cast<uint32_t>(status.f_type);
  return changes_make_events(status.f_type) && magic != MSDOS_SUPER_MAGIC &&
         magic != EXFAT_SUPER_MAGIC;
}

FolderSeen folder_seen(const struct stat& status, uint64_t generation) {
  return FolderSeen{status.st_dev, status.st_ino, ns_of(status.st_mtim), ns_of(status.st_ctim),
                    generation};
}

// A look at a folder, kept for the next line of the same folder.
struct FolderLook {
  std::string path;
  bool found = false;
  struct stat status {};
};

// Whether the folder of `path` `folder` bytes long, which decides what the line is (`seen`, as a
// trusted look found it), is as that look found it, with no mount changed since (generation): a
// walk along the line then finds what that look found.
bool folder_unchanged(const std::string& path, size_t folder, const std::optional<FolderSeen>& seen,
                      uint64_t generation, FolderLook& last) {
  if (folder == 0 || !seen || generation == 0 || seen->generation != generation) return false;
  if (last.path.size() != folder || path.compare(0, folder, last.path) != 0) {
    last.path.assign(path, 0, folder);
    last.found = ::stat(last.path.c_str(), &last.status) == 0;
  }
  return last.found && folder_seen(last.status, generation) == *seen;
}

// still_refused, with the deciding folder (`folder` bytes of `path`, 0 for none) kept in
// `refusal.folder` where its times can be trusted to move with a change after the look.
bool still_refused_looked(const std::string& path, size_t folder, PlaceRefusal& refusal,
                          uint64_t generation) {
  refusal.folder.reset();
  if (folder == 0) return still_refused(path, refusal);
  // The folder is looked at before the objects, so that a change after it moves its times.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string folder_path = path.substr(0, folder);
  struct stat status {};
  const bool looked = ::stat(folder_path.c_str(), &status) == 0;
  if (!still_refused(path, refusal)) return false;
  if (looked && time_moves_after(ns_of(status.st_ctim), ns_of(now)) &&
      time_moves_after(ns_of(status.st_mtim), ns_of(now)) &&
      keeps_change_times(folder_path.c_str()))
    refusal.folder = folder_seen(status, generation);
  return true;
}

// The folders one walk from "/" along a missing place's path reached without a link, kept for
// the next lines of the same read. A user's gone places mostly lie below a few folders (`/tmp`, a
// projects folder): each is walked to, looked at and asked its file system's kind once a read,
// not once a line.
struct WalkedFolders {
  struct Folder {
    size_t length = 0;  // of the path that names it ("/" for the first)
    Fd fd;
    bool looked = false;  // whether what follows was looked at yet
    int64_t look_ns = 0;  // the real time as the look began
    struct stat seen {};
    std::optional<bool> keeps_times;  // keeps_change_times, once asked
  };
  std::string path;  // the path walked last, of which each folder names a part
  std::vector<Folder> folders;
};

// Whether the place of the line `path` is there now (or cannot be looked for: a folder on the way
// that cannot be searched), where nothing was at the last read. Where it is still missing, `look`
// keeps the last folder on its way, reached from "/" without a link, as a look taken before the
// place was found missing again found it: while that folder is as the look found it and no mount
// changed (`generation`, 0 where that cannot be told), nothing was made or moved in it since (its
// modification and change times would have moved), so the place is missing still. None is kept
// where a link is on the way (the place's path leads through it wherever it points now), or where
// the folder's times cannot be trusted to move with a change after the look. `walked` holds the
// folders an earlier line of this read reached without a link: a line below one of them goes on
// from there, and where that folder was looked at already, the walk's own look for the missing
// name came after it.
bool place_there(const std::string& path, uint64_t generation, MissingLook& look,
                 WalkedFolders& walked) {
  look = MissingLook{};
  // One look along the path, links followed, where the walk below cannot tell.
  const auto there_by_path = [&path] {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  const std::optional<std::vector<std::string_view>> names = names_of(path);
  if (generation == 0 || !names) return there_by_path();
  struct stat status {};
  // The folders of the last walk that this path lies below: the first ("/") always.
  std::vector<WalkedFolders::Folder>& folders = walked.folders;
  size_t kept = folders.empty() ? 0 : 1;
  while (kept < folders.size()) {
    const size_t length = folders[kept].length;
    if (path.size() <= length || path[length] != '/' ||
        path.compare(0, length, walked.path, 0, length) != 0)
      break;
    ++kept;
  }
  folders.resize(kept);
  walked.path = path;
  if (folders.empty()) {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return there_by_path();
    folders.emplace_back();
    folders.back().length = 1;
    folders.back().fd = std::move(root);
  }
  std::string name;
  // What is at `name` in the last folder that is no folder, where one is: a file on the way.
  std::optional<PlaceSeen> object;
  // The first `kept - 1` names lead to folders walked already.
  for (size_t index = folders.size() - 1; index < names->size(); ++index) {
    const std::string_view next_name = (*names)[index];
    name.assign(next_name);
    // A look for the name first: a name missing takes no descriptor (the threads that look side
    // by side share one table, whose lock each open and close takes).
    if (::fstatat(folders.back().fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      break;
    Fd next(::openat(folders.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) break;
    // A link on the way (the place is where it leads now), or a folder that cannot be searched.
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0 || S_ISLNK(status.st_mode))
      return there_by_path();
    const size_t end = static_cast<size_t>(next_name.data() + next_name.size() - path.data());
    if (end == path.size()) return true;
    if (!S_ISDIR(status.st_mode)) {
      object = seen_of(status);
      break;
    }
    folders.emplace_back();
    folders.back().length = end;
    folders.back().fd = std::move(next);
  }
  WalkedFolders::Folder& at = folders.back();
  // The folder is looked at before the name in it is looked for (again, where the walk came first),
  // so that a change after the look moves its times: once for every line of the read below it.
  if (!at.looked) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    at.look_ns = ns_of(now);
    if (::fstat(at.fd.get(), &at.seen) != 0) return false;
    at.looked = true;
    const PlaceSeen again = seen_in(at.fd.get(), name.c_str());
    if (object ? !(again == *object) : !(again == PlaceSeen{})) return false;
  }
  if (!time_moves_after(ns_of(at.seen.st_ctim), at.look_ns) ||
      !time_moves_after(ns_of(at.seen.st_mtim), at.look_ns))
    return false;
  if (!at.keeps_times) at.keeps_times = keeps_change_times(path.substr(0, at.length).c_str());
  if (*at.keeps_times) {
    look.folder = at.length;
    look.seen = folder_seen(at.seen, generation);
  }
  return false;
}

// The deciding folder of a refusal where a look at it can be trusted (generation not 0).
size_t folder_to_look_at(const std::string& path, const PlaceRefusal& refusal, bool owners_known,
                         uint64_t generation, uid_t self) {
  return generation == 0 ? 0 : deciding_folder(path, refusal, owners_known, self);
}

// The record's folder, made for this user alone where it is missing and `make` says so, open and
// given back its modes; -1 with errno set where it cannot be opened or is not a folder of this
// user's (EPERM).
int open_record_dir(const std::string& dir, bool make) {
  for (size_t slash = dir.find('/', 1); make; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (slash == std::string::npos) break;
  }
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash + 1 == dir.size()) {
    errno = ENOENT;
    return -1;
  }
  const Fd parent(
      ::open(slash == 0 ? "/" : dir.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return -1;
  Fd fd(open_giving_back_modes(parent.get(), dir.c_str() + slash + 1,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) return -1;
  if (status.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  keep_own_modes(fd.get(), status);
  return fd.release();
}

// Holds the writers' lock of the record's folder while it lives, if it came within lock_wait.
class WriterLock {
 public:
  explicit WriterLock(int dir_fd)
      : fd_(open_giving_back_modes(dir_fd, lock_file_name,
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    struct stat status {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    constexpr auto longest_pause = std::chrono::milliseconds(50);
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, longest_pause)) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline)
        return;
      std::this_thread::sleep_for(pause);
    }
  }
  bool held() const { return held_; }

 private:
  Fd fd_;
  bool held_ = false;
};

// Reads the open file `fd` from its start, up to `max_bytes`; false past it or on a failure.
// `expected` is the size a look at the file found: the text is read into one buffer that size and
// a byte more (to see the end), grown only where the file grew since.
bool read_whole(int fd, int64_t max_bytes, std::string& text, int64_t expected = 0) {
  constexpr int64_t least_room = 65536;
  text.resize(static_cast<size_t>(std::min(std::max(expected, int64_t{0}), max_bytes) + 1));
  size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (static_cast<int64_t>(have) > max_bytes) return false;
      text.resize(static_cast<size_t>(
          std::min(std::max(static_cast<int64_t>(have) * 2, least_room), max_bytes + 1)));
    }
    const ssize_t got =
        ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      text.resize(have);
      return true;
    }
    have += static_cast<size_t>(got);
  }
}

std::string random_suffix() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value)
    value = static_cast<uint64_t>(::getpid()) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  constexpr std::string_view hex = "0123456789abcdef";
  std::string suffix;
  for (int shift = 60; shift >= 0; shift -= 4)
    suffix += hex[(value >> shift) & 0xf];
  return suffix;
}

// Replaces the record by `text` through a new file of a name of its own, renamed over it; the new
// file is gone again on every failure.
bool replace_record(int dir_fd, const std::string& text) {
  const std::string temporary = temporary_prefix + random_suffix();
  Fd fd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (fd.get() < 0) return false;
  if (write_all(fd.get(), text) == 0 &&
      rename_at(dir_fd, temporary.c_str(), dir_fd, record_file_name, true) == 0)
    return true;
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  return false;
}

// Whether `path` has the form of a place a line can count for: absolute and canonical in form,
// shorter than a path can be, and ending in a store's name. No reader takes a line of another
// form for a store, whatever is on disk.
bool store_form(std::string_view path) {
  if (path.size() >= PATH_MAX || !path.starts_with('/') || path.size() < 2) return false;
  std::string_view name;
  for (path.remove_prefix(1);; path.remove_prefix(name.size() + 1)) {
    name = path.substr(0, path.find('/'));
    if (name.empty() || name == "." || name == "..") return false;
    if (name.size() == path.size()) return kind_of_name(name).has_value();
  }
}

// A record made to fit its bound, and how many places it left out.
struct BoundedRecord {
  std::string text;
  size_t dropped = 0;
};

// The record's `text` with the places of `additions` added after its own, made to fit its bound:
// every place keeps its line whatever is at its path now (a disk not mounted, a project folder
// moved away for a while, a link where a store was), since a place a rewrite left out would be
// open to every later child until a run records it again; the places recorded first go, so that
// the projects of years cannot make every script call slow. `place`, recorded now, stays; then
// the places of `carried` (the home's record, of which this is the copy every run reads), the
// last recorded first, up to the bound; then the others up to record_kept_bytes. Lines that name
// no place of a store's form, and a place's lines after its first, are left out unsaid.
BoundedRecord bounded_record(std::string_view text, const std::string& place,
                             std::vector<std::string>&& additions,
                             const std::unordered_set<std::string_view>& carried) {
  std::vector<std::string> paths = recorded_paths(text);
  std::erase_if(paths, [](const std::string& path) { return !store_form(path); });
  std::unordered_set<std::string_view> listed(paths.begin(), paths.end());
  std::erase_if(additions, [&listed](const std::string& path) { return listed.contains(path); });
  paths.insert(paths.end(), std::make_move_iterator(additions.begin()),
               std::make_move_iterator(additions.end()));
  std::vector<size_t> sizes;
  sizes.reserve(paths.size());
  for (const std::string& path : paths)
    sizes.push_back(encoded_size(path));
  std::vector<char> kept(paths.size(), 0);
  size_t bytes = 0;
  // The last recorded of those `wanted` says, while they fit in `limit`: an older one is never
  // kept where a newer one did not fit.
  const auto keep_last = [&](size_t limit, const auto& wanted) {
    for (size_t i = paths.size(); i-- > 0;) {
      if (kept[i] || !wanted(paths[i])) continue;
      if (bytes + sizes[i] > limit) return;
      kept[i] = 1;
      bytes += sizes[i];
    }
  };
  keep_last(SIZE_MAX, [&place](const std::string& path) { return path == place; });
  keep_last(state_record_bound_bytes,
            [&carried](const std::string& path) { return carried.contains(path); });
  keep_last(record_kept_bytes, [](const std::string&) { return true; });
  BoundedRecord bounded;
  bounded.text.reserve(bytes);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (kept[i])
      append_encoded(bounded.text, paths[i]);
    else
      ++bounded.dropped;
  }
  return bounded;
}

// The place `place` names, recorded canonical: its folder resolved where it exists, and its last
// name a store name that is not there as anything but a store (a link is none).
std::optional<std::string> place_to_record(const std::string& place) {
  const size_t slash = place.rfind('/');
  if (!place.starts_with('/') || slash == std::string::npos) return std::nullopt;
  const std::string name = place.substr(slash + 1);
  const std::optional<PlaceKind> kind = kind_of_name(name);
  if (!kind) return std::nullopt;
  std::string folder = canonical_or_given(slash == 0 ? "/" : place.substr(0, slash));
  const std::string canonical = (folder == "/" ? "" : folder) + "/" + name;
  struct stat status {};
  if (::lstat(canonical.c_str(), &status) == 0 &&
      (*kind == PlaceKind::File ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)))
    return std::nullopt;
  return canonical;
}

// Whether the record's `text` lists `path` on a whole line of its own, in either form.
bool lists(std::string_view text, const std::string& path) {
  const std::string encoded = encoded_line(path);
  const std::string plain = path + "\n";
  for (const std::string_view line : {std::string_view(encoded), std::string_view(plain)}) {
    for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return true;
    }
  }
  return false;
}

// Appends to the record in the open folder `dir_fd`, which a rewrite has just put in place, what
// writers without the lock appended to the one it replaced (open as `old_fd`) after the rewrite
// read its first `read` bytes (`ended`: read to a line's end). A writer that appends after the
// rewrite looks whether it appended to the record there now, and appends again where not.
void carry_appended(int dir_fd, int old_fd, size_t read, bool ended) {
  struct stat status {};
  if (::fstat(old_fd, &status) != 0 || status.st_size <= static_cast<off_t>(read)) return;
  std::string appended(static_cast<size_t>(status.st_size) - read, '\0');
  const ssize_t got = ::pread(old_fd, appended.data(), appended.size(), static_cast<off_t>(read));
  if (got <= 0) return;
  appended.resize(static_cast<size_t>(got));
  // The end of a line the rewrite left out as cut.
  if (!ended)
    appended.erase(
        0, appended.find('\n') == std::string::npos ? appended.size() : appended.find('\n') + 1);
  if (appended.empty()) return;
  const Fd fd(::openat(dir_fd, record_file_name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) write_all(fd.get(), appended);
}

// Whether the record in the open folder `dir_fd` is no longer the file open as `fd`: a rewrite
// replaced it.
bool replaced(int dir_fd, int fd) {
  struct stat open {};
  struct stat there {};
  return ::fstat(fd, &open) != 0 ||
         ::fstatat(dir_fd, record_file_name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
         open.st_dev != there.st_dev || open.st_ino != there.st_ino;
}

// Adds `place` to the record in the open folder `dir_fd` unless it is listed, and with it each of
// `copies` that is not listed; `dropped` says how many places a rewrite to its bound left out. A
// copy carries every line, those whose places are missing now too (a disk not mounted, a project
// folder moved away for a while): the readers judge each line whenever they use it, and a place
// left out here would be open to the children of the runs that read this copy alone. The record
// is appended to; a writer that holds the lock and would take it past its bound rewrites it
// bounded (bounded_record) instead, and one that cannot rewrite it appends all the same. A writer
// that waited for the lock in vain appends without it, into a record a rewrite may replace: the
// rewrite carries what was appended before it, and the writer appends again where its line went
// into a record replaced since.
bool add_to_record(int dir_fd, const std::string& place, size_t& dropped,
                   const std::vector<std::string>& copies = {}) {
  const WriterLock lock(dir_fd);
  constexpr int attempts = 4;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Fd fd(
        open_giving_back_modes(dir_fd, record_file_name,
                               O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid())
      return false;
    keep_own_modes(fd.get(), status);
    std::string text;
    if (!read_whole(fd.get(), max_bounded_bytes, text, status.st_size)) return false;
    std::vector<std::string> additions;
    if (!lists(text, place)) additions.push_back(place);
    if (!copies.empty()) {
      const std::vector<std::string> listed = recorded_paths(text);
      std::unordered_set<std::string_view> known(listed.begin(), listed.end());
      known.insert(place);
      for (const std::string& copy : copies) {
        if (known.insert(copy).second) additions.push_back(copy);
      }
    }
    if (additions.empty()) return true;
    std::string line;
    for (const std::string& addition : additions)
      append_encoded(line, addition);
    const bool ended = text.empty() || text.ends_with('\n');
    if (lock.held() && text.size() + line.size() > state_record_bound_bytes) {
      const std::unordered_set<std::string_view> carried(copies.begin(), copies.end());
      const BoundedRecord bounded = bounded_record(text, place, std::move(additions), carried);
      if (replace_record(dir_fd, bounded.text)) {
        carry_appended(dir_fd, fd.get(), text.size(), ended);
        dropped = bounded.dropped;
        return true;
      }
    }
    if (static_cast<int64_t>(text.size()) > max_record_bytes) return false;
    const std::string cut_end = ended ? "" : std::string{cut_line_end, '\n'};
    if (write_all(fd.get(), cut_end + line) != 0) return false;
    if (lock.held() || !replaced(dir_fd, fd.get())) return true;
  }
  return false;
}

std::string record_problem(const std::string& path, const std::string& what) {
  return "the record of halyard's state places " + path + " " + what +
         ", so the stores of the user's other runs are not kept from scripts; remove it, and "
         "halyard's runs record their stores again";
}

StateRecordUnreadable unreadable_record(const std::string& path) {
  return StateRecordUnreadable(
      "the record of halyard's state places " + path + " cannot be read (" + std::strerror(errno) +
      "), so the stores of the user's other runs cannot be kept from this script; give it and the "
      "folders above it back their modes (chmod u+rwx) or remove it");
}

std::string kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

// The record's own folder of a test program, "$HALYARD_TEST_STATE_HOME/halyard" (an absolute
// path), where every run of the program keeps its record alone; the run that starts a child says
// so (state_record_problem), since no other run of the user's looks there.
std::optional<std::string> test_record_dir() {
  std::optional<std::string> test = absolute_variable("HALYARD_TEST_STATE_HOME");
  if (test) *test += "/halyard";
  return test;
}

// "$XDG_STATE_HOME/halyard" where XDG_STATE_HOME is an absolute path.
std::optional<std::string> record_copy_dir() {
  std::optional<std::string> state = absolute_variable("XDG_STATE_HOME");
  if (state) *state += "/halyard";
  return state;
}

// Whether `dir` is the per-user folder under /tmp, which another local user may have made first.
bool shared_folder(const std::string& dir) {
  return !test_record_dir() && dir == user_state_dir_places().back();
}

// Whether the first folder on the way to `path` that this user cannot search is this user's own
// (one a script of the user's could have closed); false where none is, or it is another's: no run
// of this user's could have written below that one. The overflow user in a user namespace is no
// one's own there, not even where this user is the overflow user (nobody).
bool closed_by_this_user(const std::string& path) {
  const std::optional<std::vector<std::string_view>> names = names_of(path);
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!names || at.get() < 0) return false;
  for (const std::string_view name : *names) {
    Fd next(::openat(at.get(), std::string(name).c_str(), O_PATH | O_CLOEXEC));
    if (next.get() < 0) {
      struct stat status {};
      return errno == EACCES && ::fstat(at.get(), &status) == 0 && status.st_uid == ::geteuid() &&
             !owner_unknown(status.st_uid);
    }
    at = std::move(next);
  }
  return false;
}

// The record in the folder `dir`, open for reading and checked, with its status in `status`; -1
// where there is none. The folder and the record get back the modes a script took from them.
// Raises StateRecordError for a record this run cannot use, StateRecordUnreadable for one it
// cannot read.
Fd open_record(const std::string& dir, struct stat& status) {
  const std::string path = dir + "/" + record_file_name;
  const Fd dir_fd(open_record_dir(dir, false));
  if (dir_fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fd();
    // Anyone may make the folder under /tmp first: one that is not this user's was never ours.
    if ((errno == EPERM || errno == ELOOP) && shared_folder(dir)) return Fd();
    if (errno == ELOOP) throw StateRecordError(record_problem(dir, "is a link"));
    if (errno == EPERM) throw StateRecordError(record_problem(dir, "belongs to another user"));
    if (errno == EACCES && !closed_by_this_user(dir)) return Fd();
    throw unreadable_record(dir);
  }
  Fd fd(open_giving_back_modes(dir_fd.get(), record_file_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fd;
    if (errno == ELOOP) throw StateRecordError(record_problem(path, "is a link"));
    const int failure = errno;
    if (::fstatat(dir_fd.get(), record_file_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_uid != ::geteuid())
      throw StateRecordError(record_problem(path, "belongs to another user"));
    errno = failure;
    throw unreadable_record(path);
  }
  if (::fstat(fd.get(), &status) != 0) throw unreadable_record(path);
  if (!S_ISREG(status.st_mode))
    throw StateRecordError(record_problem(path, "is " + kind_name(status.st_mode)));
  if (status.st_uid != ::geteuid())
    throw StateRecordError(record_problem(path, "belongs to another user"));
  if (status.st_size > max_record_bytes)
    throw StateRecordError(record_problem(path, "is larger than 16 MiB"));
  keep_own_modes(fd.get(), status);
  return fd;
}

// Whether the folder `dir` of the record, made where it is missing, takes a new line; where not,
// `why` says so.
bool can_hold_record(const std::optional<std::string>& dir, std::string& why) {
  if (!dir) return false;
  const Fd fd(open_record_dir(*dir, true));
  if (fd.get() >= 0 && ::faccessat(fd.get(), ".", W_OK, AT_EACCESS) == 0) return true;
  why += (why.empty() ? "" : ", and ") + *dir + " cannot be written (" + std::strerror(errno) + ")";
  return false;
}

// Where no folder can take the record, what that leaves open and what to do; none where one can.
std::optional<std::string> record_held_nowhere() {
  std::string why;
  for (const std::string& place : user_state_dir_places()) {
    std::string absence;
    if (can_hold_record(make_user_state_dir_place(place, absence), why)) return std::nullopt;
    if (!absence.empty()) why += (why.empty() ? "" : ", and ") + absence;
  }
  if (can_hold_record(record_copy_dir(), why)) return std::nullopt;
  return "no folder can hold the record of halyard's state places (" + why +
         "), so the stores of the user's other projects are not kept from child runs; set "
         "XDG_STATE_HOME to a folder of the user's own, or give the user a home";
}

// Whether this run can read the record below the home the password database gives: the home is
// there as a folder this user may search. Where not, `why` says so.
bool home_reachable(std::string& why) {
  const std::string& home = user_state_dir_home();
  if (home.empty()) {
    why = "no home in the password database";
    return false;
  }
  struct stat status {};
  if (::stat(home.c_str(), &status) != 0) {
    why = home + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    why = home + " is not a folder";
    return false;
  }
  if (::faccessat(AT_FDCWD, home.c_str(), X_OK, AT_EACCESS) != 0) {
    why = home + " cannot be searched (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

// A record's identity: its device, inode, size and time, which change with every line added to it
// and every rewrite.
std::string identity_of(const struct stat& status) {
  return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
         std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + "\n";
}

// The record below the home as a copy elsewhere takes it.
struct HomeRecord {
  // Its places (none where there is no such record).
  std::vector<std::string> places;
  // Its identity, taken before it was read, so that any line added since reads as a change.
  std::string identity;
};

// The record below the home; nothing where it cannot be used or read (the run that starts a
// child names that one). Its places are every path a reader takes from it: a line that names
// nothing to a reader (cut short by a crash, not a path) has nothing to carry.
std::optional<HomeRecord> home_record() {
  const std::vector<std::string>& dirs = user_state_dir_places();
  if (dirs.size() < 2) return std::nullopt;
  try {
    struct stat status {};
    const Fd fd = open_record(dirs.front(), status);
    if (fd.get() < 0) return HomeRecord{{}, "none\n"};
    std::string text;
    if (read_whole(fd.get(), max_record_bytes, text, status.st_size))
      return HomeRecord{recorded_paths(text), identity_of(status)};
  } catch (const StateRecordError&) {
  }
  return std::nullopt;
}

// The identity of the record `name` in the folder `at` now, as identity_of gives it ("none" where
// there is none); empty where it cannot be told.
std::string identity_at(int at, const char* name) {
  struct stat status {};
  if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(status.st_mode) ? identity_of(status) : "";
  return errno == ENOENT || errno == ENOTDIR ? "none\n" : "";
}

// The identity of the record below the home now.
std::string home_record_identity() {
  const std::vector<std::string>& dirs = user_state_dir_places();
  if (dirs.size() < 2) return "";
  return identity_at(AT_FDCWD, (dirs.front() + "/" + record_file_name).c_str());
}

// The mark beside the record in the open folder `dir_fd` (the one under /tmp), open for reading
// and writing, made where missing; -1 where it is not a plain file of this user's.
int open_home_copy_mark(int dir_fd) {
  Fd fd(open_giving_back_modes(dir_fd, home_copy_mark,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid())
    return -1;
  return fd.release();
}

// Copies the record below the home into the record in the open folder `dir_fd` (the one under
// /tmp) with `place`, and marks the copy made with the identities of both records as they were:
// a later run copies again only where either changed since (a line added, a rewrite, the copy
// removed). The mark is written anew each time, so that a cleaner of old files in /tmp leaves it
// while runs with a home keep it.
bool add_with_home_copy(int dir_fd, const std::string& place, size_t& dropped) {
  const Fd mark(open_home_copy_mark(dir_fd));
  std::string copied;
  const std::string home_now = home_record_identity();
  const std::string copy_now = identity_at(dir_fd, record_file_name);
  if (mark.get() >= 0 && read_whole(mark.get(), 4096, copied) && !home_now.empty() &&
      !copy_now.empty() && copied == std::string(home_copy_form) + home_now + copy_now) {
    ::futimens(mark.get(), nullptr);
    return add_to_record(dir_fd, place, dropped);
  }
  const std::optional<HomeRecord> home = home_record();
  if (!home) return add_to_record(dir_fd, place, dropped);
  if (!add_to_record(dir_fd, place, dropped, home->places)) return false;
  const std::string copy_after = identity_at(dir_fd, record_file_name);
  if (mark.get() >= 0 && !copy_after.empty() && ::ftruncate(mark.get(), 0) == 0)
    write_all(mark.get(), std::string(home_copy_form) + home->identity + copy_after);
  return true;
}

// Whether a run with a home marked the record in the open folder `dir_fd` as holding its home's.
bool home_copied(int dir_fd) {
  struct stat status {};
  return ::fstatat(dir_fd, home_copy_mark, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_size > 0;
}

// What kept the folder `dir` from being opened as the user's (`error`): ELOOP where a link is
// there, whoever made it and wherever it leads (the open of a folder not followed answers
// ENOTDIR for one); EPERM where something else of another user's is: a folder of another's that
// this user may not even open (0700, 0711, 0000) is held by another all the same.
int open_failure(const std::string& dir, int error) {
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) return error;
  if (S_ISLNK(status.st_mode)) return ELOOP;
  if (error != ENOENT && status.st_uid != ::geteuid()) return EPERM;
  return error;
}

// Where this run cannot reach a folder the user's other runs record into, what that leaves open
// and what to do; none where it reaches them all, or one that stands in for them. A run without a
// usable home reads the copy under /tmp that every run with a home keeps of its home's record;
// a run with a home cannot read the record of the runs without one where another user (or a
// link) holds the folder under /tmp.
std::optional<std::string> record_out_of_reach() {
  const std::string& fallback = user_state_dir_places().back();
  const Fd fallback_fd(open_record_dir(fallback, false));
  const int error = fallback_fd.get() < 0 ? open_failure(fallback, errno) : 0;
  const std::string held_by_another =
      error == EPERM ? fallback + " is another user's" : fallback + " is a link";
  std::string why;
  if (home_reachable(why)) {
    if (error != EPERM && error != ELOOP) return std::nullopt;
    return held_by_another +
           ", where the user's runs without a usable home record halyard's state places, so the "
           "stores recorded there are not kept from child runs; have it removed";
  }
  if (fallback_fd.get() >= 0 && home_copied(fallback_fd.get())) return std::nullopt;
  const std::string start =
      "this run cannot reach the user's home (" + why +
      "), where the user's runs with a home record halyard's state places, and ";
  const std::string open = ", so the stores recorded there are not kept from child runs; ";
  if (fallback_fd.get() >= 0 || error == ENOENT)
    return start + "none of them has copied that record to " + fallback + " yet" + open +
           "run halyard once as this user with its home, or start this run with that home";
  const std::string cause = error == EPERM || error == ELOOP
                                ? held_by_another
                                : fallback + " cannot be used (" + std::strerror(error) + ")";
  return start + cause + open + "start this run with the user's home, or have " + fallback +
         " removed";
}

// Says in one line on standard error that a rewrite to the bound left the places recorded first
// out of each record of `bounded` (its path, how many): their stores are open to child runs again
// until a run in their project records them, which the user may want to do.
void say_places_dropped(const std::vector<std::pair<std::string, size_t>>& bounded) {
  std::string counts;
  for (const auto& [path, dropped] : bounded)
    counts += (counts.empty() ? "" : ", ") + std::to_string(dropped) + " from " + path;
  write_line_to_stderr("warning: the record of halyard's state places reached its bound of " +
                       std::to_string(state_record_bound_bytes >> 20) +
                       " MiB, so the places recorded first were dropped (" + counts +
                       "): child runs are no longer kept out of the stores among them until a "
                       "run in their project records its store again\n");
}

}  // namespace

std::vector<std::string> state_record_dirs() {
  if (std::optional<std::string> test = test_record_dir()) return {*test};
  std::vector<std::string> dirs = user_state_dir_places();
  if (std::optional<std::string> copy = record_copy_dir()) {
    if (std::find(dirs.begin(), dirs.end(), *copy) == dirs.end()) dirs.push_back(std::move(*copy));
  }
  return dirs;
}

bool own_place_withheld(const std::string& path, const std::vector<std::string>& kept_open) {
  if (!path.starts_with('/')) return false;
  for (const std::string& folder : guarded_folders(kept_open)) {
    if (at_or_above(path, folder)) return false;
  }
  const std::optional<std::vector<std::string_view>> names = names_of(path);
  const std::optional<PlaceKind> kind = names ? kind_of_name(names->back()) : std::nullopt;
  return !kind || check_place(*names, *kind, Known::Own) != PlaceCheck::NotStore;
}

void record_state_place(const std::string& place) {
  static std::mutex mutex;
  // The places this process recorded, by the paths it was given as well as canonical: every
  // session lock asks again, and only the first ask of a path resolves it and reads the record.
  static std::set<std::string, std::less<>> recorded;
  const std::lock_guard<std::mutex> held(mutex);
  if (recorded.contains(place)) return;
  const std::optional<std::string> canonical = place_to_record(place);
  if (!canonical) return;
  if (recorded.contains(*canonical)) {
    recorded.insert(place);
    return;
  }
  // Whether the record below the home was copied to the one under /tmp by this process.
  static bool home_copied_here = false;
  // Each record a rewrite to its bound left places out of, with how many.
  std::vector<std::pair<std::string, size_t>> bounded;
  const auto add_in = [&canonical, &bounded](const std::optional<std::string>& dir,
                                             bool home_copy = false) {
    if (!dir) return false;
    const Fd dir_fd(open_record_dir(*dir, true));
    if (dir_fd.get() < 0) return false;
    size_t dropped = 0;
    const bool added = home_copy ? add_with_home_copy(dir_fd.get(), *canonical, dropped)
                                 : add_to_record(dir_fd.get(), *canonical, dropped);
    if (dropped > 0) bounded.emplace_back(*dir + "/" + record_file_name, dropped);
    return added;
  };
  bool added = false;
  if (const std::optional<std::string> test = test_record_dir()) {
    added = add_in(test);
  } else {
    // A run started with a state folder of its own keeps a copy of the record there, which the
    // runs started so read as well.
    added = add_in(record_copy_dir());
    // Every per-user folder that takes the line holds it: the home's, which the runs given that
    // home read, and the one under /tmp, which every run of the user reads whatever home it has,
    // none included. A run that reaches its home also copies there, once, what the home's record
    // holds (lines of older runs, a /tmp emptied by a restart), so that a run without a home
    // reads them too, and marks the copy made.
    const std::vector<std::string>& dirs = user_state_dir_places();
    for (const std::string& dir : dirs) {
      std::string unreachable;
      const bool home_copy =
          dirs.size() > 1 && dir == dirs.back() && !home_copied_here && home_reachable(unreachable);
      std::string absence;
      if (!add_in(make_user_state_dir_place(dir, absence), home_copy)) continue;
      added = true;
      if (home_copy) home_copied_here = true;
    }
  }
  // Said once by a run: another rewrite to the bound is a million bytes of places away.
  static bool dropped_said = false;
  if (!bounded.empty() && !std::exchange(dropped_said, true)) say_places_dropped(bounded);
  if (!added) return;
  recorded.insert(*canonical);
  recorded.insert(place);
}

std::optional<std::string> state_record_problem() {
  for (const std::string& dir : state_record_dirs()) {
    try {
      struct stat status {};
      open_record(dir, status);
    } catch (const StateRecordError& error) {
      return error.what();
    }
  }
  if (std::optional<std::string> test = test_record_dir())
    return "HALYARD_TEST_STATE_HOME is set, so this run keeps the record of halyard's state "
           "places in " +
           *test +
           " alone, where the user's other runs do not look: the stores of the user's other "
           "projects are not kept from child runs; unset it";
  if (std::optional<std::string> nowhere = record_held_nowhere()) return nowhere;
  return record_out_of_reach();
}

std::vector<std::string> RecordedPlaces::read(const std::vector<std::string>& kept_open) {
  return *read_shared(kept_open);
}

// Threads kept by a RecordedPlaces for the looks at the refused and missing lines of its reads:
// made once, on the first read with many such lines, and parked between reads, since making them
// anew cost a read after a change as much as the looks they share. Each read's lines are taken in
// runs from one counter by whichever thread comes first, the reading one too, so that a helper
// slow to wake leaves its share to the others rather than hold up the read.
class RecordedPlaces::Helpers {
 public:
  Helpers() {
    const size_t count =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), max_threads) - 1;
    // The threads outlive the read that makes them: made with every signal blocked, so that none
    // meant for the process is taken by a thread that only looks at files.
    sigset_t all;
    sigset_t was;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &was);
    try {
      for (size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // No more threads now: the ones made share the looks with the reading thread.
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    {
      const std::lock_guard<std::mutex> held(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
      thread.join();
  }
  // The process that made the threads: a process forked since has none of them.
  pid_t owner() const { return owner_; }
  // Calls `look(from, to)` for runs of [0, count) until all are done, on this thread and the
  // helpers that come while runs are left.
  void spread(size_t count, const std::function<void(size_t, size_t)>& look) {
    {
      const std::lock_guard<std::mutex> held(mutex_);
      look_ = &look;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      open_ = true;
      ++round_;
    }
    wake_.notify_all();
    take(look, count);
    std::unique_lock<std::mutex> held(mutex_);
    // A helper that wakes from now on finds nothing to do; those at work are waited for, since
    // `look` is the caller's.
    open_ = false;
    done_.wait(held, [this] { return working_ == 0; });
  }

  static constexpr size_t max_threads = 8;
  static constexpr size_t lines_a_thread = 128;

 private:
  void take(const std::function<void(size_t, size_t)>& look, size_t count) {
    constexpr size_t run = 16;
    for (size_t from = next_.fetch_add(run); from < count; from = next_.fetch_add(run))
      look(from, std::min(count, from + run));
  }
  void serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(mutex_);
    for (;;) {
      wake_.wait(held, [&] { return stopping_ || (open_ && round_ != seen); });
      if (stopping_) return;
      seen = round_;
      ++working_;
      const std::function<void(size_t, size_t)>& look = *look_;
      const size_t count = count_;
      held.unlock();
      take(look, count);
      held.lock();
      if (--working_ == 0) done_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t, size_t)>* look_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  bool open_ = false;
  bool stopping_ = false;
  uint64_t round_ = 0;
  size_t working_ = 0;
};

// Whether each line of `lines` is still refused for what `refusals` says decided it, for as many
// lines as there are: a look or two each, spread over the helpers where there are many, since
// each look walks the line's whole path.
std::vector<char> RecordedPlaces::still_refused_all(const std::vector<const std::string*>& lines,
                                                    const std::vector<PlaceRefusal*>& refusals,
                                                    uint64_t generation) {
  std::vector<char> still(lines.size(), 0);
  const bool owners_known = lines.empty() || every_owner_known();
  const uid_t self = ::geteuid();
  // Each line a look at its deciding folder, where that tells; else a walk along it.
  const std::function<void(size_t, size_t)> check = [&](size_t from, size_t to) {
    FolderLook last;
    for (size_t i = from; i < to; ++i) {
      const size_t folder =
          folder_to_look_at(*lines[i], *refusals[i], owners_known, generation, self);
      still[i] = folder_unchanged(*lines[i], folder, refusals[i]->folder, generation, last) ||
                 still_refused_looked(*lines[i], folder, *refusals[i], generation);
    }
  };
  spread_looks(lines.size(), check);
  return still;
}

void RecordedPlaces::spread_looks(size_t count, const std::function<void(size_t, size_t)>& look) {
  if (count < 2 * Helpers::lines_a_thread) {
    look(0, count);
    return;
  }
  if (helpers_ && helpers_->owner() != ::getpid()) {
    // Forked since: the threads are the parent's alone, so neither asked nor joined here.
    (void)helpers_.release();
  }
  if (!helpers_) helpers_ = std::make_unique<Helpers>();
  helpers_->spread(count, look);
}

// A user's history leaves many lines whose places are gone (projects removed, temporary folders),
// each looked for at every read: side by side where they are many.
std::vector<char> RecordedPlaces::missing_there() {
  std::vector<char> there(missing_.size(), 0);
  missing_looks_.resize(missing_.size());
  const uint64_t generation = missing_.empty() ? 0 : mounts_generation();
  // A line whose folder is as a trusted look found it is missing still: a look at the folder,
  // once for the lines of one folder one after another, stands for a look at each. The others
  // are looked for side by side.
  std::vector<size_t> to_look;
  FolderLook last;
  for (size_t i = 0; i < missing_.size(); ++i) {
    const MissingLook& look = missing_looks_[i];
    if (!folder_unchanged(missing_[i], look.folder, look.seen, generation, last))
      to_look.push_back(i);
  }
  spread_looks(to_look.size(), [&](size_t from, size_t to) {
    WalkedFolders walked;
    for (size_t k = from; k < to; ++k) {
      const size_t i = to_look[k];
      there[i] = place_there(missing_[i], generation, missing_looks_[i], walked);
    }
  });
  return there;
}

RecordedPlaces::RecordedPlaces() = default;

void RecordedPlaces::make_room(size_t more) {
  const size_t lines = lines_.size() + more;
  if (lines > lines_.capacity()) {
    lines_.reserve(lines);
    line_hashes_.reserve(lines);
    found_lines_.reserve(lines);
  }
  // Kept at most half full, so that a look for a line not there ends soon.
  if (2 * lines <= line_slots_.size()) return;
  line_slots_.assign(std::bit_ceil(std::max<size_t>(64, 4 * lines)), 0);
  const size_t mask = line_slots_.size() - 1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    size_t slot = line_hashes_[i] & mask;
    while (line_slots_[slot] != 0)
      slot = (slot + 1) & mask;
    line_slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

bool RecordedPlaces::add_line(std::string&& path) {
  const size_t hash = PathHash{}(path);
  make_room(1);
  const size_t mask = line_slots_.size() - 1;
  size_t slot = hash & mask;
  for (; line_slots_[slot] != 0; slot = (slot + 1) & mask) {
    const size_t at = line_slots_[slot] - 1;
    if (line_hashes_[at] == hash && lines_[at] == path) return false;
  }
  line_slots_[slot] = static_cast<uint32_t>(lines_.size() + 1);
  lines_.push_back(std::move(path));
  line_hashes_.push_back(hash);
  return true;
}

void RecordedPlaces::clear_lines() {
  lines_.clear();
  line_hashes_.clear();
  line_slots_.clear();
  line_refusals_.clear();
  lookups_known_ = 0;
}

RecordedPlaces::~RecordedPlaces() {
  if (helpers_ && helpers_->owner() != ::getpid()) (void)helpers_.release();
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
}

uint64_t RecordedPlaces::mounts_generation() {
  // A process forked since shares the open table's events with its parent, and one that entered
  // another namespace sees other mounts: either opens its own.
  struct stat space {};
  const bool known = ::stat("/proc/self/ns/mnt", &space) == 0;
  if (mounts_fd_ < 0 || mounts_pid_ != ::getpid() || !known || space.st_ino != mounts_namespace_) {
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
    mounts_fd_ = known ? ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC) : -1;
    mounts_pid_ = ::getpid();
    mounts_namespace_ = space.st_ino;
    ++generation_;
  } else {
    // The table is always readable; a change adds POLLPRI and POLLERR, once.
    struct pollfd table = {mounts_fd_, POLLIN | POLLPRI, 0};
    if (::poll(&table, 1, 0) < 0 || (table.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0)
      ++generation_;
  }
  if (generation_ == 0) ++generation_;
  return mounts_fd_ >= 0 ? generation_ : 0;
}

std::shared_ptr<const std::vector<std::string>> RecordedPlaces::read_shared(
    const std::vector<std::string>& kept_open) {
  return read_lines(kept_open, true);
}

std::shared_ptr<const std::vector<std::string>> RecordedPlaces::read_ahead(
    const std::vector<std::string>& kept_open) {
  return read_lines(kept_open, false);
}

std::shared_ptr<const std::vector<std::string>> RecordedPlaces::read_lines(
    const std::vector<std::string>& kept_open, bool look_for_missing) {
  const std::vector<std::string> dirs = state_record_dirs();
  const std::lock_guard<std::mutex> held(mutex_);
  bool changed = kept_open_ != kept_open || copies_.size() != dirs.size();
  copies_.resize(dirs.size());
  std::vector<Fd> records(dirs.size());
  std::optional<StateRecordError> odd;
  size_t read = 0;
  std::vector<char> copy_changed(dirs.size(), 0);
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::optional<Identity> identity;
    try {
      struct stat status {};
      records[i] = open_record(dirs[i], status);
      if (records[i].get() >= 0)
        identity = Identity{status.st_dev, status.st_ino, status.st_size,
                            status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
    } catch (const StateRecordUnreadable&) {
      throw;
    } catch (const StateRecordError& error) {
      // The other copies are still read; the run that starts a child names this one.
      if (!odd) odd = error;
    }
    if (identity) ++read;
    Copy& copy = copies_[i];
    if (copy.dir != dirs[i] || copy.identity != identity) {
      changed = true;
      copy_changed[i] = 1;
    }
    copy.dir = dirs[i];
    copy.identity = identity;
  }
  if (odd && read == 0) throw *odd;
  bool same_lines = false;
  if (changed) {
    // A record changes mostly by a line added, or by a run that rewrote it: the places found
    // real before are kept without a look (as between reads of a record that did not change);
    // the others, new or refused before, are looked at below.
    same_lines = kept_open_ == kept_open && found_.size() + refused_.size() <= max_found_places;
    if (!same_lines) {
      found_.clear();
      refused_.clear();
      lookups_known_ = 0;
    }
    kept_open_ = kept_open;
    std::optional<size_t> grown;
    size_t grown_from = 0;
    bool failed_growth = false;
    for (size_t i = 0; i < dirs.size(); ++i) {
      // A copy as it was holds the text read of it before.
      if (!copy_changed[i]) continue;
      // Read into the buffer of a text read before, which a record read again mostly fits.
      std::string& text = scratch_;
      text.clear();
      if (records[i].get() >= 0 &&
          !read_whole(records[i].get(), max_record_bytes, text, copies_[i].identity->size)) {
        copies_.clear();
        clear_lines();
        found_lines_.clear();
        throw unreadable_record(dirs[i] + "/" + record_file_name);
      }
      // A copy with the lines it had names what it named: the lines as last read stand.
      if (copies_[i].text != text) {
        const std::string& was = copies_[i].text;
        if (same_lines && !grown && text.size() > was.size() && text.starts_with(was) &&
            (was.empty() || was.ends_with('\n'))) {
          grown = i;
          grown_from = was.size();
        } else {
          failed_growth = true;
        }
        same_lines = false;
        std::swap(copies_[i].text, text);
      }
    }
    // A record grows mostly by lines added at the end of one copy: where no copy after it names
    // a line, its new lines come last in every way of reading the copies, and only they are
    // taken, after the lines as last read.
    for (size_t i = grown ? *grown + 1 : copies_.size(); i < copies_.size(); ++i) {
      if (!copies_[i].text.empty()) failed_growth = true;
    }
    if (grown && !failed_growth) {
      const std::string_view tail = std::string_view(copies_[*grown].text).substr(grown_from);
      make_room(static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n')));
      for_each_recorded_path(tail, [this](std::string&& recorded) {
        if (add_line(std::move(recorded))) found_lines_.push_back(0);
      });
    } else if (!same_lines) {
      clear_lines();
      size_t count = 0;
      for (const Copy& copy : copies_)
        count += static_cast<size_t>(std::count(copy.text.begin(), copy.text.end(), '\n'));
      make_room(count);
      // A place listed in more than one copy counts once.
      for (const Copy& copy : copies_)
        for_each_recorded_path(copy.text,
                               [this](std::string&& recorded) { add_line(std::move(recorded)); });
      found_lines_.assign(lines_.size(), 0);
    }
  }
  // A record written again with the very lines it had names what it named: the lines stand, each
  // what it was, as where the record did not change (halyard writes a record only to add a line
  // it lacks, or to drop places that are gone). Where its lines changed they are looked at again.
  // The places found real, where the lines were looked at again.
  std::optional<std::vector<std::string>> rebuilt;
  if (changed && !same_lines) {
    // What each line was found to be, with a lookup only for those not found before: a place
    // found stays found while the lines stand. A line refused before is walked along again only
    // where what refused it changed.
    enum : char { found = 1, refused = 2, other = 3 };
    std::vector<char> kinds(lines_.size(), other);
    std::vector<const std::string*> refused_lines;
    std::vector<PlaceRefusal*> refusals;
    line_refusals_.resize(lines_.size(), nullptr);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (found_lines_[i]) {
        kinds[i] = found;
        continue;
      }
      // A line looked up before, with no place found or refused since, is what it was.
      if (i >= lookups_known_) {
        const HashedPath line{lines_[i], line_hashes_[i]};
        if (found_.contains(line)) {
          kinds[i] = found;
          continue;
        }
        const auto seen = refused_.find(line);
        line_refusals_[i] = seen == refused_.end() ? nullptr : &seen->second;
      }
      if (line_refusals_[i] != nullptr) {
        kinds[i] = refused;
        refused_lines.push_back(&lines_[i]);
        refusals.push_back(line_refusals_[i]);
      }
    }
    lookups_known_ = lines_.size();
    const std::vector<char> still =
        still_refused_all(refused_lines, refusals, refused_lines.empty() ? 0 : mounts_generation());
    size_t next_refused = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
      found_lines_[i] = kinds[i] == found;
      if (kinds[i] == refused && !still[next_refused++]) kinds[i] = other;
    }
    rebuilt.emplace();
    rebuilt->reserve(lines_.size());
    // A line missing before keeps the look at its folder, which tells whether it is still.
    const std::vector<std::string> was_missing = std::move(missing_);
    const std::vector<MissingLook> was_looked = std::move(missing_looks_);
    std::unordered_map<std::string_view, size_t> looked;
    for (size_t i = 0; i < was_missing.size() && i < was_looked.size(); ++i) {
      if (was_looked[i].seen) looked.emplace(was_missing[i], i);
    }
    missing_.clear();
    missing_looks_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (kinds[i] == found) rebuilt->push_back(lines_[i]);
      if (kinds[i] != other) continue;
      // A line refused before that is no longer is walked along again.
      if (const auto seen = refused_.find(HashedPath{lines_[i], line_hashes_[i]});
          seen != refused_.end())
        refused_.erase(seen);
      line_refusals_[i] = nullptr;
      missing_.push_back(lines_[i]);
      const auto look = looked.find(lines_[i]);
      missing_looks_.push_back(look == looked.end() ? MissingLook{} : was_looked[look->second]);
    }
  }
  // Where the lines are as they were, the missing ones are only those looked for before.
  if (!look_for_missing && !rebuilt && places_) return places_;
  std::optional<std::vector<std::string>> guarded;
  std::vector<std::string> unchecked;
  std::vector<std::string> appeared;
  std::optional<uint64_t> generation;
  std::optional<bool> owners_known;
  const std::vector<char> there = missing_there();
  // Whether the line `recorded`, whose place is there now, is settled: a store or no store.
  const auto settled = [&](std::string& recorded) {
    if (!guarded) guarded = guarded_folders(kept_open);
    PlaceRefusal refusal;
    switch (check_recorded(recorded, *guarded, &refusal)) {
      case PlaceCheck::Store:
        found_.insert(recorded);
        lookups_known_ = 0;
        appeared.push_back(std::move(recorded));
        return true;
      case PlaceCheck::NotStore:
        // Kept only where what the walk met is still there as it met it: a change
        // meanwhile leaves the line to be walked along again.
        if (!generation) generation = mounts_generation();
        if (!owners_known) owners_known = every_owner_known();
        if (still_refused_looked(
                recorded,
                folder_to_look_at(recorded, refusal, *owners_known, *generation, ::geteuid()),
                refusal, *generation))
          refused_.emplace(recorded, refusal);
        lookups_known_ = 0;
        return true;
      case PlaceCheck::Unchecked:
        // Withheld now, and looked at again on the next read.
        unchecked.push_back(recorded);
        return false;
      case PlaceCheck::Gone:
        return false;
    }
    return false;
  };
  size_t still_missing = 0;
  for (size_t i = 0; i < missing_.size(); ++i) {
    if (there[i] && settled(missing_[i])) continue;
    if (still_missing != i) {
      missing_[still_missing] = std::move(missing_[i]);
      missing_looks_[still_missing] = missing_looks_[i];
    }
    ++still_missing;
  }
  missing_.resize(still_missing);
  missing_looks_.resize(still_missing);
  if (rebuilt || !appeared.empty()) {
    std::vector<std::string> now;
    if (rebuilt)
      now = std::move(*rebuilt);
    else if (places_)
      now = *places_;
    now.insert(now.end(), std::make_move_iterator(appeared.begin()),
               std::make_move_iterator(appeared.end()));
    // The list given before, where it is the same, so that the caller can keep what it made of it.
    if (!places_ || *places_ != now)
      places_ = std::make_shared<const std::vector<std::string>>(std::move(now));
  }
  if (!places_) places_ = std::make_shared<const std::vector<std::string>>();
  if (unchecked.empty()) return places_;
  unchecked.insert(unchecked.end(), places_->begin(), places_->end());
  return std::make_shared<const std::vector<std::string>>(std::move(unchecked));
}

std::vector<std::string> recorded_state_places(const std::vector<std::string>& kept_open) {
  RecordedPlaces recorded;
  return recorded.read(kept_open);
}

}  // namespace platform

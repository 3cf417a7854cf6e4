#include "platform/moves_watch.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/bounded_read.h"
#include "platform/short_child.h"

namespace platform {

namespace {

// What moves a folder on the way away from under a path, or the path itself.
constexpr uint32_t folder_moves = IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
// A file at the path also changes its link count when one of its names goes.
constexpr uint32_t file_moves = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_DONT_FOLLOW;

// The folders on the way to `path` ("/" first), then `path` itself; none for a path that is not
// absolute or names "." or "..".
std::vector<std::string_view> way_to(std::string_view path) {
  std::vector<std::string_view> way;
  if (!path.starts_with('/')) return way;
  way.push_back(path.substr(0, 1));
  for (size_t slash = 0; slash != std::string_view::npos && slash + 1 < path.size();) {
    const size_t next = path.find('/', slash + 1);
    const std::string_view name =
        path.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
    if (name.empty() || name == "." || name == "..") return {};
    way.push_back(path.substr(0, next));
    slash = next;
  }
  return way;
}

// File systems that live on this machine alone, of which every change is made here and so makes
// an event. Any other kind (NFS, SMB, 9p, FUSE, a cluster's, one not known here) may change
// with none.
constexpr int64_t local_file_systems[] = {
    EXT4_SUPER_MAGIC,     BTRFS_SUPER_MAGIC,     XFS_SUPER_MAGIC,   TMPFS_MAGIC,
    RAMFS_MAGIC,          OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,  NILFS_SUPER_MAGIC,
    REISERFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC,     EXFAT_SUPER_MAGIC, ISOFS_SUPER_MAGIC,
    SQUASHFS_MAGIC,       EROFS_SUPER_MAGIC_V1,  UDF_SUPER_MAGIC,
    0x2fc12fc1,  // zfs
    0xca451a4e,  // bcachefs
    0x3153464a,  // jfs
    0x7366746e,  // ntfs3
};

// The watch's calls, in the forms it makes them, in a short child of their own: names the call
// under way in the MovesWatchTry it shares with the waiting process before making it, so that a
// filter that kills the child leaves that name behind.
int try_watch_calls(void* trial_pointer) {
  MovesWatchTry& trial = *static_cast<MovesWatchTry*>(trial_pointer);
  trial.call = "inotify_init1";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    trial.error = errno;
    return 1;
  }
  trial.call = "inotify_add_watch";
  for (const uint32_t mask : {folder_moves, file_moves}) {
    if (::inotify_add_watch(fd, "/", mask) < 0) {
      trial.error = errno;
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  trial.call = nullptr;
  return 0;
}

}  // namespace

int file_system_type_of(const char* path, int64_t& type) {
  struct statfs status {};
  if (::statfs(path, &status) != 0) return -1;
  type = static_cast<int64_t>(status.f_type);
  return 0;
}

bool changes_make_events(int64_t type) {
  // f_type is a signed word on some machines: a magic number with its top bit set reads negative.
  const auto magic = static_cast<uint32_t>(type);
  return std::find(std::begin(local_file_systems), std::end(local_file_systems),
                   static_cast<int64_t>(magic)) != std::end(local_file_systems);
}

MovesWatchTry moves_watch_possible() {
  static std::mutex guard;
  static std::optional<MovesWatchTry> lasting;
  const std::lock_guard<std::mutex> hold(guard);
  if (lasting) return *lasting;
  MovesWatchTry trial;
  int ended_by = 0;
  const int status = status_of_short_child(try_watch_calls, &trial, &ended_by);
  if (status < 0 && ended_by == SIGSYS) {
    lasting = MovesWatchTry{0, trial.call, 0, SIGSYS};
  } else if (status < 0) {
    return {-1, nullptr, errno, ended_by};
  } else {
    trial.answer = 1;
    lasting = trial;
  }
  return *lasting;
}

MovesWatch::MovesWatch(const std::vector<std::string>& paths, size_t most_watches,
                       int (*type_of)(const char* path, int64_t& type))
    : moved_(paths.size(), true) {
  if (moves_watch_possible().answer != 1) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // Each place watched, and whether its file system makes an event for each of its changes.
  struct Place {
    int watch;
    bool told;
  };
  std::unordered_map<std::string_view, Place> watch_of_place;
  for (uint32_t index = 0; index < paths.size(); ++index) {
    const std::vector<std::string_view> way = way_to(paths[index]);
    bool whole = !way.empty();
    for (size_t step = 0; whole && step < way.size(); ++step) {
      const std::string_view place = way[step];
      auto found = watch_of_place.find(place);
      if (found == watch_of_place.end()) {
        if (watch_of_place.size() >= most_watches) {
          whole = false;
          break;
        }
        uint32_t mask = folder_moves;
        if (step + 1 == way.size()) {
          struct stat status {};
          if (::lstat(paths[index].c_str(), &status) != 0) {
            whole = false;
            break;
          }
          if (!S_ISDIR(status.st_mode)) mask = file_moves;
        }
        const std::string named(place);
        const int watch = ::inotify_add_watch(fd_, named.c_str(), mask);
        if (watch < 0) {
          whole = false;
          break;
        }
        // Told after the watch is taken: a file system put in its place since is a move seen.
        int64_t type = 0;
        const bool told = type_of(named.c_str(), type) == 0 && changes_make_events(type);
        found = watch_of_place.emplace(place, Place{watch, told}).first;
      }
      paths_of_watch_[found->second.watch].push_back(index);
      if (!found->second.told) {
        whole = false;
        break;
      }
    }
    // A path watched in part is moved all the same; its watches stay for the paths that share them.
    moved_[index] = !whole;
  }
}

MovesWatch::~MovesWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void MovesWatch::all_moved() {
  std::fill(moved_.begin(), moved_.end(), true);
}

const std::vector<bool>& MovesWatch::moved() {
  if (fd_ < 0) return moved_;
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      // The watch cannot be read any more: nothing it says can be relied on.
      all_moved();
      ::close(fd_);
      fd_ = -1;
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        all_moved();
        continue;
      }
      // A move, a removal, a lost name, an unmount or a watch gone (IN_IGNORED): each is a move.
      const auto paths = paths_of_watch_.find(event.wd);
      if (paths == paths_of_watch_.end()) continue;
      for (const uint32_t index : paths->second)
        moved_[index] = true;
    }
  }
  return moved_;
}

size_t moves_watch_budget() {
  // Each watch holds about a kilobyte of the kernel's memory, charged to the user.
  constexpr size_t most = 8192;
  std::string text;
  if (read_capped_stream("/proc/sys/fs/inotify/max_user_watches", 64, text) != 0) return 1024;
  size_t limit = 0;
  std::from_chars(text.data(), text.data() + text.size(), limit);
  return std::min(most, limit / 32);
}

}  // namespace platform

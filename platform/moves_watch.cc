#include "platform/moves_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/bounded_read.h"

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

}  // namespace

MovesWatch::MovesWatch(const std::vector<std::string>& paths, size_t most_watches)
    : moved_(paths.size(), true) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  std::unordered_map<std::string_view, int> watch_of_place;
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
        const int watch = ::inotify_add_watch(fd_, std::string(place).c_str(), mask);
        if (watch < 0) {
          whole = false;
          break;
        }
        found = watch_of_place.emplace(place, watch).first;
      }
      paths_of_watch_[found->second].push_back(index);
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

#include "platform/state_record.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/bounded_read.h"
#include "platform/rename.h"
#include "platform/write.h"

namespace platform {

namespace {

constexpr const char* record_file_name = "state-places";
// Room for a hundred thousand places and more; a record past it is not guessed at.
constexpr int64_t max_record_bytes = 16 << 20;
// Past this size a writer drops the places that are gone, so that the projects and temporary
// folders of years do not slow every script call.
constexpr size_t compact_record_bytes = 256 << 10;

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

// Makes `dir` and the folders above it that are missing, each for this user alone.
bool make_dirs(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The record's text: 0 with `text` filled (empty when there is no record), else an answer of
// read_bounded_file. A record this user cannot reach is none: no run of the user's could have
// written it either.
int read_record(const std::string& path, std::string& text) {
  const int read = read_bounded_file(path.c_str(), max_record_bytes, text);
  if (read == -1 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) {
    text.clear();
    return 0;
  }
  return read;
}

// The lines of `text` naming places that are there now, each once, in order.
std::vector<std::string> present_lines(std::string_view text) {
  std::vector<std::string> places;
  std::set<std::string_view> seen;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with('/') || !seen.insert(line).second) continue;
    std::string place(line);
    struct stat status {};
    if (::lstat(place.c_str(), &status) == 0) places.push_back(std::move(place));
  }
  return places;
}

// Replaces the record by the places of `text` that are there now and `added`. A line another run
// appends meanwhile may be lost; that run's store is recorded again by its next process.
bool compact(const std::string& path, std::string_view text, const std::string& added) {
  std::string kept;
  bool there = false;
  for (const std::string& place : present_lines(text)) {
    kept += place + "\n";
    there = there || place == added;
  }
  if (!there) kept += added + "\n";
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, kept) == 0;
  ::close(fd);
  if (written && rename_path(temporary.c_str(), path.c_str(), true) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool listed(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    if ((at == 0 || text[at - 1] == '\n') && at + line.size() < text.size() &&
        text[at + line.size()] == '\n')
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> state_record_dir() {
  if (std::optional<std::string> state = absolute_variable("XDG_STATE_HOME"))
    return *state + "/halyard";
  if (std::optional<std::string> home = absolute_variable("HOME"))
    return *home + "/.local/state/halyard";
  return std::nullopt;
}

void record_state_place(const std::string& place) {
  static std::mutex mutex;
  // The places this process recorded, by the paths it was given as well as canonical: every
  // session lock asks again, and only the first ask of a path resolves it and reads the record.
  static std::set<std::string, std::less<>> recorded;
  const std::lock_guard<std::mutex> held(mutex);
  if (recorded.contains(place)) return;
  const std::string canonical = canonical_or_given(place);
  // A path that is no line cannot be recorded as one.
  if (!canonical.starts_with('/') || canonical.find('\n') != std::string::npos) return;
  if (recorded.contains(canonical)) {
    recorded.insert(place);
    return;
  }
  const std::optional<std::string> dir = state_record_dir();
  if (!dir || !make_dirs(*dir)) return;
  const std::string path = *dir + "/" + record_file_name;
  std::string text;
  if (read_record(path, text) != 0) return;
  if (text.size() > compact_record_bytes) {
    if (!compact(path, text, canonical)) return;
  } else if (!listed(text, canonical)) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A last line cut short by a failed write ends before this one starts.
    const std::string line = (text.empty() || text.ends_with('\n') ? "" : "\n") + canonical + "\n";
    const bool written = write_all(fd, line) == 0;
    ::close(fd);
    if (!written) return;
  }
  recorded.insert(canonical);
  recorded.insert(place);
}

std::vector<std::string> recorded_state_places() {
  const std::optional<std::string> dir = state_record_dir();
  if (!dir) return {};
  const std::string path = *dir + "/" + record_file_name;
  std::string text;
  const int read = read_record(path, text);
  if (read != 0)
    throw StateRecordError("cannot read the record of halyard's state places " + path + ": " +
                           (read == read_too_large ? "it is too large" : std::strerror(errno)));
  return present_lines(text);
}

}  // namespace platform

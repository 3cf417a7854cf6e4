/*
 * Does the file work of a call: cache generations, call directories, staged sources, logs, and
 * bounded reads and copies. Most operations turn an absolute path into one relative to a root with
 * relative_below, then hand run_beneath a step that works from the root's descriptor on a worker
 * thread. A step reports failure as -1 with errno set, so errno is saved around any cleanup that
 * could change it. For the cache, cache_key names a script's directory, invalidate_action raises
 * its generation number, and open_generation makes the directory for a number and clears out the
 * others.
 */
#include "agent_tool/bdlx/call_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/uuid/uuid.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/bounded_read.h"
#include "platform/confined_open.h"
#include "platform/dir.h"
#include "platform/regular_file.h"
#include "platform/write.h"

namespace agent_tool::bdlx {

namespace {

// Decodes one code point of valid UTF-8 at `at`, advancing it.
std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text is taken as one byte, so the loop below does not
  // read past the end and `at` still advances.
  if (at + static_cast<std::size_t>(length) > text.size()) length = 1;
  // Keeps the payload bits of the lead byte; each following byte adds six more. For C3 A9, 0x03
  // shifted by six is 0xC0, and with 0x29 that gives 0xE9.
  std::uint32_t value = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
  for (int i = 1; i < length; ++i)
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  at += static_cast<std::size_t>(length);
  return value;
}

// The path of `path` relative to `root`, which it must lie below.
std::string relative_below(const std::string& root, const std::string& path) {
  // The slash is part of the comparison, so "/a/bc" does not count as lying below "/a/b".
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  // The root itself is refused as well, since nothing would be left to name; remove_call_tree
  // therefore handles that case before calling here.
  if (!path.starts_with(prefix) || path.size() == prefix.size())
    throw async::os_error::OSError(EXDEV, "reach " + path + " from " + root);
  return path.substr(prefix.size());
}

// Runs `step` on a worker thread with `root` open; its -1 (errno set) is an OSError about
// `what`.
template <class Step>
async::Async<void> run_beneath(std::string root, std::string what, Step step) {
  // A refusal (a folder of the store a child's script closed, where modes are not protected) is
  // tried again after the modes a living note holds are given back (agent_session/own_rights.h);
  // one that stays is said in one line with its cause.
  std::string refused;
  // The lambda refers to this coroutine's own parameters and locals, which stay alive while it
  // waits for the worker.
  co_await async::run_blocking(
      [&]() -> std::int64_t {
        for (agent_session::store::GiveBacks give_backs;;) {
          // O_PATH gives a descriptor that serves only as a starting point for the step's lookups.
          // It is opened anew in each round, because the root itself may be what refused access.
          const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          const std::int64_t answer = root_fd < 0 ? -1 : step(root_fd);
          // close may overwrite errno, and both the tests below and the error raised from a -1
          // depend on the step's value.
          const int saved = errno;
          if (root_fd >= 0) ::close(root_fd);
          errno = saved;
          if (answer >= 0 || (saved != EACCES && saved != EPERM)) return answer;
          // Only EACCES is tried again, for as long as retry() says so; EPERM goes straight to the
          // refusal line.
          if (saved == EACCES && give_backs.retry()) continue;
          // `what` must read as a verb, one space and a path: "read /r/x" splits into "read" and
          // "/r/x". The verbs "read" and "copy" are reported as refused reads, all others as
          // refused writes.
          const std::size_t space = what.find(' ');
          const std::string verb = what.substr(0, space);
          const bool reads = verb == "read" || verb == "copy";
          refused =
              agent_session::store::refusal_line(reads ? "read" : "write", what.substr(space + 1),
                                                 reads ? O_RDONLY : O_WRONLY | O_CREAT, saved);
          // Answering 0 keeps the refusal from being raised as an OSError; the text in `refused`
          // is thrown once the worker is done.
          return 0;
        }
      },
      what);
  if (!refused.empty()) throw agent_session::store::StoreAccessError(refused);
}

// The answers of the bounded reads that are not errors of the system, as errors.
std::int64_t bounded_answer(int answer) {
  // These two answers get an errno of their own; other negative answers keep the one already set.
  if (answer == platform::open_not_regular) errno = EINVAL;
  if (answer == platform::read_too_large) errno = EFBIG;
  return answer < 0 ? -1 : 0;
}

// The directory `name` in the key directory: made when missing, and made anew when the name
// holds something else (a link, a file, a FIFO).
std::int64_t make_generation(int key_fd, const std::string& name) {
  // The first round may find something else under the name and remove it; the second then makes
  // the directory.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(key_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    // mkdirat gives EEXIST for any kind of entry, so this open tells whether a real directory is
    // there. O_NOFOLLOW keeps a link to a directory from passing as one.
    const int made = ::openat(key_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made >= 0) {
      ::close(made);
      return 0;
    }
    if (errno != ENOTDIR && errno != ELOOP) return -1;
    // Without AT_REMOVEDIR this removes only entries that are not directories.
    if (::unlinkat(key_fd, name.c_str(), 0) != 0) return -1;
  }
  // Reached when the name was taken by something else in both rounds.
  errno = EEXIST;
  return -1;
}

// Removes every "gen-" entry of the key directory but `kept`. One that cannot be removed stays;
// it is retried on the next opening.
void remove_other_generations(int key_fd, const std::string& kept) {
  // A separate readable descriptor for the listing, so `key_fd` itself need not be readable and
  // its position is not moved.
  const int listing = ::openat(key_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // Names are copied out first and removed after the listing is closed, so the directory does not
  // change while it is being read.
  std::vector<std::string> names;
  auto batch = std::make_unique<char[]>(platform::dir_batch_size);
  for (int filled; (filled = platform::read_dir_batch(listing, batch.get(),
                                                      platform::dir_batch_size, false)) > 0;) {
    platform::DirEntry entry;
    for (int offset = 0; platform::next_dir_entry(batch.get(), filled, offset, entry);) {
      if (entry.name.starts_with("gen-") && entry.name != kept) names.emplace_back(entry.name);
    }
  }
  ::close(listing);
  for (const std::string& name : names) {
    std::string failed;
    // A "gen-" entry that is not a directory fails with ENOTDIR and is unlinked as a plain entry.
    // Results are ignored, since cleaning up must not fail the opening.
    if (platform::remove_tree_beneath(key_fd, name, failed) != 0 && errno == ENOTDIR)
      ::unlinkat(key_fd, name.c_str(), 0);
  }
}

}  // namespace

// Closes the file held so far and leaves -1, meaning no file, in `other`, so one descriptor is not
// closed twice. The self check matters: without it a self-move would close the descriptor and then
// keep its number.
OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFile::~OwnedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The copy belongs to the caller, who must close it or pass it on.
int OwnedFile::duplicate() const {
  return duplicate_descriptor(fd_);
}

int duplicate_descriptor(int fd) {
  // Close-on-exec is set together with the copy, so a child started meanwhile on another thread
  // does not inherit it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw async::os_error::OSError(errno, "dup");
  return copy;
}

std::optional<std::string> build_cache_root(const std::optional<std::string>& job_output_dir,
                                            const std::optional<std::string>& scratch_lab) {
  // A job's output directory takes precedence over the scratch lab; with neither there is no cache
  // root.
  if (job_output_dir) return *job_output_dir + "/bdlx-cache";
  if (scratch_lab) return *scratch_lab + "/bdlx-cache";
  return std::nullopt;
}

// Mixes in whole code points, not bytes: "é" enters once as 0xE9 instead of as C3 and A9, so
// non-ASCII text hashes differently from bytewise FNV-1a. Multiplication wraps modulo 2^64. A
// change here changes the directory names that cache_key gives to scripts.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t at = 0; at < text.size();) {
    hash ^= next_code_point(text, at);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Makes one directory name per script path. "/w/my tool.bdlx" becomes "named-my_tool.bdlx-" and a
// hash; the hash covers the whole path, so equal file names in different folders get different
// keys. The "named-" prefix keeps a script called "snippet" apart from the key used when there is
// no path.
std::string cache_key(const std::optional<std::string>& script_path) {
  if (!script_path) return "snippet";
  const std::string base = ::internal::workspace_path::path_basename(*script_path);
  std::string kept;
  std::size_t characters = 0;
  // Counts characters, not bytes. Each one adds a single ASCII byte, so the readable part is at
  // most 12 bytes long.
  for (std::size_t at = 0; at < base.size() && characters < 12; ++characters) {
    const std::uint32_t c = next_code_point(base, at);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    kept += plain ? static_cast<char>(c) : '_';
  }
  // Room for 16 hex digits of a 64-bit value and the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fnv1a64(*script_path)));
  return "named-" + kept + "-" + hex;
}

// A key without an entry is at generation 0; looking it up adds nothing to the map.
std::int64_t current_generation(const GenerationCounters& counters, const std::string& key_dir) {
  const auto found = counters.find(key_dir);
  return found == counters.end() ? 0 : found->second;
}

std::function<void()> invalidate_action(std::shared_ptr<GenerationCounters> counters,
                                        std::string key_dir) {
  // The action shares ownership of the counters and has its own copy of the key, so it may outlive
  // this call. The first run moves a key from 0 to 1, and the next opening with the current number
  // gets another directory.
  return [counters = std::move(counters), key_dir = std::move(key_dir)] {
    (*counters)[key_dir] = current_generation(*counters, key_dir) + 1;
  };
}

async::Async<std::string> open_generation(std::string root, std::string key_dir,
                                          std::int64_t generation) {
  const std::string name = "gen-" + std::to_string(generation);
  const std::string key = relative_below(root, key_dir);
  co_await run_beneath(root, "open " + key_dir + "/" + name, [&](int root_fd) -> std::int64_t {
    const int key_fd = platform::make_directories_beneath(root_fd, key, 0755);
    if (key_fd < 0) return -1;
    const std::int64_t made = make_generation(key_fd, name);
    const int saved = errno;
    // The others are removed only once the wanted directory stands, so a failure to make it leaves
    // them in place.
    if (made == 0) remove_other_generations(key_fd, name);
    ::close(key_fd);
    // The cleanup and the close may have changed errno; the caller needs the value from
    // make_generation.
    errno = saved;
    return made;
  });
  co_return key_dir + "/" + name;
}

async::Async<std::string> fresh_call_dir(std::string root, std::string prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string uuid = ::agent_tool::internal::uuid::v7();
    // The last eight digits of a version 7 UUID are random, while its front holds the time and
    // would be alike for calls made close together.
    std::string path = root + "/" + prefix + uuid.substr(uuid.size() - 8);
    bool clash = false;
    try {
      std::string created = path;
      co_await async::fs::mkdir(std::move(created), 0755, true, false);
    } catch (const async::os_error::OSError& error) {
      // Only a taken name leads to another try; any other failure would meet the next name too and
      // is passed on.
      if (error.error_number != EEXIST) throw;
      clash = true;
    }
    if (!clash) co_return path;
  }
  fail("no free name for a call directory under " + root);
}

async::Async<void> stage_source(std::string root, std::string path, std::string source,
                                bool rewrite) {
  const std::string relative = relative_below(root, path);
  co_await run_beneath(root, "stage " + path, [&](int root_fd) -> std::int64_t {
    std::string existing;
    // Equal content leaves the file untouched, its modification time included. The read is bounded
    // by the new source's size, since a longer file differs anyway. A missing or unreadable file
    // also falls through to the replacement.
    if (!rewrite &&
        platform::read_bounded_file_beneath(root_fd, relative, std::int64_t(source.size()),
                                            existing) == 0 &&
        existing == source) {
      return 0;
    }
    return platform::replace_file_beneath(root_fd, relative, source, 0644);
  });
}

async::Async<void> make_call_directory(std::string root, std::string path, bool exclusive) {
  const std::string relative = relative_below(root, path);
  co_await run_beneath(root, "mkdir " + path, [&](int root_fd) -> std::int64_t {
    if (!exclusive) {
      const int made = platform::make_directories_beneath(root_fd, relative, 0755);
      if (made >= 0) ::close(made);
      return made < 0 ? -1 : 0;
    }
    std::string name;
    const int parent = platform::open_parent_beneath(root_fd, relative, name);
    if (parent < 0) return -1;
    // Only the last name is made, below a parent that must be there already. An existing entry
    // fails with EEXIST, so success means that this call made the directory.
    const int made = ::mkdirat(parent, name.c_str(), 0755);
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return made;
  });
}

async::Async<OwnedFile> create_call_file(std::string root, std::string path, std::string content,
                                         int mode) {
  const std::string relative = relative_below(root, path);
  OwnedFile file;
  co_await run_beneath(root, "create " + path, [&](int root_fd) -> std::int64_t {
    // `made` closes the descriptor on each failing return below. O_EXCL refuses an existing name,
    // and O_APPEND makes later writes, through duplicates too, go to the end.
    OwnedFile made(
        platform::open_beneath(root_fd, relative, O_RDWR | O_APPEND | O_CREAT | O_EXCL, mode));
    if (made.fd() < 0) return -1;
    // The mode given to open is cut by the umask; fchmod sets it exactly.
    if (platform::write_all(made.fd(), content) != 0 ||
        ::fchmod(made.fd(), static_cast<mode_t>(mode)) != 0) {
      return -1;
    }
    file = std::move(made);
    return 0;
  });
  co_return file;
}

async::Async<std::string> read_call_file(std::string root, std::string path,
                                         std::int64_t max_bytes) {
  const std::string relative = relative_below(root, path);
  std::string bytes;
  co_await run_beneath(root, "read " + path, [&](int root_fd) -> std::int64_t {
    // More than `max_bytes` ends as EFBIG and something other than a regular file as EINVAL, both
    // raised as an OSError.
    return bounded_answer(platform::read_bounded_file_beneath(root_fd, relative, max_bytes, bytes));
  });
  co_return bytes;
}

async::Async<void> copy_call_file(std::string root, std::string from, std::string to,
                                  std::int64_t max_bytes) {
  const std::string source = relative_below(root, from);
  const std::string target = relative_below(root, to);
  // The label names the source, so a refusal is reported as a read of `from`, even when the target
  // was what refused.
  co_await run_beneath(root, "copy " + from, [&](int root_fd) -> std::int64_t {
    return bounded_answer(platform::copy_bounded_file_beneath(root_fd, source, target, max_bytes));
  });
}

async::Async<void> copy_into_call_dir(std::string root, std::string from, std::string to,
                                      std::int64_t max_bytes) {
  const std::string target = relative_below(root, to);
  co_await run_beneath(root, "copy " + from, [&](int root_fd) -> std::int64_t {
    // Only the target is reached from the root's descriptor; `from` is opened by its own path and
    // may lie outside `root`.
    return bounded_answer(
        platform::copy_bounded_file_into(from.c_str(), root_fd, target, max_bytes));
  });
}

async::Async<void> remove_call_tree(std::string root, std::string path) {
  std::string failed;
  // The root has no name relative to itself, so it is removed by its full path. This branch does
  // not go through run_beneath and has no retry after a refusal.
  if (path == root) {
    co_await async::run_blocking(
        [&]() -> std::int64_t { return platform::remove_tree(root.c_str(), failed); },
        "remove " + path);
    co_return;
  }
  const std::string relative = relative_below(root, path);
  co_await run_beneath(root, "remove " + path, [&](int root_fd) -> std::int64_t {
    return platform::remove_tree_beneath(root_fd, relative, failed);
  });
}

}  // namespace agent_tool::bdlx

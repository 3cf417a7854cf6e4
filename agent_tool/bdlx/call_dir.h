// The directories of a script call and the build cache: the cache root, a script's cache key,
// generation directories, the per-call directory, and staging the source on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/async.h"
#include "async/mutex.h"

namespace agent_tool::bdlx {

// Generation number per key directory, shared by every call of one tool definition.
using GenerationCounters = std::map<std::string, std::int64_t>;
// One lock per key directory, held by a call from opening its generation until its artifact is
// copied out, so two calls of one script never stage and build over each other.
using KeyLocks = std::map<std::string, std::shared_ptr<async::Mutex>>;

std::optional<std::string> build_cache_root(const std::optional<std::string>& job_output_dir,
                                            const std::optional<std::string>& scratch_lab);
// FNV-1a over code points (one step per character, not per byte).
std::uint64_t fnv1a64(std::string_view text);
// "snippet" for inline source, else "named-" + the first 12 characters of the base name (other
// than [A-Za-z0-9._-] replaced by "_") + "-" + the hash of the whole path in hexadecimal.
std::string cache_key(const std::optional<std::string>& script_path);
// The current generation of a key directory (0 when absent), and the action that retires it.
std::int64_t current_generation(const GenerationCounters& counters, const std::string& key_dir);
std::function<void()> invalidate_action(std::shared_ptr<GenerationCounters> counters,
                                        std::string key_dir);

// The files of a call live where scripts write too (the scratch lab, the job directory, a
// temporary call directory), so each function below reaches its path from `root`, a directory
// halyard made, with no link followed on the way, and the child run's own files are made fresh,
// never reused: nothing a script left there is written, truncated, removed or read through.

// A descriptor owned by its holder.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(int fd) : fd_(fd) {}
  OwnedFile(OwnedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  ~OwnedFile();
  int fd() const { return fd_; }
  // A second descriptor of the same open file, for a child to own.
  int duplicate() const;

 private:
  int fd_ = -1;
};

// A second descriptor of the open file `fd` (close-on-exec); an OSError when none is left.
int duplicate_descriptor(int fd);

// Creates key_dir/gen-N below `root` when missing (replacing an entry of that name that is not
// a directory) and removes every other "gen-" entry of the key directory.
async::Async<std::string> open_generation(std::string root, std::string key_dir,
                                          std::int64_t generation);
// root/prefix + the last 8 characters of a fresh version-7 UUID, created; retried on a clash.
async::Async<std::string> fresh_call_dir(std::string root, std::string prefix);
// Puts the source at `path` below `root` unless it holds exactly that text already (or always
// with `rewrite`); a new text goes to a new file renamed over the name.
async::Async<void> stage_source(std::string root, std::string path, std::string source,
                                bool rewrite = false);
// Creates the directory `path` below `root`; one already there is an error only when
// `exclusive`.
async::Async<void> make_call_directory(std::string root, std::string path, bool exclusive);
// Creates the new file `path` below `root` holding `content`, open for reading and appending;
// anything already at the name is an error (EEXIST).
async::Async<OwnedFile> create_call_file(std::string root, std::string path, std::string content,
                                         int mode = 0644);
// The regular file `path` below `root`, at most `max_bytes` of it; a link, a FIFO, a device or
// a longer file is an error.
async::Async<std::string> read_call_file(std::string root, std::string path,
                                         std::int64_t max_bytes);
// Copies the regular file `from` below `root` to the new file `to` below it (as
// read_call_file reads).
async::Async<void> copy_call_file(std::string root, std::string from, std::string to,
                                  std::int64_t max_bytes);
// Copies the regular file `from`, named directly from outside the call (a final link refused,
// not followed; at most `max_bytes`), to the new file `to` below `root`, with its modification
// time.
async::Async<void> copy_into_call_dir(std::string root, std::string from, std::string to,
                                      std::int64_t max_bytes);
// Removes the directory `path` (`root` itself, or a path below it) and all it holds, following
// no link.
async::Async<void> remove_call_tree(std::string root, std::string path);

}  // namespace agent_tool::bdlx

// The directories of a script call and the build cache: the cache root, a script's cache key,
// generation directories, the per-call directory, and staging the source on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

// Creates key_dir/gen-N when missing and removes every other "gen-" entry of the key directory.
async::Async<std::string> open_generation(std::string key_dir, std::int64_t generation);
// root/prefix + the last 8 characters of a fresh version-7 UUID, created; retried on a clash.
async::Async<std::string> fresh_call_dir(std::string root, std::string prefix);
// Writes the source unless the file already holds exactly that text.
async::Async<void> stage_source(std::string path, std::string source);

}  // namespace agent_tool::bdlx

// The source-write profile: the scan of the workspace for directories that hold protected
// source, the process-wide cache of its result, and the profile text built from it.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/source_write_policy/source_write_policy.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/path.h"

namespace agent_tool::internal::sandbox {

namespace fs = async::fs;
namespace policy = agent_tool::internal::source_write_policy;
namespace workspace_path = ::internal::workspace_path;

namespace {

// Cuts a root down to one spelling, so that "/repo" and "/repo/" share a cache entry. The result
// is more than a lookup key: the walk starts from it and both regexes are built on it.
std::string cache_key(std::string_view root) {
  return workspace_path::strip_trailing_slash(x::path::Path::normalize(root));
}

}  // namespace

// Built on first use and shared by all callers for the life of the process.
std::unordered_map<std::string, CachedSourceWriteProfile>& source_write_profile_cache() {
  static std::unordered_map<std::string, CachedSourceWriteProfile> cache;
  return cache;
}

// Walks depth first and returns whether `dir`, or a walked directory below it, holds protected
// source. Children finish before their parent, so source in /r/a/b adds "/r/a/b" to the literals
// and then "/r/a". The strings are taken by value because the coroutine suspends; `scan` is a
// reference shared by the whole walk and must outlive it.
async::Async<bool> collect_protected_source_tree_profile_scan(
    std::string root, std::string dir, ProtectedSourceTreeProfileScan& scan) {
  // The root is walked whatever these tests would say of it. A skipped directory is not watched
  // and leaves `complete` alone, since passing it over is intended.
  if (dir != root) {
    if (policy::is_tarn_managed_workspace_path(root, dir)) co_return false;
    if (should_prune_profile_scan_path(root, dir)) co_return false;
  }
  // The time is read before the listing, so a change between the two leaves the entry stale
  // instead of wrong.
  fs::FileTime time;
  try {
    std::string timed = dir;
    time = co_await fs::mtime(std::move(timed), false);
  } catch (const std::exception&) {
    // An unreadable directory counts as holding nothing and the walk goes on elsewhere, but the
    // flag keeps the partial result out of the cache.
    scan.complete = false;
    co_return false;
  }
  // Directories without protected source are watched too: a source file added there later changes
  // the directory's time and so the profile.
  scan.watched_dirs.push_back({dir, time.seconds, time.nanoseconds});
  std::vector<std::string> names;
  try {
    std::string listed = dir;
    names = co_await fs::readdir(std::move(listed), true, false, false);
  } catch (const std::exception&) {
    scan.complete = false;
    co_return false;
  }
  bool holds_protected_source = false;
  for (const std::string& name : names) {
    std::string path = x::path::Path::normalize(x::path::Path::join(dir, name));
    if (policy::is_tarn_managed_workspace_path(root, path)) continue;
    // Settled before the kind is asked, so a matching path is not descended into even if it is a
    // directory.
    if (policy::is_protected_workspace_source_path(root, path)) {
      holds_protected_source = true;
      continue;
    }
    fs::FileKind kind = fs::FileKind::Unknown;
    bool known = true;
    try {
      std::string asked = path;
      kind = co_await fs::kind(std::move(asked), false);
    } catch (const async::os_error::OSError& error) {
      // An entry gone since the listing is passed over; its directory's time has changed.
      if (error.error_number != ENOENT) scan.complete = false;
      known = false;
    } catch (const std::exception&) {
      scan.complete = false;
      known = false;
    }
    if (!known || kind != fs::FileKind::Directory) continue;
    std::string walk_root = root;
    const bool below = co_await collect_protected_source_tree_profile_scan(std::move(walk_root),
                                                                           std::move(path), scan);
    if (below) holds_protected_source = true;
  }
  // The root is left out, so no literal rule is written for it.
  if (holds_protected_source && dir != root) scan.literals.push_back(dir);
  co_return holds_protected_source;
}

async::Async<ProtectedSourceTreeProfileScan> protected_source_tree_profile_scan(std::string root) {
  std::string key = cache_key(root);
  ProtectedSourceTreeProfileScan scan;
  // Copied before `key` is moved away; the two must be equal, as the walk knows the root by `dir
  // == root`.
  std::string dir = key;
  co_await collect_protected_source_tree_profile_scan(std::move(key), std::move(dir), scan);
  co_return scan;
}

// One directory that is unreadable or has another time, down to the nanosecond, makes the entry
// stale.
async::Async<bool> cached_source_write_profile_valid(CachedSourceWriteProfile entry) {
  for (const WatchedSourceProfileDir& watched : entry.watched_dirs) {
    fs::FileTime time;
    try {
      std::string timed = watched.path;
      time = co_await fs::mtime(std::move(timed), false);
    } catch (const std::exception&) {
      co_return false;
    }
    if (time.seconds != watched.mtime_sec || time.nanoseconds != watched.mtime_nsec)
      co_return false;
  }
  co_return true;
}

async::Async<SourceWriteProfileData> source_write_readonly_profile_base(std::string root) {
  std::string key = cache_key(root);
  auto& cache = source_write_profile_cache();
  if (auto found = cache.find(key); found != cache.end()) {
    // A copy: the map may change while the check waits.
    CachedSourceWriteProfile entry = found->second;
    // Taken out first, since `entry` is moved into the check.
    SourceWriteProfileData cached{entry.profile, entry.denial_subjects};
    const bool valid = co_await cached_source_write_profile_valid(std::move(entry));
    if (valid) co_return cached;
  }
  std::string scanned = key;
  ProtectedSourceTreeProfileScan scan =
      co_await protected_source_tree_profile_scan(std::move(scanned));
  std::vector<std::string> subjects = source_write_denial_subjects(scan.literals);
  // Later rules win: the build carve-out reopens part of the source denial, and the literal
  // denials after it hold even inside the carve-out.
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (regex \"" +
                     sbpl_string_escape(source_write_regex(key)) + "\"))\n";
  text += "(allow file-write* (regex \"" +
          sbpl_string_escape(source_write_build_carveout_regex(key)) + "\"))\n";
  for (const std::string& literal : scan.literals)
    text += "(deny file-write* (literal \"" + sbpl_string_escape(literal) + "\"))\n";
  // An incomplete scan still yields a profile for this call, but the next call scans again.
  if (scan.complete)
    source_write_profile_cache()[key] =
        CachedSourceWriteProfile{text, std::move(scan.watched_dirs), subjects};
  co_return SourceWriteProfileData{std::move(text), std::move(subjects)};
}

async::Async<SourceWriteProfileData> source_write_readonly_profile_data(
    std::string root, std::optional<std::string> writable_subtree) {
  SourceWriteProfileData data = co_await source_write_readonly_profile_base(std::move(root));
  // Appended last, so it overrides the denials before it, and to this call's own copy, so the
  // cached text stays without it.
  if (writable_subtree) {
    data.profile += "(allow file-write* (subpath \"" +
                    sbpl_string_escape(workspace_path::strip_trailing_slash(
                        x::path::Path::normalize(*writable_subtree))) +
                    "\"))\n";
  }
  co_return data;
}

}  // namespace agent_tool::internal::sandbox

/*
 * Keeps two in-memory records, one of files with a state and a digest and one of directories, and
 * puts tool executors behind a single shared permit. Both records are keyed by the path text as
 * passed, without normalising, so "a/b" and "./a/b" are separate keys. The record methods do not
 * take the permit themselves; a check and the record that depends on it stay together only when
 * the caller runs both inside with_access.
 */
#include "agent_tool/file_state_map.h"

#include <vector>

#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "x/crypto.h"

namespace agent_tool {

std::string content_digest(std::string_view text) {
  auto digest = x::crypto::sha256(text);
  return x::crypto::bytes_to_hex_string(
      std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<FileState> FileStateMap::get(std::string_view path) const {
  auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  return found->second.state;
}

void FileStateMap::record_created(std::string_view path, std::string digest) {
  entries_.insert_or_assign(std::string(path), Entry{FileState::Created, std::move(digest)});
}

void FileStateMap::record_modified(std::string_view path, std::string digest) {
  auto found = entries_.find(path);
  if (found == entries_.end()) {
    entries_.emplace(std::string(path), Entry{FileState::Modified, std::move(digest)});
  } else {
    // Only the digest moves, so a file the agent created stays Created through later writes and
    // created_and_unchanged then answers for the newest text.
    found->second.digest = std::move(digest);
  }
}

void FileStateMap::record_edited(std::string_view path, std::string_view digest_before,
                                 std::string digest_after) {
  // The old entry has to be judged before insert_or_assign replaces it. With Created and "d2"
  // stored, an edit starting from "d2" stays Created; an edit starting from any other digest turns
  // the entry Modified.
  FileState state =
      created_and_unchanged(path, digest_before) ? FileState::Created : FileState::Modified;
  entries_.insert_or_assign(std::string(path), Entry{state, std::move(digest_after)});
}

bool FileStateMap::created_and_unchanged(std::string_view path, std::string_view digest) const {
  auto found = entries_.find(path);
  return found != entries_.end() && found->second.state == FileState::Created &&
         found->second.digest == digest;
}

void FileStateMap::forget(std::string_view path) {
  auto found = entries_.find(path);
  if (found != entries_.end()) entries_.erase(found);
}

void FileStateMap::record_created_directory(std::string_view path) {
  created_directories_.emplace(path);
}

bool FileStateMap::created_directory(std::string_view path) const {
  return created_directories_.find(path) != created_directories_.end();
}

void FileStateMap::forget_directory(std::string_view path) {
  auto found = created_directories_.find(path);
  if (found != created_directories_.end()) created_directories_.erase(found);
}

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive_root(std::string_view path) {
  // The size test comes first so that path[1] and path[2] exist when read. "C:" and "C:/" pass,
  // "C:a" does not.
  return path.size() >= 2 && path.size() <= 3 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         (path.size() == 2 || is_separator(path[2]));
}

}  // namespace

// The parent of a path keeping its own separators: "." for a bare name, none for the empty
// path, "." and roots.
std::optional<std::string> parent_dir_preserving_separators(std::string_view path) {
  if (path.empty() || path == ".") return std::nullopt;
  bool all_separators = true;
  for (char c : path)
    all_separators = all_separators && is_separator(c);
  if (all_separators || is_drive_root(path)) return std::nullopt;
  // Trailing separators do not count as a level: "a/b/" has the parent "a", the same as "a/b".
  size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1]))
    --end;
  size_t separator = path.substr(0, end).find_last_of("/\\");
  if (separator == std::string_view::npos) return std::string(".");
  // A run of separators is skipped whole: in "a//b" the last one is at 2, parent_end drops to 1
  // and the result is "a".
  size_t parent_end = separator;
  while (parent_end > 0 && is_separator(path[parent_end - 1]))
    --parent_end;
  // Nothing but separators precedes the name, so the parent is the root: "/etc" gives "/".
  if (parent_end == 0) return std::string(path.substr(0, 1));
  // The separator stays for a drive, "C:/x" giving "C:/", because "C:" alone means the current
  // directory on that drive.
  if (parent_end == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, parent_end));
}

async::Async<void> FileStateMap::create_parent_directories(std::string path) {
  std::vector<std::string> missing;
  std::optional<std::string> current = parent_dir_preserving_separators(path);
  // Climbs until a directory exists, collecting the innermost first: "a/b/c/f" with nothing
  // present gathers "a/b/c", "a/b" and "a", then stops at ".".
  while (current) {
    bool exists = co_await async::fs::exists(*current);
    if (exists) break;
    missing.push_back(*current);
    std::optional<std::string> parent = parent_dir_preserving_separators(*current);
    // A parent equal to its child would make the climb endless.
    if (parent == current) break;
    current = std::move(parent);
  }
  for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
    bool appeared = false;
    try {
      co_await async::fs::mkdir(*directory, 0755, false, false);
    } catch (const async::os_error::OSError& error) {
      if (!error.is_EEXIST()) throw;
      // Someone else made the directory between the exists check and mkdir, so it must not be
      // recorded as the agent's own.
      appeared = true;
    }
    if (!appeared) created_directories_.insert(*directory);
  }
}

async::Async<void> FileStateMap::reacquire(async::semaphore::Semaphore* access) {
  // The Release in with_access gives the permit back on unwinding, so a cancelled acquire here
  // would lead to one release too many and let two calls run at once.
  co_await async::protect_from_cancel(
      [access]() -> async::Async<void> { co_await access->acquire(); });
}

AgentToolDefinition FileStateMap::serialize(const std::shared_ptr<FileStateMap>& map,
                                            const AgentToolDefinition& definition) {
  if (definition.self_serialized) return definition;
  AgentToolDefinition wrapped = definition;
  wrapped.executor = ToolExecutor::async(
      [map, executor = definition.executor](Json arguments) -> async::Async<ToolAction> {
        // The arguments are moved into the body and from there into the executor, so this body can
        // run only once.
        auto holding =
            map->with_access([&executor, arguments = std::move(arguments)](AccessPermit&) mutable {
              return executor.run(std::move(arguments));
            });
        co_return co_await std::move(holding);
      });
  return wrapped;
}

}  // namespace agent_tool

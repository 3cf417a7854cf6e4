// The write scope: every file-writing tool of the agent is confined to one writable root,
// optionally narrowed to allowed path prefixes and widened by approved grants. Targets are
// judged against the real file system: links are resolved, and ".." is applied only after the
// part of the path that exists has been resolved, so a ".." after a link climbs from where the
// link really leads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/async.h"

namespace agent_tool::write_scope {

using async::Async;

// A failure carrying one of the scope's texts.
class WriteScopeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The judgement of one target.
struct Judgement {
  enum class Kind { Admitted, Refused, InvalidTarget };
  Kind kind = Kind::Admitted;
  // The refusal reason or the invalid-target text; empty when admitted.
  std::string text;

  bool admitted() const { return kind == Kind::Admitted; }
};

class WriteScope {
 public:
  // The scope, or the error text.
  static Async<std::variant<WriteScope, std::string>> create(
      std::string root, std::vector<std::string> allowed_paths = {});

  Async<Judgement> check(std::string path) const;
  // The refusal reason or invalid-target text; none when admitted.
  Async<std::optional<std::string>> deny_reason(std::string path) const;
  // The real destination of the path; raises WriteScopeError for an invalid target or one that
  // cannot be resolved ("cannot resolve write target").
  Async<std::string> destination(std::string path) const;
  WriteScope with_grants(const std::vector<std::pair<std::string, std::string>>& grants) const;
  // The lexically normalised absolute path (the key of a grant).
  std::string absolutize(std::string_view path) const;
  bool prefix_admits(std::string_view real) const;

  // Writes `content` to an admitted target through its checked real destination, opened
  // below the root without following any link (missing directories are created the same way),
  // so a directory swapped for a link after the check cannot redirect it. A regular file with
  // more than one hard link is refused. The content is replaced as the file tools replace it
  // (tool_file.h): a full disk or a write stopped part-way leaves the earlier bytes. Raises
  // WriteScopeError with the refusal text, OSError when an open fails, or tool_file::WriteError
  // when the write fails, saying what became of the file.
  Async<void> write_confined(std::string path, std::string content) const;

  const std::string& root() const { return root_; }
  const std::vector<std::vector<std::string>>& allowed_prefixes() const {
    return allowed_prefixes_;
  }
  const std::string& allowed_display() const { return allowed_display_; }
  const std::map<std::string, std::string>& grants() const { return grants_; }

 private:
  // Root and path joined, "." and empty components dropped, ".." kept for the resolution.
  std::string joined(std::string_view path) const;

  std::string root_;
  std::vector<std::vector<std::string>> allowed_prefixes_;
  std::string allowed_display_;
  std::map<std::string, std::string> grants_;
};

// Writes `content` to `path`: through WriteScope::write_confined when there is a scope, so no
// link met on the way redirects it, else created or truncated in place.
Async<void> write_in_scope(const std::optional<WriteScope>& scope, std::string path,
                           std::string content);

// One allowed_paths entry's components, or the error text.
std::variant<std::vector<std::string>, std::string> validate_prefix(std::string_view entry);

// The path's real location: the longest existing prefix resolved by realpath, then the missing
// components joined on (a ".." among them climbs from the resolved part); none when nothing
// resolves.
Async<std::optional<std::string>> resolve_existing_prefix(std::string path);
Async<bool> path_exists_no_follow(std::string path);
bool backslash_is_hostile(std::string_view path);

// Called by write_confined between the check and the open, with the destination. Tests use
// it to change the file system in that interval.
std::function<void(const std::string&)>& before_confined_open_hook();

inline constexpr std::string_view kHardLinkRefusal =
    "path is a file with more than one hard link; confined writes refuse it";

}  // namespace agent_tool::write_scope

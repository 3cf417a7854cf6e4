/*
 * Decides whether a path may be written under a root directory and performs the write without
 * letting links lead it elsewhere. A path is made absolute, resolved as far as it exists and
 * judged by check(), against exact grants first and then against the root and the allowed
 * prefixes. write_confined() repeats that judgement itself, then opens the target's directory on a
 * worker thread and replaces the content relative to that descriptor. Below the root the
 * directories are opened without following links, so a directory swapped after the judgement does
 * not redirect the write.
 */
#include "agent_tool/write_scope/write_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/confined_open.h"
#include "platform/file_content.h"
#include "x/path.h"

namespace agent_tool::write_scope {

namespace {

namespace workspace_path = ::internal::workspace_path;

constexpr std::string_view kBackslash =
    "path contains a backslash, which this platform treats as a filename byte; confined writes "
    "refuse it";
constexpr std::string_view kUnresolved =
    "path does not resolve to a real location under the writable root (dangling or unreadable "
    "symlink)";

// Keeps empty parts: "a//b" gives "a", "", "b", and "" gives one empty part. validate_prefix()
// relies on this to notice doubled slashes.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Judgement refused(std::string text) {
  return {Judgement::Kind::Refused, std::move(text)};
}
Judgement invalid(std::string_view text) {
  return {Judgement::Kind::InvalidTarget, std::string(text)};
}

// The real path's part below `root`, "" for the root itself.
std::string relative_to(std::string_view root, std::string_view real) {
  // The caller must have established that real is the root or lies under it. With root "/w" and
  // real "/w/a/b" the first 3 characters are dropped, leaving "a/b"; the root "/" has no separator
  // after it, so only 1 is dropped.
  if (real == root) return "";
  if (root == "/") return std::string(real.substr(1));
  return std::string(real.substr(root.size() + 1));
}

// Owns one descriptor and closes it on every way out of the scope. A copy would close the same
// number twice, so keep it where it was made.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The blocking parts of a confined write, run on a worker thread. Each opens the directory that
// holds the file and replaces the content there (platform/file_content.h), so a full disk or a
// write stopped part-way never leaves the file cut short. False with errno set when the
// directory cannot be opened.

// Below the root: every directory on the way opened without following a link (missing ones
// made the same way).
bool replace_beneath(const std::string& root, const std::string& relative_dir,
                     platform::ContentReplacement& job) {
  // O_PATH gives a handle that serves only as the starting point for opening things below it.
  Descriptor root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) return false;
  // With no directory part the file sits in the root itself. The descriptor is duplicated because
  // both Descriptors close what they hold.
  Descriptor dir{relative_dir.empty()
                     ? ::fcntl(root_fd.fd, F_DUPFD_CLOEXEC, 0)
                     : platform::make_directories_beneath(root_fd.fd, relative_dir, 0755)};
  if (dir.fd < 0) return false;
  // The job only borrows the descriptor, which is closed on return, so the replacement has to run
  // inside this function.
  job.directory = dir.fd;
  platform::replace_file_content(job);
  // True means only that the directory was opened; how the replacement went is left in job.
  return true;
}

// A granted destination outside the root: its resolved directory, the file's own name never
// followed.
bool replace_granted(const std::string& destination, platform::ContentReplacement& job) {
  // The destination is an absolute resolved path, so a slash is found. For "/f" it is at 0 and the
  // directory has to be "/" and not an empty string.
  const size_t slash = destination.rfind('/');
  const std::string directory = slash == 0 ? "/" : destination.substr(0, slash);
  Descriptor dir{::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return false;
  job.directory = dir.fd;
  job.path = destination.substr(slash + 1);
  platform::replace_file_content(job);
  return true;
}

}  // namespace

// A single hook per process, empty unless set. Returning a reference lets a test assign it and
// clear it again.
std::function<void(const std::string&)>& before_confined_open_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool backslash_is_hostile(std::string_view path) {
  return path.find('\\') != std::string::npos;
}

// Turns one allowed_paths entry into its components, or returns the error text. "src/gen/" becomes
// {"src", "gen"}.
std::variant<std::vector<std::string>, std::string> validate_prefix(std::string_view entry) {
  const std::string quoted(entry);
  if (backslash_is_hostile(entry))
    return "allowed_paths entries must not contain backslashes on this platform: " + quoted;
  std::string trimmed = quoted;
  // Stops at one character, so "/" stays as it is and is refused below as absolute, not as empty.
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  if (trimmed.empty()) return std::string("allowed_paths entries must be non-empty relative paths");
  if (trimmed.find('\0') != std::string::npos)
    return std::string("allowed_paths entry contains a NUL byte");
  if (trimmed.front() == '/') return "allowed_paths entries must be relative, got: " + quoted;
  std::vector<std::string> components = split(trimmed, '/');
  // Prefixes are compared component by component with resolved paths, which contain no empty, "."
  // or ".." parts, so such an entry could not match anything.
  for (const std::string& component : components) {
    if (component.empty() || component == "." || component == "..")
      return "allowed_paths entries must not contain empty, `.`, or `..` components: " + quoted;
  }
  if (components.front() == ".git" || components.front() == ".worktrees")
    return "allowed_paths entries must not target git or worktree bookkeeping: " + quoted;
  return components;
}

// The false means that a link is not followed, so a dangling link exists here. Each failure
// reported as a std::exception counts as absent.
Async<bool> path_exists_no_follow(std::string path) {
  try {
    co_await async::fs::kind(std::move(path), false);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Resolves a path whose tail may not exist yet: climbs to the nearest existing ancestor, resolves
// that, then puts the missing names back. If /r/link leads to /r/real, then /r/link/new/f gives
// /r/real/new/f. Returns nullopt when that ancestor cannot be resolved.
Async<std::optional<std::string>> resolve_existing_prefix(std::string path) {
  std::string current = std::move(path);
  std::vector<std::string> missing;
  for (;;) {
    std::string probe = current;
    const bool exists = co_await path_exists_no_follow(std::move(probe));
    // A dangling link stops the climb here, and realpath then fails on it. Following links in the
    // probe would treat it as a missing name and hide where it leads.
    if (exists) break;
    std::optional<std::string> parent = workspace_path::parent_dir(current);
    if (!parent || *parent == current) break;
    // Names are collected from the leaf upwards, hence the reverse iteration below.
    missing.push_back(workspace_path::path_basename(current));
    current = std::move(*parent);
  }
  std::string probe = current;
  // The loop also ends when there is no further parent, so the place where it stopped has to be
  // probed once more.
  const bool exists = co_await path_exists_no_follow(std::move(probe));
  if (!exists) co_return std::nullopt;
  std::string real;
  try {
    real = co_await async::fs::realpath(std::move(current));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  real = workspace_path::strip_trailing_slash(real);
  // The tail does not exist, so nothing in it is a link: ".." there is plain text arithmetic on
  // a canonical path.
  for (auto component = missing.rbegin(); component != missing.rend(); ++component) {
    if (*component == "..") {
      // At the top there is no parent to go to, so ".." stays at "/".
      real = workspace_path::parent_dir(real).value_or("/");
    } else if (!component->empty() && *component != ".") {
      real = workspace_path::join_child(real, *component);
    }
  }
  co_return real;
}

// Problems with the root or an entry come back as text, not as an exception. The first bad entry
// ends the whole creation, so a scope never exists with part of its limits missing.
Async<std::variant<WriteScope, std::string>> WriteScope::create(
    std::string root, std::vector<std::string> allowed_paths) {
  std::string real;
  bool resolved = true;
  try {
    std::string given = root;
    real = co_await async::fs::realpath(std::move(given));
  } catch (const std::exception&) {
    resolved = false;
  }
  if (!resolved) co_return "write scope root does not resolve: " + root;
  WriteScope scope;
  for (const std::string& entry : allowed_paths) {
    auto validated = validate_prefix(entry);
    if (auto* error = std::get_if<std::string>(&validated)) co_return std::move(*error);
    scope.allowed_prefixes_.push_back(std::get<std::vector<std::string>>(std::move(validated)));
    if (!scope.allowed_display_.empty()) scope.allowed_display_ += ", ";
    // Shown in refusals as the caller wrote it, not in the trimmed form used for matching.
    scope.allowed_display_ += entry;
  }
  scope.root_ = workspace_path::strip_trailing_slash(real);
  co_return scope;
}

// Makes the key under which grants are stored and looked up. with_grants() and check() must both
// use it, or a grant would not be found again.
std::string WriteScope::absolutize(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return x::path::Path::normalize(path);
  return x::path::Path::normalize(root_ + "/" + std::string(path));
}

// Drops empty and "." parts but keeps "..", because a/.. is not the starting directory when a is a
// link. With root "/r", "a/./../b" becomes "/r/a/../b", and the file system settles the rest.
std::string WriteScope::joined(std::string_view path) const {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string text = absolute ? std::string(path) : root_ + "/" + std::string(path);
  std::string result;
  for (const std::string& component : split(text, '/')) {
    if (component.empty() || component == ".") continue;
    result += "/" + component;
  }
  return result.empty() ? "/" : result;
}

// Compares whole components, so the prefix "src" admits src/a but not srcs/a. real must already be
// known to lie under the root.
bool WriteScope::prefix_admits(std::string_view real) const {
  const std::vector<std::string> components = split(relative_to(root_, real), '/');
  for (const std::vector<std::string>& prefix : allowed_prefixes_) {
    if (prefix.size() > components.size()) continue;
    bool leading = true;
    for (size_t i = 0; i < prefix.size() && leading; ++i)
      leading = prefix[i] == components[i];
    if (leading) return true;
  }
  return false;
}

// Judges two places: where the path finally leads, and where its last name itself sits once its
// parent is resolved. They differ when the last name is a link, and both must be permitted. The
// order matters: an unusable path is invalid before grants are looked at, and a matching grant
// skips the root and prefix tests.
Async<Judgement> WriteScope::check(std::string path) const {
  if (backslash_is_hostile(path)) co_return invalid(kBackslash);
  std::string target = joined(path);
  std::string full = target;
  std::optional<std::string> resolved = co_await resolve_existing_prefix(std::move(full));
  if (!resolved) co_return invalid(kUnresolved);
  std::string leaf = *resolved;
  std::optional<std::string> parent = workspace_path::parent_dir(target);
  const std::string base = workspace_path::path_basename(target);
  // ".." is not a name inside its parent, so for such a path the resolved location serves as the
  // leaf as well.
  if (parent && base != "..") {
    std::string parent_path = std::move(*parent);
    std::optional<std::string> real_parent =
        co_await resolve_existing_prefix(std::move(parent_path));
    if (!real_parent) co_return invalid(kUnresolved);
    leaf = workspace_path::join_child(*real_parent, base);
  }
  auto grant = grants_.find(absolutize(path));
  // A grant covers one path and one destination. If a link was changed since and the path now
  // resolves elsewhere, the grant no longer matches and the ordinary rules apply.
  if (grant != grants_.end() && grant->second == *resolved) co_return Judgement{};
  // Catches a link inside the root that leads out: for /r/l pointing to /etc/x the leaf /r/l is
  // inside, but the resolved path is not.
  if (!workspace_path::is_under_workspace_root(root_, *resolved))
    co_return refused("path resolves outside the writable root " + root_ +
                      " (through a symlink or ..)");
  // The reverse case: a link that sits outside the root and leads into it.
  if (!workspace_path::is_under_workspace_root(root_, leaf))
    co_return refused("path is outside the writable root " + root_);
  // Having no prefixes means the whole root is allowed, not that nothing is.
  if (!allowed_prefixes_.empty() && (!prefix_admits(leaf) || !prefix_admits(*resolved)))
    co_return refused("path is outside allowed_paths (" + allowed_display_ + ")");
  co_return Judgement{};
}

Async<std::optional<std::string>> WriteScope::deny_reason(std::string path) const {
  Judgement judgement = co_await check(std::move(path));
  if (judgement.admitted()) co_return std::nullopt;
  co_return std::move(judgement.text);
}

// Throws for an invalid target but not for a refused one, so a caller can learn where a refused
// path leads and name that place in a grant.
Async<std::string> WriteScope::destination(std::string path) const {
  std::string checked = path;
  Judgement judgement = co_await check(std::move(checked));
  if (judgement.kind == Judgement::Kind::InvalidTarget) throw WriteScopeError(judgement.text);
  std::string target = joined(path);
  std::optional<std::string> real = co_await resolve_existing_prefix(std::move(target));
  if (!real) throw WriteScopeError("cannot resolve write target");
  co_return std::move(*real);
}

// Returns a copy with the grants added and leaves this scope as it was. Each destination has to be
// the resolved form that destination() gives, since check() compares it for equality. A later pair
// for the same path replaces an earlier one.
WriteScope WriteScope::with_grants(
    const std::vector<std::pair<std::string, std::string>>& grants) const {
  WriteScope scope = *this;
  for (const auto& [path, destination] : grants)
    scope.grants_[absolutize(path)] = destination;
  return scope;
}

Async<void> WriteScope::write_confined(std::string path, std::string content) const {
  // Judged again here even if the caller asked before, because the disk may have changed in
  // between.
  std::string checked = path;
  Judgement judgement = co_await check(std::move(checked));
  if (!judgement.admitted()) throw WriteScopeError(judgement.text);
  std::string target = co_await destination(std::move(path));
  if (before_confined_open_hook()) before_confined_open_hook()(target);
  platform::ContentReplacement job;
  job.content = content;
  // Neither a link put in place of the file nor a second name for a file elsewhere can be seen
  // from the path alone, so the replacement has to refuse both at the file itself.
  job.follow_links = false;
  job.refuse_hard_links = true;
  std::string context = "@write_scope.write_confined()";
  // Inside the root, "sub/x.txt" is split into directory "sub" and name "x.txt", and "x.txt" into
  // "" and "x.txt". The root itself has no name below it and takes the other branch, as do granted
  // targets outside.
  if (workspace_path::is_under_workspace_root(root_, target) && target != root_) {
    const std::string relative = relative_to(root_, target);
    const size_t slash = relative.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : relative.substr(0, slash);
    job.path = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    co_await async::run_blocking(
        [&]() -> int64_t { return replace_beneath(root_, directory, job) ? 0 : -1; },
        std::move(context));
  } else {
    co_await async::run_blocking([&]() -> int64_t { return replace_granted(target, job) ? 0 : -1; },
                                 std::move(context));
  }
  // Turned into a scope error with its own text, since this is a refusal and not a failure of the
  // disk.
  if (job.outcome == platform::ReplaceOutcome::HardLinked)
    throw WriteScopeError(std::string(kHardLinkRefusal));
  // Also reached after a successful replacement, so it has to return normally for one.
  internal::tool_file::raise_failure(job, target);
}

// Without a scope the content goes to the plain file write, with none of the checks above.
Async<void> write_in_scope(const std::optional<WriteScope>& scope, std::string path,
                           std::string content) {
  if (scope) {
    co_await scope->write_confined(std::move(path), std::move(content));
    co_return;
  }
  co_await internal::tool_file::write(std::move(path), std::move(content));
}

}  // namespace agent_tool::write_scope

#include "agent_tool/internal/sandbox/landlock_grants.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <compare>
#include <memory>
#include <optional>
#include <unordered_map>

#include "agent_tool/internal/sandbox/capability.h"
#include "platform/bounded_read.h"
#include "platform/dir.h"
#include "platform/stat.h"
#include "x/path.h"

namespace agent_tool::internal::sandbox {

namespace {

bool strictly_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool at_or_below(std::string_view path, std::string_view dir) {
  return path == dir || strictly_below(path, dir);
}

std::string_view base_name(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

constexpr std::array<std::string_view, 5> manifest_names = {"tarn.mod", "tarn.pkg", "tarn.work",
                                                            "tarn.mod.json", "tarn.pkg.json"};

// The last component of a path the source regex matches: a protected suffix after any
// characters, or a manifest name exactly.
bool is_source_name(std::string_view name) {
  for (std::string_view suffix : {".bdl.md", ".bdl", ".bdli"}) {
    if (name.ends_with(suffix)) return true;
  }
  return std::find(manifest_names.begin(), manifest_names.end(), name) != manifest_names.end();
}

bool has_build_component(std::string_view relative) {
  while (true) {
    const size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    if (component == "_build" || component == ".tarnhub") return true;
    if (slash == std::string_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

// A regex rule rooted at "/" is written "^\/(/|$)..." or "^\//...": it needs a path starting
// with two slashes, which no canonical path has, so it matches nothing.
bool zone_matches_anything(const ProfileRule& rule) {
  return rule.path != "/";
}

bool inside_build_tree(const ProfileRule& rule, std::string_view path) {
  return zone_matches_anything(rule) && strictly_below(path, rule.path) &&
         has_build_component(path.substr(rule.path.size() + 1));
}

bool matches(const ProfileRule& rule, std::string_view path) {
  switch (rule.filter) {
    case RuleFilter::Subpath:
      return at_or_below(path, rule.path);
    case RuleFilter::Literal:
      return path == rule.path;
    case RuleFilter::SourceNames:
      return zone_matches_anything(rule) && strictly_below(path, rule.path) &&
             is_source_name(base_name(path));
    case RuleFilter::BuildTrees:
      return inside_build_tree(rule, path);
    case RuleFilter::SpecialFiles:
    case RuleFilter::Unreadable:
      return false;
  }
  return false;
}

// The rule matches every path strictly below `dir`.
bool covers(const ProfileRule& rule, std::string_view dir) {
  switch (rule.filter) {
    case RuleFilter::Subpath:
      return at_or_below(dir, rule.path);
    case RuleFilter::BuildTrees:
      return inside_build_tree(rule, dir);
    case RuleFilter::Literal:
    case RuleFilter::SourceNames:
    case RuleFilter::SpecialFiles:
    case RuleFilter::Unreadable:
      return false;
  }
  return false;
}

// The rule may match some path strictly below `dir` (an over-estimate is safe: it only makes the
// walk look closer).
bool touches(const ProfileRule& rule, std::string_view dir) {
  switch (rule.filter) {
    case RuleFilter::Subpath:
      return at_or_below(dir, rule.path) || strictly_below(rule.path, dir);
    case RuleFilter::Literal:
      return strictly_below(rule.path, dir);
    case RuleFilter::SourceNames:
    case RuleFilter::BuildTrees:
      return zone_matches_anything(rule) &&
             (at_or_below(dir, rule.path) || strictly_below(rule.path, dir));
    case RuleFilter::SpecialFiles:
    case RuleFilter::Unreadable:
      return false;
  }
  return false;
}

constexpr ptrdiff_t no_rule = -1;

}  // namespace

namespace {

// Canonical forms of paths, parents remembered: a profile names thousands of directories that
// share their ancestors, and each is then one look at its last component from its parent's open
// descriptor.
class Canonicalizer {
 public:
  Canonicalizer() = default;
  Canonicalizer(const Canonicalizer&) = delete;
  ~Canonicalizer() {
    for (const auto& [path, fd] : open_dirs_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string canonical(std::string_view path) {
    std::string normal =
        x::path::posix::Path::normalize(path.empty() ? std::string_view("/") : path);
    while (normal.size() > 1 && normal.back() == '/')
      normal.pop_back();
    return resolve(normal);
  }

  // The same, with the file type (S_IFMT bits) of what the path names as it was looked at in
  // `kind`: 0 when nothing was there, -1 where it was not looked at itself (a link resolved,
  // "/").
  std::string canonical(std::string_view path, int& kind) {
    std::string result = canonical(path);
    auto found = kinds_.find(result);
    kind = found == kinds_.end() ? -1 : found->second;
    return result;
  }

  // Whether the last name of `path` (trailing slashes aside) was a link when canonical() looked;
  // none where it cannot tell (the path was not in normal form, or "/").
  std::optional<bool> was_link(std::string_view path) const {
    while (path.size() > 1 && path.back() == '/')
      path.remove_suffix(1);
    if (path == "/" || x::path::posix::Path::normalize(path) != path) return std::nullopt;
    const auto found = links_.find(std::string(path));
    if (found == links_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::string resolve(const std::string& normal) {
    if (normal == "/") return normal;
    if (auto known = known_.find(normal); known != known_.end()) return known->second;
    const size_t slash = normal.rfind('/');
    const std::string parent = resolve(slash == 0 ? std::string("/") : normal.substr(0, slash));
    const std::string name = normal.substr(slash + 1);
    std::string result = parent == "/" ? "/" + name : parent + "/" + name;
    struct stat status {};
    const int parent_fd = open_dir(parent);
    const int looked = parent_fd >= 0
                           ? ::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(result.c_str(), &status);
    links_.emplace(normal, looked == 0 && S_ISLNK(status.st_mode));
    if (looked == 0 && S_ISLNK(status.st_mode)) {
      char resolved[PATH_MAX];
      // A dangling link stays as it is.
      if (::realpath(result.c_str(), resolved)) result = resolved;
    } else {
      kinds_.emplace(result, looked == 0 ? static_cast<int>(status.st_mode & S_IFMT) : 0);
    }
    known_.emplace(normal, result);
    return result;
  }

  // A folder's descriptor from the second name looked at in it on: the first is looked at by its
  // whole path, so that a folder holding one place only (a store's, of a thousand projects)
  // costs no open and close.
  int open_dir(const std::string& path) {
    constexpr int looked_in_once = -2;
    auto [slot, added] = open_dirs_.emplace(path, looked_in_once);
    if (!added && slot->second == looked_in_once)
      slot->second = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return slot->second;
  }

  std::unordered_map<std::string, std::string> known_;
  std::unordered_map<std::string, int> kinds_;
  std::unordered_map<std::string, int> open_dirs_;
  // By normal path: whether its last name was a link when looked at.
  std::unordered_map<std::string, bool> links_;
};

}  // namespace

namespace {

// Whether the last name of `path` is a link (trailing slashes aside).
bool names_a_link(std::string_view path) {
  std::string named(path);
  while (named.size() > 1 && named.back() == '/')
    named.pop_back();
  struct stat status {};
  return ::lstat(named.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

std::string canonical_path(std::string_view path) {
  return Canonicalizer().canonical(path);
}

WriteRules::WriteRules(std::vector<ProfileRule> rules)
    : rules_(std::move(rules)), kinds_(rules_.size(), -1) {
  Canonicalizer canonicalizer;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const std::string given =
        rules_[i].filter == RuleFilter::Unreadable ? rules_[i].path : std::string();
    rules_[i].path = canonicalizer.canonical(rules_[i].path, kinds_[i]);
    // The look that made the path canonical tells whether its last name is a link; a path it
    // cannot tell of is looked at again.
    const bool withheld_through_link = rules_[i].filter == RuleFilter::Unreadable &&
                                       canonicalizer.was_link(given).value_or(names_a_link(given));
    if (rules_[i].filter == RuleFilter::Literal) {
      literals_.push_back({rules_[i].path, i});
    } else if (rules_[i].filter == RuleFilter::Subpath) {
      subpaths_.push_back({rules_[i].path, i});
      last_subpath_[rules_[i].path] = i;
    } else if (rules_[i].filter == RuleFilter::SpecialFiles) {
      plain_only_.push_back(rules_[i].path);
    } else if (rules_[i].filter == RuleFilter::Unreadable) {
      // A tree of halyard's state is a folder or file of its own: where a link stands in its
      // place, what it points at (the workspace, "/") is no state to withhold.
      if (!withheld_through_link) {
        unreadable_.push_back(rules_[i].path);
        unreadable_kinds_.emplace(rules_[i].path, kinds_[i]);
      }
    } else {
      zones_.push_back(i);
    }
  }
  const auto by_path = [](const Literal& a, const Literal& b) { return a.path < b.path; };
  std::stable_sort(subpaths_.begin(), subpaths_.end(), by_path);
  // Sorted by path; for a path named twice only its last rule counts.
  std::stable_sort(literals_.begin(), literals_.end(), by_path);
  std::vector<Literal> last;
  for (Literal& literal : literals_) {
    if (!last.empty() && last.back().path == literal.path)
      last.back() = std::move(literal);
    else
      last.push_back(std::move(literal));
  }
  literals_ = std::move(last);
}

namespace {

// Whether `path` sorts before `dir` + "/" ("/" for the root), without making that string.
bool sorts_before_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path < dir;
  const int order = path.substr(0, dir.size()).compare(dir);
  if (order != 0) return order < 0;
  return path.size() == dir.size() || path[dir.size()] < '/';
}

// The rules of `sorted` whose paths lie strictly below `dir`: they follow one another from where
// `dir` + "/" would sort.
template <class Sorted>
auto strictly_below_range(const Sorted& sorted, std::string_view dir) {
  auto first = std::partition_point(sorted.begin(), sorted.end(), [&](const auto& rule) {
    return sorts_before_below(rule.path, dir);
  });
  auto last = first;
  while (last != sorted.end() &&
         (dir == "/" ? last->path.starts_with('/') : strictly_below(last->path, dir)))
    ++last;
  // Below the root, "/" itself sorts first.
  while (first != last && first->path == dir)
    ++first;
  return std::pair{first, last};
}

}  // namespace

int WriteRules::kind_of(std::string_view path) const {
  if (auto subpath = last_subpath_.find(path); subpath != last_subpath_.end())
    return kinds_[subpath->second];
  auto literal = std::lower_bound(literals_.begin(), literals_.end(), path,
                                  [](const Literal& a, std::string_view p) { return a.path < p; });
  return literal != literals_.end() && literal->path == path ? kinds_[literal->index] : -1;
}

ptrdiff_t WriteRules::last_subpath_above(std::string_view path) const {
  ptrdiff_t winner = no_rule;
  for (std::string_view at = path;; at = parent_path(at)) {
    if (auto found = last_subpath_.find(at); found != last_subpath_.end())
      winner = std::max(winner, static_cast<ptrdiff_t>(found->second));
    if (at == "/") return winner;
  }
}

bool WriteRules::turns_below(std::string_view dir, ptrdiff_t base, RuleAction action) const {
  const auto [first, last] = strictly_below_range(subpaths_, dir);
  return std::any_of(first, last, [&](const Literal& rule) {
    return static_cast<ptrdiff_t>(rule.index) > base && rules_[rule.index].action != action;
  });
}

int WriteRules::unreadable_kind_of(std::string_view path) const {
  const auto found = unreadable_kinds_.find(path);
  return found == unreadable_kinds_.end() ? -1 : found->second;
}

WriteVerdict WriteRules::verdict(std::string_view path) const {
  ptrdiff_t winner = last_subpath_above(path);
  for (size_t i : zones_) {
    if (matches(rules_[i], path)) winner = std::max(winner, static_cast<ptrdiff_t>(i));
  }
  auto literal = std::lower_bound(literals_.begin(), literals_.end(), path,
                                  [](const Literal& a, std::string_view p) { return a.path < p; });
  if (literal != literals_.end() && literal->path == path)
    winner = std::max(winner, static_cast<ptrdiff_t>(literal->index));
  if (winner == no_rule) return WriteVerdict::Allowed;
  return rules_[winner].action == RuleAction::Allow ? WriteVerdict::Allowed : WriteVerdict::Denied;
}

SubtreeVerdict WriteRules::verdict_below(std::string_view dir) const {
  // The subpath rules covering `dir` are those at or above it; a subpath rule touches the
  // subtree also from strictly below it.
  ptrdiff_t base = last_subpath_above(dir);
  for (size_t i : zones_) {
    if (covers(rules_[i], dir)) base = std::max(base, static_cast<ptrdiff_t>(i));
  }
  const RuleAction base_action = base == no_rule ? RuleAction::Allow : rules_[base].action;
  for (size_t i : zones_) {
    if (static_cast<ptrdiff_t>(i) > base && rules_[i].action != base_action &&
        touches(rules_[i], dir))
      return SubtreeVerdict::Mixed;
  }
  if (turns_below(dir, base, base_action)) return SubtreeVerdict::Mixed;
  const auto [first, last] = strictly_below_range(literals_, dir);
  for (auto literal = first; literal != last; ++literal) {
    if (static_cast<ptrdiff_t>(literal->index) > base &&
        rules_[literal->index].action != base_action)
      return SubtreeVerdict::Mixed;
  }
  if (base_action == RuleAction::Deny) return SubtreeVerdict::AllDenied;
  // A directory granted whole would hand its rights to a zone of plain files below it too.
  for (const std::string& zone : plain_only_) {
    if (strictly_below(zone, dir)) return SubtreeVerdict::Mixed;
  }
  return SubtreeVerdict::AllAllowed;
}

void WriteRules::seal(const std::vector<MountBoundary>& mounted) {
  // Sorted, so that each rule is looked up once: a worker's profile holds a rule and a mount per
  // submodule folder, thousands in a large repository.
  std::vector<std::pair<std::string_view, bool>> sealed;  // path, tree
  for (const MountBoundary& boundary : mounted) {
    if (!boundary.writable) sealed.emplace_back(boundary.path, boundary.tree);
  }
  std::sort(sealed.begin(), sealed.end());
  auto sealed_deny = [&](size_t i) {
    const ProfileRule& rule = rules_[i];
    if (rule.action != RuleAction::Deny ||
        (rule.filter != RuleFilter::Subpath && rule.filter != RuleFilter::Literal))
      return false;
    const std::pair<std::string_view, bool> key{rule.path, rule.filter == RuleFilter::Subpath};
    return std::binary_search(sealed.begin(), sealed.end(), key);
  };
  std::erase_if(literals_, [&](const Literal& literal) { return sealed_deny(literal.index); });
  std::erase_if(subpaths_, [&](const Literal& subpath) { return sealed_deny(subpath.index); });
  // The last subpath rule of each sealed tree is now the last one left of its path, if any.
  for (const auto& [path, tree] : sealed) {
    if (!tree) continue;
    auto last = last_subpath_.find(path);
    if (last == last_subpath_.end()) continue;
    const auto first = std::partition_point(subpaths_.begin(), subpaths_.end(),
                                            [&](const Literal& rule) { return rule.path < path; });
    const auto end = std::partition_point(first, subpaths_.end(),
                                          [&](const Literal& rule) { return rule.path == path; });
    if (first == end) {
      last_subpath_.erase(last);
      continue;
    }
    size_t index = first->index;
    for (auto it = first; it != end; ++it)
      index = std::max(index, it->index);
    last->second = index;
  }
  for (const auto& [path, tree] : sealed)
    sealed_.emplace_back(path);
  std::sort(sealed_.begin(), sealed_.end());
  for (const MountBoundary& boundary : mounted) {
    if (boundary.pinned) pinned_.push_back(boundary.path);
  }
  std::sort(pinned_.begin(), pinned_.end());
}

bool WriteRules::keeps_folders(std::string_view dir) const {
  // The sealed paths below `dir` sort between dir + "/" and dir + "0" ("0" follows "/").
  const std::string from = dir == "/" ? std::string("/") : std::string(dir) + "/";
  for (auto path = std::lower_bound(sealed_.begin(), sealed_.end(), from);
       path != sealed_.end() && path->starts_with(from); ++path) {
    const size_t end = path->find('/', from.size());
    if (end == std::string::npos) continue;
    // A pinned folder stays in place by itself.
    if (!std::binary_search(pinned_.begin(), pinned_.end(), std::string_view(*path).substr(0, end)))
      return true;
  }
  return false;
}

bool WriteRules::makes_plain_files_only(std::string_view dir) const {
  for (const std::string& zone : plain_only_) {
    if (at_or_below(dir, zone)) return true;
  }
  return false;
}

const std::string* WriteRules::source_zone_of(std::string_view path) const {
  for (size_t i : zones_) {
    const ProfileRule& rule = rules_[i];
    if (rule.filter == RuleFilter::SourceNames && rule.action == RuleAction::Deny &&
        zone_matches_anything(rule) && at_or_below(path, rule.path))
      return &rule.path;
  }
  return nullptr;
}

bool WriteRules::names_path_at_or_below(std::string_view dir) const {
  if (last_subpath_.contains(dir)) return true;
  const auto [first, last] = strictly_below_range(subpaths_, dir);
  if (first != last) return true;
  auto literal = std::lower_bound(literals_.begin(), literals_.end(), dir,
                                  [](const Literal& a, std::string_view p) { return a.path < p; });
  if (literal != literals_.end() && literal->path == dir) return true;
  const auto [below, end] = strictly_below_range(literals_, dir);
  return below != end;
}

namespace {

struct Entry {
  std::string name;
  int64_t kind;
};

// The entries of the open directory `fd` with their kinds, links not followed.
void list_directory(int fd, std::vector<Entry>& entries) {
  entries.clear();
  static thread_local std::unique_ptr<char[]> batch(new char[platform::dir_batch_size]);
  while (true) {
    const int filled = platform::read_dir_batch(fd, batch.get(), platform::dir_batch_size, false);
    if (filled <= 0) break;
    int offset = 0;
    platform::DirEntry entry;
    while (platform::next_dir_entry(batch.get(), filled, offset, entry)) {
      if (entry.name == "." || entry.name == "..") continue;
      int64_t kind = entry.kind;
      if (kind < 0) {
        const std::string name(entry.name);
        platform::StatTarget target{true, fd, name.c_str(), false};
        int64_t answer[2] = {0, 0};
        kind = platform::generic_stat(target, platform::stat_kind, answer, sizeof answer) == 0
                   ? answer[1]
                   : platform::kind_unknown;
      }
      entries.push_back({std::string(entry.name), kind});
    }
    // A batch with room left for the longest entry was the last one: the second read that
    // would answer "no more" is skipped. Should a file system stop a batch early, the entries
    // missed only go without grants.
    if (filled + 512 < platform::dir_batch_size) break;
  }
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path != "/") path += '/';
  path += name;
  return path;
}

class Planner {
 public:
  Planner(const WriteRules& rules, bool make_build_dirs, const GrantSink& sink,
          std::vector<std::string>& made_build_dirs)
      : rules_(rules), make_build_dirs_(make_build_dirs), sink_(sink), made_(made_build_dirs) {}

  void run() {
    switch (rules_.verdict_below("/")) {
      case SubtreeVerdict::AllAllowed:
        sink_(AT_FDCWD, "/", "/", true);
        if (!rules_.keeps_folders("/")) break;
        [[fallthrough]];
      case SubtreeVerdict::Mixed:
        if (const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) visit(fd, "/");
        break;
      case SubtreeVerdict::AllDenied:
        break;
    }
  }

 private:
  // Judges the entries of the open directory `fd` (whose path is `dir`) and closes it. The files
  // of a directory granted whole (one that keeps its folders) need nothing of their own.
  void visit(int fd, const std::string& dir) {
    std::vector<Entry> entries;
    list_directory(fd, entries);
    if (make_build_dirs_ && rules_.source_zone_of(dir)) add_build_dir(fd, dir, entries);
    const bool granted_whole = rules_.verdict_below(dir) == SubtreeVerdict::AllAllowed;
    for (const Entry& entry : entries) {
      if (entry.kind == platform::kind_symlink) continue;
      const std::string path = join(dir, entry.name);
      if (entry.kind != platform::kind_directory) {
        if (!granted_whole && rules_.verdict(path) == WriteVerdict::Allowed)
          sink_(fd, entry.name, path, false);
        continue;
      }
      switch (rules_.verdict_below(path)) {
        case SubtreeVerdict::AllAllowed:
          sink_(fd, entry.name, path, true);
          if (!rules_.keeps_folders(path)) break;
          [[fallthrough]];
        case SubtreeVerdict::Mixed: {
          if (pruned(path)) break;
          const int child =
              ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0) visit(child, path);
          break;
        }
        case SubtreeVerdict::AllDenied:
          break;
      }
    }
    ::close(fd);
  }

  // Directories the profile scan never enters hold nothing the walk would grant in a zone.
  bool pruned(const std::string& path) const {
    const std::string* zone = rules_.source_zone_of(path);
    return zone && should_prune_profile_scan_path(*zone, path) &&
           !rules_.names_path_at_or_below(path);
  }

  // A module root gets the toolchain's "_build" before the walk judges its entries.
  void add_build_dir(int fd, const std::string& dir, std::vector<Entry>& entries) {
    bool manifest = false;
    for (const Entry& entry : entries) {
      if (entry.name == "_build") return;
      if (entry.kind != platform::kind_directory &&
          std::find(manifest_names.begin(), manifest_names.end(), entry.name) !=
              manifest_names.end())
        manifest = true;
    }
    if (!manifest) return;
    if (::mkdirat(fd, "_build", 0755) != 0) return;
    entries.push_back({"_build", platform::kind_directory});
    made_.push_back(join(dir, "_build"));
  }

  const WriteRules& rules_;
  bool make_build_dirs_;
  const GrantSink& sink_;
  std::vector<std::string>& made_;
};

}  // namespace

std::vector<std::string> walk_grants(const WriteRules& rules, bool make_build_dirs,
                                     const GrantSink& sink) {
  std::vector<std::string> made;
  Planner(rules, make_build_dirs, sink, made).run();
  return made;
}

GrantPlan plan_grants(const WriteRules& rules, bool make_build_dirs) {
  GrantPlan plan;
  plan.made_build_dirs = walk_grants(
      rules, make_build_dirs, [&](int, std::string_view, const std::string& path, bool directory) {
        plan.grants.push_back({path, directory});
      });
  return plan;
}

namespace {

bool shows_devices(const Mount& mount) {
  return mount.type == "devtmpfs" || mount.type == "devpts" || mount.type == "mqueue";
}

constexpr std::string_view device_tree = "/dev";

}  // namespace

std::vector<std::string> unreadable_trees(std::string_view mount_table) {
  return unreadable_trees(parse_mount_table(mount_table));
}

std::vector<std::string> unreadable_trees(const std::vector<Mount>& mounts) {
  std::vector<const Mount*> device_side;
  for (const Mount& mount : mounts) {
    if (at_or_below(mount.point, device_tree)) device_side.push_back(&mount);
  }
  std::vector<std::string> trees = {std::string(device_tree)};
  for (const Mount& mount : mounts) {
    const bool shows_part_of_dev =
        std::any_of(device_side.begin(), device_side.end(), [&](const Mount* dev) {
          return mount.device == dev->device && at_or_below(mount.root, dev->root);
        });
    if (shows_part_of_dev || shows_devices(mount)) trees.push_back(mount.point);
  }
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  return trees;
}

std::vector<std::string> unreadable_trees_here() {
  return unreadable_trees_here(mounts_here());
}

std::vector<std::string> unreadable_trees_here(const std::vector<Mount>& mounts) {
  std::vector<std::string> trees = unreadable_trees(mounts);
  for (const char* path : {"/dev", "/dev/shm"}) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) && !at_or_below(resolved, device_tree))
      trees.emplace_back(resolved);
  }
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  return trees;
}

bool readable_whole(const std::vector<std::string>& withheld, std::string_view dir) {
  return std::none_of(withheld.begin(), withheld.end(),
                      [&](const std::string& tree) { return at_or_below(tree, dir); });
}

bool withheld_at(const std::vector<std::string>& withheld, std::string_view path) {
  return std::any_of(withheld.begin(), withheld.end(),
                     [&](const std::string& tree) { return at_or_below(path, tree); });
}

namespace {

// `path` below `dir` ("" for `dir` itself, else starting with "/"); none when it is not there.
std::optional<std::string_view> part_below(std::string_view path, std::string_view dir) {
  if (path == dir) return std::string_view();
  if (dir == "/") return path.starts_with('/') ? std::optional(path) : std::nullopt;
  if (strictly_below(path, dir)) return path.substr(dir.size());
  return std::nullopt;
}

std::string placed_under(std::string_view dir, std::string_view rest) {
  if (rest.empty()) return std::string(dir);
  return dir == "/" ? std::string(rest) : std::string(dir) + std::string(rest);
}

}  // namespace

std::vector<std::string> folders_on_the_way(const std::vector<Mount>& mounts,
                                            const std::vector<std::string>& withheld) {
  std::vector<std::string> shown;
  if (withheld.empty()) return shown;
  // The mounts at each point, in the order of the table: the last one is the one seen there.
  std::unordered_map<std::string_view, std::vector<size_t>> at_point;
  std::unordered_map<std::string_view, std::vector<size_t>> of_device;
  for (size_t i = 0; i < mounts.size(); ++i) {
    at_point[mounts[i].point].push_back(i);
    of_device[mounts[i].device].push_back(i);
  }
  const auto mounted_at_or_above = [&](std::string_view path) {
    auto found = at_point.find(path);
    while (found == at_point.end() && path != "/") {
      path = parent_path(path);
      found = at_point.find(path);
    }
    return found;
  };
  // Each folder on a way by its file system's device, its path from that file system's root and
  // the mount it was met on. That mount shows it at a path on the way, which is walked into
  // anyway, and a file system mounted once shows it nowhere else.
  struct Place {
    std::string_view device;
    std::string within;
    size_t met_on;
    auto operator<=>(const Place&) const = default;
  };
  std::vector<Place> places;
  const auto add = [&](size_t on, std::string_view rest) {
    const Mount& mount = mounts[on];
    if (of_device[mount.device].size() > 1)
      places.push_back({mount.device, placed_under(mount.root, rest), on});
  };
  for (const std::string& tree : withheld) {
    if (!tree.starts_with('/')) continue;
    auto found = mounted_at_or_above(tree);
    // The way goes on from `from`, on the mount seen at `point`; the tree itself is left out,
    // withheld wherever a mount shows it.
    std::string_view from = tree;
    bool above_tree = false;
    while (found != at_point.end()) {
      const std::string_view point = found->first;
      const std::vector<size_t>& stack = found->second;
      for (std::string_view folder = from;; folder = parent_path(folder)) {
        if (above_tree) add(stack.back(), *part_below(folder, point));
        above_tree = true;
        if (folder == point) break;
      }
      // From the root of the mount seen there the way passes the roots of those beneath it, then
      // the folder the lowest is mounted on, on the mount above. Landlock passes over these
      // without looking for a rule; none is granted whole all the same.
      for (size_t i = 0; i + 1 < stack.size(); ++i)
        add(stack[i], "");
      if (point == "/") break;
      from = point;
      found = mounted_at_or_above(parent_path(point));
    }
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  for (const Place& place : places) {
    for (size_t i : of_device[place.device]) {
      if (i == place.met_on) continue;
      if (const std::optional<std::string_view> rest = part_below(place.within, mounts[i].root))
        shown.push_back(placed_under(mounts[i].point, *rest));
    }
  }
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  return shown;
}

bool on_the_way_at(const std::vector<std::string>& on_the_way, std::string_view path) {
  return std::binary_search(on_the_way.begin(), on_the_way.end(), path);
}

namespace {

class ReadPlanner {
 public:
  ReadPlanner(const std::vector<std::string>& withheld, const std::vector<std::string>& on_the_way,
              const GrantSink& sink)
      : withheld_(withheld), on_the_way_(on_the_way), sink_(sink) {}

  void run(const std::string& root) {
    if (granted_whole(root)) {
      sink_(AT_FDCWD, root, root, true);
      return;
    }
    if (std::find(withheld_.begin(), withheld_.end(), root) != withheld_.end()) return;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) visit(fd, root);
  }

 private:
  // Grants the entries of the open directory `fd` (whose path is `dir`) and closes it.
  void visit(int fd, const std::string& dir) {
    std::vector<Entry> entries;
    list_directory(fd, entries);
    for (const Entry& entry : entries) {
      // A device node outside the device tree is not granted on its own either.
      if (entry.kind == platform::kind_symlink || entry.kind == platform::kind_char_device ||
          entry.kind == platform::kind_block_device)
        continue;
      const std::string path = join(dir, entry.name);
      const bool directory = entry.kind == platform::kind_directory;
      if (directory ? granted_whole(path) : readable_whole(withheld_, path)) {
        sink_(fd, entry.name, path, directory);
        continue;
      }
      if (!directory || std::find(withheld_.begin(), withheld_.end(), path) != withheld_.end())
        continue;
      const int child =
          ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) visit(child, path);
    }
    ::close(fd);
  }

  // A folder on the way up from a withheld tree is walked into even where that tree lies below
  // another path of it.
  bool granted_whole(const std::string& dir) const {
    return readable_whole(withheld_, dir) && !on_the_way_at(on_the_way_, dir);
  }

  const std::vector<std::string>& withheld_;
  const std::vector<std::string>& on_the_way_;
  const GrantSink& sink_;
};

}  // namespace

void walk_read_grants(const std::vector<std::string>& withheld, const GrantSink& sink,
                      const std::string& root, const std::vector<std::string>& on_the_way) {
  ReadPlanner(withheld, on_the_way, sink).run(root);
}

}  // namespace agent_tool::internal::sandbox

#include "agent_tool/internal/sandbox/mount_plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace agent_tool::internal::sandbox {

namespace {

// The last rule of each kind naming each path, by its place in the profile; the paths are the
// rules' own.
using LastRules = std::unordered_map<std::string_view, size_t, RulePathHash>;

class Verdicts {
 public:
  explicit Verdicts(const std::vector<ProfileRule>& rules) : rules_(rules) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].filter == RuleFilter::Subpath)
        subpaths_[rules[i].path] = i;
      else if (rules[i].filter == RuleFilter::Literal)
        literals_[rules[i].path] = i;
    }
  }

  // Whether the profile lets `path` be written: the last of the subpath rules at or above it
  // and, for a file, the literal rules naming it, looked up by each of its ancestors.
  bool writable(std::string_view path, bool tree) const {
    size_t winner = no_rule;
    const auto consider = [&](const LastRules& last, std::string_view at) {
      if (auto found = last.find(at); found != last.end())
        winner = winner == no_rule ? found->second : std::max(winner, found->second);
    };
    if (!tree) consider(literals_, path);
    for (std::string_view at = path;; at = parent_path(at)) {
      consider(subpaths_, at);
      if (at == "/") break;
    }
    return winner == no_rule || rules_[winner].action == RuleAction::Allow;
  }

 private:
  static constexpr size_t no_rule = static_cast<size_t>(-1);
  const std::vector<ProfileRule>& rules_;
  LastRules subpaths_;
  LastRules literals_;
};

}  // namespace

MountPlan mount_plan(const std::vector<ProfileRule>& rules) {
  // The rules' paths, each seen as a place: a tree for a subpath rule, a file for a literal.
  struct Candidate {
    std::string_view path;
    bool tree;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(rules.size());
  for (const ProfileRule& rule : rules) {
    if (rule.filter == RuleFilter::Subpath && rule.path != "/")
      candidates.push_back({rule.path, true});
    else if (rule.filter == RuleFilter::Literal)
      candidates.push_back({rule.path, false});
  }
  // A path is below another only when the other is a prefix of it, so sorted paths put parents
  // first; a path named by both kinds of rule is a tree.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.path != b.path ? a.path < b.path : a.tree > b.tree;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.path == b.path; }),
                   candidates.end());
  const Verdicts verdicts(rules);
  MountPlan plan;
  plan.root_writable = verdicts.writable("/", true);
  // How each tree boundary is mounted, by its path.
  std::unordered_map<std::string_view, bool, RulePathHash> trees;
  std::vector<std::string_view> pins;
  for (const Candidate& candidate : candidates) {
    const bool writable = verdicts.writable(candidate.path, candidate.tree);
    // The innermost tree boundary holding the candidate decides how it is mounted now.
    bool around = plan.root_writable;
    std::string_view holder = "/";
    for (std::string_view at = parent_path(candidate.path); at != "/"; at = parent_path(at)) {
      if (auto found = trees.find(at); found != trees.end()) {
        around = found->second;
        holder = at;
        break;
      }
    }
    if (writable == around) continue;
    if (candidate.tree) trees.emplace(candidate.path, writable);
    plan.boundaries.push_back({std::string(candidate.path), writable, candidate.tree});
    if (writable || holder == "/") continue;
    for (std::string_view at = parent_path(candidate.path); at != holder; at = parent_path(at))
      pins.push_back(at);
  }
  if (pins.empty()) return plan;
  std::sort(pins.begin(), pins.end());
  pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  for (std::string_view pin : pins)
    plan.boundaries.push_back({std::string(pin), true, true, true});
  // Parents first again: a path sorts before every path below it.
  std::sort(plan.boundaries.begin(), plan.boundaries.end(),
            [](const MountBoundary& a, const MountBoundary& b) { return a.path < b.path; });
  return plan;
}

}  // namespace agent_tool::internal::sandbox

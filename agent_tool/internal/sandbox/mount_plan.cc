#include "agent_tool/internal/sandbox/mount_plan.h"

#include <algorithm>
#include <string_view>

namespace agent_tool::internal::sandbox {

namespace {

bool lies_at_or_below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Whether the profile lets `path` be written, by its subpath rules and, for a file, the literal
// rules naming it.
bool writable(const std::vector<ProfileRule>& rules, std::string_view path, bool tree) {
  bool allowed = true;
  for (const ProfileRule& rule : rules) {
    const bool matches = rule.filter == RuleFilter::Subpath   ? lies_at_or_below(path, rule.path)
                         : rule.filter == RuleFilter::Literal ? !tree && path == rule.path
                                                              : false;
    if (matches) allowed = rule.action == RuleAction::Allow;
  }
  return allowed;
}

}  // namespace

MountPlan mount_plan(const std::vector<ProfileRule>& rules) {
  std::vector<MountBoundary> candidates;
  for (const ProfileRule& rule : rules) {
    if (rule.filter == RuleFilter::Subpath && rule.path != "/")
      candidates.push_back({rule.path, false, true});
    else if (rule.filter == RuleFilter::Literal)
      candidates.push_back({rule.path, false, false});
  }
  // A path is below another only when the other is a prefix of it, so sorted paths put parents
  // first; a path named by both kinds of rule is a tree.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.path != b.path ? a.path < b.path : a.tree > b.tree;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.path == b.path; }),
                   candidates.end());
  MountPlan plan;
  plan.root_writable = writable(rules, "/", true);
  for (MountBoundary& candidate : candidates) {
    candidate.writable = writable(rules, candidate.path, candidate.tree);
    // The innermost tree boundary holding the candidate decides how it is mounted now.
    bool around = plan.root_writable;
    for (auto it = plan.boundaries.rbegin(); it != plan.boundaries.rend(); ++it) {
      if (it->tree && lies_at_or_below(candidate.path, it->path)) {
        around = it->writable;
        break;
      }
    }
    if (candidate.writable != around) plan.boundaries.push_back(std::move(candidate));
  }
  return plan;
}

}  // namespace agent_tool::internal::sandbox

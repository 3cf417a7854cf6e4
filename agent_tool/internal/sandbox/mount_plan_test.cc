/*
 * Feeds lists of profile rules to mount_plan and compares the result with hand-written plans. Each
 * case gives the rules in profile order, since a later rule beats an earlier one, and the expected
 * root verdict and boundaries. Three small helpers build the expected boundaries, and one loop
 * runs the table. The comparison uses the defaulted equality of MountBoundary on whole vectors, so
 * path, both kinds of flag and the order of the entries must agree.
 */
#include "agent_tool/internal/sandbox/mount_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/profile_rules.h"

namespace agent_tool::internal::sandbox {
namespace {

constexpr RuleAction allow = RuleAction::Allow;
constexpr RuleAction deny = RuleAction::Deny;

// Fills MountBoundary by position (path, writable, tree) and leaves pinned at its default of
// false, so the order of the struct's fields matters to these helpers.
MountBoundary tree(const std::string& path, bool writable) {
  return {path, writable, true};
}
MountBoundary file(const std::string& path, bool writable) {
  return {path, writable, false};
}
// A pin counts as a writable tree besides being pinned, which is how mount_plan pushes it: the
// folder stays writable and is only held in place.
MountBoundary pin(const std::string& path) {
  return {path, true, true, true};
}

// The writable places of the profiles this system writes, and the turns of a profile's rules: a
// boundary wherever a rule's verdict differs from the place around it, parents first.
TEST(MountPlanTest, BoundariesFollowTheLastMatchingRule) {
  struct Case {
    const char* name;
    std::vector<ProfileRule> rules;
    bool root_writable;
    // In byte order of the paths, as mount_plan sorts them: "/dev/null" comes before "/tmp/lab"
    // whatever the order of the rules.
    std::vector<MountBoundary> boundaries;
  };
  // In the nested turns, "/a/b/c" is allowed by the second rule, but the later denial of "/a/b"
  // also covers it; it agrees with its surroundings and gets no boundary. In the sibling case
  // "/a-b" sorts between "/a" and "/a/x", because "-" is a smaller byte than "/", so the holder of
  // "/a/x" has to be found by walking its parents and not by taking the previous entry.
  const std::vector<Case> cases = {
      {"a lab: its call directories",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Subpath, "/tmp/lab"},
        {allow, RuleFilter::Subpath, "/tmp/lab/tmp"},
        {allow, RuleFilter::Literal, "/dev/null"}},
       false,
       {file("/dev/null", true), tree("/tmp/lab", true)}},
      {"a worker: its worktree but the link to its admin folder",
       {{deny, RuleFilter::Subpath, "/"},
        {deny, RuleFilter::Subpath, "/ws"},
        {allow, RuleFilter::Subpath, "/ws/.worktrees/tidy"},
        {allow, RuleFilter::Subpath, "/tmp/call"},
        {allow, RuleFilter::Literal, "/dev/null"},
        {deny, RuleFilter::Literal, "/ws/.worktrees/tidy/.git"}},
       false,
       {file("/dev/null", true), tree("/tmp/call", true), tree("/ws/.worktrees/tidy", true),
        file("/ws/.worktrees/tidy/.git", false)}},
      {"a worker's deep submodule folders: the folders on their way are pinned, once each",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Subpath, "/ws/wt"},
        {deny, RuleFilter::Subpath, "/ws/wt/lib"},
        {deny, RuleFilter::Subpath, "/ws/wt/vendor/deep/lib"},
        {deny, RuleFilter::Subpath, "/ws/wt/vendor/deep/other"},
        {deny, RuleFilter::Subpath, "/ws/wt/vendor/top"}},
       false,
       {tree("/ws/wt", true), tree("/ws/wt/lib", false), pin("/ws/wt/vendor"),
        pin("/ws/wt/vendor/deep"), tree("/ws/wt/vendor/deep/lib", false),
        tree("/ws/wt/vendor/deep/other", false), tree("/ws/wt/vendor/top", false)}},
      {"nothing is pinned where the root itself is writable",
       {{deny, RuleFilter::Subpath, "/ws/a/b"}},
       true,
       {tree("/ws/a/b", false)}},
      {"everything writable but one file",
       {{deny, RuleFilter::Literal, "/probe/blocked"}},
       true,
       {file("/probe/blocked", false)}},
      {"turns nested in turns",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Subpath, "/a/b/c"},
        {allow, RuleFilter::Subpath, "/a"},
        {deny, RuleFilter::Subpath, "/a/b"}},
       false,
       {tree("/a", true), tree("/a/b", false)}},
      {"a later rule over a path already denied",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Subpath, "/a"},
        {deny, RuleFilter::Subpath, "/a/b"},
        {allow, RuleFilter::Subpath, "/a/b/c"}},
       false,
       {tree("/a", true), tree("/a/b", false), tree("/a/b/c", true)}},
      {"a sibling whose name the other's begins",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Subpath, "/a"},
        {deny, RuleFilter::Subpath, "/a-b"},
        {deny, RuleFilter::Subpath, "/a/x"}},
       false,
       {tree("/a", true), tree("/a/x", false)}},
      {"rules by name pattern draw no boundary",
       {{deny, RuleFilter::SourceNames, "/ws"},
        {allow, RuleFilter::BuildTrees, "/ws"},
        {deny, RuleFilter::SpecialFiles, "/ws"}},
       true,
       {}},
      {"a path named as a file and as a tree is a tree",
       {{deny, RuleFilter::Subpath, "/"},
        {allow, RuleFilter::Literal, "/a"},
        {allow, RuleFilter::Subpath, "/a"}},
       false,
       {tree("/a", true)}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure of either expectation below, as they share these two lines.
    SCOPED_TRACE(c.name);
    const MountPlan plan = mount_plan(c.rules);
    EXPECT_EQ(plan.root_writable, c.root_writable);
    EXPECT_EQ(plan.boundaries, c.boundaries);
  }
}

}  // namespace
}  // namespace agent_tool::internal::sandbox

// Symbolic links in a worker's change: which raw diff entries leave one, and whether its target
// leads outside the tree as it resolves through the tree's other links.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"

namespace agent_subtask::test {
namespace {

TEST(SubtaskLinkTest, RawDiffEntriesLeavingALink) {
  using namespace std::string_literals;
  EXPECT_EQ(link_paths_in_raw_z(":000000 120000 0 a A\0src/l\0:100644 120000 b c T\0src/t\0"
                                ":120000 120000 d e R100\0src/old\0src/new\0"
                                ":120000 000000 f 0 D\0src/gone\0:100644 100644 g h M\0f\0"s),
            (std::vector<std::string>{"src/l", "src/t", "src/new"}));
  EXPECT_EQ(link_paths_in_raw_z(":000000 120000 0 a A\0"s), std::vector<std::string>{});
}

TEST(SubtaskLinkTest, TargetsLeavingTheTree) {
  const std::map<std::string, std::string> links{
      {"src/up", ".."}, {"src/abs", "/etc"}, {"src/self", "self"}, {"src/next", "self"}};
  struct Case {
    const char* path;
    const char* target;
    bool leaves;
  };
  const Case cases[] = {
      {"src/passwd", "/etc/passwd", true},
      {"src/rel", "../../docs/readme.md", true},
      {"top", "..", true},
      {"src/doc", "../docs/readme.md", false},
      {"src/root", "..", false},
      {"src/here", "././/x", false},
      {"src/out", "up/..", true},
      {"src/in", "up/docs", false},
      {"src/via", "abs/x", true},
      {"src/loop", "next", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_leaves_tree(c.path, c.target, links), c.leaves) << c.path << " -> " << c.target;
}

}  // namespace
}  // namespace agent_subtask::test

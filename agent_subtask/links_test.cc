// Symbolic links in a worker's change: which raw diff entries leave one, and where its target
// leads as it resolves through the tree's other links; which paths of a change are plain.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"

namespace agent_subtask::test {
namespace {

TEST(SubtaskLinkTest, RawDiffEntriesLeavingALink) {
  using namespace std::string_literals;
  // The mode after the change decides: the added "src/l" and the retyped "src/t" are listed, the
  // deleted "src/gone" with new mode 000000 is not. A rename carries two paths and yields the
  // second, "src/new". The s suffix keeps the text past its first NUL.
  EXPECT_EQ(link_paths_in_raw_z(":000000 120000 0 a A\0src/l\0:100644 120000 b c T\0src/t\0"
                                ":120000 120000 d e R100\0src/old\0src/new\0"
                                ":120000 000000 f 0 D\0src/gone\0:100644 100644 g h M\0f\0"s),
            (std::vector<std::string>{"src/l", "src/t", "src/new"}));
  // An entry cut off before its path yields nothing.
  EXPECT_EQ(link_paths_in_raw_z(":000000 120000 0 a A\0"s), std::vector<std::string>{});
}

TEST(SubtaskLinkTest, WhereTargetsLead) {
  // Keys are link paths; a relative target starts from the link's own folder, so "src/up" leads to
  // the root and "src/top" above it. "src/next" ends in "src/self", which loops.
  const std::map<std::string, std::string> links{{"src/up", ".."},
                                                 {"src/abs", "/etc"},
                                                 {"src/self", "self"},
                                                 {"src/next", "self"},
                                                 {"src/top", "../.."}};
  constexpr LinkReach inside = LinkReach::Inside;
  constexpr LinkReach outside = LinkReach::Outside;
  constexpr LinkReach state = LinkReach::RepositoryState;
  struct Case {
    const char* path;
    const char* target;
    LinkReach reach;
  };
  // Targets are followed link by link, not shortened as text: "up/.." from "src/out" reaches the
  // root and then leaves it, though as text it would stay in "src". A loop counts as inside.
  // "top/.git" is outside, not repository state, because "top" has already left the tree. Names
  // match whole, so ".gitignore" is ordinary.
  const Case cases[] = {
      {"src/passwd", "/etc/passwd", outside},
      {"src/rel", "../../docs/readme.md", outside},
      {"top", "..", outside},
      {"src/doc", "../docs/readme.md", inside},
      {"src/root", "..", inside},
      {"src/here", "././/x", inside},
      {"src/out", "up/..", outside},
      {"src/in", "up/docs", inside},
      {"src/via", "abs/x", outside},
      {"src/loop", "next", inside},
      {"src/cfg", "../.git/config", state},
      {"src/gd", "../.git", state},
      {"src/upper", "../.GiT/hooks/post-checkout", state},
      {"src/ses", "../.halyard", state},
      {"src/wts", "../.worktrees/other--1/src", state},
      {"src/through", "up/.git", state},
      {"src/nested", "../lib/.git/HEAD", state},
      {"src/gitish", "../.gitignore", inside},
      {"src/dotted", "../.git.d/x", inside},
      {"src/beyond", "top/.git", outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_reach(c.path, c.target, links), c.reach) << c.path << " -> " << c.target;
  }
}

TEST(SubtaskPathTest, PlainPathsInsideTheWorktree) {
  struct Case {
    const char* path;
    bool plain;
  };
  // "src/x/" passes because one trailing slash is dropped. Byte 0x0e is "." minus 32, so the last
  // row catches a case fold that also shifts the dot.
  const Case cases[] = {
      {"src/main.txt", true},
      {"src/x/", true},
      {"src/.gitignore", true},
      {"src/.github/workflow.yml", true},
      {"src/../../../private-notes.txt", false},
      {"src/./main.txt", false},
      {"src//main.txt", false},
      {"/etc/hostname", false},
      {"", false},
      {"src/.git/config", false},
      {"src/.GIT/config", false},
      {".Git", false},
      {"..", false},
      {"src/\x0egit/config", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::is_plain_path(c.path), c.plain) << c.path;
}

}  // namespace
}  // namespace agent_subtask::test

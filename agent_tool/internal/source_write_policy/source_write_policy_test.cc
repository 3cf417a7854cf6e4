/*
 * Pins the policy with literal paths: first the combined answer for a root and a path, then the
 * name, managed-directory and path-comparison helpers by themselves.
 */
#include "agent_tool/internal/source_write_policy/source_write_policy.h"

#include <gtest/gtest.h>

namespace agent_tool::internal::source_write_policy {
namespace {

TEST(SourceWritePolicyTest, ProtectedWorkspaceSources) {
  // The rows to mind are the edges: a "_build" in the root's own path does not exempt the files
  // below it, a path equal to the root still counts as inside, and endings match by exact case.
  struct Case {
    std::string root;
    std::string path;
    bool is_protected;
  } cases[] = {
      {"/w", "/w/src/a.bdl", true},
      {"/w", "/w/src/a.bdl.md", true},
      {"/w", "/w/pkg/a.bdli", true},
      {"/w", "/w/tarn.mod", true},
      {"/w", "/w/sub/tarn.pkg.json", true},
      {"/w", "/w/tarn.work", true},
      {"/w/", "/w/./src/../src/a.bdl", true},
      {"/w", "/w/_build/x.bdl", false},
      {"/w", "/w/.tarnhub/dep/tarn.mod", false},
      {"/w", "/w/a/b/_build/c.bdli", false},
      {"/w", "/w/src/a.bdl.bak", false},
      {"/w", "/w/src/A.BDL", false},
      {"/w", "/w/mytarn.mod", false},
      {"/w", "/w/tarn.mod.orig", false},
      {"/w", "/elsewhere/a.bdl", false},
      {"/x/_build/w", "/x/_build/w/a.bdl", true},
      {"/w/tarn.mod", "/w/tarn.mod", true},
      {"/", "/_build/a.bdl", false},
      {"/", "/src/a.bdl", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_protected_workspace_source_path(c.root, c.path), c.is_protected)
        << c.root << " " << c.path;
}

TEST(SourceWritePolicyTest, NamesAndManagedDirectories) {
  EXPECT_TRUE(is_protected_source_path("docs\\readme.bdl.md"));
  EXPECT_TRUE(is_protected_source_path("a\\tarn.pkg"));
  EXPECT_FALSE(is_protected_source_path("a/xtarn.pkg"));
  EXPECT_TRUE(is_tarn_managed_workspace_path("C:\\w", "C:\\w\\a\\_build\\x"));
  EXPECT_TRUE(is_tarn_managed_workspace_path("/w", "/w/_build"));
  // Components count from below the root, so a root named "_build" does not make itself managed.
  EXPECT_FALSE(is_tarn_managed_workspace_path("/w/_build", "/w/_build"));
  EXPECT_FALSE(is_tarn_managed_workspace_path("/w", "/w/_buildx/a.bdl"));
  // Backslashes become slashes and a trailing one is dropped, but "///" keeps one slash rather
  // than becoming empty.
  EXPECT_EQ(workspace_compare_path("a\\b\\"), "a/b");
  EXPECT_EQ(workspace_compare_path("///"), "/");
  EXPECT_EQ(protected_manifest_names().size(), 5u);
}

}  // namespace
}  // namespace agent_tool::internal::source_write_policy

#include "agent_tool/internal/source_write_policy/source_write_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace agent_tool::internal::source_write_policy {
namespace {

TEST(SourceWritePolicyTest, ProtectedWorkspaceSources) {
  const std::string root = "/ws/app";
  struct Case {
    std::string path;
    bool protected_source;
  } cases[] = {
      {"/ws/app/src/a.bdl", true},          {"/ws/app/src/a.bdl.md", true},
      {"/ws/app/pkg/a.bdli", true},         {"/ws/app/tarn.mod", true},
      {"/ws/app/sub/tarn.pkg.json", true},  {"/ws/app/tarn.work", true},
      {"/ws/app/_build/x.bdl", false},      {"/ws/app/.tarnhub/dep/tarn.mod", false},
      {"/ws/app/a/b/_build/c.bdli", false}, {"/ws/app/src/a.bdl.bak", false},
      {"/ws/app/src/A.BDL", false},         {"/ws/app/mytarn.mod", false},
      {"/ws/app/tarn.mod.orig", false},     {"/ws/other/a.bdl", false},
      {"/ws/app/../other/a.bdl", false},    {"/ws/app/src\\a.bdl", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_protected_workspace_source_path(root, c.path), c.protected_source) << c.path;
  EXPECT_TRUE(is_protected_workspace_source_path("/ws/app/", "/ws/app/x.bdl"));
}

TEST(SourceWritePolicyTest, ManagedPathsCountOnlyBelowTheRoot) {
  EXPECT_FALSE(is_tarn_managed_workspace_path("/ws/app", "/ws/app"));
  EXPECT_FALSE(is_tarn_managed_workspace_path("/ws/_build", "/ws/_build"));
  EXPECT_FALSE(is_tarn_managed_workspace_path("/ws/app", "/ws/_build/x"));
  EXPECT_TRUE(is_tarn_managed_workspace_path("/ws/app", "/ws/app/_build"));
  EXPECT_TRUE(is_tarn_managed_workspace_path("/ws/app", "/ws/app\\x\\.tarnhub\\y"));
  EXPECT_TRUE(is_tarn_managed_workspace_path("/", "/_build/x"));
  // A root inside a build directory still holds protected files.
  EXPECT_TRUE(is_protected_workspace_source_path("/ws/_build/app", "/ws/_build/app/a.bdl"));
  // The root itself is judged by its own name.
  EXPECT_TRUE(is_protected_workspace_source_path("/ws/x.bdl", "/ws/x.bdl"));
}

}  // namespace
}  // namespace agent_tool::internal::source_write_policy

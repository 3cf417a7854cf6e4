/*
 * Checks the path functions against exact expected texts, mostly in tables whose loops print the
 * path of a failing row and go on to the next. Related functions share a table or a test, which
 * shows where they part on similar input. Optional answers are turned into text by one helper
 * before they are compared.
 */
#include "internal/workspace_path/workspace_path.h"

#include <gtest/gtest.h>

namespace internal::workspace_path {
namespace {

// Stands for nullopt in expected values, so a missing answer can't pass for an empty string.
constexpr const char* kNothing = "<nothing>";

std::string shown(const std::optional<std::string>& value) {
  return value ? *value : kNothing;
}

TEST(WorkspacePath, StripAndCompareForms) {
  struct Case {
    const char* input;
    const char* stripped;
    const char* compared;
  };
  // "//" and "///" keep one slash because stripping stops at one character. A trailing backslash
  // survives stripping but is a separator in the compare form, so "a\" compares as "a".
  const Case cases[] = {
      {"a/b//", "a/b", "a/b"}, {"/", "/", "/"},   {"//", "/", "/"},
      {"a\\", "a\\", "a"},     {"", "", ""},      {"C:\\w\\src\\", "C:\\w\\src\\", "C:/w/src"},
      {"\\", "\\", "/"},       {"///", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_trailing_slash(c.input), c.stripped) << c.input;
    EXPECT_EQ(workspace_compare_path(c.input), c.compared) << c.input;
  }
}

TEST(WorkspacePath, ResolveJoinsRelativePathsOnly) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // Folding stops at the root of an absolute base, so "../../x" from "/w" is "/x"; from "rel" one
  // ".." is left over, giving "../x". The path "." gives the base, while an empty path gives an
  // empty result.
  const Case cases[] = {
      {"/w", "", ""},
      {"", "a/../b", "a/../b"},
      {".", "a/../b", "a/../b"},
      {"/w", "/etc/../x", "/etc/../x"},
      {"/w", "src/./a.bdl", "/w/src/a.bdl"},
      {"/w", "../../x", "/x"},
      {"/w", ".", "/w"},
      {"/w", "a/", "/w/a/"},
      {"rel", "../../x", "../x"},
      {"/w", "src//a", "/w/src/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.base, c.path), c.expected) << c.base << " + " << c.path;
  }
}

TEST(WorkspacePath, ResolveCwd) {
  EXPECT_EQ(shown(resolve_cwd("/w", std::string("sub"))), "/w/sub");
  EXPECT_EQ(shown(resolve_cwd("/w", std::nullopt)), "/w");
  EXPECT_EQ(shown(resolve_cwd("/w", std::string())), "/w");
  EXPECT_EQ(shown(resolve_cwd(".", std::nullopt)), kNothing);
  EXPECT_EQ(shown(resolve_cwd("", std::string())), kNothing);
  EXPECT_EQ(shown(resolve_cwd("", std::string("x"))), "x");
}

TEST(WorkspacePath, JoinChild) {
  struct Case {
    const char* directory;
    const char* child;
    const char* plain;
    const char* preserving;
  };
  // The plain join looks for a trailing "/" alone, so "C:\w\" becomes "C:\w\/x". Neither join
  // removes a leading slash from the child.
  const Case cases[] = {
      {"", "x", "x", "x"},
      {".", "x", "x", "x"},
      {"/w/", "x", "/w/x", "/w/x"},
      {"/w", "x", "/w/x", "/w/x"},
      {"C:\\w", "x", "C:\\w/x", "C:\\w\\x"},
      {"/w", "/x", "/w//x", "/w//x"},
      {"C:\\w/a", "x", "C:\\w/a/x", "C:\\w/a/x"},
      {"w", "x", "w/x", "w/x"},
      {"C:\\w\\", "x", "C:\\w\\/x", "C:\\w\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_child(c.directory, c.child), c.plain) << c.directory;
    EXPECT_EQ(join_child_preserving_separator(c.directory, c.child), c.preserving) << c.directory;
  }
}

TEST(WorkspacePath, IsUnderWorkspaceRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool expected;
  };
  // An empty root is a prefix of everything, but the next character must still be a slash: "/x"
  // passes and "x" does not.
  const Case cases[] = {
      {"/w", "/w", true},       {"/w", "/w/", true},       {"/w", "/w/a", true},
      {"/w", "/wa", false},     {"/w/", "/w", true},       {"/", "/anything", true},
      {"/", "relative", false}, {"C:\\w", "C:/w/x", true}, {"/w", "/w/../etc", true},
      {"", "", true},           {"", "/x", true},          {"", "x", false},
      {"/W", "/w/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_under_workspace_root(c.root, c.path), c.expected) << c.root << " " << c.path;
  }
}

TEST(WorkspacePath, BasenameAndParents) {
  EXPECT_EQ(path_basename("a/b/c.bdl"), "c.bdl");
  EXPECT_EQ(path_basename("a/b/"), "b");
  EXPECT_EQ(path_basename("c.bdl"), "c.bdl");
  EXPECT_EQ(path_basename("/"), "");
  EXPECT_EQ(path_basename("a\\b"), "b");

  struct Case {
    const char* path;
    const char* expected;
  };
  // The cut removes a single slash, so "a//b" leaves "a/". ".." is treated as an ordinary name
  // with parent ".".
  const Case parents[] = {
      {"a/b/c", "a/b"}, {"/a", "/"},     {"a", "."},       {"a/", "."},       {"/", kNothing},
      {"", kNothing},   {".", kNothing}, {"C:", kNothing}, {"C:/", kNothing}, {"C:/x", "C:"},
      {"a\\b", "a"},    {"a//b", "a/"},  {"..", "."},
  };
  for (const Case& c : parents)
    EXPECT_EQ(shown(parent_dir(c.path)), c.expected) << c.path;

  // Trailing separators go first: "/a/b//" is read as "/a/b", whose parent is "/a".
  const Case preserving[] = {
      {"C:\\w\\x\\", "C:\\w"},
      {"C:\\w", "C:\\"},
      {"C:\\", kNothing},
      {"C:", kNothing},
      {"/a", "/"},
      {"\\a", "\\"},
      {"a", "."},
      {"/a/b//", "/a"},
      {"a/b\\c", "a/b"},
      {"/", kNothing},
      {".", kNothing},
  };
  for (const Case& c : preserving) {
    EXPECT_EQ(shown(parent_dir_preserving_separators(c.path)), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace internal::workspace_path

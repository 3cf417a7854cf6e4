/*
 * Checks skill discovery against real files in temporary directories, and the parsing, merging and
 * prompt functions on values in memory. The discovery tests write files with put, run the
 * coroutine to its end through discover, and mostly compare names alone. Expected lists are in
 * sorted order, so they check the ordering rule along with the contents.
 */
#include "agent_skill/agent_skill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/loop.h"
#include "x/utf.h"

namespace {

namespace stdfs = std::filesystem;
using agent_skill::Skill;

// Parent directories are made first because ofstream does not create them. Binary mode keeps bytes
// such as "\xff" or "\r\n" unchanged, and the temporary stream closes at the end of the statement,
// so the file is complete before discovery reads it.
void put(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The body captures skills and dir by reference, so it has to finish before run_in_loop returns.
std::vector<Skill> discover(const std::string& dir) {
  std::vector<Skill> skills;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { skills = co_await agent_skill::discover_skills(dir); });
  return skills;
}

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& skill : skills)
    out.push_back(skill.name);
  return out;
}

TEST(SkillDiscovery, MarkdownFilesAndSkillDirectoriesOnly) {
  testing_support::TempDir t;
  put(t / "deploy.md", "steps");
  put(t / "review/SKILL.md", "look closely");
  put(t / "empty-dir/notes.txt", "x");
  put(t / "readme.txt", "x");
  // The ".md" suffix makes this directory a candidate file itself, so its inner SKILL.md is not
  // looked for; reading the directory fails and the entry vanishes.
  put(t / "odd.md/SKILL.md", "inside a directory named like a file");
  const std::vector<Skill> skills = discover(t.path);
  // Both names have six letters, so the code units decide the order. The check is fatal because
  // the lines below index into the list.
  ASSERT_EQ(names(skills), (std::vector<std::string>{"deploy", "review"}));
  EXPECT_EQ(skills[0].path, t.path + "/deploy.md");
  EXPECT_EQ(skills[1].path, t.path + "/review/SKILL.md");
  EXPECT_EQ(skills[1].description, "");
}

TEST(SkillDiscovery, SkillFileDirectlyInTheDirectoryIsNamedAfterIt) {
  testing_support::TempDir t;
  // The stem "SKILL" is replaced by the parent directory's name, here the searched directory
  // itself.
  put(t / "skills/SKILL.md", "x");
  EXPECT_EQ(names(discover(t / "skills")), (std::vector<std::string>{"skills"}));
}

TEST(SkillDiscovery, MissingDirectoryAndUnreadableFilesGiveNothing) {
  testing_support::TempDir t;
  EXPECT_TRUE(discover(t / "none").empty());
  // The byte 0xFF never occurs in UTF-8, so this file can be read but fails the validity check.
  put(t / "bad.md", std::string("\xff\xfe", 2));
  EXPECT_TRUE(discover(t.path).empty());
}

TEST(SkillDiscovery, SortedShortestNameFirst) {
  testing_support::TempDir t;
  // Lengths are 9, 2, 8 and 2; the tie goes to "Zz" because 'Z' (0x5A) precedes 'z' (0x7A). The
  // file system must tell "zz.md" from "Zz.md", or only one of them would exist.
  put(t / "abcdefghi.md", "");
  put(t / "zz.md", "");
  put(t / "abcdefgh.md", "");
  put(t / "Zz.md", "");
  EXPECT_EQ(names(discover(t.path)),
            (std::vector<std::string>{"Zz", "zz", "abcdefgh", "abcdefghi"}));
}

TEST(Frontmatter, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    std::string description;
  };
  // Two cases have no closing line: "--- \nname: x" still yields "x", because the block then runs
  // to the end of the text. The byte-order mark makes the first line differ from "---", so that
  // text counts as having no front matter.
  const Case cases[] = {
      {"none", "# Title\n", "fallback", ""},
      {"both", "---\nname: deploy\ndescription: ship it: carefully\n---\nbody", "deploy",
       "ship it: carefully"},
      {"later description wins", "---\ndescription: a\ndescription: b\n---", "fallback", "b"},
      {"empty name keeps fallback", "---\nname:\n---", "fallback", ""},
      {"opening with a space", "--- \nname: x", "x", ""},
      {"opening with a carriage return", "---\r\nname: y\r\n---\r\n", "y", ""},
      {"byte-order mark first", "\xEF\xBB\xBF---\nname: z\n---", "fallback", ""},
      {"quotes stay", "---\nname: \"q\"\n---", "\"q\"", ""},
      {"after the closing line ignored", "---\n---\nname: late", "fallback", ""},
      {"other keys and lines ignored", "---\nNAME: up\nplain line\ntitle: t\n", "fallback", ""},
  };
  for (const Case& c : cases) {
    const auto [name, description] = agent_skill::parse_frontmatter(c.text, "fallback");
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(description, c.description) << c.what;
  }
}

TEST(FileStem, Cases) {
  EXPECT_EQ(agent_skill::file_stem("/a/b/deploy.md"), "deploy");
  EXPECT_EQ(agent_skill::file_stem("x/a.b.md"), "a.b");
  // The only dot is the first character, so nothing is left before it.
  EXPECT_EQ(agent_skill::file_stem("x/.md"), "");
  EXPECT_EQ(agent_skill::file_stem("noext"), "noext");
}

TEST(MergeSkills, WorkspaceHidesUserSkillOfTheSameExactName) {
  const std::vector<Skill> user = {{"deploy", "user", "/u/deploy.md"},
                                   {"Deploy", "user", "/u/Deploy.md"},
                                   {"lint", "", "/u/lint.md"}};
  // Only the exact match is hidden. "lint" comes first with four letters, then "Deploy" before
  // "deploy", as 'D' (0x44) is below 'd' (0x64).
  const std::vector<Skill> workspace = {{"deploy", "ws", "/w/deploy.md"}};
  const std::vector<Skill> merged = agent_skill::merge_skills(user, workspace);
  ASSERT_EQ(names(merged), (std::vector<std::string>{"lint", "Deploy", "deploy"}));
  // The description shows that the surviving "deploy" is the workspace's and not the user's.
  EXPECT_EQ(merged[2].description, "ws");
}

TEST(SkillsPromptSection, EmptyListHasNone) {
  EXPECT_FALSE(agent_skill::skills_prompt_section({}).has_value());
}

TEST(SkillsPromptSection, FixedTextThenOneLinePerSkill) {
  const std::optional<std::string> section =
      agent_skill::skills_prompt_section({{"a", "", "/s/a.md"}, {"b", "does b", "/s/b/SKILL.md"}});
  ASSERT_TRUE(section);
  // The wording is spelled out again here, so a change to the prompt text fails this test until
  // both copies agree.
  const std::string fixed =
      "## Skills\n\nReusable skills are available. When a task matches one, read its file "
      "through bdlx (filename=\"@builtin/read.bdlx\", args=[the file path]) BEFORE doing the "
      "work, then follow it. Listed skill files are pre-approved reads even when they sit "
      "outside the working directory.\n";
  EXPECT_EQ(x::utf::utf16_length(fixed), 279u);
  EXPECT_EQ(*section, fixed +
                          "- a \u2014 (no description) (file: /s/a.md)\n"
                          "- b \u2014 does b (file: /s/b/SKILL.md)");
}

}  // namespace

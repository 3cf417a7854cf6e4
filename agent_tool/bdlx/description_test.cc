/*
 * Checks the text and the argument schema a model is given for bdlx on hosts with different
 * abilities. The text tests build a description from the default limits and look for fragments, so
 * they pin wording and line breaks without fixing the whole text. The schema test compares exact
 * key lists and ties the escalated argument to the section that explains it. The last two tests
 * cover wrapping at 78 columns and the program list, which keeps the same width.
 */
#include "agent_tool/bdlx/description.h"

#include <gtest/gtest.h>

namespace agent_tool::bdlx {
namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Leaves just the host flags to vary; the limits stay at 5000, 300000 and 20000 ms, which the
// tests expect to read as 5s, 300s and 20s.
std::string defaults(bool jobs, bool approval, bool subagents) {
  return description(jobs, approval, subagents, kInlineWindowMs, kForegroundCapMs,
                     kBuildDeadlineMs);
}

TEST(BdlxDescription, PlainHostHasNoEscalationAndAForegroundCap) {
  const std::string text = defaults(false, false, false);
  EXPECT_FALSE(has(text, "escalated=true"));
  EXPECT_FALSE(has(text, "## When the allowlist genuinely is not enough"));
  EXPECT_TRUE(has(text, "## Execution time"));
  EXPECT_TRUE(has(text, "for up to 300s"));
  // The newline belongs to the expected fragment, so rewrapping this paragraph fails the check
  // even when the words stay the same.
  EXPECT_TRUE(has(text, "(up to\n20s)"));
  EXPECT_TRUE(has(text, "## Isolation and limits"));
  EXPECT_TRUE(has(text, "say so rather than working around it.\n\n## Isolation and limits"));
}

TEST(BdlxDescription, SectionsFollowTheHost) {
  const std::string jobs = defaults(true, false, true);
  EXPECT_TRUE(has(jobs, "inline for up to 5s. If it is still running, it AUTOMATICALLY"));
  EXPECT_FALSE(has(jobs, "## Execution time"));
  EXPECT_TRUE(has(jobs, "\n## Delegating to subagents\n\n"));
  // The delegating section needs both a job runtime and subagents; either one alone leaves it out.
  EXPECT_FALSE(has(defaults(false, false, true), "## Delegating to subagents"));
  EXPECT_FALSE(has(defaults(true, false, false), "## Delegating to subagents"));
  const std::string approval = defaults(false, true, false);
  EXPECT_TRUE(has(approval, "\n\n## When the allowlist genuinely is not enough\n\n"));
  EXPECT_TRUE(has(approval, "retry that one snippet with escalated=true and\nlet the user"));
  // 1500 ms is not a whole number of seconds, so it is printed in milliseconds, where 5000 becomes
  // 5s.
  EXPECT_TRUE(has(description(true, false, false, 1500, 1, 2500), "inline for up to 1500ms"));
}

TEST(BdlxDescription, SchemaFollowsTheChannels) {
  // Joins the property names in the order the object yields them, so a moved key fails the
  // comparison just as a missing one does.
  const auto keys = [](bool approval, bool ptc) {
    std::string names;
    const x::json::Json document = schema(approval, ptc);
    for (const auto& member : document.at("properties").as_object()) {
      names += member.key + " ";
    }
    return names;
  };
  EXPECT_EQ(keys(false, false), "source filename args description target cwd warning ");
  EXPECT_EQ(keys(true, true), "source filename args description ptc target cwd warning escalated ");
  const std::string text = x::json::to_string(schema(false, false));
  EXPECT_TRUE(text.starts_with(
      R"({"type":"object","properties":{"source":{"type":"string","description":)"));
  EXPECT_TRUE(has(text, R"("filename":{"type":"string","minLength":1,"description":)"));
  EXPECT_TRUE(
      has(text, R"("args":{"type":"array","items":{"type":"string"},"default":[],"description":)"));
  // Only description is listed as required; that source or filename must be present is enforced by
  // the decoder instead.
  EXPECT_TRUE(text.ends_with(R"(,"required":["description"]})"));
  // The model must not read about an argument it is not offered, nor be offered one the text
  // leaves unexplained, so both have to follow the same flag.
  for (bool approval : {false, true}) {
    EXPECT_EQ(
        schema(approval, false).at("properties").as_object().contains("escalated"),
        has(defaults(true, approval, false), "## When the allowlist genuinely is not enough"));
  }
}

TEST(BdlxDescription, WrapBullet) {
  const std::string short_line(78, 'a');
  EXPECT_EQ(wrap_bullet(short_line), short_line);
  // 70 letters, a space and 8 more make 79 characters, one past the limit, so the line breaks at
  // the space.
  EXPECT_EQ(wrap_bullet(std::string(70, 'a') + " bbbbbbbb"), std::string(70, 'a') + "\n  bbbbbbbb");
  const std::string long_word(90, 'w');
  EXPECT_EQ(wrap_bullet("x " + long_word + " y"), "x\n  " + long_word + "\n  y");
}

TEST(BdlxDescription, SpawnList) {
  const std::string list = spawn_list_markdown();
  std::size_t bullets = 0;
  std::size_t start = 0;
  // The <= keeps the last line in the check when the list has no final newline; end + 1 then
  // passes the size and ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    bullets += line.starts_with("- `");
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes look like 10xxxxxx and are skipped,
    // so the dash U+2014 counts once though it takes three bytes.
    for (unsigned char c : line)
      chars += (c & 0xC0) != 0x80;
    EXPECT_LE(chars, 78u) << line;
    start = end + 1;
  }
  EXPECT_EQ(bullets, 10u);
  EXPECT_TRUE(has(list, "- `gh` \u2014 pr, issue, run, api, plus `repo view`, `auth status`."));
  EXPECT_TRUE(has(list, "- `uname` \u2014 `-m`."));
  EXPECT_TRUE(has(list, "`--version`, `--help`, plus `publish --dry-run`."));
  EXPECT_TRUE(has(list, "- `diff` \u2014 any arguments. Structured comparison of two files."));
  std::string unwrapped = list;
  // Undoes the wrapping, since a break may fall inside the phrase checked next. Each pass turns a
  // newline and its two-space indent into one space, so the loop ends once no continuation line is
  // left.
  for (std::size_t at; (at = unwrapped.find("\n  ")) != std::string::npos;) {
    unwrapped.erase(at, 2);
    unwrapped[at] = ' ';
  }
  EXPECT_TRUE(has(unwrapped,
                  "plus `submodule update|status`, `worktree list|add|prune`, "
                  "`stash list|show`. Not `config`."));
}

}  // namespace
}  // namespace agent_tool::bdlx

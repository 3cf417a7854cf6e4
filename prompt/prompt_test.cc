/*
 * Pins the shape of the built-in prompt: its opening, the place of its headings, its line count,
 * its fenced blocks, its character set and some phrases that must appear word for word. The tests
 * read the text through the public accessor, and those that work by line share one splitter.
 * Editing the prompt therefore usually means changing the numbers here too: a line added near the
 * top shifts the headings below it.
 */
#include "prompt/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "x/utf.h"

namespace {

// Splits at line feeds and drops them. The views point into `text`, so they hold only as long as
// it does. A final line feed adds no empty last line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(SystemPrompt, OpensWithTheFixedSixLines) {
  const std::string_view opening =
      "You are Skerry, an agent focused on implementing user tasks. You are an\n"
      "expert Brindle programmer, and you are encouraged to solve automation tasks\n"
      "with the bdlx tool (Brindle script mode).\n"
      "\n"
      "Use the native tools to inspect, create, edit, validate, and finish work. When the task "
      "is complete, call `finish`.\n"
      "\n";
  EXPECT_TRUE(prompt::system_prompt_for_model().starts_with(opening));
}

TEST(SystemPrompt, HeadingsStandOnTheirLines) {
  struct Heading {
    // Counted from 1, as an editor shows it.
    size_t line;
    std::string_view text;
  };
  const Heading headings[] = {
      {7, "# Part 1: Working With The Tools for general task"},
      {9, "## `bdlx`"},
      {78, "### Reading files: `@builtin/read.bdlx`"},
      {95, "### CLI Parsing with wrenfold/core/argparse and env"},
      {148, "### Shell EDSL with wrenfold/async/shell"},
      {274, "### Temporary and session files"},
      {290, "### Host tool calls with wrenfold/halyard_tools"},
      {416, "### Delegating from a script: subagents"},
      {514, "## Tool Protocol and other tools"},
      {673, "## Git Authorship And Shipping"},
      {769, "# Part 2: Brindle Toolchain and comprehensive guide"},
      {775, "## Compiler-Driven Work"},
      {802, "## Common `tarn` subcommands"},
      {850, "## Ast based search with `tarngrep`"},
      {866, "## Brindle Project Setup"},
      {941, "## Native Desktop Applications"},
      {948, "## Web Frontend and Full-Stack Applications"},
      {955, "## Syntax And API Discipline"},
      {1062, "## Checked Error Handling"},
      {1152, "## Strings, Maps, JSON, And Tests"},
      {1256, "## Validation Before Finish"},
      {1286, "## Bundled Reference Documentation"},
  };
  const std::vector<std::string_view> lines = lines_of(prompt::system_prompt_for_model());
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Levels one to three count, told by the hashes and the space after them; a line starting with
    // "#### " matches none of the three.
    if (lines[i].starts_with("# ") || lines[i].starts_with("## ") || lines[i].starts_with("### "))
      found.push_back(i + 1);
  }
  ASSERT_EQ(found.size(), std::size(headings)) << "no other headings outside fenced blocks";
  for (const Heading& heading : headings) {
    // Stops the test before the index below could run past the end.
    ASSERT_LE(heading.line, lines.size());
    EXPECT_EQ(lines[heading.line - 1], heading.text) << "line " << heading.line;
  }
}

TEST(SystemPrompt, EveryLineEndsWithALineFeed) {
  const std::string_view text = prompt::system_prompt_for_model();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines_of(text).size(), 1330u);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
}

TEST(SystemPrompt, SixteenFencedBlocksOfTheirKinds) {
  std::vector<std::string_view> infos;
  // Fence lines take turns: the first opens a block and the rest of its line is the block's kind,
  // the next closes it. A closing fence is thus never counted as a block without a kind.
  bool open = false;
  for (std::string_view line : lines_of(prompt::system_prompt_for_model())) {
    if (!line.starts_with("```")) continue;
    if (!open) infos.push_back(line.substr(3));
    open = !open;
  }
  // Holds only when the number of fence lines is even, so that no block is left open.
  EXPECT_FALSE(open);
  auto count = [&](std::string_view info) { return std::count(infos.begin(), infos.end(), info); };
  EXPECT_EQ(infos.size(), 16u);
  // The counts add up to the total, 10 + 2 + 1 + 1 + 1 + 1 = 16, which leaves no room for a block
  // of another kind.
  EXPECT_EQ(count("bdlx"), 10);
  EXPECT_EQ(count("text"), 2);
  EXPECT_EQ(count("tarn.mod"), 1);
  EXPECT_EQ(count("tarn.pkg"), 1);
  EXPECT_EQ(count("halyard-file"), 1);
  EXPECT_EQ(count(""), 1);
}

TEST(SystemPrompt, OnlyTheNamedCharactersBeyondAscii) {
  const std::u16string text = x::utf::to_utf16(prompt::system_prompt_for_model());
  for (char16_t unit : text) {
    if (unit < 0x80) continue;
    // Each character allowed here fits one UTF-16 unit. One above U+FFFF, such as an emoji, comes
    // as two surrogate units and fails on both.
    EXPECT_TRUE(unit == 0x2014 || unit == 0x2192 || unit == 0x2500 || unit == 0x2502 ||
                unit == 0x2514 || unit == 0x251C)
        << std::hex << static_cast<int>(unit);
  }
}

TEST(SystemPrompt, NamesThePlaceholdersOfTheEnvironmentSection) {
  const std::string_view text = prompt::system_prompt_for_model();
  // Each phrase must stand in the prompt exactly as written, so rewording one there needs the same
  // change here.
  for (std::string_view needle :
       {"<session-scratch-directory>", "<bundled-resources>", "Session scratch directory",
        "Bundled resources", "Co-Authored-By: Skerry <", "Generated with Skerry",
        "Ordinary `bdlx` calls stay inline for up to 5s",
        "`multi_edit` defaults to an error threshold of `10`; its warning guard is off",
        "`String` compares in SHORTLEX order (length first, then code units)",
        "reaped after thirty minutes of wall clock, except subagents",
        "The rest of this prompt applies when the task is Brindle code."}) {
    EXPECT_NE(text.find(needle), std::string_view::npos) << needle;
  }
}

}  // namespace

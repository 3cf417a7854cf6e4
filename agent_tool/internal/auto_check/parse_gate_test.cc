/*
 * Tests the syntax gate and the excerpt formatting of its errors. The pure functions are driven
 * from tables of literal cases, while the end-to-end tests run content_parse_errors in an event
 * loop against FakeToolchain, which is steered by //! directives inside the checked content. In
 * tables with an errors column, -1 stands for no verdict, which differs from 0 errors. Leftover
 * scratch directories are counted before and after some runs to show that cleanup happened.
 */
#include "agent_tool/internal/auto_check/parse_gate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_tool/internal/auto_check/parse_excerpt.h"
#include "async/task_group.h"
#include "testing/fake_toolchain.h"

namespace agent_tool::internal::auto_check {
namespace {

using async::Async;
using testing::FakeToolchain;
using testing_support::run_in_loop;

// The result is written through a captured reference, which relies on run_in_loop not returning
// before the coroutine is done.
std::optional<ParseGateResult> gate(const std::string& path, const std::string& content) {
  std::optional<ParseGateResult> result;
  run_in_loop([&]() -> Async<void> {
    std::string target = path;
    std::string text = content;
    result = co_await content_parse_errors(std::move(target), std::move(text));
  });
  return result;
}

// Scratch directories of this process's gates left in /tmp.
int leftover_scratch_dirs() {
  // The process id in the prefix keeps the directories of other test processes out of the count.
  const std::string mine = "halyard-parse-gate-." + std::to_string(::getpid()) + ".";
  int count = 0;
  DIR* dir = ::opendir("/tmp");
  while (dirent* entry = ::readdir(dir))
    count += std::string(entry->d_name).starts_with(mine) ? 1 : 0;
  ::closedir(dir);
  return count;
}

// Suffix matching is case-sensitive, so a.BDL is not gated, and a manifest is recognised after a
// backslash as well as after a slash.
TEST(SyntaxGateTest, ScratchNamesAndGatePaths) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"a/b.bdl", "parse_gate.bdl"}, {"a/b.bdl.md", "parse_gate.bdl.md"},
      {"x/tarn.mod", "tarn.mod"},    {"x\\tarn.pkg", "tarn.pkg"},
      {"a.bdli", std::nullopt},      {"a.md", std::nullopt},
      {"a.BDL", std::nullopt},       {"tarn.mod.json", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gate_scratch_name(c.path), c.name) << c.path;
  using Paths = std::vector<std::string>;
  EXPECT_EQ(gate_paths("a.bdl", "a.bdl"), Paths{"a.bdl"});
  EXPECT_EQ(gate_paths("a.bdl", "real/b.bdl"), Paths{"a.bdl"});
  EXPECT_EQ(gate_paths("link", "real/b.bdl"), (Paths{"real/b.bdl"}));
  EXPECT_EQ(gate_paths("doc.bdl.md", "real/b.bdl"), (Paths{"doc.bdl.md", "real/b.bdl"}));
  EXPECT_EQ(gate_paths("x.txt", "y.txt"), Paths{});
}

// Covers the boundary between no errors and no verdict: empty output with exit 0 is a pass, the
// same output with exit 1 is undecided. In the cut case 3001 and 3999.9 count, the noise line and
// the half record are skipped, and the two errors make a verdict despite the missing exit code.
TEST(SyntaxGateTest, Decisions) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<int32_t> exit_code;
    bool truncated;
    int errors;  // -1: no verdict
  } cases[] = {
      {"bare parse error", R"({"level":"error","error_code":3002})", 1, false, 1},
      {"warning with a parse code", R"({"level":"warning","error_code":3002})", 0, false, 0},
      {"non-parse error alone, exit 1", R"({"level":"error","error_code":4015})", 1, false, -1},
      {"code as text", R"({"level":"error","error_code":"3001"})", 0, false, 0},
      {"empty output, exit 0", "", 0, false, 0},
      {"empty output, exit 1", "", 1, false, -1},
      {"no exit code", "", std::nullopt, true, -1},
      {"cut with errors",
       "{\"level\":\"error\",\"error_code\":3001}\n"
       "noise\n{\"level\":\"error\",\"error_code\":3999.9}\n{\"level\":",
       std::nullopt, true, 2},
      {"cut without errors", "{\"level\":\"error\",\"error_code\":2999.9}\n", 0, true, -1},
      {"not an object", R"(["\"level\""])", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ParseGateResult> result = decide_parse_gate(c.output, c.exit_code, c.truncated);
    ASSERT_EQ(result.has_value(), c.errors >= 0);
    if (!result) continue;
    EXPECT_EQ(static_cast<int>(result->errors.size()), c.errors);
    EXPECT_EQ(result->truncated, c.truncated);
  }
  std::optional<ParseGateResult> bare =
      decide_parse_gate(R"({"level":"error","error_code":3002})", 1, false);
  EXPECT_EQ(bare->errors[0].loc, "");
  EXPECT_EQ(bare->errors[0].message, "");
  EXPECT_EQ(bare->errors[0].context, "");
  x::json::Number huge{2147483647.0, ""};
  EXPECT_FALSE(is_parse_error_code(huge));
}

TEST(SyntaxGateTest, GatesContentWithTheFakeChecker) {
  FakeToolchain fake;
  std::optional<ParseGateResult> clean = gate("/w/src/a.bdl", "fn a() {\n}\n");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->errors.empty());

  std::optional<ParseGateResult> broken =
      gate("/w/src/a.bdl", "fn a() {\n  x //! parse unexpected token\n");
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->errors.size(), 2u);
  EXPECT_EQ(broken->errors[0].loc, "1:8");
  EXPECT_EQ(broken->errors[0].message, "unclosed `{`");
  EXPECT_EQ(broken->errors[1].message, "unexpected token");
  EXPECT_NE(broken->errors[1].context, "");

  // Only parse errors count; a non-parse error alone gives no verdict.
  EXPECT_FALSE(gate("a.bdl", "//! syncheck error 4015 not a parse error\n"));
  std::optional<ParseGateResult> warned = gate("a.bdl", "//! syncheck warning 3002 w\n");
  ASSERT_TRUE(warned);
  EXPECT_TRUE(warned->errors.empty());

  // Manifests are checked under their own names.
  std::optional<ParseGateResult> manifest = gate("/w/tarn.mod", "name = \"x\"\n# bad\n");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->errors.size(), 1u);
  EXPECT_EQ(manifest->errors[0].loc, "2:1");

  // The five gate calls above made one run each, in order: index 0 is the first .bdl text and
  // index 4 is the manifest.
  std::vector<x::json::Json> runs = fake.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(x::json::to_string(*runs[0].find("argv")),
            R"(["tarnc","syncheck","-error-format","json","parse_gate.bdl"])");
  EXPECT_EQ(x::json::to_string(*runs[4].find("argv")),
            R"(["tarnc","syncheck","-error-format","json","tarn.mod"])");
  EXPECT_EQ(x::json::to_string(*runs[0].find("provider_keys")), "[]");
}

// Runs that end badly give no verdict unless parse errors were already printed. The flood value
// 200001 is one above the 200000 cap, so the output is truncated: alone it is undecided, after two
// parse errors it reports both.
TEST(SyntaxGateTest, InconclusiveRuns) {
  FakeToolchain fake;
  const int before = leftover_scratch_dirs();
  struct Case {
    const char* name;
    std::string content;
    int errors;  // -1: no verdict
    bool truncated = false;
  } cases[] = {
      {"hang", "//! tarnc {\"hang\": true}\n", -1},
      {"crash", "//! tarnc {\"signal\": 11}\n", -1},
      {"non-zero exit", "//! tarnc {\"exit\": 2}\n", -1},
      {"noise lines", "//! tarnc {\"noise\": \"warming up\\n\"}\n", 0},
      {"flood past the cap", "//! tarnc {\"flood\": 200001}\n", -1, true},
      {"flood after parse errors", "//! parse a\n//! parse b\n//! tarnc {\"flood\": 200001}\n", 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the hang waits for the deadline; the others must never race it, however loaded the
    // machine (a flood through the fake under the sanitizers can take many seconds).
    toolchain_deadlines().syntax_check_ms =
        c.content.find("hang") != std::string::npos ? 1000 : 240000;
    std::optional<ParseGateResult> result = gate("x.bdl", c.content);
    ASSERT_EQ(result.has_value(), c.errors >= 0);
    if (!result) continue;
    EXPECT_EQ(static_cast<int>(result->errors.size()), c.errors);
    EXPECT_EQ(result->truncated, c.truncated);
  }
  // A path with no scratch name returns before the checker starts, which is why the count below
  // stays at six, one run for each case.
  EXPECT_FALSE(gate("notes.txt", "anything"));
  EXPECT_EQ(fake.runs().size(), 6u);
  // With the tool gone from the path the run itself fails, and that too is no verdict. The gate
  // creates its scratch directory before the run, so the leftover count covers this failure as
  // well.
  fake.remove_from_path();
  EXPECT_FALSE(gate("x.bdl", "fn a() {}\n"));
  EXPECT_EQ(leftover_scratch_dirs(), before);
}

// Cancels a gate in the middle of a hanging check and expects two things: the exception reaches
// the awaiting task, and the directory is gone even so.
TEST(SyntaxGateTest, CancelledGateLeavesNoScratchDirectory) {
  FakeToolchain fake;
  const int before = leftover_scratch_dirs();
  bool cancelled = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      async::Task<void> gating = group.spawn([&]() -> Async<void> {
        try {
          std::string path = "x.bdl";
          std::string content = "//! tarnc {\"hang\": true}\n";
          co_await content_parse_errors(std::move(path), std::move(content));
        } catch (const async::Cancelled&) {
          cancelled = true;
          // Rethrown so the task ends as cancelled instead of finishing normally.
          throw;
        }
      });
      // Cancelled once the hanging tarnc has started, however long that takes.
      while (fake.runs().empty())
        co_await async::sleep(10);
      gating.cancel();
    });
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(leftover_scratch_dirs(), before);
}

TEST(ParseErrorExcerptTest, LineSpans) {
  using Span = std::optional<std::pair<int32_t, int32_t>>;
  // An end before the start or with trailing junk falls back to the start line: 12:5-9:1 and
  // 12:5-14x both give 12 to 12. Junk after the start gives none, and so does a number too large
  // for int32_t in either place.
  struct Case {
    const char* loc;
    Span span;
  } cases[] = {
      {"12", std::pair{12, 12}},
      {"12:5", std::pair{12, 12}},
      {"12:5-14:2", std::pair{12, 14}},
      {"12-14", std::pair{12, 14}},
      {"12:5-9:1", std::pair{12, 12}},
      {"12:5-14x", std::pair{12, 12}},
      {"12:5-", std::pair{12, 12}},
      {"12x", std::nullopt},
      {" 12", std::nullopt},
      {"", std::nullopt},
      {"L12", std::nullopt},
      {"99999999999", std::nullopt},
      {"1-99999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loc_line_span(c.loc), c.span) << c.loc;
}

TEST(ParseErrorExcerptTest, Excerpts) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i)
    ten.push_back("line" + std::to_string(i));
  EXPECT_EQ(excerpt_for_loc(ten, "3:7-3:9"), "  2 |line2\n  3 |line3");
  EXPECT_EQ(excerpt_for_loc(ten, "1"), "  1 |line1");
  // A long span is cut three lines after its start: 1-9 stops at 4, and 98-102 below runs from 97
  // to 101.
  EXPECT_EQ(excerpt_for_loc(ten, "1-9"), "  1 |line1\n  2 |line2\n  3 |line3\n  4 |line4");
  EXPECT_EQ(excerpt_for_loc(ten, "0"), "  1 |line1");
  EXPECT_EQ(excerpt_for_loc(ten, "0-1"), "  1 |line1");
  EXPECT_EQ(excerpt_for_loc(ten, "11"), "  10 |line10");
  EXPECT_EQ(excerpt_for_loc(ten, "12"), "");
  EXPECT_EQ(excerpt_for_loc(ten, "x"), "");
  std::vector<std::string> many;
  for (int i = 1; i <= 120; ++i)
    many.push_back(std::string("l").append(std::to_string(i)));
  // Numbers are right-aligned to the widest one shown: 97 gets an extra space because 101 has
  // three digits.
  EXPECT_EQ(excerpt_for_loc(many, "98-102"),
            "   97 |l97\n   98 |l98\n   99 |l99\n  100 |l100\n  101 |l101");
  // One trailing newline is dropped; a second one leaves an indented blank line.
  EXPECT_EQ(indent_context("a\nb\n"), "  a\n  b");
  EXPECT_EQ(indent_context("a\n\n"), "  a\n  ");
  EXPECT_EQ(split_owned("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
}

// Context from the checker takes the place of numbered content lines, and an error with neither
// context nor location becomes the head line alone, without the loc part.
TEST(ParseErrorExcerptTest, Entries) {
  std::string content;
  for (int i = 1; i <= 10; ++i)
    content += "line" + std::to_string(i) + "\n";
  std::vector<ParseGateError> errors{
      {"3:7-3:9", "expected `)`", ""},
      {"", "no location", ""},
      {"5:1", "with context", "5 | x\n  | ^\n"},
  };
  std::vector<std::string> entries = format_parse_gate_errors("src/a.bdl", content, errors);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "src/a.bdl:3:7-3:9: expected `)`\n  2 |line2\n  3 |line3");
  EXPECT_EQ(entries[1], "src/a.bdl: no location");
  EXPECT_EQ(entries[2], "src/a.bdl:5:1: with context\n  5 | x\n    | ^");
  EXPECT_EQ(format_parse_gate_errors("p", content, std::vector<ParseGateError>(7)).size(), 5u);
  EXPECT_TRUE(format_parse_gate_errors("p", content, {}).empty());
}

}  // namespace
}  // namespace agent_tool::internal::auto_check

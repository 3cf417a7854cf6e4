/*
 * Checks path filtering, project lookup, JSON parsing, the outcomes of check and the text that
 * append_summary adds. Tests that need a toolchain write project files under a FakeToolchain's
 * directory and steer it through `p/.fake_toolchain.json`, then compare the outcome and, in
 * places, the runs it recorded. A control file stays in force until the test overwrites it, so
 * each run must be preceded by the right one. The deadlines from toolchain_deadlines() are shared
 * state, which the table tests set before each row.
 */
#include "agent_tool/internal/auto_check/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_tool/internal/auto_check/summary.h"
#include "testing/fake_toolchain.h"

namespace agent_tool::internal::auto_check {
namespace {

using async::Async;
using testing::FakeToolchain;
using testing_support::run_in_loop;

// Runs check to its end on the event loop. The outcome starts as NoProject, the variant's first
// alternative, until check assigns it.
CheckOutcome run_check(const std::string& path) {
  CheckOutcome outcome;
  run_in_loop([&]() -> Async<void> {
    std::string target = path;
    outcome = co_await check(std::move(target));
  });
  return outcome;
}

// The placeholder turns a wrong alternative into a readable mismatch in EXPECT_EQ instead of a
// null dereference.
std::string unavailable_reason(const CheckOutcome& outcome) {
  auto* unavailable = std::get_if<CheckOutcome::Unavailable>(&outcome.value);
  return unavailable ? unavailable->reason : "<not unavailable>";
}

// Only a run that hangs waits for a shortened deadline; the others must not race it on a
// loaded machine.
bool hangs(const std::string& control) {
  // Matches the end of a key, so both `"hang":true` and `"close_and_hang":true` count, while
  // `"hang":0` does not. The control text must have no space after the colon.
  return control.find("hang\":true") != std::string::npos;
}

// A module with two packages: app depends on core.
void write_project(const FakeToolchain& fake) {
  fake.write("p/tarn.mod", "name = \"demo\"\nsource = \"./src/\"\n");
  fake.write("p/src/core/tarn.pkg", "// core\n");
  fake.write("p/src/app/tarn.pkg", "dep = \"core\"\n");
  fake.write("p/src/core/a.bdl", "fn a() {\n}\n");
  fake.write("p/src/app/b.bdl", "fn b() {\n}\n");
}

// The refused rows are near misses: a longer name (`tarn.mod.json`), a longer extension (`.bdli`),
// different case (`Tarn.mod`), plain Markdown, and a trailing separator of either kind.
TEST(BuildCheckTest, RelevantPaths) {
  struct Case {
    const char* path;
    bool relevant;
  } cases[] = {
      {"a.bdl", true},
      {"x/y.bdl.md", true},
      {"x/tarn.mod", true},
      {"tarn.pkg", true},
      {"w/tarn.work", true},
      {"x/tarn.mod.json", false},
      {"x/tarn.pkg.json", false},
      {"README.md", false},
      {"x/y.bdl/", false},
      {"x\\", false},
      {"x/a.bdli", false},
      {"x/Tarn.mod", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_relevant_brindle_path(c.path), c.relevant) << c.path;
}

// The nearest directory with a project file wins: `work/m/src/x.bdl` stops at `work/m`, whose
// `tarn.mod` is closer than `work/tarn.work`, while `work/other/x.bdl` climbs to `work`. Several
// of these files and directories are never created, so the lookup must work for paths that do not
// exist. The last three rows lie inside a project and are refused for their names alone.
TEST(BuildCheckTest, ProjectLocation) {
  FakeToolchain fake;
  fake.write("top/tarn.mod", "name = \"top\"\n");
  fake.write("top/a/b/c.bdl", "");
  fake.write("both/tarn.mod", "name = \"both\"\n");
  fake.write("both/tarn.work", "use = \"x\"\n");
  fake.write("work/tarn.work", "use = \"m\"\n");
  fake.write("work/m/tarn.mod", "name = \"m\"\n");
  const std::string root = fake.dir.path;
  struct Case {
    std::string path;
    std::optional<std::string> directory;
  } cases[] = {
      {root + "/top/a/b/c.bdl", root + "/top"},
      {root + "/both/x.bdl", root + "/both"},
      {root + "/work/m/src/x.bdl", root + "/work/m"},
      {root + "/work/other/x.bdl", root + "/work"},
      {root + "/top/tarn.mod.json", std::nullopt},
      {root + "/top/notes.md", std::nullopt},
      {root + "/top/a/", std::nullopt},
  };
  run_in_loop([&]() -> Async<void> {
    for (const Case& c : cases) {
      std::string path = c.path;
      std::optional<std::string> found = co_await check_cwd(std::move(path));
      EXPECT_EQ(found, c.directory) << c.path;
    }
  });
  // Finding the project directory must not start the toolchain.
  EXPECT_TRUE(fake.runs().empty());
}

TEST(BuildCheckTest, BarePathWalksFromTheCurrentDirectoryOnly) {
  FakeToolchain fake;
  fake.write("m/tarn.mod", "name = \"m\"\n");
  // The empty file is there so that `inner` exists for the chdir below.
  fake.write("m/inner/.keep", "");
  char saved[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the results are compared; a failed expectation then leaves later tests unaffected.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((fake.dir.path + "/m").c_str()), 0);
  std::optional<std::string> here, inner;
  run_in_loop([&]() -> Async<void> {
    std::string bare = "a.bdl";
    here = co_await check_cwd(std::move(bare));
    // EXPECT and not ASSERT: a fatal assertion expands to a plain `return`, which a coroutine may
    // not contain.
    EXPECT_EQ(::chdir("inner"), 0);
    std::string again = "a.bdl";
    inner = co_await check_cwd(std::move(again));
  });
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(here, ".");
  // `m/tarn.mod` sits one level above `inner`, yet a bare name finds nothing there: the search for
  // a relative path does not climb above `.`.
  EXPECT_EQ(inner, std::nullopt);
}

TEST(BuildCheckTest, ParseCheckDocument) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
    bool failed = false;
    int32_t errors = 0;
    bool truncated = false;
  } cases[] = {
      {"minimal",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":0,"diagnostic_warnings":0}})",
       true},
      {"missing messages",
       R"({"status":"success","diagnostics":[],"summary":{"diagnostic_errors":0,"diagnostic_warnings":0}})",
       false},
      {"status not text",
       R"({"status":1,"diagnostics":[],"messages":[],"summary":{"diagnostic_errors":0,"diagnostic_warnings":0}})",
       false},
      {"count not number",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":"1","diagnostic_warnings":0}})",
       false},
      {"top level array", "[]", false},
      {"stray line before", "warning: noise\n{}", false},
      {"hidden warnings",
       R"({"status":"x","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":1,"diagnostic_warnings":0,"hidden_diagnostic_warnings":2}})",
       true, true, 1, true},
      {"hidden errors 0 alone",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":0,"diagnostic_warnings":0,"hidden_diagnostic_errors":0}})",
       true, false, 0, false},
      {"hidden as text",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":0,"diagnostic_warnings":0,"hidden_diagnostic_errors":"3"}})",
       true, false, 0, false},
      {"huge count saturates",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":1e12,"diagnostic_warnings":0}})",
       true, false, 2147483647, false},
      {"fraction truncates",
       R"({"status":"success","diagnostics":[],"messages":[],"summary":{"diagnostic_errors":-2.7,"diagnostic_warnings":0}})",
       true, false, -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CheckDocument> document = parse_check_document(c.text);
    ASSERT_EQ(document.has_value(), c.parses);
    // A rejected document has no fields to compare.
    if (!document) continue;
    EXPECT_EQ(document->failed, c.failed);
    EXPECT_EQ(document->errors.error_count, c.errors);
    EXPECT_EQ(document->errors.truncated, c.truncated);
  }
  // 1100 nested brackets must end as no document, with no exception leaving the parser.
  std::string nested(1100, '[');
  EXPECT_FALSE(parse_check_document(nested + std::string(1100, ']')));
}

// Of the six diagnostics, two errors and one warning are kept; the note, the bare string and the
// element without a level are dropped. The warning has the wrong type in every optional member it
// carries, yet it survives with those fields unset or empty.
TEST(BuildCheckTest, DiagnosticElements) {
  std::optional<CheckDocument> document = parse_check_document(R"({"status":"failure",
    "diagnostics":[
      {"level":"error","path":"a.bdl","error_code":12,"loc":"1:2","message":"m"},
      {"level":"note","path":"n.bdl","error_code":1},
      {"level":"warning","error_code":"7","loc":5,"message":null},
      "not an object",
      {"path":"nolevel.bdl"},
      {"level":"error","error_code":3.9}],
    "messages":[{"level":"error","message":"one"},{"level":"info","message":"no"},
                {"level":"error"},"x",{"level":"error","message":"two"}],
    "summary":{"diagnostic_errors":2,"diagnostic_warnings":1}})");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->errors.errors.size(), 2u);
  EXPECT_EQ(document->errors.errors[0].line(), "a.bdl:1:2: m");
  EXPECT_EQ(document->errors.errors[0].code, 12);
  // 3.9 is truncated toward zero, not rounded.
  EXPECT_EQ(document->errors.errors[1].code, 3);
  EXPECT_EQ(document->errors.errors[1].path, std::nullopt);
  ASSERT_EQ(document->errors.warnings.size(), 1u);
  EXPECT_EQ(document->errors.warnings[0].code, std::nullopt);
  EXPECT_EQ(document->errors.warnings[0].loc, "");
  EXPECT_EQ(document->errors.warnings[0].message, "");
  // The info entry, the error without text and the bare string are skipped, and the order of the
  // rest is kept.
  EXPECT_EQ(document->messages, (std::vector<std::string>{"one", "two"}));
}

TEST(BuildCheckTest, OutcomesFromTheFakeToolchain) {
  FakeToolchain fake;
  write_project(fake);
  const std::string file = fake.dir.path + "/p/src/core/a.bdl";

  CheckOutcome clean = run_check(file);
  auto* completed = std::get_if<CheckOutcome::Completed>(&clean.value);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->errors.error_count, 0);

  fake.write("p/src/core/a.bdl", "fn a() {\n  x //! error 1203 mismatched types\n}\n");
  // `app` depends on `core`, so this error must stay out of the count while `core` fails: one
  // error is expected, not two.
  fake.write("p/src/app/b.bdl", "fn b() {\n  //! error 1 hidden by the failing dependency\n}\n");
  CheckOutcome broken = run_check(file);
  completed = std::get_if<CheckOutcome::Completed>(&broken.value);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->errors.error_count, 1);
  ASSERT_EQ(completed->errors.errors.size(), 1u);
  // The path is relative to the project directory, not to the test's root.
  EXPECT_EQ(completed->errors.errors[0].line(), "src/core/a.bdl:2:5-2:36: mismatched types");

  std::vector<x::json::Json> runs = fake.runs();
  // One run for each call of run_check above. The check runs in the project directory `p`, even
  // though the file lies two levels deeper.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(x::json::to_string(*runs[0].find("argv")),
            R"(["tarn","check","--json","--diagnostic-limit","1000"])");
  EXPECT_EQ(*runs[0].find("cwd"), x::json::Json(fake.dir.path + "/p"));
}

// Covers a failure status under three conditions: with messages, which are joined by "; "; without
// messages, which gives the fallback text; and with counted errors, which is no longer a Failed
// outcome.
TEST(BuildCheckTest, FailedWithoutErrorCounts) {
  FakeToolchain fake;
  write_project(fake);
  const std::string file = fake.dir.path + "/p/src/core/a.bdl";
  fake.write("p/.fake_toolchain.json",
             R"({"check":{"prebuild_failure":["fetch failed","lock stale"]}})");
  CheckOutcome outcome = run_check(file);
  auto* failed = std::get_if<CheckOutcome::Failed>(&outcome.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->message, "fetch failed; lock stale");

  fake.write(
      "p/.fake_toolchain.json",
      R"({"check":{"exit":4,"output":"{\"status\":\"failure\",\"diagnostics\":[{\"level\":\"warning\",\"message\":\"w\"}],\"messages\":[],\"summary\":{\"diagnostic_errors\":0,\"diagnostic_warnings\":1}}"}})");
  outcome = run_check(file);
  // The earlier pointer referred into the old value of `outcome`, so it has to be fetched again
  // after the assignment.
  failed = std::get_if<CheckOutcome::Failed>(&outcome.value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 4);
  // A Failed outcome still carries the warnings that were listed.
  EXPECT_EQ(failed->errors.warnings.size(), 1u);
  EXPECT_EQ(failed->message,
            "tarn reported failure without a message (a pre-build step may have failed)");

  fake.write(
      "p/.fake_toolchain.json",
      R"({"check":{"output":"{\"status\":\"failure\",\"diagnostics\":[],\"messages\":[],\"summary\":{\"diagnostic_errors\":3,\"diagnostic_warnings\":0}}"}})");
  // The summary counts 3 errors although no diagnostic is listed; the count alone makes this
  // Completed.
  EXPECT_TRUE(std::holds_alternative<CheckOutcome::Completed>(run_check(file).value));
}

// Standard error shares the pipe with the JSON, so a single note there spoils the document. The
// flood is one character past the 20000000 that check accepts. In the last row the output has
// ended but the child has not: end of input is not enough, and the deadline also covers the wait
// for the exit.
TEST(BuildCheckTest, UnavailableOutcomes) {
  FakeToolchain fake;
  write_project(fake);
  const std::string file = fake.dir.path + "/p/src/core/a.bdl";
  struct Case {
    const char* name;
    std::string control;
    std::string reason;
  } cases[] = {
      {"stray standard error", R"({"check":{"stderr":"note: cache warm\n"}})",
       "tarn check did not produce a JSON result"},
      {"not JSON", R"({"check":{"output":"Segmentation fault\n","exit":139}})",
       "tarn check did not produce a JSON result"},
      {"byte-order mark before the document", R"({"check":{"output_hex":"efbbbf7b7d"}})",
       "tarn check did not produce a JSON result"},
      {"invalid UTF-8", R"({"check":{"output_hex":"7bff7d"}})",
       "tarn check did not produce a JSON result"},
      {"past the cap", R"({"check":{"flood":20000001,"flood_only":true}})",
       "tarn check output exceeded the capture budget"},
      {"hang", R"({"check":{"hang":true}})", "timed out"},
      {"output closed, child still running", R"({"check":{"output":"{}","close_and_hang":true}})",
       "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write("p/.fake_toolchain.json", c.control);
    toolchain_deadlines().check_ms = hangs(c.control) ? 1500 : 30000;
    EXPECT_EQ(unavailable_reason(run_check(file)), c.reason);
  }
  // Comes after the loop because each row needs the fake to be found by name.
  fake.remove_from_path();
  EXPECT_EQ(unavailable_reason(run_check(file)), "failed to run");
}

// Two separate reasons for NoProject: `loose/a.bdl` is relevant but has no project file above it,
// and `p/tarn.mod.json` lies in a project but is not relevant. The first holds only while no
// directory above the fake's own contains a project file.
TEST(BuildCheckTest, NothingRunsOutsideAProject) {
  FakeToolchain fake;
  fake.write("loose/a.bdl", "");
  EXPECT_TRUE(std::holds_alternative<CheckOutcome::NoProject>(
      run_check(fake.dir.path + "/loose/a.bdl").value));
  write_project(fake);
  EXPECT_TRUE(std::holds_alternative<CheckOutcome::NoProject>(
      run_check(fake.dir.path + "/p/tarn.mod.json").value));
  EXPECT_TRUE(fake.runs().empty());
}

std::string repeat(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += unit;
  return text;
}

// `result` is the text that the summary is appended to; the return value is the whole text, not
// just the addition.
std::string summary_of(const std::string& path, const std::string& result) {
  std::string text;
  run_in_loop([&]() -> Async<void> {
    std::string target = path;
    std::string answer = result;
    text = co_await append_summary(std::move(target), std::move(answer));
  });
  return text;
}

TEST(ShortCheckSummaryTest, AppendedTexts) {
  FakeToolchain fake;
  write_project(fake);
  const std::string file = fake.dir.path + "/p/src/core/a.bdl";
  // An irrelevant path returns the text unchanged and starts nothing.
  EXPECT_EQ(summary_of(fake.dir.path + "/p/notes.txt", "wrote"), "wrote");
  EXPECT_TRUE(fake.runs().empty());

  struct Case {
    const char* name;
    std::string control;
    std::string appended;
  } cases[] = {
      {"clean and silent", R"({"summary":{"output":""}})", "\ntarn check:"},
      {"exit 1 with a diagnostic", R"({"summary":{"output":"error: x\n","exit":1}})",
       "\ntarn check:\nexit=1\nerror: x\n"},
      {"negative status", R"({"summary":{"output":"","signal":9}})", "\ntarn check:\nexit=-9"},
      {"past 12000 characters", R"({"summary":{"flood":12001,"flood_only":true,"hang":0}})",
       "\ntarn check:\nexit=cancelled\noutput_limit_reached=true\n" + std::string(12000, 'x')},
      {"multi-byte characters at the cap",
       R"({"summary":{"flood":12001,"flood_only":true,"flood_unit":"\u00e9"}})",
       "\ntarn check:\nexit=cancelled\noutput_limit_reached=true\n" + repeat("\u00e9", 12000)},
      {"invalid UTF-8 and a BOM kept", R"({"summary":{"output_hex":"efbbbf61ff62"}})",
       "\ntarn check:\n\ufeffa\ufffdb"},
      {"hang", R"({"summary":{"hang":true}})", "\ntarn check: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write("p/.fake_toolchain.json", c.control);
    toolchain_deadlines().check_ms = hangs(c.control) ? 1500 : 30000;
    EXPECT_EQ(summary_of(file, "wrote"), "wrote" + c.appended);
  }
  std::vector<x::json::Json> runs = fake.runs();
  // The last recorded run is the loop's final row. The summary uses the plain output with a limit
  // of 1, not the JSON form that check requests.
  EXPECT_EQ(x::json::to_string(*runs.back().find("argv")),
            R"(["tarn","check","--diagnostic-limit","1"])");
  // An empty control object lifts the overrides, so the fake checks the project files themselves
  // and prints its own counts.
  fake.write("p/.fake_toolchain.json", "{}");
  EXPECT_EQ(summary_of(file, "wrote"), "wrote\ntarn check:\n0 error(s), 0 warning(s)\n");
  fake.remove_from_path();
  EXPECT_EQ(summary_of(file, "wrote"), "wrote\ntarn check: failed to run");
}

// An error from the project lookup is swallowed here and the text comes back without any `tarn
// check` line, unlike in check, which lets such an error through.
TEST(ShortCheckSummaryTest, FailingLookupLeavesTheTextAlone) {
  FakeToolchain fake;
  // A regular file where the walk expects a directory: the existence test fails with ENOTDIR.
  fake.write("file", "");
  EXPECT_EQ(summary_of(fake.dir.path + "/file/sub/a.bdl", "wrote"), "wrote");
  EXPECT_TRUE(fake.runs().empty());
}

}  // namespace
}  // namespace agent_tool::internal::auto_check

/*
 * Pins the observable text of the review code: the problems reported for bad submissions, the key
 * order of written JSON, the digest, the task wording, the schema and the prompts. Two helpers
 * assemble submission JSON as plain strings, which lets a case contain shapes the typed structs
 * could not express, such as a null line. Many expectations compare exact strings, so a change of
 * wording or line wrapping in the code must be repeated here.
 */
#include "agent_review/review.h"

#include <gtest/gtest.h>

namespace {

using namespace agent_review;
using x::json::Json;

// The extra text lands just before the closing brace, so it has to start with a comma, as in
// ,"line":null. Values are pasted without escaping and must not contain quotes or backslashes.
std::string finding(const std::string& severity, const std::string& title,
                    const std::string& extra = "") {
  return R"({"file":"a.bdl","severity":")" + severity + R"(","category":"c","title":")" + title +
         R"(","detail":"d")" + extra + "}";
}

// Joins ready-made finding objects with commas into a complete submission. The stats block is
// fixed and says 0 findings however many are passed; the valid case still succeeds because that
// number is not checked against the list.
std::string report(const std::vector<std::string>& findings, const std::string& summary = "ok",
                   int version = 1) {
  std::string list;
  for (size_t i = 0; i < findings.size(); ++i)
    list += (i ? "," : "") + findings[i];
  return R"({"schema_version":)" + std::to_string(version) +
         R"(,"scope":{"base":"b","head":"HEAD","files":["a.bdl"]},"findings":[)" + list +
         R"(],"summary":")" + summary +
         R"(","stats":{"files_reviewed":1,"findings":0,"build":"ok","tests":"ok"}})";
}

// Table-driven: each case holds a submission and the exact problems expected, in order. An empty
// problem list means the submission must be accepted.
TEST(ReviewReport, SubmissionProblems) {
  // Left open on purpose. Each case appends the path, the message and the closing "))"; for an
  // error at the root the path is empty, so the comma follows directly.
  const std::string prefix = "invalid review report JSON: JsonDecodeError((";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> problems;
  };
  // Decode failures expect a single problem because checking stops there, while the case with
  // several empty fields decodes and so expects six. That case also fixes the order: version
  // first, then severity, file, title, category and detail of the finding.
  const Case cases[] = {
      {"valid, line and suggestion left out", report({finding("high", "t")}), {}},
      {"critical is no severity",
       report({finding("critical", "t")}),
       {"finding 't': invalid severity 'critical'"}},
      {"line null",
       report({finding("low", "a"), finding("low", "b", R"(,"line":null)")}),
       {prefix + "/findings/1/line, Int::from_json: expected number))"}},
      {"severity of the third finding",
       report({finding("low", "a"), finding("low", "b"),
               R"({"file":"f","severity":1,"category":"c","title":"t","detail":"d"})"}),
       {prefix + "/findings/2/severity, String::from_json: expected string))"}},
      {"blank file passes, blank summary does not",
       report({R"({"file":" ","severity":"nit","category":"c","title":"t","detail":"d"})"}, " "),
       {"summary must not be empty"}},
      {"empty fields of one finding, in order",
       report({R"({"file":"","severity":"Low","category":"","title":"","detail":""})"}, "s", 2),
       {"schema_version must be 1, got 2", "finding '': invalid severity 'Low'",
        "a finding has an empty file path", "a finding has an empty title",
        "finding '': empty category", "finding '': empty detail"}},
      {"scope missing a field",
       R"({"schema_version":1,"scope":{"base":"b","files":[]},"findings":[],"summary":"s",)"
       R"("stats":{"files_reviewed":1,"findings":0,"build":"","tests":""}})",
       {prefix + "/scope, Missing field head))"}},
      {"stats not an object",
       R"({"schema_version":1,"scope":{"base":"b","head":"h","files":[]},"findings":[],)"
       R"("summary":"s","stats":[]})",
       {prefix + "/stats, Expected object to deserialize ReviewStats))"}},
      {"not an object", "7", {prefix + ", Expected object to deserialize ReviewReport))"}},
  };
  for (const Case& c : cases) {
    agent_kind::Accepted<ReviewReport> result = parse_submission(x::json::parse(c.input));
    if (c.problems.empty()) {
      EXPECT_TRUE(std::holds_alternative<ReviewReport>(result)) << c.name;
    } else {
      // An ASSERT, since std::get on the wrong alternative would throw on the next line and hide
      // which case failed.
      ASSERT_TRUE(std::holds_alternative<agent_kind::Problems>(result)) << c.name;
      EXPECT_EQ(std::get<agent_kind::Problems>(result), c.problems) << c.name;
    }
  }
}

// The input places suggestion before line, and both after detail. The output must show line right
// after file and suggestion last, which proves that the order comes from to_json and not from the
// input.
TEST(ReviewReport, JsonFormKeepsOrder) {
  ReviewReport value = ReviewReport::from_json(
      x::json::parse(report({finding("nit", "t", R"(,"suggestion":"s","line":4)")})), "");
  EXPECT_EQ(x::json::to_string(value.to_json()),
            R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":["a.bdl"]},)"
            R"("findings":[{"file":"a.bdl","line":4,"severity":"nit","category":"c","title":"t",)"
            R"("detail":"d","suggestion":"s"}],"summary":"ok","stats":{"files_reviewed":1,)"
            R"("findings":0,"build":"ok","tests":"ok"}})");
}

TEST(ReviewDigest, CountsFindingsAndBlockers) {
  ReviewReport empty;
  // The tab must become a space and the trailing newline must vanish, so that the summary cannot
  // break the one-line header.
  empty.summary = "all\tfine\n";
  EXPECT_EQ(ReviewReport::digest(empty), "[review] worktree audit: 0 finding(s) — all fine");

  ReviewReport many;
  many.summary = "two blockers";
  // Only the first two findings are blockers and only the first has a line number, so the expected
  // text covers entries both with and without the ":7" suffix.
  for (int i = 0; i < 25; ++i) {
    Finding item;
    item.file = "f" + std::to_string(i) + ".bdl";
    item.severity = i < 2 ? "blocker" : "low";
    item.title = "t" + std::to_string(i);
    if (i == 0) item.line = 7;
    many.findings.push_back(item);
  }
  std::string digest = ReviewReport::digest(many);
  std::string expected =
      "[review] worktree audit: 25 finding(s) (2 blocker, 0 high) — two blockers"
      "\n- [blocker] f0.bdl:7 — t0\n- [blocker] f1.bdl — t1";
  // Starts at 2 because the two blockers are already in the expected text, and stops at the limit
  // of ten lines. The remaining 25 - 10 = 15 findings appear only in the count.
  for (int i = 2; i < 10; ++i)
    expected += "\n- [low] f" + std::to_string(i) + ".bdl — t" + std::to_string(i);
  expected +=
      "\n+15 more finding(s) in the audit\nA blocker means the audited claim does NOT hold: "
      "address it or explain why the audit is wrong before finishing.";
  EXPECT_EQ(digest, expected);
}

// Uses a summary and titles well beyond their limits to show that each is shortened on its own,
// before the overall cap comes into play.
TEST(ReviewDigest, LongFindingsAreCutToOneLineEach) {
  ReviewReport report;
  report.summary = std::string(400, 's');
  for (int i = 0; i < 12; ++i) {
    Finding item;
    item.file = std::string(150, 'f');
    item.severity = "high";
    item.title = std::string(300, 't');
    report.findings.push_back(item);
  }
  std::string digest = ReviewReport::digest(report);
  // A summary brief of 161 and ten lines of 201 stay well under the 4,000 cap.
  EXPECT_EQ(digest.find("digest cap reached"), std::string::npos);
  // The cut falls at 200 characters: "[high] " takes 7, the path 150 and the dash with its spaces
  // 3, which leaves 40 for the title, followed by the ellipsis.
  EXPECT_NE(
      digest.find("\n- [high] " + std::string(150, 'f') + " — " + std::string(40, 't') + "…\n"),
      std::string::npos);
  EXPECT_NE(digest.find("\n+2 more finding(s) in the audit"), std::string::npos);
  // No finding is a blocker here, yet the zero is printed because the high count alone brings up
  // the parenthesis.
  EXPECT_TRUE(digest.starts_with("[review] worktree audit: 12 finding(s) (0 blocker, 12 high) — "));
}

TEST(ReviewTask, Texts) {
  EXPECT_TRUE(review_task("main", std::nullopt)
                  .starts_with("Review the code changes between main and HEAD in the current "
                               "repository.\n\nSteps:\n1. Run `git diff main...HEAD` and `git "
                               "diff --name-only main...HEAD` to see t"));
  // The match runs on into "Steps:", so it also fixes the single blank line between the lab
  // paragraph and the list.
  std::string with_lab = review_task("main", "/lab");
  EXPECT_NE(with_lab.find("\nYour scratch lab (writable): /lab\nCreate files and projects THERE "
                          "and run any tarn command there to\nverify a claim empirically before "
                          "reporting it. The checkout under\nreview stays read-only.\n\nSteps:"),
            std::string::npos);
  // Begins with a newline because the audit text puts one before its closing instruction, whether
  // or not a lab paragraph comes first.
  const std::string closing =
      "\nAudit the current worktree against the goal's own criteria and\nsubmit_review once, with "
      "scope.head = \"WORKTREE\".";
  // Compares the whole text for the smallest input, with neither baseline nor lab. This catches
  // stray or missing blank lines that the substring checks below would let through.
  EXPECT_EQ(audit_task("tests pass", std::nullopt, std::nullopt),
            "The criteria under audit (a standing goal, or the caller's stated\nfocus):\ntests "
            "pass\n\nNo baseline was captured for this goal: audit the worktree on its\nown terms "
            "(`git status --porcelain`, working-tree diffs, the files).\n" +
                closing);
  EXPECT_NE(audit_task("g", GoalBaseline{"abc", true}, std::nullopt)
                .find("The worktree sat on commit abc when this goal was set,\nand was ALREADY "
                      "DIRTY then — `git diff abc` overstates"),
            std::string::npos);
  // Combines a clean baseline with a lab, so that the seams on both sides of the lab paragraph are
  // tested: a blank line before it and a single newline after it.
  std::string clean = audit_task("g", GoalBaseline{"abc", false}, "/lab");
  EXPECT_NE(clean.find("The worktree sat on commit abc (clean) when this goal\nwas set:"),
            std::string::npos);
  EXPECT_NE(clean.find("worktree itself is what you audit.\n\nYour scratch lab (writable): /lab"),
            std::string::npos);
  EXPECT_TRUE(clean.ends_with("The worktree under\naudit stays read-only." + closing));
}

TEST(ReviewTool, SchemaAndPrompts) {
  std::string schema = x::json::to_string(report_schema());
  EXPECT_TRUE(schema.starts_with(R"({"type":"object","properties":{"schema_version":{"type":)"
                                 R"("integer"},"scope":{"type":"object","properties":{"base":)"));
  // Repeats the severity names in order, so a change to severities() has to be made here as well.
  EXPECT_NE(schema.find(R"("severity":{"type":"string","enum":["blocker","high","medium","low",)"
                        R"("nit"]})"),
            std::string::npos);
  EXPECT_TRUE(
      schema.ends_with(R"("required":["schema_version","scope","findings","summary","stats"]})"));
  // The schema carries no description keys; explanatory text for the model sits in the submit
  // tool's own description.
  EXPECT_EQ(schema.find("description"), std::string::npos);
  // The cell is a shared pointer to an empty optional. Only the tool's name is read here, so
  // nothing is submitted and the cell stays empty.
  auto cell = std::make_shared<std::optional<ReviewReport>>();
  EXPECT_EQ(submit_review_tool(cell).name, "submit_review");

  EXPECT_TRUE(review_prompt().starts_with(
      "You are Skerry in code-review mode. You review code changes; you do not modify them."));
  EXPECT_TRUE(audit_prompt().starts_with("You are Skerry in audit mode."));
  // Taking addresses works because both functions return references to statics, not temporaries.
  for (const std::string* prompt : {&review_prompt(), &audit_prompt()}) {
    EXPECT_NE(prompt->find("Principles:"), std::string::npos);
    EXPECT_NE(prompt->find("## Running Commands"), std::string::npos);
    // Checks the very end of each prompt, where the text about unavailable resources must come
    // last, including its final newline.
    EXPECT_TRUE(prompt->ends_with(
        "There is no standalone `read` tool.\nIf bundled resources are unavailable,\nuse an "
        "available workspace script or a bounded inline `@fs.read_file` program.\n"));
  }
  EXPECT_NE(review_prompt().find("Report, do not rewrite. You have no edit tools. Point at "
                                 "exact file:line."),
            std::string::npos);
  EXPECT_NE(audit_prompt().find("Hunt specifically for VACUOUS success: tests that assert "
                                "nothing,\n  hardcoded outputs"),
            std::string::npos);
}

}  // namespace

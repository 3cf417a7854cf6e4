/*
 * Pins the texts and JSON forms that the explore kind shows to the model or accepts from it.
 * Submissions go through parse_submission, so decoding and validation are tested together, and
 * messages are compared word for word. The remaining tests cover serialization, the task text, the
 * submit tool's definition and the assembled system prompt. No test starts an agent turn, so
 * run_child is not exercised here. A changed limit, message or prompt sentence usually needs a
 * matching change below.
 */
#include "agent_explore/explore.h"

#include <gtest/gtest.h>

namespace {

using namespace agent_explore;
using x::json::Json;

// citations(2) gives [{"file":"f0"},{"file":"f1"}]. `extra` is placed before the closing bracket
// as it stands, so it must bring its own leading comma when count is above zero.
std::string citations(int count, const std::string& extra = "") {
  std::string text = "[";
  for (int i = 0; i < count; ++i)
    text += std::string(i ? "," : "") + R"({"file":"f)" + std::to_string(i) + R"("})";
  return text + extra + "]";
}

// `answer` is spliced in without escaping, so it must not hold quotes, backslashes or control
// characters. `more` adds further keys and must start with a comma.
std::string report(const std::string& answer, const std::string& cites,
                   const std::string& more = "") {
  return R"({"schema_version":1,"answer":")" + answer + R"(","citations":)" + cites + more + "}";
}

// Each case gives a raw submission and the exact problem list it should produce. A decode failure
// yields one entry, because validation is then skipped; validation can yield several.
TEST(ExploreReport, SubmissionProblems) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> problems;
  };
  const std::string a8000(8000, 'a');
  // The error's path follows the two parentheses. At the top level it is empty, which is why those
  // expectations continue with ", Missing field".
  const std::string prefix = "invalid explore report JSON: JsonDecodeError((";
  // An empty problem list means the submission must be accepted. The version 1.9 case belongs
  // there: the integer decoder cuts it to 1, which then passes the version check.
  const Case cases[] = {
      {"minimal", report("yes", "[]"), {}},
      {"answer and citations at their limits", report(a8000, citations(20)), {}},
      {"answer one past",
       report(a8000 + "b", "[]"),
       {"answer exceeds 8000 chars (8001); tighten it"}},
      {"21 citations, one empty file",
       report("x", citations(20, R"(,{"file":""})")),
       {"at most 20 citations (21 given); keep the strongest",
        "a citation has an empty file path"}},
      {"version and blank answer",
       R"({"schema_version":2,"answer":" ","citations":[]})",
       {"schema_version must be 1, got 2", "answer must not be empty"}},
      {"fraction truncated", R"({"schema_version":1.9,"answer":"a","citations":[]})", {}},
      {"version as text",
       R"({"schema_version":"1","answer":"a","citations":[]})",
       {prefix + "/schema_version, Int::from_json: expected number))"}},
      {"unresolved null",
       report("a", "[]", R"(,"unresolved":null)"),
       {prefix + "/unresolved, String::from_json: expected string))"}},
      {"missing answer",
       R"({"schema_version":1,"citations":[]})",
       {prefix + ", Missing field answer))"}},
      {"missing answer and citations",
       R"({"schema_version":1})",
       {prefix + ", Missing field citations))"}},
      {"missing everything", R"({})", {prefix + ", Missing field schema_version))"}},
      {"not an object", R"("x")", {prefix + ", Expected object to deserialize ExploreReport))"}},
      {"citation file of the wrong type",
       report("a", R"([{"file":"a"},{"file":3}])"),
       {prefix + "/citations/1/file, String::from_json: expected string))"}},
      {"citation without file",
       report("a", R"([{"line":3}])"),
       {prefix + "/citations/0, Missing field file))"}},
      {"citation line null",
       report("a", R"([{"file":"a","line":null}])"),
       {prefix + "/citations/0/line, Int::from_json: expected number))"}},
      {"blank file passes, long file and note fail",
       report("a", R"([{"file":" "},{"file":")" + std::string(301, 'f') + R"(","note":")" +
                       std::string(201, 'n') + R"("}])"),
       {"a citation file path exceeds 300 chars", "a citation note exceeds 200 chars"}},
      {"note and file at their limits",
       report("a", R"([{"file":")" + std::string(300, 'f') + R"(","note":")" +
                       std::string(200, 'n') + R"("}])"),
       {}},
      {"unresolved past its limit",
       report("a", "[]", R"(,"unresolved":")" + std::string(1001, 'u') + "\""),
       {"unresolved exceeds 1000 chars"}},
      // Characters are UTF-16 units: 4000 two-unit characters make 8000.
      {"surrogate pairs count twice",
       [] {
         std::string answer;
         // One character more than fits: 4001 times two units is 8002, the number in the message.
         // A count of code points would give 4001 and accept the answer, and a count of bytes
         // would give 16004.
         for (int i = 0; i < 4001; ++i)
           answer += "\xF0\x9F\x98\x80";
         return report(answer, "[]");
       }(),
       {"answer exceeds 8000 chars (8002); tighten it"}},
  };
  for (const Case& c : cases) {
    agent_kind::Accepted<ExploreReport> result = parse_submission(x::json::parse(c.input));
    if (c.problems.empty()) {
      EXPECT_TRUE(std::holds_alternative<ExploreReport>(result)) << c.name;
    } else {
      // ASSERT rather than EXPECT, because std::get below would throw on the other alternative. A
      // failure here also ends the test, so later cases do not run.
      ASSERT_TRUE(std::holds_alternative<agent_kind::Problems>(result)) << c.name;
      // Compares the whole vector, so the order of the problems is part of what is tested.
      EXPECT_EQ(std::get<agent_kind::Problems>(result), c.problems) << c.name;
    }
  }
}

// The input has its keys shuffled and an unknown `extra`. Decoding ignores the unknown key, and
// to_json writes its own fixed order whatever the input order was.
TEST(ExploreReport, JsonFormKeepsOrderAndOmitsAbsentKeys) {
  Json input = x::json::parse(
      R"({"unresolved":"u","citations":[{"note":"n","file":"a.bdl","line":3},{"file":"b"}],)"
      R"("answer":"yes","schema_version":1,"extra":true})");
  ExploreReport report = ExploreReport::from_json(input, "");
  EXPECT_EQ(x::json::to_string(report.to_json()),
            R"({"schema_version":1,"answer":"yes","citations":[{"file":"a.bdl","line":3,)"
            R"("note":"n"},{"file":"b"}],"unresolved":"u"})");
  // Clearing the optional must remove the key itself; a null value would still contain the
  // searched name.
  report.unresolved.reset();
  EXPECT_EQ(x::json::to_string(report.to_json()).find("unresolved"), std::string::npos);
}

TEST(ExploreTask, Pieces) {
  // Full comparison fixes the blank lines between the pieces, which come from line feeds in two
  // separate appends.
  EXPECT_EQ(explore_task("Where?", std::nullopt, std::nullopt),
            "Question:\nWhere?\n\nAnswer the question and submit_answer, with citations.");
  EXPECT_EQ(explore_task("Where?", "src/", std::nullopt),
            "Question:\nWhere?\n\nThe caller suggests starting from:\nsrc/\n\nAnswer the "
            "question and submit_answer, with citations.");
  std::string with_lab = explore_task("Q", std::nullopt, "/tmp/lab");
  // Only the start and end of the lab text are pinned, so the wording of the advice between them
  // can change without touching this test.
  EXPECT_TRUE(
      with_lab.starts_with("Question:\nQ\n\nYour scratch lab (writable): /tmp/lab\nCreate "
                           "files and projects THERE"))
      << with_lab;
  // Just one line feed stands before "Answer" here, while the forms without a lab have a blank
  // line.
  EXPECT_TRUE(
      with_lab.ends_with("The workspace itself\nstays read-only.\nAnswer the question and "
                         "submit_answer, with citations."));
}

TEST(ExploreTool, SchemaAndDefinition) {
  // Compared as text, so key order counts, and the 8000 and 20 in it must follow answer_limit and
  // citation_limit.
  EXPECT_EQ(x::json::to_string(report_schema()),
            R"({"type":"object","properties":{"schema_version":{"type":"integer"},)"
            R"("answer":{"type":"string","description":"The complete answer, at most 8000 )"
            R"(characters."},"citations":{"type":"array","items":{"type":"object","properties":)"
            R"({"file":{"type":"string"},"line":{"type":"integer"},"note":{"type":"string"}},)"
            R"("required":["file"]},"description":"Supporting references, at most 20."},)"
            R"("unresolved":{"type":"string","description":"What could not be determined, )"
            R"(stated plainly."}},"required":["schema_version","answer","citations"]})");
  // The cell starts out holding no report. Only the definition is inspected; the executor is not
  // run.
  auto cell = std::make_shared<std::optional<ExploreReport>>();
  agent_tool::AgentToolDefinition tool = submit_answer_tool(cell);
  EXPECT_EQ(tool.name, "submit_answer");
  // capture_tool sets this flag for every submit tool it builds.
  EXPECT_TRUE(tool.control);
  EXPECT_FALSE(tool.concurrent || tool.program_callable || tool.approval_gated);
  EXPECT_TRUE(tool.description.starts_with("Submit the final explore report and end the run."));
}

// Checks the embedded prompt text and the places where kind_prompt joins its parts.
TEST(ExplorePrompt, OpeningAndInsertions) {
  const std::string& prompt = system_prompt();
  EXPECT_TRUE(prompt.starts_with("You are Skerry in explore mode: a read-only scout."));
  for (const char* heading :
       {"Where API truth lives, in order:", "Rules:", "VERIFY BY EXPERIMENT", "Answer EARLY",
        "Do not finish with plain text.", "## Running Commands", "## Reading files"}) {
    EXPECT_NE(prompt.find(heading), std::string::npos) << heading;
  }
  // The rule has no line feed of its own, so the two expected here show the join at work: one
  // closes its line and one makes the blank line before the next heading.
  EXPECT_NE(prompt.find("A snippet is bound by the same rule as the rest of your work: the "
                        "scratch lab\nis the one place it may write.\n\n## Reading files"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("There is no standalone `read` tool.\n"));
  // This sentence is unavailable_resources_line, meant for kinds that pass it as an insert;
  // explore passes an empty reading insert.
  EXPECT_EQ(prompt.find("If bundled resources are unavailable"), std::string::npos);
}

}  // namespace

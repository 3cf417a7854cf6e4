/*
 * Checks the submission rules, the validator tool and the prompt texts of the pattern repair kind
 * without running a model. The submission tests call the parsing function directly with a chosen
 * last validated text. The validator tests write a small Python script, name it in the environment
 * variable the code reads, and run the real process path, so they need /usr/bin/python3. Because
 * that variable belongs to the whole process, each test removes it again once its run is over.
 */
#include "agent_pattern_repair/pattern_repair.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testing/loop.h"

namespace {

using namespace agent_pattern_repair;
using x::json::Json;

// Each case gives the submitted JSON, the text validated last, if any, and the full list of
// problems expected; an empty list means the submission is accepted.
TEST(PatternRepairSubmission, Rules) {
  const std::optional<std::string> a = "A";
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> validated;
    std::vector<std::string> problems;
  };
  // Shared start of the decoding errors. What follows is the path, empty for the top level, then
  // the reason.
  const std::string prefix = "invalid pattern repair report: JsonDecodeError((";
  // The cases also fix which check wins: the missing validation comes before decoding, and
  // decoding and value problems come before the comparison. In the "too large" case the validated
  // text equals the 8001 characters submitted, so size is the only reason for refusal, and both
  // fields are reported.
  const Case cases[] = {
      {"nothing validated",
       R"({"candidate_pattern":"A","message":"m"})",
       std::nullopt,
       {"validate_pattern must succeed before submit_pattern_repair"}},
      {"nothing validated, not even decoded",
       "7",
       std::nullopt,
       {"validate_pattern must succeed before submit_pattern_repair"}},
      {"the validated text with an empty message",
       R"({"candidate_pattern":"A","message":""})",
       a,
       {}},
      {"another text",
       R"({"candidate_pattern":" A ","message":""})",
       a,
       {"candidate_pattern must match the last validated pattern"}},
      {"blank candidate: its own problem only",
       R"({"candidate_pattern":"  ","message":""})",
       a,
       {"candidate_pattern must not be empty"}},
      {"both keys missing", R"({})", a, {prefix + ", Missing field message))"}},
      {"candidate missing",
       R"({"message":"m"})",
       a,
       {prefix + ", Missing field candidate_pattern))"}},
      {"not an object",
       R"([])",
       a,
       {prefix + ", Expected object to deserialize PatternRepairReport))"}},
      {"message of the wrong type",
       R"({"candidate_pattern":"A","message":1})",
       a,
       {prefix + "/message, String::from_json: expected string))"}},
      {"too large",
       R"({"candidate_pattern":")" + std::string(8001, 'x') + R"(","message":")" +
           std::string(8001, 'm') + R"("})",
       std::string(8001, 'x'),
       {"candidate_pattern is too large", "message is too large"}},
  };
  for (const Case& c : cases) {
    auto result = parse_pattern_repair_submission(x::json::parse(c.input), c.validated);
    if (c.problems.empty()) {
      EXPECT_TRUE(std::holds_alternative<PatternRepairReport>(result)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<agent_kind::Problems>(result)) << c.name;
      // Compares the whole list, so an additional problem fails the case as well.
      EXPECT_EQ(std::get<agent_kind::Problems>(result), c.problems) << c.name;
    }
  }
}

// Keeps the script in a temporary directory that also serves as the workspace root. The directory
// lasts as long as this object, so the object must outlive the parser run.
struct ValidatorRun {
  testing_support::TempDir dir;

  // Runs validate_pattern with a python validator whose body is `body`; the answer and the cell.
  std::pair<agent_tool::ToolOutput, std::optional<std::string>> validate(
      const std::string& body, const std::string& pattern) {
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // completely written before Python opens it.
    std::ofstream(dir / "v.py") << "import sys\n" << body;
    std::string config = x::json::to_string(Json::object(
        {{"command", "/usr/bin/python3"}, {"prefix_args", Json::array({dir / "v.py"})}}));
    ::setenv("HALYARD_PATTERN_REPAIR_VALIDATOR", config.c_str(), 1);
    // Starts with an old value so that the refused cases prove the cell is emptied. Starting
    // empty, they would pass even if nothing cleared it.
    auto cell = std::make_shared<std::optional<std::string>>("earlier");
    auto output = std::make_shared<agent_tool::ToolOutput>();
    Json arguments = Json::object({{"pattern", pattern}});
    std::string root = dir.path;
    // The output is shared with the coroutine through a pointer, and the other values are captured
    // by copy.
    testing_support::run_in_loop([output, arguments, root, cell]() -> async::Async<void> {
      // Captures are const inside this lambda, so local copies are made that can be moved into the
      // call.
      Json call = arguments;
      std::string where = root;
      agent_tool::ToolAction action =
          co_await validate_pattern_tool_action(std::move(call), std::move(where), cell);
      *output = *action.if_output();
    });
    ::unsetenv("HALYARD_PATTERN_REPAIR_VALIDATOR");
    return {*output, *cell};
  }
};

TEST(PatternValidator, OutcomesAndDiagnostics) {
  struct Case {
    std::string name;
    std::string body;
    std::string pattern;
    std::string answer;
    bool is_error;
    bool validated;
  };
  // What a diagnostic over the limit looks like: 1000 characters and three dots, 1003 in total.
  const std::string long_diagnostic = std::string(1000, 'd') + "...";
  // In the output cap case the script writes 1048575 single bytes, one less than the cap of 1 <<
  // 20, and then two-byte characters. The cap keeps only the first half of the next character. If
  // that half were not dropped, the output would count as invalid UTF-8 and the call would throw
  // instead of giving a diagnostic.
  const Case cases[] = {
      {"valid", "sys.exit(0)\n", " p ", R"({"valid":true})", false, true},
      {"diagnostic trimmed", "sys.stderr.write('\\n  bad  \\n')\nsys.exit(1)\n", "p",
       R"({"valid":false,"diagnostic":"bad"})", false, false},
      {"standard output when error is empty", "print(' out ')\nsys.exit(2)\n", "p",
       R"({"valid":false,"diagnostic":"out"})", false, false},
      {"no output", "sys.exit(1)\n", "p",
       R"({"valid":false,"diagnostic":"Pattern validation failed without a diagnostic."})", false,
       false},
      {"diagnostic cut", "sys.stderr.write('d' * 1500)\nsys.exit(1)\n", "p",
       R"({"valid":false,"diagnostic":")" + long_diagnostic + "\"}", false, false},
      {"diagnostic whose last character the output cap cut",
       "sys.stderr.buffer.write(b'd' * 1048575 + b'\\xc3\\xa9' * 10)\nsys.exit(1)\n", "p",
       R"({"valid":false,"diagnostic":")" + long_diagnostic + "\"}", false, false},
      {"pattern at its limit", "sys.exit(0)\n", std::string(8000, 'p'), R"({"valid":true})", false,
       true},
      {"pattern past its limit", "sys.exit(0)\n", std::string(8001, 'p'),
       "validate_pattern requires a non-empty pattern within the size limit.", true, false},
      {"blank pattern", "sys.exit(0)\n", " \n",
       "validate_pattern requires a non-empty pattern within the size limit.", true, false},
  };
  for (const Case& c : cases) {
    // A fresh directory and cell for each case, so no script or result carries over.
    ValidatorRun run;
    auto [output, cell] = run.validate(c.body, c.pattern);
    EXPECT_EQ(output.text, c.answer) << c.name;
    EXPECT_EQ(output.is_error, c.is_error) << c.name;
    EXPECT_EQ(cell.has_value(), c.validated) << c.name;
    if (c.validated) {
      // The cell must hold the pattern exactly as sent, here " p " with its spaces, although
      // diagnostics are trimmed.
      EXPECT_EQ(*cell, c.pattern) << c.name;
    }
  }
}

// A 0xff byte cannot occur in UTF-8. Such output must end in a general exception and not in a
// PatternValidationError, because the latter would be turned into an answer for the model.
TEST(PatternValidator, OutputThatIsNotUtf8FailsTheCall) {
  ValidatorRun run;
  std::ofstream(run.dir / "v.py") << "import sys\nsys.stderr.buffer.write(b'\\xff')\nsys.exit(1)\n";
  std::string config = x::json::to_string(Json::object(
      {{"command", "/usr/bin/python3"}, {"prefix_args", Json::array({run.dir / "v.py"})}}));
  ::setenv("HALYARD_PATTERN_REPAIR_VALIDATOR", config.c_str(), 1);
  // Set only in the general handler. PatternValidationError is itself a std::exception, so its
  // handler has to come first to keep the two apart.
  bool failed = false;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    try {
      // The optional is dereferenced directly, which relies on the variable set just above being a
      // valid configuration.
      co_await run_pattern_repair_validator(*pattern_repair_validator_from_environment(), "p",
                                            run.dir.path);
    } catch (const PatternValidationError&) {
    } catch (const std::exception&) {
      failed = true;
    }
  });
  ::unsetenv("HALYARD_PATTERN_REPAIR_VALIDATOR");
  EXPECT_TRUE(failed);
}

TEST(PatternRepairTask, TextAndPrompt) {
  EXPECT_TRUE(pattern_repair_task("f(", "close it")
                  .starts_with("Current pattern:\nf(\n\nRequested repair:\nclose it\n\nApply the "
                               "smallest repair"));
  const std::string& prompt = system_prompt();
  EXPECT_TRUE(prompt.starts_with("You are a precise tarngrep Pattern Repair specialist."));
  // Each search starts where the previous heading was found, so the headings must appear in this
  // order and not merely exist.
  size_t at = 0;
  for (const char* heading :
       {"Repair procedure:", "Detailed checklist before submission:",
        "Expression-pattern syntax reference:", "Ellipsis reference:",
        "Important complete-shape examples:", "Invalid or misleading candidates:", "Reminders:"}) {
    size_t found = prompt.find(heading, at);
    EXPECT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // This kind uses its own prompt without the shared block on running commands.
  EXPECT_EQ(prompt.find("## Running Commands"), std::string::npos);
}

}  // namespace

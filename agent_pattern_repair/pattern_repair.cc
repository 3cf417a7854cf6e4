/*
 * Runs a model session that repairs one structural search pattern and yields a report with the new
 * pattern and a message. Two tools share one cell: validate_pattern clears it and refills it only
 * when the outside parser accepts a text, and submit_pattern_repair compares the submission with
 * it. A validation therefore has to succeed before a submission, and any later validation that
 * does not pass withdraws the earlier approval. The run function creates the cell, builds the task
 * and tools and leaves the turn loop to agent_kind.
 */
#include "agent_pattern_repair/pattern_repair.h"

#include <cstddef>

#include "agent_session/session.h"
#include "halyard_protocol/json_decode.h"

namespace agent_pattern_repair {

namespace internal {
// The size is given next to the bytes, so the prompt is built from a known length and not by
// looking for a terminating zero.
extern const char pattern_repair_prompt_bytes[];
extern const std::size_t pattern_repair_prompt_size;
}  // namespace internal

namespace {

using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;

// The final true marks the answer as an error for the model. A pattern the parser rejects does not
// go through here, because that is an ordinary answer.
agent_tool::ToolAction error_answer(std::string text) {
  return agent_tool::respond(std::move(text), {}, true);
}

}  // namespace

PatternRepairReport PatternRepairReport::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "PatternRepairReport"), path};
  PatternRepairReport report;
  reader.field("candidate_pattern", report.candidate_pattern);
  reader.field("message", report.message);
  // This list sets the order in which missing keys are reported, independent of the reading order
  // above: {} complains about message first, although candidate_pattern is read first.
  reader.finish({"message", "candidate_pattern"});
  return report;
}

Json PatternRepairReport::to_json() const {
  return Json::object({{"candidate_pattern", candidate_pattern}, {"message", message}});
}

std::variant<PatternRepairReport, std::string> PatternRepairReport::parse(const Json& value) {
  return agent_kind::parse_with(value,
                                "invalid pattern repair report: ", &PatternRepairReport::from_json);
}

// Collects all problems at once. An empty message is allowed, since only its length is limited.
agent_kind::Problems PatternRepairReport::validate(const PatternRepairReport& report) {
  agent_kind::Problems problems;
  if (agent_session::is_blank(report.candidate_pattern))
    problems.push_back("candidate_pattern must not be empty");
  // The limit is inclusive: a length of 8000 passes and 8001 is too large.
  if (agent_kind::text_length(report.candidate_pattern) > pattern_limit)
    problems.push_back("candidate_pattern is too large");
  if (agent_kind::text_length(report.message) > pattern_limit)
    problems.push_back("message is too large");
  return problems;
}

std::string pattern_repair_task(const std::string& pattern, const std::string& instruction) {
  return "Current pattern:\n" + pattern + "\n\nRequested repair:\n" + instruction +
         "\n\nApply the smallest repair that satisfies the request. Preserve fixed\ncallees, "
         "operators, labels, argument order and arity. If the current\npattern is an incomplete "
         "fragment, complete its surrounding Brindle\nexpression first. If a metavariable is "
         "needed, choose its legal kind\nexplicitly. Never submit an ellipsis as a substitute "
         "for a missing match\narm or expression body. Call submit_pattern_repair now with the "
         "complete\ncandidate pattern and one short explanation.";
}

// Answers the model in one of three ways: {"valid":true}, {"valid":false} with a diagnostic, or an
// error answer when the arguments are unusable or the parser could not give a verdict. The
// arguments are taken by value so that they live in the coroutine while it waits for the parser.
async::Async<agent_tool::ToolAction> validate_pattern_tool_action(Json arguments,
                                                                  std::string workspace_root,
                                                                  ValidatedCell cell) {
  // Emptied first, whatever follows: after a call that is not valid nothing counts as validated.
  cell->reset();
  const Json* pattern = arguments.find("pattern");
  if (pattern == nullptr || !pattern->is_string())
    co_return error_answer("validate_pattern requires a string pattern.");
  // Refers into arguments, which this coroutine owns and does not change, so it is still good
  // after the wait, when it is stored in the cell.
  const std::string& text = pattern->as_string();
  if (agent_session::is_blank(text) || agent_kind::text_length(text) > pattern_limit) {
    co_return error_answer("validate_pattern requires a non-empty pattern within the size limit.");
  }
  std::optional<PatternRepairValidator> validator = pattern_repair_validator_from_environment();
  if (!validator) co_return error_answer(std::string(unavailable_text));
  // Only PatternValidationError becomes an answer. Any other exception, such as the one for output
  // that is not UTF-8, leaves this coroutine with the cell already empty.
  std::optional<PatternValidationError> failure;
  try {
    // A copy is handed over because the original text is needed afterwards for the cell.
    std::string candidate = text;
    co_await run_pattern_repair_validator(std::move(*validator), std::move(candidate),
                                          std::move(workspace_root));
  } catch (const PatternValidationError& error) {
    failure = error;
  }
  if (!failure) {
    *cell = text;
    co_return agent_tool::respond(R"({"valid":true})");
  }
  // A rejected pattern is a successful check with a negative result, so it is not flagged as an
  // error and the model can use the diagnostic to try again.
  if (failure->kind == PatternValidationError::Kind::Invalid) {
    co_return agent_tool::respond(
        x::json::to_string(Json::object({{"valid", false}, {"diagnostic", failure->diagnostic}})));
  }
  std::string answer(unavailable_text);
  if (!failure->diagnostic.empty()) {
    // Drops the closing full stop so the reason can follow a colon. A timeout reads "Pattern
    // validation is unavailable: the validator did not finish within 30 s; the candidate is
    // unvalidated."
    answer.pop_back();
    answer += ": " + failure->diagnostic + ".";
  }
  co_return error_answer(std::move(answer));
}

agent_tool::AgentToolDefinition validate_pattern_tool(std::string workspace_root,
                                                      ValidatedCell cell) {
  agent_tool::AgentToolDefinition definition;
  definition.name = "validate_pattern";
  definition.description =
      "Validate one candidate Brindle structural pattern with the Host-provided tarngrep parser. "
      "Use it before submitting a candidate; a false result includes a diagnostic to repair.";
  definition.parameters =
      Json::object({{"type", "object"},
                    {"properties", Json::object({{"pattern", Json::object({{"type", "string"}})}})},
                    {"required", Json::array({"pattern"})}});
  definition.executor = agent_tool::ToolExecutor::async(
      [workspace_root, cell](Json arguments) -> async::Async<agent_tool::ToolAction> {
        // Copied, not moved, since the executor may be called several times in a run and each call
        // needs the root.
        std::string root = workspace_root;
        co_return co_await validate_pattern_tool_action(std::move(arguments), std::move(root),
                                                        cell);
      });
  return definition;
}

agent_kind::Accepted<PatternRepairReport> parse_pattern_repair_submission(
    const Json& arguments, const std::optional<std::string>& last_validated) {
  // Checked before decoding, so even an input such as 7 gets this message when nothing has been
  // validated. The model is told the missing step first.
  if (!last_validated) {
    return agent_kind::Problems{"validate_pattern must succeed before submit_pattern_repair"};
  }
  agent_kind::Accepted<PatternRepairReport> accepted = agent_kind::validated<PatternRepairReport>(
      PatternRepairReport::parse(arguments), &PatternRepairReport::validate);
  const PatternRepairReport* report = std::get_if<PatternRepairReport>(&accepted);
  // The comparison is exact, including spaces: after validating "A", a submission of " A " is
  // refused. It applies only to a report that passed its own checks, so a blank candidate gets the
  // blank problem alone.
  if (report != nullptr && report->candidate_pattern != *last_validated)
    return agent_kind::Problems{"candidate_pattern must match the last validated pattern"};
  return accepted;
}

agent_tool::AgentToolDefinition submit_pattern_repair_tool(
    agent_kind::ReportCell<PatternRepairReport> cell, ValidatedCell validated) {
  Json schema = Json::object(
      {{"type", "object"},
       {"properties", Json::object({{"candidate_pattern", Json::object({{"type", "string"}})},
                                    {"message", Json::object({{"type", "string"}})}})},
       {"required", Json::array({"candidate_pattern", "message"})}});
  // Captures the shared cell and reads it at each submission. Capturing its value here would
  // freeze it at empty, because the tools are built before any validation has run.
  std::function<agent_kind::Accepted<PatternRepairReport>(const Json&)> parse =
      [validated](const Json& arguments) {
        return parse_pattern_repair_submission(arguments, *validated);
      };
  std::function<std::string(const PatternRepairReport&)> finish = [](const PatternRepairReport&) {
    return std::string("pattern repair candidate submitted");
  };
  return agent_kind::capture_tool<PatternRepairReport>(
      "submit_pattern_repair", "Submit one repaired structural pattern and a short explanation.",
      std::move(schema), std::move(parse), std::move(cell), std::move(finish));
}

const std::string& system_prompt() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::string prompt(internal::pattern_repair_prompt_bytes,
                                  internal::pattern_repair_prompt_size);
  return prompt;
}

// Yields the accepted report, or nothing when the model finishes without one.
async::Async<std::optional<PatternRepairReport>> run(std::string pattern, std::string instruction,
                                                     agent_kind::RunSettings settings) {
  // A new cell for each run, so approval from one run cannot count in another.
  ValidatedCell validated = std::make_shared<std::optional<std::string>>();
  std::string task = pattern_repair_task(pattern, instruction);
  // Copied out before settings is moved into execute_kind below.
  std::string workspace_root = settings.workspace_root;
  // Whatever input source the caller had set is dropped, so no instruction can arrive in the
  // middle of a repair and void a submission.
  settings.external_input = {};
  std::function<agent_tool::Tools(agent_kind::ReportCell<PatternRepairReport>)> make_tools =
      [workspace_root, validated](agent_kind::ReportCell<PatternRepairReport> cell) {
        return agent_tool::Tools({validate_pattern_tool(workspace_root, validated),
                                  submit_pattern_repair_tool(std::move(cell), validated)});
      };
  std::string prompt = system_prompt();
  co_return co_await agent_kind::execute_kind<PatternRepairReport>(
      std::move(settings), std::move(prompt), std::move(task), std::move(make_tools));
}

}  // namespace agent_pattern_repair

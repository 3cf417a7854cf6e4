/*
 * Answers one explore question by running a single agent turn and checking the report the model
 * submits. run_child builds the task text and a tool list, then hands both to execute_kind. The
 * submit tool passes each submission to parse_submission, which decodes it first and checks limits
 * only on a decoded report. An accepted report goes into the cell shared with execute_kind, whose
 * content becomes the result. The limits come from the header, but the messages in validate spell
 * the numbers out, so the two must change together.
 */
#include "agent_explore/explore.h"

#include <cstddef>

#include "agent_session/session.h"
#include "halyard_protocol/json_decode.h"

namespace agent_explore {

namespace internal {
// `extern` is needed because a const at namespace scope otherwise has internal linkage and would
// not link to a definition elsewhere.
extern const char explore_prompt_bytes[];
extern const std::size_t explore_prompt_size;
}  // namespace internal

namespace {

using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;

// The pointer refers into `input` and is valid only while that value lives unchanged. A missing
// key, a non-string and a blank string all give null, so callers treat them alike.
const std::string* non_blank_text(const Json& input, std::string_view key) {
  const Json* value = input.find(key);
  if (value == nullptr || !value->is_string() || agent_session::is_blank(value->as_string()))
    return nullptr;
  return value->if_string();
}

// Goes to kind_prompt as the commands insert, so it closes the running-commands section. It has no
// final line feed; the next part supplies it.
constexpr std::string_view lab_rule =
    "A snippet is bound by the same rule as the rest of your work: the scratch lab\nis the one "
    "place it may write.";

std::string finish_text(const ExploreReport& report) {
  return "explore answered (" + std::to_string(report.citations.size()) + " citation(s))";
}

}  // namespace

// `path` is the prefix for error locations: a wrong `file` in the second citation is reported at
// /citations/1/file.
Citation Citation::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "Citation"), path};
  Citation citation;
  reader.field("file", citation.file);
  // An absent `line` or `note` stays unset, but an explicit null is a decode error.
  reader.field("line", citation.line);
  reader.field("note", citation.note);
  reader.finish();
  return citation;
}

Json Citation::to_json() const {
  Json out = Json::object({{"file", file}});
  // Unset fields are left out rather than written as null, because from_json would refuse the
  // null.
  if (line) out["line"] = *line;
  if (note) out["note"] = *note;
  return out;
}

ExploreReport ExploreReport::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "ExploreReport"), path};
  ExploreReport report;
  reader.field("schema_version", report.schema_version);
  reader.field("answer", report.answer);
  reader.records("citations", report.citations);
  reader.field("unresolved", report.unresolved);
  // The list order decides which missing field is named: {"schema_version":1} lacks two fields and
  // reports `citations`, although `answer` is read earlier.
  reader.finish({"schema_version", "citations", "answer"});
  return report;
}

Json ExploreReport::to_json() const {
  x::json::Array items;
  for (const Citation& citation : citations)
    items.push_back(citation.to_json());
  Json out = Json::object(
      {{"schema_version", schema_version}, {"answer", answer}, {"citations", std::move(items)}});
  if (unresolved) out["unresolved"] = *unresolved;
  return out;
}

// Only a JsonDecodeError becomes the string alternative; other exceptions pass through to the
// caller.
std::variant<ExploreReport, std::string> ExploreReport::parse(const Json& value) {
  return agent_kind::parse_with(value, "invalid explore report JSON: ", &ExploreReport::from_json);
}

// Collects problems instead of stopping at the first, so one rejection tells the model what to
// mend. Version 2 with a blank answer yields two entries.
agent_kind::Problems ExploreReport::validate(const ExploreReport& report) {
  agent_kind::Problems problems;
  if (report.schema_version != 1)
    problems.push_back("schema_version must be 1, got " + std::to_string(report.schema_version));
  if (agent_session::is_blank(report.answer)) problems.push_back("answer must not be empty");
  // Limits are inclusive: 8000 units pass and 8001 fail. Length is counted in UTF-16 units, not
  // bytes.
  if (int64_t chars = agent_kind::text_length(report.answer); chars > answer_limit) {
    problems.push_back("answer exceeds 8000 chars (" + std::to_string(chars) + "); tighten it");
  }
  if (report.citations.size() > citation_limit) {
    problems.push_back("at most 20 citations (" + std::to_string(report.citations.size()) +
                       " given); keep the strongest");
  }
  for (const Citation& citation : report.citations) {
    // Only a zero-length path is refused here; " " passes, unlike a blank answer. The messages
    // carry no index, so two empty paths give the same text twice.
    if (citation.file.empty()) problems.push_back("a citation has an empty file path");
    if (agent_kind::text_length(citation.file) > citation_file_limit)
      problems.push_back("a citation file path exceeds 300 chars");
    if (citation.note && agent_kind::text_length(*citation.note) > citation_note_limit)
      problems.push_back("a citation note exceeds 200 chars");
  }
  if (report.unresolved && agent_kind::text_length(*report.unresolved) > unresolved_limit)
    problems.push_back("unresolved exceeds 1000 chars");
  return problems;
}

std::string explore_task(const std::string& query, const std::optional<std::string>& hints,
                         const std::optional<std::string>& scratch_lab) {
  std::string task = "Question:\n" + query;
  if (hints) task += "\n\nThe caller suggests starting from:\n" + *hints;
  // Closes the question or hints line. The next piece begins with its own line feed, which makes
  // the blank line between them.
  task += "\n";
  if (scratch_lab) {
    task += "\nYour scratch lab (writable): " + *scratch_lab +
            "\nCreate files and projects THERE and run any tarn command there\n(tarn new / check "
            "/ test) to verify claims empirically — a 3-step\nexperiment beats 30 steps of doc "
            "archaeology, and grepping\nbinaries with `strings` is never the answer. The "
            "workspace itself\nstays read-only.";
  }
  // The lab text ends without a line feed, so after it this sentence starts on the very next line;
  // without a lab a blank line comes before it.
  task += "\nAnswer the question and submit_answer, with citations.";
  return task;
}

// The size limits for the answer and the citations stand in the descriptions as guidance for the
// model, not as schema constraints; validate enforces them.
Json report_schema() {
  Json string_type = Json::object({{"type", "string"}});
  Json citation =
      Json::object({{"type", "object"},
                    {"properties", Json::object({{"file", string_type},
                                                 {"line", Json::object({{"type", "integer"}})},
                                                 {"note", string_type}})},
                    {"required", Json::array({"file"})}});
  Json properties = Json::object(
      {{"schema_version", Json::object({{"type", "integer"}})},
       {"answer",
        Json::object({{"type", "string"},
                      {"description", "The complete answer, at most " +
                                          std::to_string(answer_limit) + " characters."}})},
       {"citations", Json::object({{"type", "array"},
                                   {"items", citation},
                                   {"description", "Supporting references, at most " +
                                                       std::to_string(citation_limit) + "."}})},
       {"unresolved",
        Json::object({{"type", "string"},
                      {"description", "What could not be determined, stated plainly."}})}});
  return Json::object({{"type", "object"},
                       {"properties", std::move(properties)},
                       {"required", Json::array({"schema_version", "answer", "citations"})}});
}

agent_kind::Accepted<ExploreReport> parse_submission(const Json& arguments) {
  return agent_kind::validated<ExploreReport>(ExploreReport::parse(arguments),
                                              &ExploreReport::validate);
}

// `cell` must be the one execute_kind created for this run, since a report stored in another cell
// would never be returned.
agent_tool::AgentToolDefinition submit_answer_tool(agent_kind::ReportCell<ExploreReport> cell) {
  return agent_kind::capture_tool<ExploreReport>(
      "submit_answer",
      "Submit the final explore report and end the run. Call this when the question is\n"
      "answered. Every workspace claim needs a file (and line when known) citation; put\n"
      "what you could not determine in `unresolved`. If a new instruction reaches you\n"
      "after you submitted, that report no longer counts: submit again.",
      report_schema(), &parse_submission, std::move(cell), &finish_text);
}

const std::string& system_prompt() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The explicit size means the bytes need no terminating null.
  static const std::string prompt = agent_kind::kind_prompt(
      std::string_view(internal::explore_prompt_bytes, internal::explore_prompt_size), lab_rule,
      {});
  return prompt;
}

async::Async<std::optional<ExploreReport>> run_child(Json input,
                                                     std::optional<std::string> scratch_lab,
                                                     agent_kind::RunSettings settings) {
  const std::string* query = non_blank_text(input, "query");
  // This early result looks the same to the caller as a run that ended without an accepted report.
  if (!input.is_object() || query == nullptr) co_return std::nullopt;
  std::optional<std::string> hints;
  if (const std::string* text = non_blank_text(input, "hints")) hints = *text;
  std::string task = explore_task(*query, hints, scratch_lab);
  // Copied out because `settings` is moved into execute_kind below, while the tool builder still
  // needs the root.
  std::string workspace_root = settings.workspace_root;
  // The same `scratch_lab` goes into the task text and the script tool, so the directory the model
  // is told about is the one the tool is set up with.
  std::function<agent_tool::Tools(agent_kind::ReportCell<ExploreReport>)> make_tools =
      [workspace_root, scratch_lab,
       withheld = settings.withheld_state](agent_kind::ReportCell<ExploreReport> cell) {
        return agent_tool::Tools(
            {agent_kind::read_only_script_tool(workspace_root, scratch_lab, withheld),
             submit_answer_tool(cell)});
      };
  // A copy, because the shared prompt is const and must survive for later runs.
  std::string prompt = system_prompt();
  co_return co_await agent_kind::execute_kind<ExploreReport>(
      std::move(settings), std::move(prompt), std::move(task), std::move(make_tools));
}

}  // namespace agent_explore

/*
 * Runs one worker from a JSON input to a checked report. run_child parses the input, creates the
 * write scope from its root and allowed paths, builds the task text and hands execute_kind a
 * factory for the tools; a problem in the first two steps ends the run as an InputProblem before
 * any tool exists. The file tools and bdlx share one scope and one FileStateMap. The report
 * returns through the submit_result tool, whose arguments go through parse_submission, the same
 * check that parse_validated uses.
 */
#include "agent_worker/worker.h"

#include <cstddef>
#include <memory>
#include <string_view>

#include "agent_session/session.h"
#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/edit/edit.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "agent_tool/remove/remove.h"
#include "agent_tool/write/write.h"
#include "agent_tool/write_scope/write_scope.h"
#include "halyard_protocol/json_decode.h"

namespace agent_worker {

namespace internal {
// The size travels with the bytes because system_prompt builds a string_view from the two and does
// not look for a terminating NUL.
extern const char worker_prompt_bytes[];
extern const std::size_t worker_prompt_size;
}  // namespace internal

namespace {

using agent_session::is_blank;
using agent_tool::write_scope::WriteScope;
using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;

// Null stands both for a missing key and for a value that is not a string, so a caller that must
// tell them apart looks the key up itself, as parse does for `kept_index`. The pointer refers into
// `input`; copy the text to keep it.
const std::string* text_of(const Json& input, std::string_view key) {
  const Json* value = input.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

// Takes null so that the result of text_of can be passed straight in: missing, not a string and
// blank all fail the same test.
bool non_blank(const std::string* text) {
  return text != nullptr && !is_blank(*text);
}

// Looks at the first character only. Whether the path exists is not asked here; for the worker
// root that comes up when WriteScope::create resolves it.
bool absolute(const std::string* text) {
  return text != nullptr && text->starts_with('/');
}

// A relative path without empty, "." or ".." components.
bool inside_worktree(const std::string* text) {
  // Null comes from an array element that is not a string.
  if (text == nullptr || text->empty() || text->starts_with('/')) return false;
  std::string_view rest = *text;
  while (true) {
    const size_t slash = rest.find('/');
    // Without a further slash the component is the whole rest. "lib/x" gives "lib" and "x" and
    // passes; "lib/" leaves an empty last component and fails.
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The array's texts when every element passes `accept`; the problem text otherwise.
template <class Accept>
std::variant<std::vector<std::string>, std::string> text_array(const Json& input,
                                                               std::string_view key, Accept accept,
                                                               const std::string& missing,
                                                               const std::string& bad_element) {
  // A missing key, a value that is not an array and an empty array all give `missing`. The first
  // element that fails gives `bad_element`, and the texts gathered so far are dropped.
  const Json* value = input.find(key);
  const x::json::Array* items = value == nullptr ? nullptr : value->if_array();
  if (items == nullptr || items->empty()) return missing;
  std::vector<std::string> texts;
  for (const Json& item : *items) {
    // `accept` has to refuse null, as `absolute` and `non_blank` do, because as_string below is
    // meant for elements already known to be strings.
    if (!accept(item.if_string())) return bad_element;
    texts.push_back(item.as_string());
  }
  return texts;
}

std::string finish_text(const WorkerReport& report) {
  return "worker " + report.status;
}

// The text speaks of "the confinement above", so it makes sense only after prompt text that
// describes the confinement.
constexpr std::string_view worker_narrowings =
    "Two narrowings are yours, per the confinement above: of the git commands the\n`bdlx` "
    "description lists, use only the reading and working-tree-only ones, and\n`gh` is refused in "
    "practice: you never touch a remote.\nA snippet runs with your worktree as its working "
    "directory, and the sandbox\ndenies writes outside it.";

constexpr std::string_view no_approval_channel =
    "Your worker has no approval channel. `remove` can automatically delete only\nunchanged files "
    "it recorded as created this session. If another deletion needs\napproval, report the path "
    "and reason to the parent; do not bypass the refusal.";

agent_tool::Tools worker_tools(const WorkerInput& input, const WriteScope& scope,
                               const agent_tool::bdlx::StateTrees& withheld,
                               agent_kind::ReportCell<WorkerReport> cell) {
  // One map serves bdlx and the four file tools, so they all work from the same file records. It
  // is made anew on each call, so no records carry over from another set of tools.
  auto files = std::make_shared<agent_tool::FileStateMap>();
  agent_tool::bdlx::BdlxSetup bdlx;
  bdlx.workspace_root = input.worker_root;
  bdlx.files = files;
  bdlx.write_scope = scope;
  std::vector<std::string> submodule_folders;
  // parse has admitted only relative paths without ".." here, so joining them to the root keeps
  // them below it: /w and lib/x give /w/lib/x.
  for (const std::string& path : input.submodule_paths)
    submodule_folders.push_back(input.worker_root + "/" + path);
  // parse demands an absolute `kept_index` when one is given, so an empty string here can only
  // mean that there was none.
  bdlx.worker_sandbox =
      agent_tool::bdlx::WorkerSandbox{input.deny_roots, input.worker_root, input.worker_admin_dir,
                                      input.kept_index.value_or(""), std::move(submodule_folders)};
  bdlx.withheld_state = withheld;
  const std::string& root = input.worker_root;
  return agent_tool::Tools({agent_tool::bdlx::definition(std::move(bdlx)),
                            agent_tool::edit::definition(root, files, scope),
                            agent_tool::multi_edit::definition(root, files, scope),
                            agent_tool::write::definition(root, files, scope),
                            agent_tool::remove::definition(root, files, scope),
                            submit_result_tool(std::move(cell))});
}

}  // namespace

// Checks the fields in a fixed order and returns the first problem found, so only one is reported
// at a time. Keys it does not know are ignored.
std::variant<WorkerInput, std::string> WorkerInput::parse(const Json& value) {
  WorkerInput input;
  const std::string* task = text_of(value, "task");
  if (!value.is_object() || !non_blank(task))
    return std::string("worker input requires a non-empty `task`");
  input.task = *task;
  // A context that is blank or not a string is treated as absent and raises no problem, unlike a
  // malformed `kept_index`.
  if (const std::string* context = text_of(value, "context"); non_blank(context))
    input.context = *context;
  const std::string* root = text_of(value, "worker_root");
  if (!absolute(root)) return std::string("worker input requires an absolute `worker_root`");
  input.worker_root = *root;
  const std::string* admin = text_of(value, "worker_admin_dir");
  if (!absolute(admin)) return std::string("worker input requires an absolute `worker_admin_dir`");
  input.worker_admin_dir = *admin;
  const std::string* base = text_of(value, "base_oid");
  if (!non_blank(base)) return std::string("worker input requires a non-empty `base_oid`");
  input.base_oid = *base;
  auto deny = text_array(value, "deny_roots", absolute,
                         "worker input requires a non-empty `deny_roots` array",
                         "worker input deny_roots must be absolute paths");
  if (std::string* problem = std::get_if<std::string>(&deny)) return *problem;
  input.deny_roots = std::get<std::vector<std::string>>(std::move(deny));
  // Only blank entries are refused at this point. The form of a prefix is judged later by
  // WriteScope::create: "/abs" passes here and fails there, and run_child reports both as an
  // InputProblem.
  auto allowed = text_array(value, "allowed_paths", non_blank,
                            "worker input requires a non-empty `allowed_paths` array",
                            "worker input allowed_paths must be non-empty strings");
  if (std::string* problem = std::get_if<std::string>(&allowed)) return *problem;
  input.allowed_paths = std::get<std::vector<std::string>>(std::move(allowed));
  // Presence is tested apart from the type, so a `kept_index` that is there but null or a number
  // is an error and not taken as missing.
  if (value.find("kept_index") != nullptr) {
    const std::string* kept = text_of(value, "kept_index");
    if (!absolute(kept)) return std::string("worker input kept_index must be an absolute path");
    input.kept_index = *kept;
  }
  // Optional, and an empty array is fine, which is why text_array is not used: it would refuse
  // one.
  if (const Json* submodules = value.find("submodule_paths")) {
    const x::json::Array* items = submodules->if_array();
    if (items == nullptr) return std::string("worker input submodule_paths must be an array");
    for (const Json& item : *items) {
      if (!inside_worktree(item.if_string()))
        return std::string("worker input submodule_paths must be paths inside the worktree");
      input.submodule_paths.push_back(item.as_string());
    }
  }
  return input;
}

// Reads the shape only. The permitted version, statuses and lengths are left to validate, so a
// report from here alone is not yet an accepted one.
WorkerReport WorkerReport::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "WorkerReport"), path};
  WorkerReport report;
  reader.field("schema_version", report.schema_version);
  reader.field("status", report.status);
  reader.field("summary", report.summary);
  reader.field("verification", report.verification);
  reader.finish();
  return report;
}

// Writes the same four keys that from_json reads and report_schema requires; a new field has to be
// added in all three.
Json WorkerReport::to_json() const {
  return Json::object({{"schema_version", schema_version},
                       {"status", status},
                       {"summary", summary},
                       {"verification", verification}});
}

std::variant<WorkerReport, std::string> WorkerReport::parse(const Json& value) {
  return agent_kind::parse_with(value, "invalid worker report JSON: ", &WorkerReport::from_json);
}

// Gathers every problem instead of stopping at the first, so that one rejected submission tells
// all that has to be mended. An empty result means that the report is accepted.
agent_kind::Problems WorkerReport::validate(const WorkerReport& report) {
  agent_kind::Problems problems;
  if (report.schema_version != 1)
    problems.push_back("schema_version must be 1, got " + std::to_string(report.schema_version));
  if (report.status != "done" && report.status != "partial" && report.status != "failed")
    problems.push_back("status must be done, partial, or failed — got " + report.status);
  if (is_blank(report.summary)) problems.push_back("summary must not be empty");
  // A text of exactly report_text_limit passes. The number in the message is written out, while
  // report_schema takes it from the constant, so a change of the limit must be carried over to
  // both messages here.
  if (int64_t chars = agent_kind::text_length(report.summary); chars > report_text_limit)
    problems.push_back("summary exceeds 4000 chars (" + std::to_string(chars) + "); tighten it");
  if (is_blank(report.verification)) {
    problems.push_back(
        "verification must not be empty — name the commands you ran and their outcomes");
  }
  if (int64_t chars = agent_kind::text_length(report.verification); chars > report_text_limit) {
    problems.push_back("verification exceeds 4000 chars (" + std::to_string(chars) +
                       "); tighten it");
  }
  return problems;
}

std::variant<WorkerReport, std::string> WorkerReport::parse_validated(const Json& value) {
  // Goes through the same function as the submit_result tool, so both accept exactly the same
  // reports; the problems are then joined into one text.
  agent_kind::Accepted<WorkerReport> accepted = parse_submission(value);
  if (WorkerReport* report = std::get_if<WorkerReport>(&accepted)) return std::move(*report);
  return agent_kind::join_problems(std::get<agent_kind::Problems>(accepted));
}

std::string worker_task(const WorkerInput& input) {
  std::string task = "Your assigned slice of work:\n\n" + input.task + "\n";
  // parse sets the context only when it has text, so this heading never stands over nothing.
  if (input.context) task += "\nContext from the delegating agent:\n" + *input.context + "\n";
  task += "\nYour worktree (your whole writable world): " + input.worker_root + "\n";
  task += "Allowed paths (relative to the worktree; the file tools enforce these):\n";
  // These are the strings that run_child also gives to WriteScope::create, so the list the worker
  // reads is the one its tools enforce.
  for (const std::string& path : input.allowed_paths)
    task += "- " + path + "\n";
  task += "\nYou forked from commit " + input.base_oid +
          ". Do not commit — the harness commits and merges validated changes after you "
          "submit_result.\n";
  return task;
}

// Tells the model the shape of a report but does not replace validate: the version is only said to
// be an integer here, and that it must be 1 is checked there. The three statuses must match those
// in validate.
Json report_schema() {
  std::string limit = std::to_string(report_text_limit);
  Json properties = Json::object(
      {{"schema_version", Json::object({{"type", "integer"}})},
       {"status",
        Json::object({{"type", "string"},
                      {"enum", Json::array({"done", "partial", "failed"})},
                      {"description",
                       "done = complete and verified; partial = honest progress with work "
                       "remaining; failed = nothing mergeable."}})},
       {"summary",
        Json::object({{"type", "string"},
                      {"description", "What changed, at most " + limit + " characters."}})},
       {"verification", Json::object({{"type", "string"},
                                      {"description",
                                       "The commands you ran to verify and their outcomes, at "
                                       "most " +
                                           limit + " characters."}})}});
  return Json::object(
      {{"type", "object"},
       {"properties", std::move(properties)},
       {"required", Json::array({"schema_version", "status", "summary", "verification"})}});
}

// Decodes first and then validates, as the checks need a complete WorkerReport to look at.
agent_kind::Accepted<WorkerReport> parse_submission(const Json& arguments) {
  return agent_kind::validated<WorkerReport>(WorkerReport::parse(arguments),
                                             &WorkerReport::validate);
}

// Ties the pieces of a submission together: report_schema describes the arguments,
// parse_submission decides on them, finish_text words the outcome, as in "worker done", and `cell`
// is the way the report leaves the tool.
agent_tool::AgentToolDefinition submit_result_tool(agent_kind::ReportCell<WorkerReport> cell) {
  return agent_kind::capture_tool<WorkerReport>(
      "submit_result",
      "Submit the final worker report and end the run. Call this exactly once, when your\nslice "
      "of work is done (or when you must stop): status is done, partial, or failed;\nsummary says "
      "what changed; verification names the commands you ran and their\noutcomes. The harness "
      "validates your actual changes against the task's allowed\npaths — the report describes, it "
      "does not decide.",
      report_schema(), &parse_submission, std::move(cell), &finish_text);
}

const std::string& system_prompt() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes this initialisation happen once even with several threads.
  static const std::string prompt = agent_kind::kind_prompt(
      std::string_view(internal::worker_prompt_bytes, internal::worker_prompt_size),
      worker_narrowings, agent_kind::unavailable_resources_line, no_approval_channel);
  return prompt;
}

async::Async<WorkerOutcome> run_child(Json value, agent_kind::RunSettings settings) {
  std::variant<WorkerInput, std::string> parsed = WorkerInput::parse(value);
  if (std::string* problem = std::get_if<std::string>(&parsed)) {
    co_return InputProblem{*problem};
  }
  WorkerInput input = std::get<WorkerInput>(std::move(parsed));
  // Root and allowed paths are copied because `create` takes them over, while `input` is still
  // needed for the task text and the tools.
  std::string root = input.worker_root;
  std::vector<std::string> allowed = input.allowed_paths;
  std::variant<WriteScope, std::string> created =
      co_await WriteScope::create(std::move(root), std::move(allowed));
  // A root that does not resolve or a malformed allowed path is the caller's mistake, so it is
  // reported in the same way as a parse problem.
  if (std::string* problem = std::get_if<std::string>(&created)) {
    co_return InputProblem{*problem};
  }
  WriteScope scope = std::get<WriteScope>(std::move(created));
  std::string task = worker_task(input);
  // The worker's own root replaces whatever workspace the caller's settings named, and any
  // external input in them is dropped.
  settings.workspace_root = input.worker_root;
  settings.external_input = {};
  // Input, scope and withheld state are captured as copies. `settings` is moved into execute_kind
  // below, so the factory must not refer to it, and the withheld state has to be taken out before
  // that move.
  std::function<agent_tool::Tools(agent_kind::ReportCell<WorkerReport>)> make_tools =
      [input, scope,
       withheld = settings.withheld_state](agent_kind::ReportCell<WorkerReport> cell) {
        return worker_tools(input, scope, withheld, std::move(cell));
      };
  std::string prompt = system_prompt();
  std::optional<WorkerReport> report = co_await agent_kind::execute_kind<WorkerReport>(
      std::move(settings), std::move(prompt), std::move(task), std::move(make_tools));
  // An empty report is passed on as it is, so the caller has to allow for a run that ended without
  // one.
  co_return WorkerOutcome{std::move(report)};
}

}  // namespace agent_worker

// agent_kind — the frame every agent kind runs in: one agent turn with the kind's own prompt,
// task and tools, and one submit tool whose arguments are the kind's report.
//
// A kind's entry builds its task text and calls execute_kind with a tool builder; the builder
// is handed the run's report cell and makes the submit tool around it with capture_tool:
//
//   agent_kind::execute_kind<Report>(settings, prompt, task,
//       [](agent_kind::ReportCell<Report> cell) {
//         return agent_tool::Tools({bdlx_tool, agent_kind::capture_tool<Report>(
//             "submit_answer", description, schema, parse_submission, cell, finish_text)});
//       });
//
// The submit tool decodes and validates each submission (validated joins a decoder and a
// validation into one accept-or-problems result): an accepted report fills the cell and ends the
// turn with the kind's finish text, a rejected one goes back to the model as
// "<name> rejected: p1; p2". Input from outside the turn that carries content voids the report
// in the cell, so the model must submit again. When the turn ends, whatever its terminal state,
// the cell's content is the kind's result; an error that escapes the turn is raised instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/turn_loop.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/tools.h"
#include "async/async.h"
#include "deepseek/model.h"
#include "halyard_protocol/json_decode.h"
#include "x/json.h"

namespace agent_kind {

using x::json::Json;

// The last accepted report of one run, or nothing.
template <class R>
using ReportCell = std::shared_ptr<std::optional<R>>;

using Problems = std::vector<std::string>;

// An accepted report, or a non-empty list of problems.
template <class R>
using Accepted = std::variant<R, Problems>;

// What the run command hands every kind.
struct RunSettings {
  std::string session_id;
  int32_t max_steps = agent::unbounded_max_steps;
  std::string api_key;
  deepseek::Model model = deepseek::Model::DeepSeek(deepseek::DsVariant::Flash);
  deepseek::ThinkingMode thinking = deepseek::ThinkingMode::High;
  std::optional<std::string> api_url;
  std::optional<int32_t> retry_attempts;
  std::optional<int32_t> retry_backoff_ms;
  std::string workspace_root;
  // Records one item; the in-memory Session::append_event when empty.
  agent::AppendItem append;
  // Later instructions for the running turn; none when empty.
  agent_runtime::ExternalInput external_input;
  // The trees of halyard's own state the kind's scripts may not read; none when empty.
  agent_tool::bdlx::StateTrees withheld_state;
};

// Runs the one turn with exactly `tools`; `void_report` is called when content-bearing external
// input arrives. Raises what escapes the turn.
async::Async<void> run_kind_turn(RunSettings settings, std::string system_prompt, std::string task,
                                 agent_tool::Tools tools, std::function<void()> void_report);

// The last accepted report, or none. A failing builder fails the call before anything runs.
template <class R>
async::Async<std::optional<R>> execute_kind(
    RunSettings settings, std::string system_prompt, std::string task,
    std::function<agent_tool::Tools(ReportCell<R>)> make_tools) {
  ReportCell<R> cell = std::make_shared<std::optional<R>>();
  agent_tool::Tools tools = make_tools(cell);
  std::function<void()> void_report = [cell]() { cell->reset(); };
  co_await run_kind_turn(std::move(settings), std::move(system_prompt), std::move(task),
                         std::move(tools), std::move(void_report));
  co_return *cell;
}

std::string join_problems(const Problems& problems);

// A text's length in characters (UTF-16 code units), as every report limit counts it.
int64_t text_length(std::string_view text);

template <class R>
agent_tool::AgentToolDefinition capture_tool(std::string name, std::string description,
                                             Json parameters,
                                             std::function<Accepted<R>(const Json&)> parse,
                                             ReportCell<R> cell,
                                             std::function<std::string(const R&)> finish_text) {
  agent_tool::AgentToolDefinition definition;
  definition.name = name;
  definition.description = std::move(description);
  definition.parameters = std::move(parameters);
  definition.executor = agent_tool::ToolExecutor::sync(
      [name, parse, cell, finish_text](const Json& arguments) -> agent_tool::ToolAction {
        Accepted<R> accepted = parse(arguments);
        if (R* report = std::get_if<R>(&accepted)) {
          std::string answer = finish_text(*report);
          *cell = std::move(*report);
          return agent_tool::ToolAction::finish(std::move(answer));
        }
        return agent_tool::respond(
            name + " rejected: " + join_problems(std::get<Problems>(accepted)), {}, true, name);
      });
  definition.control = true;
  return definition;
}

template <class R>
Accepted<R> validated(std::variant<R, std::string> decoded,
                      const std::function<Problems(const R&)>& validate) {
  if (std::string* failure = std::get_if<std::string>(&decoded)) return Problems{*failure};
  R& report = std::get<R>(decoded);
  Problems problems = validate(report);
  if (problems.empty()) return std::move(report);
  return problems;
}

// A report decoder's result: the record, or `prefix` and the rendered decode error.
template <class R>
std::variant<R, std::string> parse_with(const Json& value, std::string_view prefix,
                                        R (*from_json)(const Json&, const std::string&)) {
  try {
    return from_json(value, std::string());
  } catch (const halyard_protocol::JsonDecodeError& error) {
    return std::string(prefix) + error.what();
  }
}

// The system prompt of a kind: its opening, the shared "## Running Commands" section with
// `commands_insert` at its end, the shared "## Reading files" section with `reading_insert` at
// its end, then `closing`. Each part after the opening starts on a line of its own.
std::string kind_prompt(std::string_view opening, std::string_view commands_insert,
                        std::string_view reading_insert, std::string_view closing = {});

// `bdlx` as the read-only kinds (explore, review, audit) use it: it saves no scripts, has a
// file-state map of its own and the lab as its lab directory, none of the optional services, and
// its default time limits. Its read-only mode confines scripts to writing in the lab.
agent_tool::AgentToolDefinition read_only_script_tool(
    std::string workspace_root, std::optional<std::string> scratch_lab,
    agent_tool::bdlx::StateTrees withheld_state = {});

// The last line of the reading section for the kinds that may work without bundled resources.
inline constexpr std::string_view unavailable_resources_line =
    "If bundled resources are unavailable,\nuse an available workspace script or a bounded "
    "inline `@fs.read_file` program.";

}  // namespace agent_kind

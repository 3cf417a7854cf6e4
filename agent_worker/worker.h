// agent_worker — the write-capable kind: one slice of work done inside a dedicated git worktree,
// confined to the paths the delegating agent allowed, and reported once through submit_result.
//
// run_child decodes the WorkerInput, makes the write scope over the worktree and its allowed
// paths, and runs the kind frame with `bdlx` (under the worktree sandbox), `edit`,
// `multi_edit`, `write`, `remove` and `submit_result`. The worker never commits: its changes are
// captured after it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_kind/kind.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_worker {

using x::json::Json;

inline constexpr int32_t default_worker_max_steps = 300;
inline constexpr int64_t report_text_limit = 4000;

struct WorkerInput {
  std::string task;
  std::optional<std::string> context;
  std::string worker_root;
  std::string worker_admin_dir;
  std::vector<std::string> deny_roots;
  std::vector<std::string> allowed_paths;
  std::string base_oid;
  // The index halyard keeps for the worktree, absent from an input that names none.
  std::optional<std::string> kept_index;
  // The folders of the repository's submodules, relative to the worktree; none when not given.
  std::vector<std::string> submodule_paths;

  // The input, or the first problem found.
  static std::variant<WorkerInput, std::string> parse(const Json& value);
};

struct WorkerReport {
  int32_t schema_version = 1;
  std::string status;
  std::string summary;
  std::string verification;

  static WorkerReport from_json(const Json& value, const std::string& path);
  Json to_json() const;
  // The report, or "invalid worker report JSON: " and the rendered decode error.
  static std::variant<WorkerReport, std::string> parse(const Json& value);
  static agent_kind::Problems validate(const WorkerReport& report);
  // A valid report, or its problems joined with "; ".
  static std::variant<WorkerReport, std::string> parse_validated(const Json& value);
};

std::string worker_task(const WorkerInput& input);
Json report_schema();
agent_kind::Accepted<WorkerReport> parse_submission(const Json& arguments);
agent_tool::AgentToolDefinition submit_result_tool(agent_kind::ReportCell<WorkerReport> cell);
const std::string& system_prompt();

// The input's problem (or the write scope's), or the frame's result. `settings.workspace_root`
// is replaced by the input's worktree.
struct InputProblem {
  std::string message;
};
using WorkerOutcome = std::variant<InputProblem, std::optional<WorkerReport>>;
async::Async<WorkerOutcome> run_child(Json input, agent_kind::RunSettings settings);

}  // namespace agent_worker

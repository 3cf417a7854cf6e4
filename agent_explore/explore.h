// agent_explore — the read-only scout kind: one question about the workspace or the interfaces
// it can use, answered with a bounded, cited report.
//
// run_child checks the input ({"query": text, "hints": optional text}), builds the task with
// explore_task and runs the kind frame with two tools, `bdlx` in its read-only mode and the
// submit tool `submit_answer`. The result is the last accepted ExploreReport, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_kind/kind.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_explore {

using x::json::Json;

inline constexpr int32_t default_explore_max_steps = 300;
inline constexpr int64_t answer_limit = 8000;
inline constexpr size_t citation_limit = 20;
inline constexpr int64_t citation_file_limit = 300;
inline constexpr int64_t citation_note_limit = 200;
inline constexpr int64_t unresolved_limit = 1000;

struct Citation {
  std::string file;
  std::optional<int32_t> line;
  std::optional<std::string> note;

  static Citation from_json(const Json& value, const std::string& path);
  Json to_json() const;
};

struct ExploreReport {
  int32_t schema_version = 1;
  std::string answer;
  std::vector<Citation> citations;
  std::optional<std::string> unresolved;

  // Raises halyard_protocol::JsonDecodeError.
  static ExploreReport from_json(const Json& value, const std::string& path);
  Json to_json() const;
  // The report, or "invalid explore report JSON: " and the rendered decode error.
  static std::variant<ExploreReport, std::string> parse(const Json& value);
  // Every problem, in a fixed order; empty when the report is valid.
  static agent_kind::Problems validate(const ExploreReport& report);
};

std::string explore_task(const std::string& query, const std::optional<std::string>& hints,
                         const std::optional<std::string>& scratch_lab);
Json report_schema();
agent_kind::Accepted<ExploreReport> parse_submission(const Json& arguments);
agent_tool::AgentToolDefinition submit_answer_tool(agent_kind::ReportCell<ExploreReport> cell);
const std::string& system_prompt();

// None at once for an input without a non-blank "query".
async::Async<std::optional<ExploreReport>> run_child(Json input,
                                                     std::optional<std::string> scratch_lab,
                                                     agent_kind::RunSettings settings);

}  // namespace agent_explore

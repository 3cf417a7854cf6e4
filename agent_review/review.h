// agent_review — the two read-only kinds that judge code: the review of the changes between a
// base revision and HEAD, and the audit of the current worktree against a goal's criteria.
//
// Both run the kind frame with `bdlx` in its read-only mode and the submit tool `submit_review`,
// and both report a ReviewReport. digest turns an audit's report into the one notice the
// goal-met gate gives the parent agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_kind/kind.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_review {

using x::json::Json;

inline constexpr int32_t default_review_max_steps = 120;
inline constexpr int32_t default_audit_max_steps = 100;

struct ReviewScope {
  std::string base;
  std::string head;
  std::vector<std::string> files;

  static ReviewScope from_json(const Json& value, const std::string& path);
  Json to_json() const;
};

struct Finding {
  std::string file;
  std::optional<int32_t> line;
  std::string severity;
  std::string category;
  std::string title;
  std::string detail;
  std::optional<std::string> suggestion;

  static Finding from_json(const Json& value, const std::string& path);
  Json to_json() const;
};

struct ReviewStats {
  int32_t files_reviewed = 0;
  int32_t findings = 0;
  std::string build;
  std::string tests;

  static ReviewStats from_json(const Json& value, const std::string& path);
  Json to_json() const;
};

struct ReviewReport {
  int32_t schema_version = 1;
  ReviewScope scope;
  std::vector<Finding> findings;
  std::string summary;
  ReviewStats stats;

  // Raises halyard_protocol::JsonDecodeError.
  static ReviewReport from_json(const Json& value, const std::string& path);
  Json to_json() const;
  // The report, or "invalid review report JSON: " and the rendered decode error.
  static std::variant<ReviewReport, std::string> parse(const Json& value);
  static agent_kind::Problems validate(const ReviewReport& report);
  // One notice of at most about 4,000 characters: counts, the summary, up to ten findings.
  static std::string digest(const ReviewReport& report);
};

// The goal's worktree when it was set.
struct GoalBaseline {
  std::string sha;
  bool dirty = false;
};

// "blocker", "high", "medium", "low", "nit".
const std::vector<std::string>& severities();

std::string review_task(const std::string& base, const std::optional<std::string>& scratch_lab);
std::string audit_task(const std::string& criteria, const std::optional<GoalBaseline>& baseline,
                       const std::optional<std::string>& scratch_lab);
Json report_schema();
agent_kind::Accepted<ReviewReport> parse_submission(const Json& arguments);
agent_tool::AgentToolDefinition submit_review_tool(agent_kind::ReportCell<ReviewReport> cell);
const std::string& review_prompt();
const std::string& audit_prompt();

async::Async<std::optional<ReviewReport>> run_review(std::string base,
                                                     agent_kind::RunSettings settings,
                                                     std::optional<std::string> scratch_lab);
async::Async<std::optional<ReviewReport>> run_goal_audit(std::string criteria,
                                                         std::optional<GoalBaseline> baseline,
                                                         agent_kind::RunSettings settings,
                                                         std::optional<std::string> scratch_lab);

}  // namespace agent_review

// The goal-met review gate: a review child in goal-audit mode checks a goal that the model
// reports as met, and its outcome becomes one advisory notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/turn_loop.h"
#include "agent_review/review.h"
#include "agent_session/goal.h"
#include "agent_subrun/child_session.h"
#include "deepseek/model.h"
#include "internal/halyard/setup/launch.h"
#include "x/json.h"

namespace internal::halyard::execution {

inline constexpr int64_t default_review_deadline_ms = 900000;
inline constexpr std::string_view result_file_placeholder = "{result_file}";

// The launch prefix, then "run --input-format json --cancel-on-stdin-eof --kind review
// --result-file {result_file} --model <model> --max-steps 100" and "--api-url <url>" when given.
std::vector<std::string> review_child_arguments(const setup::WorkflowLaunch& launch,
                                                const deepseek::Model& model,
                                                const std::optional<std::string>& api_url);
// {"goal"} or {"goal", "sha", "dirty"}.
x::json::Json review_subrun_input(std::string_view objective,
                                  const std::optional<agent_session::GoalBaseline>& baseline);
// The child's label: the objective as one line of at most 48 characters.
std::string review_label(std::string_view objective);
// The notice when the audit produced no accepted report; `terminal` is the child's end in its
// debug form ("TimedOut", "Failed(...)").
std::string review_unavailable_notice(std::string_view terminal);
// A review report's validation problems as one rejection text, or none when there are none.
std::optional<std::string> audit_rejection(const std::vector<std::string>& problems);
// The report when it decodes and passes the checks; otherwise the decoder's message or the
// problems joined by "; ".
std::variant<agent_review::ReviewReport, std::string> parse_audit_report(
    const x::json::Json& report);

// The gate of a goal claimed as met: a review child audits the workspace against the goal and
// its outcome becomes one notice. Nothing runs until the gate is called. The key reaches the
// child only in its environment; without a deadline the child has 900000 ms.
agent::GoalMetGate build_goal_met_gate(std::string executable, deepseek::Model model,
                                       std::string api_key, std::optional<std::string> api_url,
                                       std::string working_directory,
                                       std::optional<int64_t> deadline_ms,
                                       std::optional<agent_subrun::ChildSession> child_session);

}  // namespace internal::halyard::execution

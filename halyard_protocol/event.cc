#include "halyard_protocol/event.h"

namespace halyard_protocol {
namespace {

constexpr std::string_view kKinds[] = {"agent_setup_failed",
                                       "agent_step",
                                       "stream_retry",
                                       "agent_aborted",
                                       "agent_finished",
                                       "max_steps_exhausted",
                                       "turn_failed",
                                       "assistant_delta",
                                       "reasoning_delta",
                                       "assistant_message",
                                       "reasoning_message",
                                       "usage",
                                       "tool_result",
                                       "tool_call_decode_error",
                                       "approval_requested",
                                       "approval_resolved",
                                       "steer_applied",
                                       "steer_dropped",
                                       "background_notice",
                                       "job_changed",
                                       "prediction_result",
                                       "jobs_snapshot",
                                       "job_stop_result",
                                       "goal_updated",
                                       "goal_blocked",
                                       "goal_unblocked",
                                       "goal_check",
                                       "goal_reminder",
                                       "goal_continue",
                                       "goal_budget_exhausted",
                                       "plan_reminder",
                                       "compaction_started",
                                       "compaction_finished",
                                       "compaction_failed",
                                       "auto_compaction_started",
                                       "auto_compaction_finished",
                                       "auto_compaction_failed",
                                       "context_yield",
                                       "subrun_started",
                                       "subrun_finished",
                                       "workflow_started",
                                       "workflow_finished",
                                       "session_started",
                                       "session_error",
                                       "workspace_created",
                                       "command_error",
                                       "mcp_config_ignored",
                                       "mcp_config_unreadable",
                                       "mcp_config_invalid",
                                       "mcp_tools_registered",
                                       "mcp_tool_duplicate",
                                       "mcp_tool_renamed",
                                       "mcp_tools_capped",
                                       "mcp_server_skipped_over_cap",
                                       "mcp_connect_failed",
                                       "mcp_list_tools_failed",
                                       "mcp_list_tools_timeout",
                                       "mcp_no_tools"};
static_assert(std::size(kKinds) == std::variant_size_v<decltype(Event::value)>);

Json string_array(const std::vector<std::string>& values) {
  return Json(x::json::Array(values.begin(), values.end()));
}

Json job_array(const std::vector<JobRecord>& jobs) {
  x::json::Array array;
  array.reserve(jobs.size());
  for (const JobRecord& job : jobs)
    array.push_back(job.to_json());
  return Json(std::move(array));
}

void write_fields(const Event::AgentSetupFailed& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::AgentStep& e, x::json::Object& o) {
  o.set("step", e.step);
}

void write_fields(const Event::StreamRetry& e, x::json::Object& o) {
  o.set("attempt", e.attempt);
  o.set("max_attempts", e.max_attempts);
  o.set("reason", e.reason);
}

void write_fields(const Event::AgentAborted& e, x::json::Object& o) {
  o.set("reason", e.reason);
}

void write_fields(const Event::AgentFinished& e, x::json::Object& o) {
  o.set("answer", e.answer);
}

void write_fields(const Event::MaxStepsExhausted&, x::json::Object&) {}

void write_fields(const Event::TurnFailed& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::AssistantDelta& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::ReasoningDelta& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::AssistantMessage& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::ReasoningMessage& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::Usage& e, x::json::Object& o) {
  o.set("usage", e.usage.to_json());
}

void write_fields(const Event::ToolResult& e, x::json::Object& o) {
  o.set("tool_call_id", e.tool_call_id);
  o.set("tool_name", e.tool_name);
  o.set("is_error", e.is_error);
  o.set("content", e.content);
  o.set("brief", e.brief ? Json(*e.brief) : Json(nullptr));
}

void write_fields(const Event::ToolCallDecodeError& e, x::json::Object& o) {
  o.set("tool_call_id", e.tool_call_id);
  o.set("tool_name", e.tool_name);
  o.set("error", e.error);
}

void write_fields(const Event::ApprovalRequested& e, x::json::Object& o) {
  o.set("id", e.id);
  o.set("tool_name", e.tool_name);
  o.set("detail", e.detail);
  o.set("body", e.body ? Json(*e.body) : Json(nullptr));
}

void write_fields(const Event::ApprovalResolved& e, x::json::Object& o) {
  o.set("id", e.id);
  o.set("outcome", e.outcome);
}

void write_fields(const Event::SteerApplied& e, x::json::Object& o) {
  o.set("kind", e.kind);
  o.set("content", e.content.to_json());
  if (e.submission_id) o.set("submission_id", *e.submission_id);
}

void write_fields(const Event::SteerDropped& e, x::json::Object& o) {
  o.set("content", e.content.to_json());
  if (e.submission_id) o.set("submission_id", *e.submission_id);
}

void write_fields(const Event::BackgroundNotice& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::JobChanged& e, x::json::Object& o) {
  o.set("kind", to_json(e.kind));
  o.set("job", e.job.to_json());
}

void write_fields(const Event::PredictionResult& e, x::json::Object& o) {
  o.set("source_sequence", e.source_sequence);
  o.set("outcome", e.outcome.to_json());
}

void write_fields(const Event::JobsSnapshot& e, x::json::Object& o) {
  o.set("request_id", e.request_id);
  o.set("jobs", job_array(e.jobs));
}

void write_fields(const Event::JobStopResult& e, x::json::Object& o) {
  o.set("request_id", e.request_id);
  o.set("generation", e.generation);
  o.set("job_id", e.job_id);
  o.set("outcome", to_json(e.outcome));
}

void write_fields(const Event::GoalUpdated& e, x::json::Object& o) {
  o.set("goal", e.goal ? Json(*e.goal) : Json(nullptr));
}

void write_fields(const Event::GoalBlocked& e, x::json::Object& o) {
  o.set("reason", e.reason);
}

void write_fields(const Event::GoalUnblocked&, x::json::Object&) {}

void write_fields(const Event::GoalCheck& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::GoalReminder& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::GoalContinue& e, x::json::Object& o) {
  o.set("remaining", e.remaining);
}

void write_fields(const Event::GoalBudgetExhausted& e, x::json::Object& o) {
  o.set("turns", e.turns);
}

void write_fields(const Event::PlanReminder& e, x::json::Object& o) {
  o.set("content", e.content);
}

void write_fields(const Event::CompactionStarted& e, x::json::Object& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
}

void write_fields(const Event::CompactionFinished& e, x::json::Object& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
  o.set("summary", e.summary);
}

void write_fields(const Event::CompactionFailed& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::AutoCompactionStarted& e, x::json::Object& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
}

void write_fields(const Event::AutoCompactionFinished& e, x::json::Object& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
  o.set("summary", e.summary);
}

void write_fields(const Event::AutoCompactionFailed& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::ContextYield& e, x::json::Object& o) {
  o.set("to_sequence", e.to_sequence);
  o.set("answer", e.answer);
}

void write_fields(const Event::SubrunStarted& e, x::json::Object& o) {
  o.set("id", e.id);
  o.set("kind", e.kind);
  o.set("label", e.label);
}

void write_fields(const Event::SubrunFinished& e, x::json::Object& o) {
  o.set("id", e.id);
  o.set("status", e.status);
  o.set("steps", e.steps);
  o.set("prompt_tokens", e.prompt_tokens);
  o.set("completion_tokens", e.completion_tokens);
  if (e.unaccounted) o.set("unaccounted", *e.unaccounted);
}

void write_fields(const Event::WorkflowStarted& e, x::json::Object& o) {
  o.set("id", e.id);
  o.set("journal", e.journal);
  o.set("events", e.events);
  o.set("first_child", e.first_child);
  o.set("child_count", e.child_count);
}

void write_fields(const Event::WorkflowFinished& e, x::json::Object& o) {
  o.set("id", e.id);
}

void write_fields(const Event::SessionStarted& e, x::json::Object& o) {
  o.set("session", e.session);
  o.set("session_root", e.session_root);
  o.set("workspace_root", e.workspace_root ? Json(*e.workspace_root) : Json(nullptr));
}

void write_fields(const Event::SessionError& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::WorkspaceCreated& e, x::json::Object& o) {
  o.set("dir", e.dir);
}

void write_fields(const Event::CommandError& e, x::json::Object& o) {
  o.set("error", e.error);
}

void write_fields(const Event::McpConfigIgnored& e, x::json::Object& o) {
  o.set("reason", e.reason);
}

void write_fields(const Event::McpConfigUnreadable& e, x::json::Object& o) {
  o.set("path", e.path);
  o.set("error", e.error);
}

void write_fields(const Event::McpConfigInvalid& e, x::json::Object& o) {
  o.set("path", e.path);
  o.set("error", e.error);
}

void write_fields(const Event::McpToolsRegistered& e, x::json::Object& o) {
  o.set("servers", e.servers);
  o.set("tools", e.tools);
  o.set("names", string_array(e.names));
}

void write_fields(const Event::McpToolDuplicate& e, x::json::Object& o) {
  o.set("server", e.server);
  o.set("tool", e.tool);
}

void write_fields(const Event::McpToolRenamed& e, x::json::Object& o) {
  o.set("from", e.from);
  o.set("to", e.to);
}

void write_fields(const Event::McpToolsCapped& e, x::json::Object& o) {
  o.set("server", e.server);
  o.set("kept", e.kept);
}

void write_fields(const Event::McpServerSkippedOverCap& e, x::json::Object& o) {
  o.set("server", e.server);
}

void write_fields(const Event::McpConnectFailed& e, x::json::Object& o) {
  o.set("server", e.server);
  o.set("error", e.error);
}

void write_fields(const Event::McpListToolsFailed& e, x::json::Object& o) {
  o.set("server", e.server);
  o.set("error", e.error);
}

void write_fields(const Event::McpListToolsTimeout& e, x::json::Object& o) {
  o.set("server", e.server);
}

void write_fields(const Event::McpNoTools& e, x::json::Object& o) {
  o.set("server", e.server);
}

}  // namespace

std::string_view Event::kind() const {
  return kKinds[value.index()];
}

Json Event::to_json() const {
  x::json::Object object;
  object.set("event", Json(kind()));
  std::visit([&](const auto& event) { write_fields(event, object); }, value);
  return Json(std::move(object));
}

}  // namespace halyard_protocol

/*
 * Turns an event into one JSON object, either as a Json tree or as text appended straight to a
 * string. Both routes write the kind's name first and then visit the variant, which picks the
 * write_fields overload for the held type. Those overloads are templates over the receiver, an
 * Object for the tree and LineFields for the text, so key names, key order and the treatment of
 * empty optionals are laid down once for both. The name comes from a table indexed by the
 * variant's tag, which ties the table's order to that of the variant's types.
 */
#include "halyard_protocol/event.h"

#include <charconv>

namespace halyard_protocol {
namespace {

// Indexed by value.index(), so entry n has to name the variant's type n, counted from 0: AgentStep
// has index 1 and finds "agent_step" there. Two entries in swapped places still compile and give
// each kind the other's name.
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
// Compares the lengths only: a kind added to the variant without a name here stops the build,
// while the order is left to the EveryKindInTagOrder test.
static_assert(std::size(kKinds) == std::variant_size_v<decltype(Event::value)>);

// The iterator pair makes one Json element from each string. No strings give an empty array,
// written as [] and not as null.
Json string_array(const std::vector<std::string>& values) {
  return Json(x::json::Array(values.begin(), values.end()));
}

// The records become Json values on the text route too, since LineFields takes nested values in
// that form.
Json job_array(const std::vector<JobRecord>& jobs) {
  x::json::Array array;
  array.reserve(jobs.size());
  for (const JobRecord& job : jobs)
    array.push_back(job.to_json());
  return Json(std::move(array));
}

// The order of the set calls in an overload is the order of the keys in the output. The key
// strings are separate from the member names, so renaming a member leaves the JSON as it was,
// while changing a string here changes what readers of the events see.
template <class Fields>
void write_fields(const Event::AgentSetupFailed& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::AgentStep& e, Fields& o) {
  // An int32_t member selects the number overload of LineFields, so AgentStep{3} adds ,"step":3
  // with no quotes around the value.
  o.set("step", e.step);
}

template <class Fields>
void write_fields(const Event::StreamRetry& e, Fields& o) {
  o.set("attempt", e.attempt);
  o.set("max_attempts", e.max_attempts);
  o.set("reason", e.reason);
}

template <class Fields>
void write_fields(const Event::AgentAborted& e, Fields& o) {
  o.set("reason", e.reason);
}

template <class Fields>
void write_fields(const Event::AgentFinished& e, Fields& o) {
  o.set("answer", e.answer);
}

// Writes no keys, yet has to exist: std::visit needs a match for every type the variant can hold.
// The finished object is just {"event":"max_steps_exhausted"}.
template <class Fields>
void write_fields(const Event::MaxStepsExhausted&, Fields&) {}

template <class Fields>
void write_fields(const Event::TurnFailed& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::AssistantDelta& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::ReasoningDelta& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::AssistantMessage& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::ReasoningMessage& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::Usage& e, Fields& o) {
  // The counters stay together in a nested object under this key instead of being spread among the
  // event's own keys.
  o.set("usage", e.usage.to_json());
}

template <class Fields>
void write_fields(const Event::ToolResult& e, Fields& o) {
  o.set("tool_call_id", e.tool_call_id);
  o.set("tool_name", e.tool_name);
  o.set("is_error", e.is_error);
  o.set("content", e.content);
  // A missing brief keeps its key and is written as null, so a tool result has the same five keys
  // after "event" whether or not it has one. Both branches are made Json so that the conditional
  // has one type and the empty case is a real JSON null. The body, goal and workspace_root
  // optionals are handled likewise.
  o.set("brief", e.brief ? Json(*e.brief) : Json(nullptr));
}

template <class Fields>
void write_fields(const Event::ToolCallDecodeError& e, Fields& o) {
  o.set("tool_call_id", e.tool_call_id);
  o.set("tool_name", e.tool_name);
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::ApprovalRequested& e, Fields& o) {
  o.set("id", e.id);
  o.set("tool_name", e.tool_name);
  o.set("detail", e.detail);
  o.set("body", e.body ? Json(*e.body) : Json(nullptr));
}

template <class Fields>
void write_fields(const Event::ApprovalResolved& e, Fields& o) {
  o.set("id", e.id);
  o.set("outcome", e.outcome);
}

template <class Fields>
void write_fields(const Event::SteerApplied& e, Fields& o) {
  o.set("kind", e.kind);
  // Content picks its own form: text alone becomes a string such as "go", while text with an image
  // becomes an array of typed parts.
  o.set("content", e.content.to_json());
  // Left out altogether when empty, unlike the null written for a tool result's brief, so a reader
  // has to allow for the key not being there.
  if (e.submission_id) o.set("submission_id", *e.submission_id);
}

template <class Fields>
void write_fields(const Event::SteerDropped& e, Fields& o) {
  o.set("content", e.content.to_json());
  if (e.submission_id) o.set("submission_id", *e.submission_id);
}

template <class Fields>
void write_fields(const Event::BackgroundNotice& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::JobChanged& e, Fields& o) {
  // Calls the free to_json for the enum, which gives a word such as "started".
  o.set("kind", to_json(e.kind));
  // The arrow goes through Boxed to the shared record, which is read in place and not copied.
  o.set("job", e.job->to_json());
}

template <class Fields>
void write_fields(const Event::PredictionResult& e, Fields& o) {
  o.set("source_sequence", e.source_sequence);
  o.set("outcome", e.outcome.to_json());
}

template <class Fields>
void write_fields(const Event::JobsSnapshot& e, Fields& o) {
  o.set("request_id", e.request_id);
  // An empty list still writes its key, as "jobs":[].
  o.set("jobs", job_array(e.jobs));
}

template <class Fields>
void write_fields(const Event::JobStopResult& e, Fields& o) {
  o.set("request_id", e.request_id);
  o.set("generation", e.generation);
  o.set("job_id", e.job_id);
  o.set("outcome", to_json(e.outcome));
}

template <class Fields>
void write_fields(const Event::GoalUpdated& e, Fields& o) {
  o.set("goal", e.goal ? Json(*e.goal) : Json(nullptr));
}

template <class Fields>
void write_fields(const Event::GoalBlocked& e, Fields& o) {
  o.set("reason", e.reason);
}

template <class Fields>
void write_fields(const Event::GoalUnblocked&, Fields&) {}

template <class Fields>
void write_fields(const Event::GoalCheck& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::GoalReminder& e, Fields& o) {
  o.set("content", e.content);
}

template <class Fields>
void write_fields(const Event::GoalContinue& e, Fields& o) {
  o.set("remaining", e.remaining);
}

template <class Fields>
void write_fields(const Event::GoalBudgetExhausted& e, Fields& o) {
  o.set("turns", e.turns);
}

template <class Fields>
void write_fields(const Event::PlanReminder& e, Fields& o) {
  o.set("content", e.content);
}

// The keys match those of AutoCompactionStarted, so only the value of "event" tells the two apart
// in the output.
template <class Fields>
void write_fields(const Event::CompactionStarted& e, Fields& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
}

template <class Fields>
void write_fields(const Event::CompactionFinished& e, Fields& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
  o.set("summary", e.summary);
}

template <class Fields>
void write_fields(const Event::CompactionFailed& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::AutoCompactionStarted& e, Fields& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
}

template <class Fields>
void write_fields(const Event::AutoCompactionFinished& e, Fields& o) {
  o.set("from_sequence", e.from_sequence);
  o.set("to_sequence", e.to_sequence);
  o.set("summary", e.summary);
}

template <class Fields>
void write_fields(const Event::AutoCompactionFailed& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::ContextYield& e, Fields& o) {
  o.set("to_sequence", e.to_sequence);
  o.set("answer", e.answer);
}

template <class Fields>
void write_fields(const Event::SubrunStarted& e, Fields& o) {
  o.set("id", e.id);
  o.set("kind", e.kind);
  o.set("label", e.label);
}

template <class Fields>
void write_fields(const Event::SubrunFinished& e, Fields& o) {
  o.set("id", e.id);
  o.set("status", e.status);
  o.set("steps", e.steps);
  o.set("prompt_tokens", e.prompt_tokens);
  o.set("completion_tokens", e.completion_tokens);
  // Comes last and only when set. Without it the object ends at completion_tokens, and the keys
  // before it keep their places either way.
  if (e.unaccounted) o.set("unaccounted", *e.unaccounted);
}

template <class Fields>
void write_fields(const Event::WorkflowStarted& e, Fields& o) {
  o.set("id", e.id);
  o.set("journal", e.journal);
  o.set("events", e.events);
  o.set("first_child", e.first_child);
  o.set("child_count", e.child_count);
}

template <class Fields>
void write_fields(const Event::WorkflowFinished& e, Fields& o) {
  o.set("id", e.id);
}

template <class Fields>
void write_fields(const Event::SessionStarted& e, Fields& o) {
  o.set("session", e.session);
  o.set("session_root", e.session_root);
  o.set("workspace_root", e.workspace_root ? Json(*e.workspace_root) : Json(nullptr));
}

template <class Fields>
void write_fields(const Event::SessionError& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::WorkspaceCreated& e, Fields& o) {
  o.set("dir", e.dir);
}

template <class Fields>
void write_fields(const Event::CommandError& e, Fields& o) {
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::McpConfigIgnored& e, Fields& o) {
  o.set("reason", e.reason);
}

template <class Fields>
void write_fields(const Event::McpConfigUnreadable& e, Fields& o) {
  o.set("path", e.path);
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::McpConfigInvalid& e, Fields& o) {
  o.set("path", e.path);
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::McpToolsRegistered& e, Fields& o) {
  // Both counts are written as given and are not derived from names, so they may differ from its
  // length: a test sends tools 3 with two names.
  o.set("servers", e.servers);
  o.set("tools", e.tools);
  o.set("names", string_array(e.names));
}

template <class Fields>
void write_fields(const Event::McpToolDuplicate& e, Fields& o) {
  o.set("server", e.server);
  o.set("tool", e.tool);
}

template <class Fields>
void write_fields(const Event::McpToolRenamed& e, Fields& o) {
  o.set("from", e.from);
  o.set("to", e.to);
}

template <class Fields>
void write_fields(const Event::McpToolsCapped& e, Fields& o) {
  o.set("server", e.server);
  o.set("kept", e.kept);
}

template <class Fields>
void write_fields(const Event::McpServerSkippedOverCap& e, Fields& o) {
  o.set("server", e.server);
}

template <class Fields>
void write_fields(const Event::McpConnectFailed& e, Fields& o) {
  o.set("server", e.server);
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::McpListToolsFailed& e, Fields& o) {
  o.set("server", e.server);
  o.set("error", e.error);
}

template <class Fields>
void write_fields(const Event::McpListToolsTimeout& e, Fields& o) {
  o.set("server", e.server);
}

template <class Fields>
void write_fields(const Event::McpNoTools& e, Fields& o) {
  o.set("server", e.server);
}

// Writes the fields of one kind straight into a line, in the order and form an Object written
// compactly would have; the keys are plain ASCII and need no escaping.
struct LineFields {
  // Refers to the caller's string, so text already in it stays in front, and a LineFields must not
  // outlive that string.
  std::string& out;

  // Puts the comma before the key instead of after the value. This works because write_json has
  // already written the "event" pair, so no key that comes through here is the first in its object
  // and no trailing comma has to be taken off at the end.
  void key(std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
  }
  // The JSON writer adds the quotes and the escapes. A line break inside the value comes out as a
  // backslash and an n, which keeps the event on one line.
  void set(std::string_view name, const std::string& value) {
    key(name);
    x::json::write_string(value, out);
  }
  void set(std::string_view name, int32_t value) {
    key(name);
    // The longest int32_t, -2147483648, takes 11 characters, so to_chars cannot run out of room in
    // 16 and the error part of its result needs no check.
    char digits[16];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    // to_chars writes no terminating zero, so the end pointer it returns marks where the number
    // stops.
    out.append(digits, end);
  }
  // Field values that are text have to arrive as std::string. A bare char pointer or a literal
  // would choose this overload, because the built-in conversion from pointer to bool ranks above a
  // conversion to a class type, and the output would read true.
  void set(std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  }
  // Takes what the other overloads cannot express: null, arrays and nested objects, already built
  // as Json by the caller.
  void set(std::string_view name, const Json& value) {
    key(name);
    x::json::write(value, out);
  }
};

}  // namespace

// The view points at a literal in the table, so it stays valid after the event is gone.
std::string_view Event::kind() const {
  return kKinds[value.index()];
}

Json Event::to_json() const {
  x::json::Object object;
  // Set before the visit so that "event" is the first key, ahead of the kind's own.
  object.set("event", Json(kind()));
  // The generic lambda is compiled for each type in the variant, so a kind that has no
  // write_fields overload fails to build here and in write_json.
  std::visit([&](const auto& event) { write_fields(event, object); }, value);
  return Json(std::move(object));
}

// Leaves the existing content of out alone and adds no newline, so a caller that wants one event
// per line has to end the line itself.
void Event::write_json(std::string& out) const {
  out += "{\"event\":\"";
  // Written without escaping, which holds as long as the names in the table consist of lowercase
  // letters and underscores.
  out += kind();
  out += '"';
  LineFields fields{out};
  // For AgentStep{3} the string holds {"event":"agent_step" before this call and gains ,"step":3
  // from it. The closing brace then follows, and a kind without keys goes straight to that brace.
  std::visit([&](const auto& event) { write_fields(event, fields); }, value);
  out += '}';
}

}  // namespace halyard_protocol

// The one vocabulary of progress and status events: 58 kinds, each written as one JSON object
// whose first key "event" names the kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halyard_protocol/content.h"
#include "halyard_protocol/job.h"
#include "halyard_protocol/run.h"
#include "x/json.h"

namespace halyard_protocol {

// A record kept out of line: an event stays small however big the record is, and copies of the
// event share the one immutable record.
template <class T>
class Boxed {
 public:
  // A default box owns a T{} rather than nothing, so the accessors below have a record to read
  // from the start.
  Boxed() : Boxed(T{}) {}
  // Implicit, so a plain record can stand where a box is expected, as in JobChanged{kind, job}.
  // The record is moved into a single allocation, which later copies of the box share.
  Boxed(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  // Lets a box be passed where a const T& is wanted. The reference is good for as long as some box
  // still owns the record.
  operator const T&() const { return *value_; }
  const T& get() const { return *value_; }
  const T* operator->() const { return value_.get(); }

 private:
  // The record is const so that no holder can change it under the others; a changed record means a
  // new box. Moving from a box leaves this pointer null, so a moved-from box has to be assigned
  // again before it is read.
  std::shared_ptr<const T> value_;
};

// One struct per kind, with value holding the one that happened. The structs are filled by
// position, as in StreamRetry{2, 5, "busy"}, so exchanging two members of the same type still
// compiles and silently exchanges their values wherever that is done. Kinds with equal members,
// such as AssistantDelta and ReasoningDelta, still need types of their own, because the type alone
// decides the tag and the write_fields overload.
struct Event {
  struct AgentSetupFailed {
    std::string error;
  };
  struct AgentStep {
    int32_t step = 0;
  };
  struct StreamRetry {
    int32_t attempt = 0;
    int32_t max_attempts = 0;
    std::string reason;
  };
  struct AgentAborted {
    std::string reason;
  };
  struct AgentFinished {
    std::string answer;
  };
  struct MaxStepsExhausted {};
  struct TurnFailed {
    std::string error;
  };
  struct AssistantDelta {
    std::string content;
  };
  struct ReasoningDelta {
    std::string content;
  };
  struct AssistantMessage {
    std::string content;
  };
  struct ReasoningMessage {
    std::string content;
  };
  struct Usage {
    // The namespace has to be spelled out: inside this struct a plain Usage means the struct
    // itself, which cannot contain itself.
    halyard_protocol::Usage usage;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    bool is_error = false;
    std::string content;
    std::optional<std::string> brief;
  };
  struct ToolCallDecodeError {
    std::string tool_call_id;
    std::string tool_name;
    std::string error;
  };
  struct ApprovalRequested {
    std::string id;
    std::string tool_name;
    std::string detail;
    std::optional<std::string> body;
  };
  struct ApprovalResolved {
    std::string id;
    std::string outcome;
  };
  struct SteerApplied {
    std::string kind;
    halyard_protocol::Content content;
    std::optional<std::string> submission_id;
  };
  struct SteerDropped {
    halyard_protocol::Content content;
    std::optional<std::string> submission_id;
  };
  struct BackgroundNotice {
    std::string content;
  };
  struct JobChanged {
    halyard_protocol::JobEventKind kind;
    // A variant is at least as large as its largest type, so a record held directly here would
    // make every event that big, even an AgentStep with its single number.
    Boxed<halyard_protocol::JobRecord> job;
  };
  struct PredictionResult {
    int32_t source_sequence = 0;
    halyard_protocol::PredictionOutcome outcome;
  };
  struct JobsSnapshot {
    std::string request_id;
    // The vector's elements already live outside the event, so a box would not make it smaller.
    // Copying the event does copy these records, unlike the shared one in JobChanged.
    std::vector<halyard_protocol::JobRecord> jobs;
  };
  struct JobStopResult {
    std::string request_id;
    // Text even when it looks like a number: generation "12" keeps its quotes in the JSON.
    std::string generation;
    std::string job_id;
    halyard_protocol::JobStopOutcome outcome;
  };
  struct GoalUpdated {
    // No value and an empty string remain distinct in the output, as null and "".
    std::optional<std::string> goal;
  };
  struct GoalBlocked {
    std::string reason;
  };
  struct GoalUnblocked {};
  struct GoalCheck {
    std::string content;
  };
  struct GoalReminder {
    std::string content;
  };
  struct GoalContinue {
    int32_t remaining = 0;
  };
  struct GoalBudgetExhausted {
    int32_t turns = 0;
  };
  struct PlanReminder {
    std::string content;
  };
  struct CompactionStarted {
    int32_t from_sequence = 0;
    int32_t to_sequence = 0;
  };
  struct CompactionFinished {
    int32_t from_sequence = 0;
    int32_t to_sequence = 0;
    std::string summary;
  };
  struct CompactionFailed {
    std::string error;
  };
  struct AutoCompactionStarted {
    int32_t from_sequence = 0;
    int32_t to_sequence = 0;
  };
  struct AutoCompactionFinished {
    int32_t from_sequence = 0;
    int32_t to_sequence = 0;
    std::string summary;
  };
  struct AutoCompactionFailed {
    std::string error;
  };
  struct ContextYield {
    int32_t to_sequence = 0;
    std::string answer;
  };
  struct SubrunStarted {
    std::string id;
    std::string kind;
    std::string label;
  };
  struct SubrunFinished {
    std::string id;
    std::string status;
    int32_t steps = 0;
    int32_t prompt_tokens = 0;
    int32_t completion_tokens = 0;
    std::optional<std::string> unaccounted;
  };
  struct WorkflowStarted {
    std::string id;
    std::string journal;
    std::string events;
    int32_t first_child = 0;
    int32_t child_count = 0;
  };
  struct WorkflowFinished {
    std::string id;
  };
  struct SessionStarted {
    std::string session;
    std::string session_root;
    std::optional<std::string> workspace_root;
  };
  struct SessionError {
    std::string error;
  };
  struct WorkspaceCreated {
    std::string dir;
  };
  struct CommandError {
    std::string error;
  };
  struct McpConfigIgnored {
    std::string reason;
  };
  struct McpConfigUnreadable {
    std::string path;
    std::string error;
  };
  struct McpConfigInvalid {
    std::string path;
    std::string error;
  };
  struct McpToolsRegistered {
    int32_t servers = 0;
    int32_t tools = 0;
    std::vector<std::string> names;
  };
  struct McpToolDuplicate {
    std::string server;
    std::string tool;
  };
  struct McpToolRenamed {
    std::string from;
    std::string to;
  };
  struct McpToolsCapped {
    std::string server;
    int32_t kept = 0;
  };
  struct McpServerSkippedOverCap {
    std::string server;
  };
  struct McpConnectFailed {
    std::string server;
    std::string error;
  };
  struct McpListToolsFailed {
    std::string server;
    std::string error;
  };
  struct McpListToolsTimeout {
    std::string server;
  };
  struct McpNoTools {
    std::string server;
  };

  // A type's position is its tag, and kKinds in event.cc has to list the names in the same order.
  // Adding a type at the end leaves the existing tags alone, while inserting one further up shifts
  // all that follow. A new kind needs its struct, its place here, its name at the same place in
  // kKinds, a write_fields overload and a row in the EveryKindInTagOrder test.
  std::variant<AgentSetupFailed, AgentStep, StreamRetry, AgentAborted, AgentFinished,
               MaxStepsExhausted, TurnFailed, AssistantDelta, ReasoningDelta, AssistantMessage,
               ReasoningMessage, Usage, ToolResult, ToolCallDecodeError, ApprovalRequested,
               ApprovalResolved, SteerApplied, SteerDropped, BackgroundNotice, JobChanged,
               PredictionResult, JobsSnapshot, JobStopResult, GoalUpdated, GoalBlocked,
               GoalUnblocked, GoalCheck, GoalReminder, GoalContinue, GoalBudgetExhausted,
               PlanReminder, CompactionStarted, CompactionFinished, CompactionFailed,
               AutoCompactionStarted, AutoCompactionFinished, AutoCompactionFailed, ContextYield,
               SubrunStarted, SubrunFinished, WorkflowStarted, WorkflowFinished, SessionStarted,
               SessionError, WorkspaceCreated, CommandError, McpConfigIgnored, McpConfigUnreadable,
               McpConfigInvalid, McpToolsRegistered, McpToolDuplicate, McpToolRenamed,
               McpToolsCapped, McpServerSkippedOverCap, McpConnectFailed, McpListToolsFailed,
               McpListToolsTimeout, McpNoTools>
      value;

  // Implicit, so a bare kind such as Event::AgentStep{1} can be passed where an Event is expected;
  // the variant then picks the tag from its type. Forwarding moves the strings out of a temporary
  // and copies them from a named object. Without the constraint this template would also be
  // preferred for copying a non-const Event, as it matches that argument more closely than the
  // copy constructor. Since a constructor is declared, there is no default one, and an Event
  // cannot exist without a kind being named.
  template <class Kind>
  requires std::is_constructible_v<decltype(value), Kind&&> Event(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}

  // The kind's name, the value of the "event" key.
  std::string_view kind() const;
  // "event" first, then the kind's keys in their fixed order.
  Json to_json() const;
  // Appends the compact text of to_json() without building the tree.
  void write_json(std::string& out) const;
};

}  // namespace halyard_protocol

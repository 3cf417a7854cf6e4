// One agent session in memory: an immutable value holding the session's identifier, its system
// prompt and the ordered log of numbered, time-stamped items. Appending returns a new value
// that shares every earlier event with its predecessor; holders of the older value keep seeing
// the older log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_session/internal/event_vector.h"
#include "deepseek/chat.h"
#include "deepseek/response.h"
#include "halyard_protocol/content.h"
#include "x/failure.h"
#include "x/json.h"

namespace agent_session {

using x::json::Json;

// A session identifier. Making one checks nothing; the store checks an identifier before it
// builds a path from it.
struct SessionId {
  std::string value;

  SessionId() = default;
  explicit SessionId(std::string text) : value(std::move(text)) {}

  // prefix-YYYYMMDD-HHMMSS-mmm[-suffix] in UTC; prefix-<now_ms>[-suffix] when the time has no
  // calendar form.
  static SessionId generated(std::string_view prefix, int64_t now_ms, std::string_view suffix = {});

  const std::string& str() const noexcept { return value; }
  Json to_json() const { return Json(value); }
  bool operator==(const SessionId&) const = default;
};

struct TokenUsage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;
  int32_t prompt_cache_hit_tokens = 0;
  int32_t prompt_cache_miss_tokens = 0;

  static TokenUsage from_deepseek(const deepseek::Usage& usage);
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static TokenUsage from_json(const Json& value, const std::string& path);
  bool operator==(const TokenUsage&) const = default;
};

struct SessionToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the model's argument JSON text, exactly as sent

  static SessionToolCall from_deepseek(const deepseek::ToolCall& call);
  deepseek::ToolCall to_deepseek() const;
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static SessionToolCall from_json(const Json& value, const std::string& path);
  bool operator==(const SessionToolCall&) const = default;
};

struct UserMessage {
  halyard_protocol::Content content;
  std::optional<std::string> submission_id;

  UserMessage() = default;
  explicit UserMessage(halyard_protocol::Content content,
                       std::optional<std::string> submission_id = std::nullopt)
      : content(std::move(content)), submission_id(std::move(submission_id)) {}
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static UserMessage from_json(const Json& value, const std::string& path);
  bool operator==(const UserMessage&) const = default;
};

struct AssistantMessage {
  std::string content;
  std::vector<SessionToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  // Present and true marks a replayed message, which is not an agent step. A present false only
  // comes from a stored item and is written back as read.
  std::optional<bool> is_replay;
  std::optional<TokenUsage> usage;

  AssistantMessage() = default;
  explicit AssistantMessage(std::string content, const std::vector<deepseek::ToolCall>& calls = {},
                            std::optional<std::string> reasoning_content = std::nullopt,
                            bool replay = false);

  // True exactly when is_replay is present and true.
  bool replayed() const noexcept { return is_replay.value_or(false); }
  // A copy whose usage is the given counts.
  AssistantMessage with_usage(const TokenUsage& counts) const&;
  AssistantMessage with_usage(const TokenUsage& counts) &&;
  // The calls as the chat client's records, same order.
  std::vector<deepseek::ToolCall> deepseek_tool_calls() const;
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static AssistantMessage from_json(const Json& value, const std::string& path);
  bool operator==(const AssistantMessage&) const = default;
};

struct ToolResult {
  std::string tool_call_id;
  std::string tool_name;
  halyard_protocol::Content content;
  bool is_error = false;
  std::optional<std::string> brief;
  std::optional<Json> data;  // any JSON value; a present null stays present

  ToolResult() = default;
  ToolResult(std::string tool_call_id, std::string tool_name, halyard_protocol::Content content,
             bool is_error, std::optional<std::string> brief = std::nullopt,
             std::optional<Json> data = std::nullopt)
      : tool_call_id(std::move(tool_call_id)),
        tool_name(std::move(tool_name)),
        content(std::move(content)),
        is_error(is_error),
        brief(std::move(brief)),
        data(std::move(data)) {}
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static ToolResult from_json(const Json& value, const std::string& path);
  bool operator==(const ToolResult&) const = default;
};

// Text the system itself adds to the conversation (goal markers and baselines among them).
struct RuntimeNotice {
  std::string content;

  RuntimeNotice() = default;
  explicit RuntimeNotice(std::string content) : content(std::move(content)) {}
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static RuntimeNotice from_json(const Json& value, const std::string& path);
  bool operator==(const RuntimeNotice&) const = default;
};

// Stands for the events with sequences from_sequence..to_sequence that come before it.
struct SessionSummary {
  std::string content;
  int32_t from_sequence = 0;
  int32_t to_sequence = 0;

  SessionSummary() = default;
  SessionSummary(std::string content, int32_t from_sequence, int32_t to_sequence)
      : content(std::move(content)), from_sequence(from_sequence), to_sequence(to_sequence) {}
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static SessionSummary from_json(const Json& value, const std::string& path);
  bool operator==(const SessionSummary&) const = default;
};

// How one turn ended.
struct TurnTerminal {
  enum class Kind { Finished, ContextYield, Aborted, Interrupted, MaxStepsExhausted, Failed };
  Kind kind = Kind::Finished;
  std::string message;  // empty and ignored for MaxStepsExhausted

  static TurnTerminal finished(std::string answer) { return {Kind::Finished, std::move(answer)}; }
  static TurnTerminal context_yield(std::string message) {
    return {Kind::ContextYield, std::move(message)};
  }
  static TurnTerminal aborted(std::string cause) { return {Kind::Aborted, std::move(cause)}; }
  static TurnTerminal interrupted(std::string cause) {
    return {Kind::Interrupted, std::move(cause)};
  }
  static TurnTerminal max_steps_exhausted() { return {Kind::MaxStepsExhausted, {}}; }
  static TurnTerminal failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  // "finished", "context_yield", "aborted", "interrupted", "max_steps_exhausted", "failed".
  std::string_view kind_name() const noexcept;
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static TurnTerminal from_json(const Json& value, const std::string& path);
  bool operator==(const TurnTerminal& other) const;
};

// What one event holds; the alternatives are in tag order.
struct SessionItem {
  enum class Kind { User, Assistant, ToolResult, RuntimeNotice, Summary, Terminal };
  std::variant<UserMessage, AssistantMessage, ToolResult, RuntimeNotice, SessionSummary,
               TurnTerminal>
      value;

  SessionItem() = default;
  SessionItem(UserMessage item) : value(std::move(item)) {}
  SessionItem(AssistantMessage item) : value(std::move(item)) {}
  SessionItem(ToolResult item) : value(std::move(item)) {}
  SessionItem(RuntimeNotice item) : value(std::move(item)) {}
  SessionItem(SessionSummary item) : value(std::move(item)) {}
  SessionItem(TurnTerminal item) : value(std::move(item)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // "user", "assistant", "tool_result", "runtime_notice", "summary", "terminal".
  std::string_view kind_name() const noexcept;
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static SessionItem from_json(const Json& value, const std::string& path);

  const UserMessage* if_user() const noexcept { return std::get_if<UserMessage>(&value); }
  const AssistantMessage* if_assistant() const noexcept {
    return std::get_if<AssistantMessage>(&value);
  }
  const ToolResult* if_tool_result() const noexcept { return std::get_if<ToolResult>(&value); }
  const RuntimeNotice* if_runtime_notice() const noexcept {
    return std::get_if<RuntimeNotice>(&value);
  }
  const SessionSummary* if_summary() const noexcept { return std::get_if<SessionSummary>(&value); }
  const TurnTerminal* if_terminal() const noexcept { return std::get_if<TurnTerminal>(&value); }

  bool operator==(const SessionItem&) const = default;
};

struct SessionEvent {
  int32_t sequence = 0;
  double ts = 0;  // milliseconds since the Unix epoch
  SessionItem item;

  SessionEvent() = default;
  SessionEvent(int32_t sequence, SessionItem item, int64_t ts_ms)
      : sequence(sequence), ts(static_cast<double>(ts_ms)), item(std::move(item)) {}

  // True exactly for an assistant message that is not a replay.
  bool is_agent_step() const noexcept;
  // Appends the compact JSON text of the event, the form of one log line (without its line feed).
  void write_json(std::string& out) const;
  Json to_json() const;
  // Raises halyard_protocol::JsonDecodeError at `path` (a JSON pointer).
  static SessionEvent from_json(const Json& value, const std::string& path);
  bool operator==(const SessionEvent&) const = default;
};

using EventLog = internal::EventVector<SessionEvent>;

struct StandingGoal;
struct GoalBaseline;

class Session {
 public:
  Session();
  Session(SessionId id, std::string system_prompt, std::vector<SessionEvent> events = {});
  Session(SessionId id, std::string system_prompt, EventLog events);

  const SessionId& id() const noexcept { return header_->id; }
  const std::string& system_prompt() const noexcept { return header_->system_prompt; }
  const EventLog& events() const noexcept { return events_; }
  // The highest sequence among the events, 0 when there are none.
  int32_t last_sequence() const noexcept { return last_sequence_; }
  int32_t next_sequence() const noexcept { return last_sequence_ + 1; }

  // The new session and its new event (numbered last_sequence + 1, stamped `ts_ms`); this value
  // is untouched. Never fails.
  std::pair<Session, SessionEvent> append_event(SessionItem item, int64_t ts_ms) const;
  Session append(SessionItem item, int64_t ts_ms) const;

  // True when `other` is this very value or a copy of it (the same header and event storage),
  // not merely an equal session.
  bool same_instance(const Session& other) const noexcept {
    return header_ == other.header_ && events_.same_view(other.events_) &&
           last_sequence_ == other.last_sequence_;
  }

  // A new session `id` with `system_prompt` holding this session's events up to the end of a
  // finished turn: the last one, or the one whose terminal event has sequence `through`. The
  // events keep their sequences and time stamps. Raises SessionError when there is no such cut.
  Session fork(SessionId id, std::string system_prompt,
               std::optional<int32_t> through = std::nullopt) const;

  // This session with a Summary event for from..to appended, stamped `ts_ms`; raises
  // SessionError for a range or text that summary_item refuses.
  Session compact(std::string content, int32_t from_sequence, int32_t to_sequence,
                  int64_t ts_ms) const;

  // A Summary item for the range, checked against this session; raises SessionError.
  SessionSummary summary_item(std::string content, int32_t from_sequence,
                              int32_t to_sequence) const;

  // The terminal that ended the newest turn, or nothing while that turn is open.
  std::optional<TurnTerminal> last_terminal() const;

  // The chat model's message list rebuilt from the log.
  std::vector<deepseek::ChatMessage> chat_messages() const;

  // The standing goal derived from the goal markers, or nothing.
  std::optional<StandingGoal> current_goal() const;
  // The baseline recorded just before the current goal's set marker, or nothing.
  std::optional<GoalBaseline> current_goal_baseline() const;

  // {"version":1,"id","system_prompt","events":[...]}, as `sessions show` prints it.
  Json to_json() const;
  void write_json(std::string& out) const;

  bool operator==(const Session& other) const;

 private:
  struct Header {
    SessionId id;
    std::string system_prompt;
  };
  Session(std::shared_ptr<const Header> header, EventLog events, int32_t last_sequence)
      : header_(std::move(header)), events_(std::move(events)), last_sequence_(last_sequence) {}

  std::shared_ptr<const Header> header_;
  EventLog events_;
  int32_t last_sequence_ = 0;
};

// The one failure of the model: a summary range that does not fit the session.
class SessionError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// Appends the text as one JSON string; ill-formed UTF-8 is written with each bad sequence
// replaced, so the output is always valid UTF-8.
void append_json_string(std::string_view text, std::string& out);

// Blank: empty or made only of spaces, tabs, carriage returns and line feeds.
bool is_blank(std::string_view text) noexcept;

}  // namespace agent_session

#include "agent_session/goal.h"

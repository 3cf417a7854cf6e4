/*
 * Builds session values and derives new ones from old ones, and converts usage counts and tool
 * calls to and from the chat client's records. Session operations are const: append makes a new
 * value from the shared header, the extended event log and the next sequence number, and
 * append_event and compact both go through it. The public constructors scan the log once for its
 * highest sequence, and append then counts on from there without another scan. fork and
 * last_terminal read turns out of the log: a user item opens a turn and a terminal item closes it.
 */
#include "agent_session/session.h"

#include <algorithm>
#include <cstdio>

#include "x/text.h"
#include "x/time.h"

namespace agent_session {

SessionId SessionId::generated(std::string_view prefix, int64_t now_ms, std::string_view suffix) {
  // Built first because the calendar form and the decimal fallback both end with it. An empty
  // suffix leaves it empty, so the id gets no trailing dash.
  std::string tail;
  if (!suffix.empty()) {
    tail.reserve(suffix.size() + 1);
    tail += '-';
    tail += suffix;
  }
  std::string id(prefix);
  try {
    // The time is split into whole seconds and a millisecond rest: 1733872205123 gives 1733872205
    // here and 123 for the last field below.
    const x::time::ZonedDateTime time = x::time::unix(now_ms / 1000, 0);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "-%d%02d%02d-%02d%02d%02d-%03d", time.year(), time.month(),
                  time.day(), time.hour(), time.minute(), time.second(),
                  static_cast<int>(now_ms % 1000));
    id += stamp;
  } catch (const x::Failure&) {
    // The stamp is added only after the conversion succeeded, so id still holds just the prefix
    // here.
    id += '-';
    id += std::to_string(now_ms);
  }
  id += tail;
  return SessionId(std::move(id));
}

TokenUsage TokenUsage::from_deepseek(const deepseek::Usage& usage) {
  return TokenUsage{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                    usage.prompt_cache_hit_tokens, usage.prompt_cache_miss_tokens};
}

SessionToolCall SessionToolCall::from_deepseek(const deepseek::ToolCall& call) {
  return SessionToolCall{call.id, call.name, call.arguments};
}

deepseek::ToolCall SessionToolCall::to_deepseek() const {
  return deepseek::ToolCall{id, name, arguments};
}

AssistantMessage::AssistantMessage(std::string content,
                                   const std::vector<deepseek::ToolCall>& calls,
                                   std::optional<std::string> reasoning_content, bool replay)
    : content(std::move(content)), reasoning_content(std::move(reasoning_content)) {
  tool_calls.reserve(calls.size());
  for (const deepseek::ToolCall& call : calls)
    tool_calls.push_back(SessionToolCall::from_deepseek(call));
  // Only a true flag is stored. An ordinary message leaves the field absent, which the defaulted
  // equality tells apart from a present false.
  if (replay) is_replay = true;
}

AssistantMessage AssistantMessage::with_usage(const TokenUsage& counts) const& {
  AssistantMessage copy = *this;
  copy.usage = counts;
  return copy;
}

AssistantMessage AssistantMessage::with_usage(const TokenUsage& counts) && {
  // On an expiring message the counts are set in place and the strings and calls are moved on, not
  // copied.
  usage = counts;
  return std::move(*this);
}

std::vector<deepseek::ToolCall> AssistantMessage::deepseek_tool_calls() const {
  std::vector<deepseek::ToolCall> calls;
  calls.reserve(tool_calls.size());
  for (const SessionToolCall& call : tool_calls)
    calls.push_back(call.to_deepseek());
  return calls;
}

std::string_view TurnTerminal::kind_name() const noexcept {
  switch (kind) {
    case Kind::Finished:
      return "finished";
    case Kind::ContextYield:
      return "context_yield";
    case Kind::Aborted:
      return "aborted";
    case Kind::Interrupted:
      return "interrupted";
    case Kind::MaxStepsExhausted:
      return "max_steps_exhausted";
    case Kind::Failed:
      return "failed";
  }
  return {};
}

bool TurnTerminal::operator==(const TurnTerminal& other) const {
  if (kind != other.kind) return false;
  // Two exhausted-steps terminals are equal whatever their messages hold; for the other kinds the
  // text counts too.
  return kind == Kind::MaxStepsExhausted || message == other.message;
}

std::string_view SessionItem::kind_name() const noexcept {
  switch (kind()) {
    case Kind::User:
      return "user";
    case Kind::Assistant:
      return "assistant";
    case Kind::ToolResult:
      return "tool_result";
    case Kind::RuntimeNotice:
      return "runtime_notice";
    case Kind::Summary:
      return "summary";
    case Kind::Terminal:
      return "terminal";
  }
  return {};
}

bool SessionEvent::is_agent_step() const noexcept {
  const AssistantMessage* message = item.if_assistant();
  return message && !message->replayed();
}

namespace {

int32_t max_sequence(const EventLog& events) {
  // Takes the maximum, not the last event's number, since a given log need not be in order: 1, 3,
  // 2 yields 3. An empty log yields 0, so its first appended event gets 1.
  int32_t last = 0;
  for (const SessionEvent& event : events)
    last = std::max(last, event.sequence);
  return last;
}

EventLog to_event_log(std::vector<SessionEvent> events) {
  EventLog log;
  for (SessionEvent& event : events)
    log.push_back_in_place(std::move(event));
  return log;
}

}  // namespace

Session::Session() : header_(std::make_shared<const Header>()) {}

Session::Session(SessionId id, std::string system_prompt, std::vector<SessionEvent> events)
    : Session(std::move(id), std::move(system_prompt), to_event_log(std::move(events))) {}

// last_sequence_ is computed from the member events_, as the parameter has been moved from by
// then. This relies on events_ being declared before last_sequence_ in the class.
Session::Session(SessionId id, std::string system_prompt, EventLog events)
    : header_(std::make_shared<const Header>(Header{std::move(id), std::move(system_prompt)})),
      events_(std::move(events)),
      last_sequence_(max_sequence(events_)) {}

std::pair<Session, SessionEvent> Session::append_event(SessionItem item, int64_t ts_ms) const {
  Session next = append(std::move(item), ts_ms);
  // The event is copied out of the new log before that session is moved into the pair.
  SessionEvent event = next.events_.back();
  return {std::move(next), std::move(event)};
}

Session Session::append(SessionItem item, int64_t ts_ms) const {
  // The private constructor takes this number as it is, so appending neither rescans the log nor
  // copies the header.
  const int32_t sequence = last_sequence_ + 1;
  return Session(header_, events_.push_back(SessionEvent(sequence, std::move(item), ts_ms)),
                 sequence);
}

bool is_blank(std::string_view text) noexcept {
  return x::text::is_blank(text);
}

SessionSummary Session::summary_item(std::string content, int32_t from_sequence,
                                     int32_t to_sequence) const {
  // The checks run in a fixed order, and the first that fails picks the message. What passes
  // satisfies 1 <= from <= to <= last_sequence_, so an empty session refuses any range.
  if (is_blank(content)) throw SessionError("summary content must not be empty");
  if (from_sequence < 1) throw SessionError("summary from_sequence must be positive");
  if (to_sequence < from_sequence) {
    throw SessionError("summary to_sequence must be >= from_sequence");
  }
  if (to_sequence > last_sequence_) {
    throw SessionError("summary range " + std::to_string(from_sequence) + ".." +
                       std::to_string(to_sequence) + " exceeds last sequence " +
                       std::to_string(last_sequence_));
  }
  return SessionSummary(std::move(content), from_sequence, to_sequence);
}

Session Session::fork(SessionId id, std::string system_prompt,
                      std::optional<int32_t> through) const {
  // count is the number of events seen, cut the number a default fork keeps. For user, assistant,
  // terminal, notice, user, assistant, cut becomes 3 at the terminal and 4 at the notice, then
  // stays there because the second turn is open.
  std::size_t count = 0;
  std::size_t cut = 0;
  bool in_turn = false;
  for (const SessionEvent& event : events_) {
    ++count;
    switch (event.item.kind()) {
      case SessionItem::Kind::User:
        in_turn = true;
        break;
      case SessionItem::Kind::Terminal:
        if (through && *through == event.sequence) {
          // A named turn is cut right at its terminal, so notices that follow it are left out,
          // unlike in the default fork.
          EventLog copied = events_.prefix(count);
          return Session(std::move(id), std::move(system_prompt), std::move(copied));
        }
        in_turn = false;
        cut = count;
        break;
      default:
        if (!in_turn) cut = count;
        break;
    }
  }
  // Also reached when the sequence exists but belongs to an event that is not a terminal.
  if (through) {
    throw SessionError("no turn of session " + this->id().value + " ends at sequence " +
                       std::to_string(*through));
  }
  if (cut < 1) {
    throw SessionError("session " + this->id().value + " has no finished turn to fork from");
  }
  EventLog copied = events_.prefix(cut);
  return Session(std::move(id), std::move(system_prompt), std::move(copied));
}

Session Session::compact(std::string content, int32_t from_sequence, int32_t to_sequence,
                         int64_t ts_ms) const {
  // The range is checked before the summary joins the log: with 7 events it may reach 7 at most,
  // and the summary itself becomes event 8.
  SessionSummary summary = summary_item(std::move(content), from_sequence, to_sequence);
  return append(std::move(summary), ts_ms);
}

std::optional<TurnTerminal> Session::last_terminal() const {
  // Walks back from the newest event. Notices and other items are stepped over; a user item met
  // before a terminal means that the turn is still open.
  for (std::size_t i = events_.size(); i-- > 0;) {
    const SessionItem& item = events_[i].item;
    if (item.if_user()) return std::nullopt;
    if (const TurnTerminal* terminal = item.if_terminal()) return *terminal;
  }
  return std::nullopt;
}

bool Session::operator==(const Session& other) const {
  // The cheap comparisons come first, and equal sizes are what keeps the three-iterator std::equal
  // within the other log.
  if (id() != other.id() || system_prompt() != other.system_prompt()) return false;
  if (last_sequence_ != other.last_sequence_ || events_.size() != other.events_.size()) {
    return false;
  }
  return std::equal(events_.begin(), events_.end(), other.events_.begin());
}

}  // namespace agent_session

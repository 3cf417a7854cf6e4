/*
 * Turns the event log of a session into the list of chat messages for the model.
 * Session::chat_messages first builds a CoverIndex, which tells which events a later summary
 * stands in for, then walks the events in log order, places summaries and hands the uncovered
 * events to Rebuild. Rebuild keeps one rule throughout: the calls of an assistant message are
 * answered by tool messages before any other kind of message follows. A call without a recorded
 * result gets a synthetic answer, and a result without an open call is left out.
 */
#include "agent_session/messages.h"

#include <algorithm>
#include <utility>

namespace agent_session {

// Gives one part for each part, in the same order, so empty content gives an empty list.
std::vector<deepseek::ContentPart> to_deepseek_parts(const halyard_protocol::Content& content) {
  std::vector<deepseek::ContentPart> parts;
  parts.reserve(content.parts.size());
  for (const halyard_protocol::ContentPart& part : content.parts) {
    if (const std::string* text = part.if_text()) {
      parts.push_back(deepseek::ContentPart::text(*text));
    } else {
      // What is not text is taken for an image and the pointer is used without a test, so a new
      // kind of part needs a branch of its own.
      parts.push_back(deepseek::ContentPart::image_url(part.if_image()->data_url()));
    }
  }
  return parts;
}

std::string agent_status_message(std::string_view label, std::string_view detail) {
  std::string text(label);
  // Only a wholly blank detail is dropped. Any other is added untrimmed: " x" gives the label, a
  // line feed and " x".
  if (!is_blank(detail)) {
    text += '\n';
    text += detail;
  }
  return text;
}

std::optional<std::string> terminal_model_message(const TurnTerminal& terminal) {
  switch (terminal.kind) {
    case TurnTerminal::Kind::Finished:
      if (is_blank(terminal.message)) return std::nullopt;
      return terminal.message;
    case TurnTerminal::Kind::ContextYield:
      return std::nullopt;
    case TurnTerminal::Kind::Aborted:
      return agent_status_message("[agent aborted]", terminal.message);
    case TurnTerminal::Kind::Interrupted:
      return agent_status_message("[agent interrupted]", terminal.message);
    case TurnTerminal::Kind::MaxStepsExhausted:
      // Shares its label with Failed and uses a fixed detail, so terminal.message does not reach
      // the model.
      return agent_status_message("[agent failed]", "max steps exhausted");
    case TurnTerminal::Kind::Failed:
      return agent_status_message("[agent failed]", terminal.message);
  }
  return std::nullopt;
}

std::string summary_model_message(const SessionSummary& summary) {
  return "[conversation summary]\nsource_events=" + std::to_string(summary.from_sequence) + ".." +
         std::to_string(summary.to_sequence) + "\n" + summary.content;
}

std::string missing_tool_result_text(std::string_view tool_name) {
  return "error: previous agent process exited before recording a result for tool " +
         std::string(tool_name);
}

namespace {

using deepseek::ChatMessage;
using deepseek::Role;

// The content is one text part even when the text is empty, unlike to_deepseek_parts on empty
// content.
ChatMessage text_message(Role role, std::string text) {
  return ChatMessage{std::move(role), deepseek::Content::of_text(std::move(text))};
}

// The rebuild's working state: the list so far and the calls still waiting for an answer.
struct Rebuild {
  std::vector<ChatMessage> messages;
  // In call order. The pointers lead into the session's own events, which must stay in place until
  // the rebuild ends.
  std::vector<const SessionToolCall*> open_calls;

  // Answers what is still open, in call order, and forgets it. With nothing open it does nothing,
  // so it can be called before any message that is not a tool answer.
  void close_open_calls() {
    for (const SessionToolCall* call : open_calls) {
      messages.push_back(text_message(Role::tool(call->id), missing_tool_result_text(call->name)));
    }
    open_calls.clear();
  }

  void add_assistant(const AssistantMessage& message) {
    // Must come before the new message is added, or the synthetic answers would follow the wrong
    // assistant message.
    close_open_calls();
    ChatMessage chat = text_message(Role::assistant(), message.content);
    chat.tool_calls = message.deepseek_tool_calls();
    chat.reasoning_content = message.reasoning_content;
    messages.push_back(std::move(chat));
    // Points at the calls of the logged message, not at those of chat, which has been moved away.
    for (const SessionToolCall& call : message.tool_calls)
      open_calls.push_back(&call);
  }

  void add_result(const ToolResult& result) {
    auto open = std::find_if(open_calls.begin(), open_calls.end(), [&](const SessionToolCall* c) {
      return c->id == result.tool_call_id;
    });
    // No open call has this id: the result is a repeat, is unknown, or came after its call was
    // closed. A second answer would break the pairing of calls and answers.
    if (open == open_calls.end()) return;
    open_calls.erase(open);
    messages.push_back(ChatMessage{Role::tool(result.tool_call_id),
                                   deepseek::Content{to_deepseek_parts(result.content)}});
  }

  void add_terminal(const TurnTerminal& terminal) {
    close_open_calls();
    std::optional<std::string> text = terminal_model_message(terminal);
    if (!text) return;
    if (!messages.empty()) {
      const ChatMessage& last = messages.back();
      // A turn that finishes with the text of its last reply would say it twice. After the reply
      // "done", finished("done") adds nothing; with a tool message in between, the last message is
      // not the assistant's and "done" is added again.
      if (last.role.kind == Role::Kind::Assistant && last.content.is_text_only() &&
          last.content.text() == *text) {
        return;
      }
    }
    messages.push_back(text_message(Role::assistant(), std::move(*text)));
  }

  void add(const SessionItem& item) {
    switch (item.kind()) {
      case SessionItem::Kind::User:
        close_open_calls();
        messages.push_back(ChatMessage{
            Role::user(), deepseek::Content{to_deepseek_parts(item.if_user()->content)}});
        return;
      case SessionItem::Kind::Assistant:
        add_assistant(*item.if_assistant());
        return;
      case SessionItem::Kind::ToolResult:
        add_result(*item.if_tool_result());
        return;
      case SessionItem::Kind::RuntimeNotice:
        // The notice goes in as a user message, so open calls are answered first, as for a real
        // user message.
        close_open_calls();
        messages.push_back(text_message(Role::user(), item.if_runtime_notice()->content));
        return;
      case SessionItem::Kind::Summary:
        // Open calls are left open here, so a result logged after the summary can still answer its
        // call.
        return;  // placed where the first event it covers stood
      case SessionItem::Kind::Terminal:
        add_terminal(*item.if_terminal());
        return;
    }
  }
};

// Whether each event is covered by a summary with a greater sequence, found in one sweep from
// the greatest sequence down that keeps the ranges of the summaries passed so far as sorted,
// disjoint intervals: O(n log k) instead of testing every summary for every event.
class CoverIndex {
 public:
  // Positions are visited from the greatest sequence down, so ranges_ holds only summaries newer
  // than the event being tested. A summary at 4 over 1..5 thus covers events 1 to 3, but neither
  // itself nor event 5.
  explicit CoverIndex(const EventLog& events) : covered_(events.size(), false) {
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = order.size() - 1 - i;
    bool increasing = true;
    for (std::size_t i = 1; i < events.size() && increasing; ++i)
      increasing = events[i - 1].sequence < events[i].sequence;
    // In a strictly increasing log the reversed positions are already in order and the sort is
    // saved. Repeats or steps back need it.
    if (!increasing) {
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return events[a].sequence > events[b].sequence;
      });
    }
    // Events that share a sequence do not cover each other: a group is tested before any of
    // its summaries is added.
    for (std::size_t group = 0; group < order.size();) {
      std::size_t end = group;
      while (end < order.size() && events[order[end]].sequence == events[order[group]].sequence)
        ++end;
      for (std::size_t k = group; k < end; ++k)
        covered_[order[k]] = covers(events[order[k]].sequence);
      for (std::size_t k = group; k < end; ++k) {
        if (const SessionSummary* summary = events[order[k]].item.if_summary()) {
          add_range(summary->from_sequence, summary->to_sequence);
        }
      }
      group = end;
    }
  }
  bool covered(std::size_t position) const { return covered_[position]; }

 private:
  // Because the intervals are sorted and disjoint, one candidate is enough. With 1..3 and 6..8,
  // sequence 5 finds 6..8, which starts too late, so it is not covered.
  bool covers(int64_t sequence) const {
    // The first interval whose end is at or past the sequence.
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), sequence,
                               [](const Range& r, int64_t s) { return r.to < s; });
    return it != ranges_.end() && it->from <= sequence;
  }

  // An inverted range covers nothing and is ignored. Adding 4..5 to 1..3 and 6..8 touches both and
  // leaves the single interval 1..8.
  void add_range(int64_t from, int64_t to) {
    if (to < from) return;
    // Merge with every interval that overlaps or touches [from, to].
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), from,
                                  [](const Range& r, int64_t s) { return r.to < s - 1; });
    auto last = first;
    // Compares with the end as merged so far, since each interval taken in can bring the next one
    // within reach.
    while (last != ranges_.end() && last->from <= to + 1) {
      from = std::min(from, last->from);
      to = std::max(to, last->to);
      ++last;
    }
    // erase returns the place where the removed intervals stood, which is where the merged one
    // keeps the order.
    first = ranges_.erase(first, last);
    ranges_.insert(first, Range{from, to});
  }

  struct Range {
    int64_t from;
    int64_t to;
  };
  std::vector<Range> ranges_;  // sorted, disjoint, not touching
  // By position in the log, not by sequence, since sequences can repeat.
  std::vector<bool> covered_;
};

}  // namespace

std::vector<ChatMessage> Session::chat_messages() const {
  Rebuild rebuild;
  rebuild.messages.reserve(events_.size() + 1);
  rebuild.messages.push_back(text_message(Role::system(), system_prompt()));

  const CoverIndex cover(events_);
  // Summaries by the sequence they start from, in log order, each placed where that event is.
  std::vector<std::pair<int32_t, std::size_t>> summaries_by_start;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (const SessionSummary* summary = events_[i].item.if_summary()) {
      // A summary that a newer one covers is left out like any other covered event.
      if (!cover.covered(i)) summaries_by_start.emplace_back(summary->from_sequence, i);
    }
  }
  std::stable_sort(summaries_by_start.begin(), summaries_by_start.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (std::size_t i = 0; i < events_.size(); ++i) {
    const SessionEvent& event = events_[i];
    // Searched anew for each event rather than with a moving cursor, because sequences need not
    // increase. Summaries are placed before the covered test below, since the event where one
    // starts is usually covered by it. With a summary over 2..3 logged as event 4, its text goes
    // in at event 2, events 2 and 3 are skipped, and event 4 adds nothing.
    auto placed =
        std::lower_bound(summaries_by_start.begin(), summaries_by_start.end(), event.sequence,
                         [](const auto& entry, int32_t s) { return entry.first < s; });
    for (; placed != summaries_by_start.end() && placed->first == event.sequence; ++placed) {
      rebuild.close_open_calls();
      rebuild.messages.push_back(text_message(
          Role::user(), summary_model_message(*events_[placed->second].item.if_summary())));
    }
    if (cover.covered(i)) continue;
    rebuild.add(event.item);
  }
  // The log can end while calls are still waiting, and the list must not.
  rebuild.close_open_calls();
  // A member of a local object is not moved from implicitly on return; without std::move the whole
  // list would be copied.
  return std::move(rebuild.messages);
}

}  // namespace agent_session

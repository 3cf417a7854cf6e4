/*
 * Checks the rebuild of model messages from a session's events. Small helpers make items with
 * matching ids and tool names, session_with logs them, and describe flattens the result to one
 * line per message, so that a table of cases can compare whole conversations. What those lines
 * leave out, such as images and reasoning, is compared field by field in a test of its own. The
 * last test sets the summary placement against a slow, direct reading of the same rule on
 * generated logs.
 */
#include "agent_session/messages.h"

#include <gtest/gtest.h>

#include "testing/session_items.h"

namespace agent_session {
namespace {

using deepseek::ChatMessage;
using deepseek::Role;
using halyard_protocol::Content;
using halyard_protocol::ContentPart;

using testing_support::session_items::user;
// The tool of call "a" is named "tool_a", the same name that result and missing use, so a case
// needs to give only the id.
SessionItem assistant(std::string text, std::vector<std::string> call_ids = {}) {
  std::vector<deepseek::ToolCall> calls;
  for (const std::string& id : call_ids)
    calls.push_back({id, "tool_" + id, "{}"});
  return AssistantMessage(std::move(text), calls);
}
SessionItem result(std::string id) {
  return ToolResult(id, "tool_" + id, Content::text_only("result " + id), false);
}
using testing_support::session_items::notice;

// append numbers the items from 1, so the ranges given to a SessionSummary in a case count the
// items of that case.
Session session_with(std::vector<SessionItem> items) {
  Session session(SessionId("s"), "system prompt");
  for (SessionItem& item : items)
    session = session.append(std::move(item), 0);
  return session;
}

// One line per message: role, then the text (tool messages name the call they answer).
std::vector<std::string> describe(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> lines;
  for (const ChatMessage& message : messages) {
    std::string line;
    switch (message.role.kind) {
      case Role::Kind::System:
        line = "system";
        break;
      case Role::Kind::User:
        line = "user";
        break;
      case Role::Kind::Assistant:
        line = "assistant";
        break;
      case Role::Kind::Tool:
        line = "tool(" + message.role.tool_call_id + ")";
        break;
    }
    line += ": " + message.content.text();
    // The ids of the calls follow the text in call order, as in "assistant: a [a] [b]".
    for (const deepseek::ToolCall& call : message.tool_calls)
      line += " [" + call.id + "]";
    lines.push_back(line);
  }
  return lines;
}

// The line of a synthetic answer. Its text comes from the function under test itself, so the cases
// check where such an answer stands, not how it is worded.
std::string missing(const std::string& id) {
  return "tool(" + id + "): " + missing_tool_result_text("tool_" + id);
}

TEST(ChatMessages, Rebuild) {
  struct Case {
    const char* name;
    std::vector<SessionItem> items;
    std::vector<std::string> expected;
  };
  // In "newer summary covers older" the new summary is event 6 over 1..5, so it takes out the old
  // one at 4 along with the events around it, and only event 7 follows. In "summary closes open
  // calls" the assistant message is itself covered, so its call is never opened and no synthetic
  // answer appears. In "late result after a notice is left out" the notice has already closed the
  // call, so the real result finds nothing to answer.
  const std::vector<Case> cases = {
      {"empty session", {}, {"system: system prompt"}},
      {"results in any order",
       {user("u"), assistant("a", {"a", "b"}), result("b"), result("a")},
       {"system: system prompt", "user: u", "assistant: a [a] [b]", "tool(b): result b",
        "tool(a): result a"}},
      {"user closes open calls",
       {user("u"), assistant("a", {"a"}), user("next")},
       {"system: system prompt", "user: u", "assistant: a [a]", missing("a"), "user: next"}},
      {"duplicate and unknown results are left out",
       {user("u"), assistant("a", {"a"}), result("a"), result("a"), result("zz")},
       {"system: system prompt", "user: u", "assistant: a [a]", "tool(a): result a"}},
      {"log ends with unanswered calls",
       {user("u"), assistant("a", {"x", "y"})},
       {"system: system prompt", "user: u", "assistant: a [x] [y]", missing("x"), missing("y")}},
      {"late result after a notice is left out",
       {assistant("a", {"a"}), notice("n"), result("a")},
       {"system: system prompt", "assistant: a [a]", missing("a"), "user: n"}},
      {"summary of everything before it",
       {user("1"), assistant("2"), user("3"), assistant("4"), user("5"),
        SessionSummary("sum", 1, 5), user("7")},
       {"system: system prompt", "user: [conversation summary]\nsource_events=1..5\nsum",
        "user: 7"}},
      {"summary of a middle range",
       {user("1"), assistant("2"), user("3"), SessionSummary("mid", 2, 3)},
       {"system: system prompt", "user: 1",
        "user: [conversation summary]\nsource_events=2..3\nmid"}},
      {"newer summary covers older",
       {user("1"), assistant("2"), user("3"), SessionSummary("old", 1, 3), user("5"),
        SessionSummary("new", 1, 5), user("7")},
       {"system: system prompt", "user: [conversation summary]\nsource_events=1..5\nnew",
        "user: 7"}},
      {"summary closes open calls",
       {user("1"), assistant("2", {"c"}), SessionSummary("s", 2, 2)},
       {"system: system prompt", "user: 1", "user: [conversation summary]\nsource_events=2..2\ns"}},
      {"finished repeating the reply adds nothing",
       {user("u"), assistant("done"), TurnTerminal::finished("done")},
       {"system: system prompt", "user: u", "assistant: done"}},
      {"finished with another answer",
       {user("u"), assistant("done"), TurnTerminal::finished("other")},
       {"system: system prompt", "user: u", "assistant: done", "assistant: other"}},
      {"blank finished and context yield add nothing",
       {user("u"), TurnTerminal::finished(" \n"), TurnTerminal::context_yield("[context ceiling]")},
       {"system: system prompt", "user: u"}},
      {"aborted blank and step budget",
       {user("u"), TurnTerminal::aborted(""), user("v"), TurnTerminal::max_steps_exhausted()},
       {"system: system prompt", "user: u", "assistant: [agent aborted]", "user: v",
        "assistant: [agent failed]\nmax steps exhausted"}},
      {"interrupted and failed keep their detail",
       {TurnTerminal::interrupted(" cause "), TurnTerminal::failed("boom")},
       {"system: system prompt", "assistant: [agent interrupted]\n cause ",
        "assistant: [agent failed]\nboom"}},
      {"terminal after tool messages",
       {assistant("done", {"a"}), result("a"), TurnTerminal::finished("done")},
       {"system: system prompt", "assistant: done [a]", "tool(a): result a", "assistant: done"}},
      {"replay is rebuilt like any assistant message",
       {AssistantMessage("r", {}, std::nullopt, true)},
       {"system: system prompt", "assistant: r"}},
  };
  for (const Case& c : cases) {
    // Compares the whole list at once, so a message too many or in the wrong place fails as well
    // as a wrong text.
    EXPECT_EQ(describe(session_with(c.items).chat_messages()), c.expected) << c.name;
  }
}

TEST(ChatMessages, FieldsOfEachMessage) {
  // The PNG signature followed by a few bytes is enough for from_bytes to give an Image; std::get
  // throws if it gives the other alternative.
  std::string bytes = "\x89PNG\r\n\x1a\nabc";
  auto image = std::get<halyard_protocol::Image>(halyard_protocol::Image::from_bytes(bytes));
  // The texts around the image show whether the order of parts is kept, and the tool result holds
  // an image alone, with no text part to lean on.
  Session session = session_with({
      UserMessage(Content{
          {ContentPart::text("before"), ContentPart::image(image), ContentPart::text("after")}}),
      AssistantMessage("", {{"c", "read_image", R"({"path":"x"})"}}, std::string("why")),
      ToolResult("c", "read_image", Content{{ContentPart::image(image)}}, true, std::string("b"),
                 Json(1)),
  });
  const std::vector<ChatMessage> messages = session.chat_messages();
  // Must stop the test on a wrong count, since the indexes below would run past the end.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, Role::system());
  EXPECT_EQ(messages[1].content.parts,
            (std::vector<deepseek::ContentPart>{deepseek::ContentPart::text("before"),
                                                deepseek::ContentPart::image_url(image.data_url()),
                                                deepseek::ContentPart::text("after")}));
  // An empty reply is still one text part.
  EXPECT_EQ(messages[2].content.parts, std::vector{deepseek::ContentPart::text("")});
  // Reasoning and tool calls travel with the assistant message that made them; the checks on the
  // tool message below make sure they do not spill over.
  EXPECT_EQ(messages[2].reasoning_content, std::optional<std::string>("why"));
  EXPECT_EQ(messages[2].tool_calls,
            (std::vector<deepseek::ToolCall>{{"c", "read_image", R"({"path":"x"})"}}));
  // Only the call id and the content of a ToolResult go into its message; its remaining arguments
  // have no place there.
  EXPECT_EQ(messages[3].role, Role::tool("c"));
  EXPECT_EQ(messages[3].content.parts,
            std::vector{deepseek::ContentPart::image_url(image.data_url())});
  EXPECT_TRUE(messages[3].tool_calls.empty());
  EXPECT_FALSE(messages[3].reasoning_content);
}

TEST(ChatMessages, TerminalTexts) {
  // The detail is tested for being blank but never trimmed, so two spaces vanish while the space
  // in " x" stays.
  EXPECT_EQ(agent_status_message("[agent aborted]", "  "), "[agent aborted]");
  EXPECT_EQ(agent_status_message("[agent aborted]", " x"), "[agent aborted]\n x");
  EXPECT_EQ(terminal_model_message(TurnTerminal::finished("a")), std::optional<std::string>("a"));
  // A context yield stays silent whatever its text, here "x", unlike a finished turn, which is
  // silent only when blank.
  EXPECT_FALSE(terminal_model_message(TurnTerminal::context_yield("x")));
}

// The one-pass cover index must agree with the direct reading of the rule on irregular logs.
TEST(ChatMessages, CoverIndexMatchesDirectRule) {
  std::vector<SessionEvent> events;
  // A fixed start makes each run generate the same logs, so a failing round can be repeated.
  uint32_t state = 12345;
  auto next = [&](uint32_t bound) {
    // Unsigned arithmetic wraps around by definition. The low bits of such a generator repeat
    // after few steps, which is why the result is taken from bit 8 up.
    state = state * 1103515245 + 12345;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    events.clear();
    const int count = 1 + static_cast<int>(next(25));
    for (int i = 0; i < count; ++i) {
      // Mostly increasing sequences with the odd repeat or step back.
      const int32_t sequence = i + 1 - static_cast<int32_t>(next(10) == 0 ? next(3) : 0);
      SessionItem item = notice(std::string("n").append(std::to_string(i)));
      if (next(4) == 0) {
        const int32_t from = 1 + static_cast<int32_t>(next(static_cast<uint32_t>(count)));
        // The range starts anywhere from 1 to count and spans 1 to 6 sequences, so it can lie
        // after the summary itself, hold its own sequence or run past the end of the log.
        item = SessionSummary("s", from, from + static_cast<int32_t>(next(6)));
      }
      events.emplace_back(sequence, std::move(item), 0);
    }
    // Built from the events directly, because append would give them regular sequences and the
    // irregular ones would be lost.
    Session session(SessionId("s"), "p", events);
    // The direct rule, looking through every event for every event.
    auto covered = [&](const SessionEvent& e) {
      for (const SessionEvent& other : events) {
        const SessionSummary* s = other.item.if_summary();
        // The comparison is strict, so a summary covers neither itself nor an event that shares
        // its sequence.
        if (s && other.sequence > e.sequence && s->from_sequence <= e.sequence &&
            e.sequence <= s->to_sequence) {
          return true;
        }
      }
      return false;
    };
    std::vector<std::string> expected = {"system: p"};
    for (const SessionEvent& e : events) {
      // Walking the log in order gives summaries with the same start in log order, as the stable
      // sort in chat_messages does. If two events share that sequence, the summary is expected at
      // both.
      for (const SessionEvent& s : events) {
        const SessionSummary* summary = s.item.if_summary();
        if (summary && summary->from_sequence == e.sequence && !covered(s)) {
          expected.push_back("user: " + summary_model_message(*summary));
        }
      }
      // Comes after the summaries are placed, since a covered event still marks the place of the
      // summary that starts there.
      if (covered(e)) continue;
      // The generated logs hold only notices and summaries, and a summary adds nothing at its own
      // position, so no other kind needs handling.
      if (const RuntimeNotice* n = e.item.if_runtime_notice())
        expected.push_back("user: " + n->content);
    }
    // Stops at the first round that differs, so that one fault does not fill the output with later
    // rounds.
    ASSERT_EQ(describe(session.chat_messages()), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace agent_session

/*
 * Tests the session value without touching a disk: numbering, sharing between versions, turn
 * endings, summary ranges, message flags, conversions, equality and generated identifiers. Many
 * tests build their log with timed_session_of, which appends items to an empty session under
 * fixed, rising time stamps. Table-driven tests loop over cases.
 */
#include "agent_session/session.h"

#include <gtest/gtest.h>

#include "testing/session_items.h"

namespace agent_session {
namespace {

using halyard_protocol::Content;

using testing_support::session_items::user;
SessionItem assistant_text(std::string text) {
  return AssistantMessage(std::move(text));
}
using testing_support::session_items::notice;

Session timed_session_of(std::vector<SessionItem> items) {
  Session session(SessionId("s"), "prompt");
  // Stamps run 1000, 1001 and so on instead of coming from a clock, so two sessions built from
  // equal items compare equal.
  int64_t ts = 1000;
  for (SessionItem& item : items)
    session = session.append(std::move(item), ts++);
  return session;
}

TEST(Session, EmptySessionHasNoEvents) {
  Session session(SessionId("a"), "p");
  EXPECT_EQ(session.last_sequence(), 0);
  EXPECT_EQ(session.next_sequence(), 1);
  EXPECT_FALSE(session.last_terminal());
  EXPECT_TRUE(session.events().empty());
}

TEST(Session, LastSequenceIsTheMaximumOverEvents) {
  std::vector<SessionEvent> events;
  // The highest number stands in the middle, so taking the last event's number would give 2 and
  // fail.
  for (int32_t sequence : {1, 3, 2})
    events.emplace_back(sequence, notice("n"), 5);
  Session session(SessionId("a"), "p", std::move(events));
  EXPECT_EQ(session.last_sequence(), 3);
  EXPECT_EQ(session.next_sequence(), 4);
}

TEST(Session, AppendNumbersTheEventAndLeavesTheOldValue) {
  Session seven = timed_session_of({user("1"), assistant_text("2"), notice("3"), notice("4"),
                                    notice("5"), notice("6"), notice("7")});
  // The stamp has a nonzero millisecond part, which shows that it survives the conversion to
  // double unrounded.
  auto [eight, event] = seven.append_event(notice("8"), 1'700'000'000'123);
  EXPECT_EQ(event.sequence, 8);
  EXPECT_EQ(event.ts, 1'700'000'000'123.0);
  EXPECT_EQ(eight.last_sequence(), 8);
  EXPECT_EQ(eight.events().size(), 8u);
  EXPECT_EQ(seven.events().size(), 7u);
  EXPECT_EQ(seven.last_sequence(), 7);
  EXPECT_EQ(eight.events().back(), event);
  EXPECT_EQ(eight.id(), seven.id());
  EXPECT_EQ(eight.system_prompt(), "prompt");
}

TEST(Session, AppendingToAnOlderValueForksWithoutDisturbingTheNewer) {
  // Crosses chunk boundaries so that shared full chunks and a copied partial one are both used.
  Session base(SessionId("s"), "p");
  for (int i = 0; i < 300; ++i)
    base = base.append(notice(std::string("n").append(std::to_string(i))), i);
  // A reference into base's storage. base is not assigned again after this, so the reference stays
  // valid for the address check below.
  const SessionEvent& kept = base.events()[299];
  Session newer = base.append(notice("newer"), 1);
  Session other = base.append(notice("other"), 2);
  Session older = timed_session_of({});
  for (int i = 0; i < 130; ++i)
    older = older.append(notice("x"), i);
  // middle keeps the 130-event value while older grows to 135. The later append to middle must
  // then give its own event at index 130, without replacing the "y" that older has there.
  Session middle = older;
  for (int i = 0; i < 5; ++i)
    older = older.append(notice("y"), i);
  Session fork = middle.append(notice("fork"), 9);

  EXPECT_EQ(newer.events().size(), 301u);
  EXPECT_EQ(other.events().size(), 301u);
  EXPECT_EQ(newer.events().back().item.if_runtime_notice()->content, "newer");
  EXPECT_EQ(other.events().back().item.if_runtime_notice()->content, "other");
  EXPECT_EQ(other.events()[298].item.if_runtime_notice()->content, "n298");
  // Equal addresses prove that the newer value shares the stored event instead of holding a copy
  // of it.
  EXPECT_EQ(&kept, &newer.events()[299]);
  EXPECT_EQ(kept.item.if_runtime_notice()->content, "n299");
  EXPECT_EQ(fork.events()[130].item.if_runtime_notice()->content, "fork");
  EXPECT_EQ(older.events()[130].item.if_runtime_notice()->content, "y");
  // The fork counts on from the 130 events of middle, not from the 135 that older has by now.
  EXPECT_EQ(fork.last_sequence(), 131);
}

TEST(Session, LastTerminal) {
  struct Case {
    const char* name;
    std::vector<SessionItem> items;
    std::optional<TurnTerminal> expected;
  };
  // The cases cover a notice after the terminal, which does not hide it; a second user item, which
  // does; a log without any terminal; and a terminal that no user item precedes.
  const std::vector<Case> cases = {
      {"terminal then notice",
       {user("u"), assistant_text("a"), TurnTerminal::finished("done"), notice("n")},
       TurnTerminal::finished("done")},
      {"newer turn open",
       {user("u"), assistant_text("a"), TurnTerminal::finished("done"), user("u2"),
        assistant_text("b")},
       std::nullopt},
      {"no terminals", {user("u"), assistant_text("a"), notice("n")}, std::nullopt},
      {"terminal without user", {TurnTerminal::aborted("x")}, TurnTerminal::aborted("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timed_session_of(c.items).last_terminal(), c.expected) << c.name;
  }
}

TEST(Session, SummaryItemChecksInOrder) {
  Session seven = timed_session_of({user("1"), assistant_text("2"), notice("3"), notice("4"),
                                    notice("5"), notice("6"), notice("7")});
  struct Case {
    std::string content;
    int32_t from, to;
    const char* error;
  };
  // Some rows break more than one rule, so they pin down the order of the checks: the first has
  // blank text and a zero start, and the text is reported. The row 3..2 lies within the 7 events,
  // so only its reversed bounds can fail.
  const Case cases[] = {
      {" \n", 0, 3, "summary content must not be empty"},
      {"", 1, 3, "summary content must not be empty"},
      {"s", 0, 3, "summary from_sequence must be positive"},
      {"s", 3, 2, "summary to_sequence must be >= from_sequence"},
      {"s", 2, 9, "summary range 2..9 exceeds last sequence 7"},
  };
  for (const Case& c : cases) {
    try {
      seven.summary_item(c.content, c.from, c.to);
      // Reached only when the call did not throw; without it a missing check would pass unnoticed.
      ADD_FAILURE() << "no failure for " << c.from << ".." << c.to;
    } catch (const SessionError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // Both bounds are inclusive, so 1..7 covers the whole session. The size check after it shows
  // that making a summary item appends nothing.
  EXPECT_EQ(seven.summary_item("all", 1, 7), SessionSummary("all", 1, 7));
  EXPECT_EQ(seven.events().size(), 7u);
}

TEST(Session, AgentStepAndReplay) {
  AssistantMessage replay("r", {}, std::nullopt, true);
  AssistantMessage absent("a");
  AssistantMessage present_false("f");
  // Sets the one state the constructor does not produce, a present false. It must count as an
  // agent step just like an absent flag.
  present_false.is_replay = false;
  EXPECT_EQ(replay.is_replay, std::optional<bool>(true));
  EXPECT_FALSE(absent.is_replay.has_value());
  EXPECT_FALSE(SessionEvent(1, replay, 0).is_agent_step());
  EXPECT_TRUE(SessionEvent(1, absent, 0).is_agent_step());
  EXPECT_TRUE(SessionEvent(1, present_false, 0).is_agent_step());
  EXPECT_FALSE(SessionEvent(1, user("u"), 0).is_agent_step());
  EXPECT_FALSE(SessionEvent(1, TurnTerminal::finished("x"), 0).is_agent_step());
  EXPECT_TRUE(replay.replayed());
  EXPECT_FALSE(present_false.replayed());
}

TEST(Session, WithUsageReplacesEarlierCounts) {
  AssistantMessage message = AssistantMessage("a").with_usage(TokenUsage{1, 2, 3, 4, 5});
  // message is a named object, so the copying overload runs and the old counts must survive in it;
  // the line before uses the moving overload on a temporary.
  AssistantMessage replaced = message.with_usage(TokenUsage{6, 7, 8, 9, 10});
  EXPECT_EQ(replaced.usage, (TokenUsage{6, 7, 8, 9, 10}));
  EXPECT_EQ(message.usage, (TokenUsage{1, 2, 3, 4, 5}));
  // Five different numbers, so that two swapped fields would show.
  deepseek::Usage usage{11, 12, 13, 14, 15};
  EXPECT_EQ(TokenUsage::from_deepseek(usage), (TokenUsage{11, 12, 13, 14, 15}));
}

TEST(Session, ToolCallsConvertBothWays) {
  // The second call has empty arguments, which must come back as an empty string.
  std::vector<deepseek::ToolCall> calls = {{"c1", "edit", "{\"a\":1}"}, {"c2", "plan", ""}};
  AssistantMessage message("text", calls, std::string("why"));
  ASSERT_EQ(message.tool_calls.size(), 2u);
  EXPECT_EQ(message.tool_calls[1], (SessionToolCall{"c2", "plan", ""}));
  EXPECT_EQ(message.deepseek_tool_calls(), calls);
  EXPECT_EQ(message.reasoning_content, std::optional<std::string>("why"));
  EXPECT_FALSE(message.usage);
}

TEST(Session, TerminalEqualityIgnoresMessageOnlyForStepBudget) {
  // The hand-made terminal carries a text that equality has to ignore. The next two checks show
  // that other kinds do compare text, and that equal text does not make different kinds equal.
  EXPECT_EQ(TurnTerminal::max_steps_exhausted(),
            (TurnTerminal{TurnTerminal::Kind::MaxStepsExhausted, "anything"}));
  EXPECT_NE(TurnTerminal::failed("a"), TurnTerminal::failed("b"));
  EXPECT_NE(TurnTerminal::failed("a"), TurnTerminal::aborted("a"));
}

TEST(Session, EqualityIsStructural) {
  // Built separately, so that equality has to come from the contents and not from shared storage.
  Session a = timed_session_of({user("u"), assistant_text("a")});
  Session b = timed_session_of({user("u"), assistant_text("a")});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, timed_session_of({user("u"), assistant_text("b")}));
  // Same prompt and same events under another id, so the id alone makes the difference.
  EXPECT_NE(a, Session(SessionId("other"), "prompt",
                       std::vector<SessionEvent>(a.events().begin(), a.events().end())));
  // A present JSON null and absent data must stay distinct, also when wrapped in an item.
  ToolResult with_null("c", "t", Content::text_only("x"), false, std::nullopt, Json(nullptr));
  ToolResult without("c", "t", Content::text_only("x"), false);
  EXPECT_NE(SessionItem(with_null), SessionItem(without));
}

TEST(SessionId, Generated) {
  // The rows cover an ordinary time, a suffix, the epoch, and zero padding: 1704067200005 leaves a
  // rest of 5, written as 005. The last row is too far ahead for a calendar date and takes the
  // decimal fallback, which still gets its suffix.
  struct Case {
    const char* prefix;
    int64_t now_ms;
    const char* suffix;
    const char* expected;
  };
  // 2024-12-10 23:10:05.123 UTC is 1733872205123 ms.
  const Case cases[] = {
      {"cli", 1733872205123, "", "cli-20241210-231005-123"},
      {"cli", 1733872205123, "a1", "cli-20241210-231005-123-a1"},
      {"cli", 1704067200005, "", "cli-20240101-000000-005"},
      {"x", 0, "", "x-19700101-000000-000"},
      // Past the calendar's years the decimal form stands in.
      {"cli", 9'000'000'000'000'000, "s", "cli-9000000000000000-s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionId::generated(c.prefix, c.now_ms, c.suffix).value, c.expected);
  }
}

}  // namespace
}  // namespace agent_session

/*
 * Checks the goal notice texts and what a session derives from them. Table tests feed single texts
 * to the parsers; the others build a small log with session_of() and compare the derived goal or
 * baseline. The expected marker sequences count from 1, so they equal the item's position in the
 * list.
 */
#include "agent_session/goal.h"

#include <gtest/gtest.h>

#include "testing/session_items.h"

#include "agent_session/session.h"

namespace agent_session {
namespace {

using halyard_protocol::Content;

using testing_support::session_items::notice;
const std::string kSetA = "[goal]\nA";

Session session_of(std::vector<SessionItem> items) {
  Session session(SessionId("s"), "p");
  // Each append returns the session to go on with, so the result has to be assigned back or the
  // item would be lost.
  for (SessionItem& item : items)
    session = session.append(std::move(item), 0);
  return session;
}

TEST(GoalMarker, Forms) {
  using K = GoalMarker::Kind;
  struct Case {
    std::string text;
    std::optional<GoalMarker> expected;
  };
  // Cleared and unblocked must match to the last character, while set and blocked take everything
  // after their first newline, further newlines included. The near misses guard against ordinary
  // notices being taken for markers.
  const Case cases[] = {
      {"[goal]\nship it\nsoon", GoalMarker{K::Set, "ship it\nsoon"}},
      {"[goal]\n", GoalMarker{K::Set, ""}},
      {"[goal]", std::nullopt},
      {"[goal cleared]", GoalMarker{K::Cleared, ""}},
      {"[goal cleared]\n", std::nullopt},
      {" [goal cleared]", std::nullopt},
      {"[goal blocked]\nwaiting", GoalMarker{K::Blocked, "waiting"}},
      {"[goal blocked]", std::nullopt},
      {"[goal unblocked]", GoalMarker{K::Unblocked, ""}},
      {"[goal unblocked] now", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goal_marker(c.text), c.expected) << c.text;
  }
  // The writers must produce exactly the forms the table above parses.
  EXPECT_EQ(goal_set_notice("x"), "[goal]\nx");
  EXPECT_EQ(goal_blocked_notice("why"), "[goal blocked]\nwhy");
}

TEST(CurrentGoal, DerivedFromMarkers) {
  struct Case {
    const char* name;
    std::vector<SessionItem> items;
    std::optional<StandingGoal> expected;
  };
  // The expected values are objective, reminder due, marker sequence and blocked. In "newest set
  // wins" the walk stops at B, event 3, so the block at event 2, which belonged to A, leaves B
  // unblocked. In "no goal" the trailing newline keeps the notice from being a marker at all, and
  // the walk runs out of events.
  const std::vector<Case> cases = {
      {"newest set wins",
       {notice(kSetA), notice("[goal blocked]\nr"), notice("[goal]\nB")},
       StandingGoal{"B", false, 3, false}},
      {"blocked then unblocked",
       {notice(kSetA), notice("[goal blocked]\nr"), notice("[goal unblocked]")},
       StandingGoal{"A", false, 1, false}},
      {"unblocked then blocked",
       {notice(kSetA), notice("[goal unblocked]"), notice("[goal blocked]\nr")},
       StandingGoal{"A", false, 1, true}},
      {"cleared", {notice(kSetA), notice("[goal cleared]")}, std::nullopt},
      {"cleared then set",
       {notice("[goal cleared]"), notice(kSetA)},
       StandingGoal{"A", false, 2, false}},
      {"user and tool result do not make a reminder due",
       {notice(kSetA), UserMessage(Content::text_only("u")),
        ToolResult("c", "t", Content::text_only("r"), false)},
       StandingGoal{"A", false, 1, false}},
      {"assistant makes it due",
       {notice(kSetA), AssistantMessage("a")},
       StandingGoal{"A", true, 1, false}},
      {"terminal makes it due",
       {notice(kSetA), TurnTerminal::finished("x")},
       StandingGoal{"A", true, 1, false}},
      {"empty objective", {notice("[goal]\n")}, StandingGoal{"", false, 1, false}},
      {"no goal", {notice("[goal cleared]\n"), AssistantMessage("a")}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_of(c.items).current_goal(), c.expected) << c.name;
  }
}

// The log holds no assistant message or turn end, so only the summary can make the reminder due.
// The marker is event 4, inside the summary's range of 1 to 6.
TEST(CurrentGoal, SummaryAfterTheMarkerMakesAReminderDue) {
  Session session =
      session_of({UserMessage(Content::text_only("1")), notice("2"), notice("3"), notice(kSetA),
                  notice("5"), notice("6"), SessionSummary("s", 1, 6)});
  EXPECT_EQ(session.current_goal(), (StandingGoal{"A", true, 4, false}));
}

TEST(GoalBaseline, NoticeForm) {
  EXPECT_EQ(goal_baseline_notice("abc", false), "[goal baseline] sha=abc dirty=false");
  // A round trip, so that writer and parser cannot drift apart unnoticed.
  EXPECT_EQ(parse_goal_baseline(goal_baseline_notice("abc", false)), (GoalBaseline{"abc", false}));
  struct Case {
    const char* text;
    std::optional<GoalBaseline> expected;
  };
  // A sha is not checked for its form, so "a b" passes. It must be non-empty, without a second "
  // dirty=", and followed by exactly true or false at the end of the text.
  const Case cases[] = {
      {"[goal baseline] sha=abc dirty=true", GoalBaseline{"abc", true}},
      {"[goal baseline] sha=a b dirty=false", GoalBaseline{"a b", false}},
      {"[goal baseline] sha= dirty=true", std::nullopt},
      {"[goal baseline] sha=abc dirty=true ", std::nullopt},
      {"[goal baseline] sha=abc dirty=truex", std::nullopt},
      {"[goal baseline] sha=x dirty=y dirty=true", std::nullopt},
      {"[goal baseline] unavailable", std::nullopt},
      {"[goal baseline] sha=abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_goal_baseline(c.text), c.expected) << c.text;
  }
}

// The baseline counts only as the direct neighbour before the current set marker. A user message
// or another notice in between hides it, since the lookup does not search further back.
TEST(GoalBaseline, RecordedJustBeforeTheSetMarker) {
  const std::string baseline = goal_baseline_notice("f00", true);
  EXPECT_EQ(session_of({notice(baseline), notice(kSetA)}).current_goal_baseline(),
            (GoalBaseline{"f00", true}));
  EXPECT_FALSE(session_of({notice(baseline), UserMessage(Content::text_only("u")), notice(kSetA)})
                   .current_goal_baseline());
  EXPECT_FALSE(
      session_of({notice(baseline), notice("other"), notice(kSetA)}).current_goal_baseline());
  // The marker is the first event, so there is nothing before it to read.
  EXPECT_FALSE(session_of({notice(kSetA)}).current_goal_baseline());
  // Baseline and marker are still adjacent here, but the clear leaves no current goal, and without
  // one no baseline is looked up.
  EXPECT_FALSE(session_of({notice(baseline), notice(kSetA), notice("[goal cleared]")})
                   .current_goal_baseline());
  // The neighbour is a runtime notice, yet its text lacks "sha=" and so does not parse.
  EXPECT_FALSE(
      session_of({notice("[goal baseline] unavailable"), notice(kSetA)}).current_goal_baseline());
}

}  // namespace
}  // namespace agent_session

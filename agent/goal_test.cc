// The goal tool inside a turn, its pending markers, the goal-met review and finishing with a
// standing goal.
#include <gtest/gtest.h>

#include "agent/turn_loop.h"
#include "agent_tool/finish/finish.h"
#include "agent_tool/goal/goal.h"
#include "testing/agent_turns.h"

namespace agent {
namespace {

using testing::Call;
using testing::calls_reply;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// Fixes the tool name so that the cases differ only in the call id and the status arguments.
Call goal_call(const std::string& id, const std::string& arguments) {
  return {id, "goal", arguments};
}

const std::string kMet = R"({"status":"met"})";
const std::string kContinuing = R"({"status":"continuing","remaining":"tests"})";
const std::string kBlocked = R"({"status":"blocked","reason":"need access"})";

// Starts turns from a session that already holds goal notices, then checks the tool's answers, the
// notices written after the batch and the goal events.
TEST(GoalTool, RepliesAndMarkers) {
  struct Case {
    const char* name;
    // Goal state is read back from notices, so a case sets it up by listing them in order; the
    // goal's text follows "[goal]" on a new line.
    std::vector<std::string> markers;  // goal notices in the session before the turn
    std::vector<Call> calls;
    std::vector<std::string> expected;  // items after the assistant message of the calls
    std::vector<std::string> events;    // goal_* events, kinds only
  };
  const std::string met = "goal recorded as met; the standing goal is now cleared";
  // Notices are written after all results of a batch and show its net effect: blocked followed by
  // continuing leaves neither a notice nor an event. The state itself changes at once, so a
  // continuing call after met in the same batch already finds no goal. A rejected status leaves
  // the goal open, and the first "ok" is then answered by a goal check.
  std::vector<Case> cases = {
      {"status not allowed",
       {"[goal]\nG"},
       {goal_call("g1", R"({"status":"done"})")},
       {"result:g1:goal:error: goal status must be \"met\", \"continuing\", or \"blocked\", got "
        "\"done\"!",
        "assistant:ok", "notice:" + goal_check_text("G", true), "assistant:ok",
        "terminal:finished:ok"},
       {"goal_check"}},
      {"met without a goal",
       {},
       {goal_call("g1", kMet)},
       {"result:g1:goal:error: no standing goal is set!", "assistant:ok", "terminal:finished:ok"},
       {}},
      {"met",
       {"[goal]\nG"},
       {goal_call("g1", kMet)},
       {"result:g1:goal:" + met, "notice:[goal cleared]", "assistant:ok", "terminal:finished:ok"},
       {"goal_updated"}},
      {"continuing while blocked",
       {"[goal]\nG", "[goal blocked]\nwas stuck"},
       {goal_call("g1", kContinuing)},
       {"result:g1:goal:goal status recorded as continuing: tests. The goal is no longer blocked; "
        "auto-continuation resumes",
        "notice:[goal unblocked]", "assistant:ok", "terminal:finished:ok"},
       {"goal_unblocked"}},
      {"blocked",
       {"[goal]\nG"},
       {goal_call("g1", kBlocked)},
       {"result:g1:goal:goal recorded as blocked: need access. The goal still stands; "
        "auto-continuation is paused for the user",
        "notice:[goal blocked]\nneed access", "assistant:ok", "terminal:finished:ok"},
       {"goal_blocked"}},
      {"blocked then continuing in one batch",
       {"[goal]\nG"},
       {goal_call("g1", kBlocked), goal_call("g2", kContinuing)},
       {"result:g1:goal:goal recorded as blocked: need access. The goal still stands; "
        "auto-continuation is paused for the user",
        "result:g2:goal:goal status recorded as continuing: tests", "assistant:ok",
        "terminal:finished:ok"},
       {}},
      {"met then continuing in one batch",
       {"[goal]\nG"},
       {goal_call("g1", kMet), goal_call("g2", kContinuing)},
       {"result:g1:goal:" + met, "result:g2:goal:error: no standing goal is set!",
        "notice:[goal cleared]", "assistant:ok", "terminal:finished:ok"},
       {"goal_updated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {agent_tool::goal::definition()};
    for (const auto& marker : c.markers)
      turn.session = turn.session.append(agent_session::RuntimeNotice(marker), 0);
    // Steps over the markers, the user prompt and the assistant message with the calls. With one
    // marker, 1 + 2 = 3 items are skipped and the list starts at the first tool result.
    size_t skip = turn.session.events().size() + 2;
    // The third reply is needed only when a goal check makes the model answer again, as in the
    // rejected status case; the other cases end after the second.
    turn.run({calls_reply(c.calls), text_reply("ok"), text_reply("ok")});
    EXPECT_EQ(items(turn.result, skip), c.expected) << turn.error;
    std::vector<std::string> kinds;
    for (const auto& line :
         turn.events_of({"goal_updated", "goal_blocked", "goal_unblocked", "goal_check"}))
      kinds.push_back(x::json::parse(line).at("event").as_string());
    EXPECT_EQ(kinds, c.events);
    for (const auto& line : turn.events_of({"tool_result"}))
      EXPECT_NE(line.find(R"("brief":null)"), std::string::npos);
  }
}

// The cases pin how the message is cut out: the text after the last marker is kept and a single
// closing parenthesis is dropped, so "two))" becomes "two)". Text without a marker, or with one
// only at its very start, comes back whole, and nothing after the marker gives an empty string.
TEST(GoalTool, DecodeFailureMessage) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"Failure(a.cc:1 FAILED: bad status)", "bad status"},
      {"Failure(a FAILED: one FAILED: two))", "two)"},
      {"FAILED: at the start", "FAILED: at the start"},
      {"no marker", "no marker"},
      {"ends with FAILED: ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(goal_decode_failure_message(c.text), c.expected) << c.text;
}

// A goal claimed as met goes to the review callback before the turn may end. Although finish was
// called in the same batch, the review notice gives the model another step, and its second answer
// becomes the terminal.
TEST(GoalReview, MetClaimIsAuditedBeforeTheTurnEnds) {
  struct Case {
    const char* name;
    bool gate_fails;
    std::string notice;
  };
  std::vector<Case> cases = {
      {"gate answers", false, "notice:[review] looks good"},
      {"gate fails", true, "notice:[review] unavailable: reviewer crashed badly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {agent_tool::goal::definition(), agent_tool::finish::definition()};
    // The baseline notice is what the callback later receives in parsed form; its sha shows up in
    // the audited entry as "G@abc".
    turn.session =
        turn.session.append(agent_session::RuntimeNotice("[goal baseline] sha=abc dirty=true"), 0);
    turn.session = turn.session.append(agent_session::RuntimeNotice("[goal]\nG"), 0);
    std::vector<std::string> audited;
    // A local copy, so the callback captures a plain bool by value.
    bool fails = c.gate_fails;
    turn.options.goal_met_gate =
        [&audited, fails](std::string goal, std::optional<agent_session::GoalBaseline> baseline)
        -> async::Async<std::optional<std::string>> {
      // Recorded before the possible throw, so the failing case also proves that the callback was
      // called.
      audited.push_back(goal + "@" + (baseline ? baseline->sha : "none"));
      // The line break in the message is deliberate: the notice must show it as one line,
      // "reviewer crashed badly". The failure becomes a notice and does not end the turn with an
      // error.
      if (fails) throw x::Failure("reviewer\ncrashed badly");
      co_return std::string("[review] looks good");
    };
    size_t skip = turn.session.events().size() + 2;
    turn.run({calls_reply({goal_call("g1", kMet), {"f1", "finish", R"({"answer":"done"})"}}),
              text_reply("done again")});
    // Exactly one entry: the claim is reviewed once, although the model answers again afterwards.
    EXPECT_EQ(audited, std::vector<std::string>{"G@abc"});
    EXPECT_EQ(items(turn.result, skip),
              (std::vector<std::string>{
                  "result:g1:goal:goal recorded as met; the standing goal is now cleared",
                  "result:f1:finish:finished: done", "notice:[goal cleared]", c.notice,
                  "assistant:done again", "terminal:finished:done again"}));
  }
}

// A finish call while a goal is still open does not end the turn if a step is left: the goal check
// notice is added and the model is asked again. On the last step there is no room for that, so the
// finish answer stands.
TEST(GoalCheck, FinishCallWithAnOpenGoal) {
  struct Case {
    const char* name;
    int32_t max_steps;
    std::vector<std::string> expected;
  };
  std::string check = "notice:" + goal_check_text("G", true);
  std::vector<Case> cases = {
      {"a step is left",
       5,
       {"result:f1:finish:finished: done", check, "assistant:ok", "terminal:finished:ok"}},
      {"last step", 1, {"result:f1:finish:finished: done", "terminal:finished:done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {agent_tool::goal::definition(), agent_tool::finish::definition()};
    turn.session = turn.session.append(agent_session::RuntimeNotice("[goal]\nG"), 0);
    // With 5, the finish call uses one step and the check can have another. With 1, the finish
    // call is already the last step and the scripted "ok" is not used.
    turn.options.max_steps = c.max_steps;
    size_t skip = turn.session.events().size() + 2;
    turn.run({calls_reply({{"f1", "finish", R"({"answer":"done"})"}}), text_reply("ok")});
    EXPECT_EQ(items(turn.result, skip), c.expected);
  }
}

}  // namespace
}  // namespace agent

// The serve's decisions that do not need a model: command decoding, the pending list, how a turn
// ended, and the goal auto-continuation conditions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/halyard/serve/command.h"
#include "internal/halyard/serve/loop.h"
#include "internal/halyard/serve/reader.h"
#include "x/utf.h"

namespace internal::halyard::serve {
namespace {

using agent_session::SessionId;
using agent_session::TurnTerminal;
using x::json::Json;

// Checks the serve's pure decisions as plain function calls, without a process, a model or a
// running loop. The decoding table goes through decoded(), which flattens both outcomes of the
// decoder, a command or an error text, into one string, so rows can be compared with simple
// equality. The other tests build a Session, a PendingList or a ContinuationFacts value by hand
// and ask the predicates about it. Two of the tables ask two related predicates per row, which
// shows where their answers must differ. The tests share no state and can run in any order.
std::string decoded(const std::string& line) {
  std::variant<ServeCommand, std::string> result = decode_serve_command(x::json::parse(line));
  if (auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  const ServeCommand& command = std::get<ServeCommand>(result);
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        // A missing submission id prints as "-", so a row can tell an absent id from a decoded
        // one: "prompt hi p1" against "steer more -".
        if constexpr (std::is_same_v<T, ServeCommand::Prompt>) {
          return "prompt " + value.content.text() + " " + value.submission_id.value_or("-");
        } else if constexpr (std::is_same_v<T, ServeCommand::Steer>) {
          return "steer " + value.content.text() + " " + value.submission_id.value_or("-");
        } else if constexpr (std::is_same_v<T, ServeCommand::Compact>) {
          return "compact";
        } else if constexpr (std::is_same_v<T, ServeCommand::Cancel>) {
          return "cancel";
        } else if constexpr (std::is_same_v<T, ServeCommand::JobsSnapshot>) {
          return "jobs_snapshot " + value.request_id;
        } else if constexpr (std::is_same_v<T, ServeCommand::JobStop>) {
          return "job_stop " + value.request_id + " " + value.generation + " " + value.job_id;
        } else if constexpr (std::is_same_v<T, ServeCommand::Goal>) {
          // A clear is a Goal command whose set part is empty, so this test has to come before set
          // is dereferenced.
          if (!value.set) return "goal clear";
          return "goal set [" + value.set->text + "] " + (value.set->auto_continue ? "auto" : "-");
        } else {
          // Approval is what remains after the branches above. A new command kind without its own
          // branch would land here and fail to compile unless it also had id and allow.
          return "approval " + value.id + " " + (value.allow ? "allow" : "deny");
        }
      },
      command.value);
}

TEST(ServeDecode, EveryCommandAndItsErrors) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // The goal rows show that text keeps its outer spaces ("[  ship it  ]"), while text of nothing
  // but spaces, tabs, CR or LF counts as blank. A missing "auto" means off, but a missing "allow"
  // is an error, so an approval is not decided by default.
  const std::vector<Case> cases = {
      {R"({"command":"prompt","text":"hi","submission_id":"p1"})", "prompt hi p1"},
      {R"({"command":"steer","kind":"prompt","text":"more"})", "steer more -"},
      {R"({"command":"steer","kind":"notice","text":"more"})", "error: unknown steer kind: notice"},
      {R"({"command":"compact"})", "compact"},
      {R"({"command":"cancel"})", "cancel"},
      {R"({"command":"jobs_snapshot","request_id":"r1"})", "jobs_snapshot r1"},
      {R"({"command":"job_stop","request_id":"r2","generation":"g-1","job_id":"j_2"})",
       "job_stop r2 g-1 j_2"},
      {R"({"command":"job_stop","request_id":"r2","generation":"..","job_id":"j"})",
       "error: invalid background job command"},
      {R"({"command":"goal","action":"set","text":"  ship it  ","auto":true})",
       "goal set [  ship it  ] auto"},
      {R"({"command":"goal","action":"set","text":"x"})", "goal set [x] -"},
      {R"({"command":"goal","action":"set","text":"   "})", "error: goal text must not be blank"},
      {R"({"command":"goal","action":"set","text":"\t\r\n"})",
       "error: goal text must not be blank"},
      {R"({"command":"goal","action":"clear"})", "goal clear"},
      {R"({"command":"approval","id":"ap-1","allow":false})", "approval ap-1 deny"},
      {R"({"command":"approval","id":"ap-1"})", "error: expected a boolean \"allow\" field"},
      {R"({"command":"dance"})", "error: unknown command: dance"},
      {R"([1])", "error: expected a {\"command\": ...} object"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decoded(c.line), c.expected) << c.line;
}

TEST(ServeDecode, OversizedLineError) {
  // The limit is 64 * 1024 * 1024 = 67108864 bytes, and the size reported here is the first one
  // beyond it.
  EXPECT_EQ(oversized_line_error(67108865),
            "command line of 67108865 bytes exceeds the limit of 67108864 bytes");
}

// append returns the grown session instead of changing the old one, so the result has to be
// assigned back. The constant time 1 is enough because these tests look at the kind of the last
// item.
Session with_items(std::vector<agent_session::SessionItem> items) {
  Session session(SessionId("serve"), "prompt");
  for (auto& item : items)
    session = session.append(std::move(item), 1);
  return session;
}

TEST(ServeTurns, HowATurnEnded) {
  struct Case {
    const char* name;
    Session session;
    bool finished;
    bool predicts;
  };
  // Placed after a terminal in the last row, this notice shows that the last event alone decides:
  // the finished turn before it no longer counts for either predicate.
  agent_session::SessionItem notice{agent_session::RuntimeNotice("later")};
  const std::vector<Case> cases = {
      {"no events", with_items({}), false, false},
      {"finished", with_items({TurnTerminal::finished("a")}), true, true},
      {"context yield counts as finished but gets no prediction",
       with_items({TurnTerminal::context_yield("c")}), true, false},
      {"aborted", with_items({TurnTerminal::aborted("x")}), false, false},
      {"interrupted", with_items({TurnTerminal::interrupted("x")}), false, false},
      {"max steps", with_items({TurnTerminal::max_steps_exhausted()}), false, false},
      {"failed", with_items({TurnTerminal::failed("x")}), false, false},
      {"a notice after the terminal", with_items({TurnTerminal::finished("a"), notice}), false,
       false},
  };
  for (const Case& c : cases) {
    // The two predicates part on the context yield row: turn_finished is true there and
    // ends_with_finished_turn is false. In the other rows they agree.
    EXPECT_EQ(turn_finished(c.session), c.finished) << c.name;
    EXPECT_EQ(ends_with_finished_turn(c.session), c.predicts) << c.name;
  }
}

TEST(ServeTurns, PendingPrompts) {
  auto prompt = [](std::string text) {
    return PendingWork{PendingWork::Prompt{halyard_protocol::Content::text_only(text), {}}};
  };
  PendingList pending;
  EXPECT_FALSE(has_pending_prompt(pending));
  // Removing from an empty list must do nothing, since a cancel can come when no prompt waits.
  remove_next_pending_prompt(pending);
  // The prompts are interleaved with other work: compact, a, goal, b. Taking out the next prompt
  // must leave compact, goal, b, with the order of the rest unchanged.
  pending.push_back({PendingWork::Compact{}});
  pending.push_back(prompt("a"));
  pending.push_back({PendingWork::Goal{}});
  pending.push_back(prompt("b"));
  EXPECT_TRUE(has_pending_prompt(pending));
  remove_next_pending_prompt(pending);
  // An assertion that stops the test, because the lines below index up to pending[2].
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PendingWork::Compact>(pending[0].value));
  EXPECT_TRUE(std::holds_alternative<PendingWork::Goal>(pending[1].value));
  EXPECT_EQ(std::get<PendingWork::Prompt>(pending[2].value).content.text(), "b");
  remove_next_pending_prompt(pending);
  EXPECT_FALSE(has_pending_prompt(pending));
  // Compact and goal are still there after both prompts are gone; removing prompts must not touch
  // other kinds of work.
  EXPECT_EQ(pending.size(), 2u);
}

TEST(ServeGoal, ContinuationConditions) {
  // The base row in which continuation is due. held, input_closed and blocked keep their defaults,
  // and the first row of the table relies on these being false.
  ContinuationFacts ready;
  ready.turn_finished = true;
  ready.armed = true;
  ready.idle = true;
  ready.remaining = 20;
  struct Case {
    const char* name;
    std::function<void(ContinuationFacts&)> change;
    bool continues;
    bool exhausted;
  };
  // The budget rows fix the boundary: with remaining = 1 one more turn runs, with 0 the budget is
  // reported as exhausted. That report comes for a blocked goal too, but not after a turn that did
  // not finish, so an aborted turn neither continues nor announces a spent budget.
  const std::vector<Case> cases = {
      {"armed, finished, idle, open, budget left", [](ContinuationFacts&) {}, true, false},
      {"the last continuation turn", [](ContinuationFacts& f) { f.remaining = 1; }, true, false},
      {"budget spent", [](ContinuationFacts& f) { f.remaining = 0; }, false, true},
      {"budget spent on a blocked goal",
       [](ContinuationFacts& f) {
         f.remaining = 0;
         f.blocked = true;
       },
       false, true},
      {"a turn that did not finish", [](ContinuationFacts& f) { f.turn_finished = false; }, false,
       false},
      {"an aborted last turn with the budget spent",
       [](ContinuationFacts& f) {
         f.turn_finished = false;
         f.remaining = 0;
       },
       false, false},
      {"not armed for the current goal", [](ContinuationFacts& f) { f.armed = false; }, false,
       false},
      {"held after a deferred goal", [](ContinuationFacts& f) { f.held = true; }, false, false},
      {"work still pending", [](ContinuationFacts& f) { f.idle = false; }, false, false},
      {"input closed", [](ContinuationFacts& f) { f.input_closed = true; }, false, false},
      {"blocked goal pauses", [](ContinuationFacts& f) { f.blocked = true; }, false, false},
  };
  for (const Case& c : cases) {
    // A new copy for each row, so that one row's change does not leak into the next.
    ContinuationFacts facts = ready;
    c.change(facts);
    EXPECT_EQ(should_auto_continue(facts), c.continues) << c.name;
    EXPECT_EQ(goal_budget_exhausted(facts), c.exhausted) << c.name;
  }
}

TEST(ServeGoal, PromotionAndArming) {
  // The 7 is what the sequence in each row is compared with: 7 against 3 is newer and promotes, 7
  // against 7 is not newer and does not.
  agent_session::StandingGoal goal{"ship", false, 7, false};
  struct Case {
    const char* name;
    std::optional<agent_session::StandingGoal> goal;
    std::string text;
    int32_t sequence;
    bool promotable;
  };
  const std::vector<Case> cases = {
      {"no goal", std::nullopt, "ship", 3, false},
      {"same text, marker newer", goal, "ship", 3, true},
      {"same text, marker not newer", goal, "ship", 7, false},
      {"another text", goal, "sail", 3, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(goal_auto_promotable(c.goal, c.text, c.sequence), c.promotable) << c.name;
  // Arming needs both texts present and equal; a missing text on either side leaves the goal
  // unarmed.
  EXPECT_TRUE(goal_auto_armed(std::string("a"), std::string("a")));
  EXPECT_FALSE(goal_auto_armed(std::string("a"), std::string("b")));
  EXPECT_FALSE(goal_auto_armed(std::nullopt, std::string("a")));
  EXPECT_FALSE(goal_auto_armed(std::string("a"), std::nullopt));
}

TEST(ServeGoal, ContinuationPromptAndBaselines) {
  // Counted in UTF-16 units, not bytes. An edit that changes the length of the prompt shows up
  // here.
  EXPECT_EQ(x::utf::utf16_length(continuation_prompt), 120u);
  EXPECT_TRUE(is_goal_baseline_notice("[goal baseline] sha=abc dirty=false"));
  EXPECT_TRUE(is_goal_baseline_notice("[goal baseline] unavailable"));
  // The prefix "[goal baseline]" alone is not enough; what follows it must have one of the known
  // forms, as in the two lines above.
  EXPECT_FALSE(is_goal_baseline_notice("[goal baseline] later"));
  EXPECT_FALSE(is_goal_baseline_notice("[goal]\nship"));
}

}  // namespace
}  // namespace internal::halyard::serve

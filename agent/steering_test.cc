// Step preparation, reminders, steering, background-job notices and job waits.
#include <gtest/gtest.h>

#include "agent/turn_loop.h"
#include "agent_tool/goal/goal.h"
#include "agent_tool/plan/plan.h"
#include "testing/agent_turns.h"

namespace agent {
namespace {

using testing::Call;
using testing::calls_reply;
using testing::held;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// Polls the fake server until a request with this tag has come in. The loop has no limit of its
// own, so a tag that no request carries keeps the caller waiting.
async::Async<void> wait_arrival(fake_chat::Server& server, const std::string& tag) {
  while (!server.arrived(tag))
    co_await async::sleep(5);
}

TEST(Steering, PromptQueuedBeforeTheFirstStep) {
  Turn turn;
  turn.before = [](agent_runtime::AgentRuntime& runtime) {
    runtime.queue_steer(agent_runtime::SteerInput::prompt(
        halyard_protocol::Content::text_only("also this"), "sub-1"));
    // A prompt of nothing but a space. The expected items, the single steer_applied event and the
    // message count below all leave it out.
    runtime.queue_steer(
        agent_runtime::SteerInput::prompt(halyard_protocol::Content::text_only(" ")));
  };
  turn.run({text_reply("ok")});
  EXPECT_EQ(items(turn.result), (std::vector<std::string>{"user:hi", "user:also this",
                                                          "assistant:ok", "terminal:finished:ok"}));
  // Index 0 is the opening user:hi, so index 1 is the steered prompt. The id given when it was
  // queued must survive into the session item, not just into the event.
  EXPECT_EQ(turn.result.events()[1].item.if_user()->submission_id, "sub-1");
  EXPECT_EQ(
      turn.events_of({"steer_applied"}),
      std::vector<std::string>{
          R"({"event":"steer_applied","kind":"prompt","content":"also this","submission_id":"sub-1"})"});
  // Had the blank prompt been sent to the model, this count would be four.
  EXPECT_EQ(turn.request_body(0).at("messages").as_array().size(), 3u);
}

TEST(Steering, PromptArrivingWithAReplyContinuesTheTurn) {
  Turn turn;
  turn.beside = [](agent_runtime::AgentRuntime& runtime,
                   fake_chat::Server& server) -> async::Async<void> {
    // The order matters. Waiting for r1 to arrive proves the first request has gone out without
    // the steer, and releasing it after queueing makes the steer already pending when the reply
    // lands.
    co_await wait_arrival(server, "r1");
    runtime.queue_steer(
        agent_runtime::SteerInput::prompt(halyard_protocol::Content::text_only("more")));
    server.release("r1");
  };
  // Plain text would normally finish the turn, so the pending steer is what forces the second
  // request. The terminal item must then carry "second", not "first".
  turn.run({held(text_reply("first"), "r1"), text_reply("second")});
  EXPECT_EQ(items(turn.result),
            (std::vector<std::string>{"user:hi", "assistant:first", "user:more", "assistant:second",
                                      "terminal:finished:second"}));
}

// A notice that starts with a [goal] line sets the standing goal. The first attempt to finish is
// answered with a goal check, and the second is accepted, so two replies are enough. The cases
// differ in whether the goal tool is defined, which changes the instructions in the check.
TEST(Steering, GoalNoticeSetsTheGoalAndFinishingGetsOneGoalCheck) {
  struct Case {
    const char* name;
    bool goal_tool;
    std::string instruction_start;
  };
  std::vector<Case> cases = {
      {"with the goal tool", true,
       "You attempted to finish. If the goal is fully met, record that by\n"},
      {"without it", false,
       "You attempted to finish. If the goal is fully met, finish again and\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    if (c.goal_tool) turn.definitions = {agent_tool::goal::definition()};
    turn.before = [](agent_runtime::AgentRuntime& runtime) {
      runtime.queue_steer(agent_runtime::SteerInput::notice("[goal]\nShip it"));
      runtime.queue_steer(agent_runtime::SteerInput::notice("[goal baseline] sha=abc dirty=false"));
    };
    turn.run({text_reply("done"), text_reply("really done")});
    std::string check = goal_check_text("Ship it", c.goal_tool);
    // Checked separately from the item list, because that list is built from goal_check_text
    // itself and would follow a change in its wording.
    EXPECT_TRUE(check.starts_with("[goal check]\nThe standing goal for this session:\nShip it\n" +
                                  c.instruction_start));
    EXPECT_EQ(items(turn.result),
              (std::vector<std::string>{"user:hi", "notice:[goal]\nShip it",
                                        "notice:[goal baseline] sha=abc dirty=false",
                                        "assistant:done", "notice:" + check,
                                        "assistant:really done", "terminal:finished:really done"}));
    // The baseline notice is recorded as an item but has no steer_applied event here. The
    // goal_updated event carries the bare goal, without the [goal] line.
    EXPECT_EQ(turn.events_of({"steer_applied", "goal_updated", "goal_check"}),
              (std::vector<std::string>{
                  R"({"event":"steer_applied","kind":"notice","content":"[goal]\nShip it"})",
                  R"({"event":"goal_updated","goal":"Ship it"})",
                  x::json::to_string(Json::object({{"event", "goal_check"}, {"content", check}})),
              }));
    // The baseline notice is kept out of the model's messages.
    EXPECT_EQ(turn.request_body(0).at("messages").as_array().size(), 3u);
  }
}

TEST(Steering, GoalCheckTextLengths) {
  // The prefix ends with the one-letter goal, so the differences below measure just the
  // instruction text that follows it, starting with its newline.
  std::string prefix = "[goal check]\nThe standing goal for this session:\nG";
  EXPECT_EQ(goal_check_text("G", true).size() - prefix.size(), 628u + 2);  // the em dash is 3 bytes
  EXPECT_EQ(goal_check_text("G", false).size() - prefix.size(), 213u);
}

TEST(Reminders, PlanReminderOnTheFiftyFirstRequest) {
  Turn turn;
  turn.definitions = {testing::echo_tool(), agent_tool::plan::definition()};
  // The reminder is due before request 51, so a limit of 53 leaves room for later requests in
  // which a wrongly repeated reminder would show up.
  turn.options.max_steps = 53;
  // This one scripted reply has to serve more than fifty steps. It contains a tool call and no
  // final text, so the turn ends by running out of steps.
  turn.run({calls_reply({{"c1", "echo", R"({"text":"x"})"}})}, true);
  std::vector<std::string> recorded = items(turn.result);
  std::vector<size_t> reminders;
  size_t assistants = 0;
  for (size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i].starts_with("assistant:")) ++assistants;
    // Stores how many replies came before the reminder. A value of 50 places it after the fiftieth
    // reply and ahead of the fifty-first request.
    if (recorded[i].starts_with("notice:[plan reminder]")) reminders.push_back(assistants);
  }
  EXPECT_EQ(reminders, std::vector<size_t>{50});
  EXPECT_EQ(turn.events_of({"plan_reminder"}).size(), 1u);
  EXPECT_EQ(recorded.back(), "terminal:max_steps_exhausted:");
}

// Drives the counter directly: fifty requests make a reminder due, and a reminder given without a
// plan silences the next ones, even after sixty more requests. A successful plan call then sets
// the count back to zero.
TEST(Reminders, PlanCadence) {
  PlanCadence cadence(true);
  for (int i = 0; i < 50; ++i)
    cadence.record_model_request();
  EXPECT_TRUE(cadence.should_remind());
  cadence.record_reminder();
  EXPECT_TRUE(cadence.reminded_without_plan);
  for (int i = 0; i < 60; ++i)
    cadence.record_model_request();
  EXPECT_FALSE(cadence.should_remind());
  Json plan = Json::object(
      {{"steps", Json::array({Json::object({{"title", "Write code"}, {"status", "pending"}})})}});
  agent_tool::AgentToolCall call("plan", plan);
  // The output must be a success, since record_plan_success ignores error outputs and the
  // expectations below would then fail.
  cadence.record_plan_success(call, *agent_tool::plan::execute(plan).if_output());
  EXPECT_EQ(cadence.requests_since_plan, 0);
  ASSERT_TRUE(cadence.current_plan);
  // With a plan on record the text switches from the "has not been used in this turn" wording to
  // this one.
  EXPECT_TRUE(cadence.reminder_text().starts_with(
      "[plan reminder]\nThe plan tool has not been called in a while."));
  EXPECT_FALSE(PlanCadence(false).should_remind());
}

TEST(Reminders, GoalReminderForAGoalTheConversationMovedPast) {
  struct Case {
    const char* name;
    bool answered;
  };
  for (const auto& c : {Case{"answered since", true}, Case{"set just now", false}}) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {agent_tool::goal::definition()};
    turn.session = turn.session.append(agent_session::RuntimeNotice("[goal]\nKeep going"), 0);
    // This assistant message is the sole difference between the cases. It puts a reply after the
    // goal notice, which makes the goal old enough to need a reminder.
    if (c.answered) turn.session = turn.session.append(agent_session::AssistantMessage("sure"), 0);
    // Taken before the run, so that items() can skip the seeded history and index 1 below means
    // the second item of the new turn.
    size_t before = turn.session.events().size();
    // Only two replies are scripted. After the goal call reports "continuing", the turn has to
    // finish on "ok" without a goal check, which would need a third reply.
    turn.run({calls_reply({{"g", "goal", R"({"status":"continuing","remaining":"more"})"}}),
              text_reply("ok")});
    std::vector<std::string> recorded = items(turn.result, before);
    std::string reminder = goal_reminder_text("Keep going", true);
    if (c.answered) {
      ASSERT_GE(recorded.size(), 2u);
      EXPECT_EQ(recorded[1], "notice:" + reminder);
      EXPECT_EQ(turn.events_of({"goal_reminder"}).size(), 1u);
    } else {
      EXPECT_EQ(turn.events_of({"goal_reminder"}).size(), 0u);
    }
    EXPECT_EQ(recorded.back(), "terminal:finished:ok");
  }
  // With the goal tool the reminder tells the model to record the outcome through it; without the
  // tool it must ask for a plain statement instead.
  EXPECT_NE(goal_reminder_text("G", true).find(
                "record that by calling the goal tool with status \"met\", then finish."),
            std::string::npos);
  EXPECT_NE(goal_reminder_text("G", false).find("finish and say so."), std::string::npos);
}

TEST(Steering, LostMessageSourceIsReportedOnce) {
  Turn turn;
  turn.before = [](agent_runtime::AgentRuntime& runtime) {
    runtime.external_input = []() -> async::Async<std::vector<agent_runtime::SteerInput>> {
      throw x::Failure("inbox gone");
      // Not reached, but the co_return makes the lambda a coroutine. Without it the lambda would
      // be an ordinary function that throws while being called, not a failure that comes through
      // the returned task.
      co_return std::vector<agent_runtime::SteerInput>{};
    };
  };
  // The tool call gives the turn a second step, so a notice repeated per step would be counted
  // twice. The turn must still go on to its reply after the source fails.
  turn.run({calls_reply({{"c1", "echo", R"({"text":"x"})"}}), text_reply("ok")});
  std::vector<std::string> recorded = items(turn.result);
  size_t notices = 0;
  for (const auto& item : recorded) {
    if (item ==
        "notice:Messages from other agents can no longer be read (inbox gone). Carry on "
        "with the task as it stands.")
      ++notices;
  }
  EXPECT_EQ(notices, 1u);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// Pins the full wording, line breaks included, so a change to a reminder has to be made here as
// well. The plan text has two forms, one for no plan and one that ends with the current checklist.
TEST(Reminders, ExactTexts) {
  EXPECT_EQ(plan_reminder_text(std::nullopt),
            "[plan reminder]\nThe plan tool has not been used in this turn. If this task takes\n"
            "several distinct steps, record a plan with the plan tool and keep\n"
            "step statuses current. If not, ignore this reminder.");
  EXPECT_EQ(plan_reminder_text(std::string("1. [pending] A")),
            "[plan reminder]\nThe plan tool has not been called in a while. If progress was made,\n"
            "update step statuses; if the plan no longer matches the work,\n"
            "replace it or clear it with steps: []. Current plan:\n1. [pending] A");
  // The variant without the goal tool: a met goal is closed by finishing and saying so, with no
  // mention of a tool call.
  EXPECT_EQ(
      goal_reminder_text("Ship it", false),
      "[goal reminder]\nThe standing goal for this session:\nShip it\nAssess it briefly at this "
      "turn boundary:\n- Fully met? Verify per the goal's own criteria first, then\n  finish and "
      "say so.\n- Truly cannot proceed \u2014 progress needs user action or an external\n  change "
      "(access, a decision only the user can make, an unrecoverable\n  dependency), or the goal "
      "is superseded? Record that with status\n  \"blocked\" and a reason, then finish; the user "
      "decides what is next.\n  Do NOT block for a problem you can work around yourself (a "
      "failed\n  command, a tool error, a file you can rewrite).\n- Otherwise continue working "
      "toward it. If the current task conflicts\n  with the goal, the current task wins; note "
      "the conflict briefly.");
}

}  // namespace
}  // namespace agent

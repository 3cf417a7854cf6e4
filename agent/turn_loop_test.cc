// Whole turns against the scripted chat fake: the step cycle, model steps, tool calls and the
// turn entry.
#include "agent/turn_loop.h"

#include <gtest/gtest.h>

#include "agent_tool/finish/finish.h"
#include "agent_tool/plan/plan.h"
#include "testing/agent_turns.h"
#include "x/utf.h"

namespace agent {
namespace {

using testing::Call;
using testing::calls_reply;
using testing::echo_tool;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// The plain path of a turn: one scripted reply without tool calls ends it after step 1, and the
// reply's text becomes the answer in both the terminal item and the agent_finished event.
TEST(TurnLoop, TextTurnRecordsReplyAndFinishes) {
  Turn turn;
  turn.definitions = {echo_tool()};
  turn.run({text_reply("Hello", 42, "thinking")});
  EXPECT_EQ(turn.error, "");
  EXPECT_EQ(items(turn.result),
            (std::vector<std::string>{"user:hi", "assistant:Hello", "terminal:finished:Hello"}));
  // Event 0 is the user's prompt, so the reply sits at index 1. Its usage and reasoning are
  // checked here because the item strings above show the text alone.
  const auto* assistant = turn.result.events()[1].item.if_assistant();
  ASSERT_TRUE(assistant->usage);
  EXPECT_EQ(assistant->usage->total_tokens, 42);
  EXPECT_EQ(assistant->reasoning_content, "thinking");
  // The result follows the order in which the events were emitted, not the order of the names
  // passed in, so this pins both deltas ahead of the complete messages and reasoning ahead of the
  // answer.
  EXPECT_EQ(turn.events_of({"agent_step", "reasoning_delta", "assistant_delta", "reasoning_message",
                            "assistant_message", "agent_finished"}),
            (std::vector<std::string>{
                R"({"event":"agent_step","step":1})",
                R"({"event":"reasoning_delta","content":"thinking"})",
                R"({"event":"assistant_delta","content":"Hello"})",
                R"({"event":"reasoning_message","content":"thinking"})",
                R"({"event":"assistant_message","content":"Hello"})",
                R"({"event":"agent_finished","answer":"Hello"})",
            }));
  ASSERT_EQ(turn.requests.size(), 1u);
  Json body = turn.request_body(0);
  EXPECT_EQ(body.at("tools").as_array().size(), 1u);
  EXPECT_EQ(body.at("messages").as_array().size(), 2u);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

using testing::action_tool;

// Borrows echo's definition under the name "boom" and swaps only the executor, so a call gets past
// lookup and argument parsing and fails inside the tool itself.
agent_tool::AgentToolDefinition raising_tool() {
  agent_tool::AgentToolDefinition tool = echo_tool("boom");
  tool.executor = agent_tool::ToolExecutor::async([](Json) -> async::Async<agent_tool::ToolAction> {
    agent_tool::fail("it broke");
    // Never reached, but the co_return makes the lambda a coroutine. The failure is therefore
    // raised inside the coroutine body and surfaces through the returned Async.
    co_return agent_tool::respond("");
  });
  return tool;
}

agent_tool::AgentToolDefinition text_tool(std::string name, std::string text) {
  return action_tool(std::move(name), agent_tool::respond(std::move(text)));
}

// Step 1 returns a call, the loop runs it and records its result, and step 2 sends that result
// back to get the final answer.
TEST(TurnLoop, ToolTurnRecordsResultsAndSendsThem) {
  Turn turn;
  turn.definitions = {echo_tool()};
  turn.run({calls_reply({{"c1", "echo", R"({"text":"hey"})"}}), text_reply("done")});
  EXPECT_EQ(items(turn.result),
            (std::vector<std::string>{"user:hi", "assistant:[calls=c1]", "result:c1:echo:hey",
                                      "assistant:done", "terminal:finished:done"}));
  // The tool_result event has to fall between the two agent_step events: a call's result is
  // reported before the next model step begins.
  EXPECT_EQ(
      turn.events_of({"tool_result", "agent_step"}),
      (std::vector<std::string>{
          R"({"event":"agent_step","step":1})",
          R"({"event":"tool_result","tool_call_id":"c1","tool_name":"echo","is_error":false,"content":"hey","brief":null})",
          R"({"event":"agent_step","step":2})",
      }));
  ASSERT_EQ(turn.requests.size(), 2u);
  auto messages = turn.request_body(1).at("messages").as_array();
  // The first request of a fresh turn carries two messages; the assistant's call and the tool's
  // result bring the second to four, which puts the result at index 3.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].at("role").as_string(), "tool");
  EXPECT_EQ(messages[3].at("tool_call_id").as_string(), "c1");
}

// Each model request uses up one step. A budget of zero or less ends the turn before any request,
// and with a budget of one the outcome depends on the reply: text finishes the turn, while a tool
// call is still run and recorded before the turn ends as exhausted.
TEST(TurnLoop, StepBudget) {
  struct Case {
    const char* name;
    int32_t max_steps;
    std::vector<Json> replies;
    std::vector<std::string> expected;
    size_t requests;
  };
  std::vector<Case> cases = {
      {"no budget at all", 0, {}, {"user:hi", "terminal:max_steps_exhausted:"}, 0},
      {"negative budget", -3, {}, {"user:hi", "terminal:max_steps_exhausted:"}, 0},
      {"one step spent on tools",
       1,
       {calls_reply({{"c1", "echo", R"({"text":"a"})"}})},
       {"user:hi", "assistant:[calls=c1]", "result:c1:echo:a", "terminal:max_steps_exhausted:"},
       1},
      {"one step that answers",
       1,
       {text_reply("fine")},
       {"user:hi", "assistant:fine", "terminal:finished:fine"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {echo_tool()};
    turn.options.max_steps = c.max_steps;
    turn.run(c.replies);
    EXPECT_EQ(items(turn.result), c.expected);
    EXPECT_EQ(turn.requests.size(), c.requests);
    // Derived from the last expected item, so the event must appear once exactly when the terminal
    // item reports exhaustion, and not at all otherwise.
    bool exhausted = c.expected.back() == "terminal:max_steps_exhausted:";
    EXPECT_EQ(turn.events_of({"max_steps_exhausted"}).size(), exhausted ? 1u : 0u);
  }
}

// The job nudges and the goal check are separate budgets: running out of nudges ends the
// nudging, not the standing goal's assessment.
TEST(TurnLoop, GoalCheckFollowsTheNudgeCap) {
  struct Case {
    const char* name;
    bool goal;
    std::vector<std::string> tail;  // items after the three nudges and the reply "d"
  };
  std::vector<Case> cases = {
      {"standing goal",
       true,
       {"notice:" + goal_check_text("G", false), "assistant:e", "terminal:finished:e"}},
      {"no goal", false, {"terminal:finished:d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {testing::start_job_tool(&turn)};
    // The standing goal is read from session history: a notice made of "[goal]", a newline and the
    // goal's text. The "G" after the newline is what goal_check_text repeats in the expected tail.
    if (c.goal) turn.session = turn.session.append(agent_session::RuntimeNotice("[goal]\nG"), 0);
    // Must be computed after the goal notice is appended, since that notice counts as an event
    // too. From an empty session this gives 1 + 3 = 4 with a goal and 0 + 3 = 3 without.
    size_t skip = turn.session.events().size() + 3;  // the prompt, the call and its result
    // The replies a, b and c each draw a nudge, and d meets the exhausted cap. With a goal, d
    // draws the goal check and e ends the turn; without one, d is final and e stays unused.
    turn.run({calls_reply({{"c1", "start", "{}"}}), text_reply("a"), text_reply("b"),
              text_reply("c"), text_reply("d"), text_reply("e")});
    std::vector<std::string> recorded = items(turn.result, skip);
    for (auto& item : recorded) {
      // Only the start of the nudge is pinned, including the job's id and label. Whatever follows
      // is folded into a placeholder so that the recorded items can be compared as whole strings.
      if (item.starts_with("notice:Background jobs still need a decision:\njob-1: tests\n"))
        item = "notice:<jobs>";
    }
    std::vector<std::string> expected = {"assistant:a",   "notice:<jobs>", "assistant:b",
                                         "notice:<jobs>", "assistant:c",   "notice:<jobs>",
                                         "assistant:d"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorded, expected);
  }
}

// A call that cannot run must not end the turn. It gets an ordinary result marked as an error, the
// model sees it in the next request, and the turn still finishes with "ok".
TEST(TurnLoop, CallsThatCannotRunBecomeErrorResults) {
  struct Case {
    const char* name;
    Call call;
    std::string result_prefix;
    // True only where the arguments fail to parse as JSON, the empty string included. An unknown
    // tool or a tool that raises gives an error result without this event.
    bool decode_error;
  };
  std::vector<Case> cases = {
      {"unknown tool", {"c1", "nope", "{}"}, "result:c1:nope:error: unknown tool nope!", false},
      {"arguments that are not JSON", {"c1", "echo", "{"}, "result:c1:echo:error: Failure(", true},
      {"empty arguments", {"c1", "echo", ""}, "result:c1:echo:error: Failure(", true},
      {"a tool that raises",
       {"c1", "boom", "{}"},
       "result:c1:boom:error: boom failed: Failure(",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {echo_tool(), raising_tool()};
    turn.run({calls_reply({c.call}), text_reply("ok")});
    auto recorded = items(turn.result);
    // Prompt, call, error result, reply and terminal item. The check is fatal because the lines
    // below index into the list.
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_TRUE(recorded[2].starts_with(c.result_prefix)) << recorded[2];
    // The item strings end an error result with "!". Checking the prefix and this mark leaves the
    // failure's inner text free to change.
    EXPECT_EQ(recorded[2].back(), '!');
    EXPECT_EQ(recorded[4], "terminal:finished:ok");
    auto decode_errors = turn.events_of({"tool_call_decode_error"});
    ASSERT_EQ(decode_errors.size(), c.decode_error ? 1u : 0u);
    if (c.decode_error) {
      Json event = x::json::parse(decode_errors[0]);
      EXPECT_TRUE(event.at("error").as_string().starts_with("Failure("));
      EXPECT_NE(event.at("error").as_string().find("echo arguments are not valid JSON"),
                std::string::npos);
    }
  }
}

// The cap is 60000 UTF-16 units, and a text that fits is left untouched. A longer one keeps at
// most 59952 units and gets the marker, which has to fit into the remaining 48.
TEST(TurnLoop, ResultTextCap) {
  std::string marker(tool_result_truncation_marker);
  std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the pair case the text is 59951 + 2 + 100 = 60053 units long, so it is cut. A cut after
  // 59952 units would split the pair, so the whole character is dropped and 59951 units remain
  // before the marker.
  std::vector<Case> cases = {
      {"at the cap", std::string(60000, 'a'), std::string(60000, 'a')},
      {"one past the cap", std::string(60001, 'a'), std::string(59952, 'a') + marker},
      {"a pair across the cut", std::string(59951, 'a') + pair + std::string(100, 'b'),
       std::string(59951, 'a') + marker},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_tool_result_content(c.text), c.expected);
    EXPECT_LE(x::utf::utf16_length(clamp_tool_result_content(c.text)), 60000u);
  }
  // The same clamp seen through a whole turn: the recorded item and the tool_result event must
  // both carry the shortened text, not the 70000 characters the tool returned.
  Turn turn;
  turn.definitions = {text_tool("big", std::string(70000, 'x'))};
  turn.run({calls_reply({{"c1", "big", "{}"}}), text_reply("ok")});
  std::string expected = "result:c1:big:" + std::string(59952, 'x') + marker;
  EXPECT_EQ(items(turn.result)[2], expected);
  Json event = x::json::parse(turn.events_of({"tool_result"}).at(0));
  EXPECT_EQ(event.at("content").as_string(), std::string(59952, 'x') + marker);
}

// Calls of one batch are handled in order. The echo before finish runs normally, while the one
// after it is not run and gets the skip note as an error result, so each of the three calls still
// has a result in the history.
TEST(TurnLoop, FinishCallEndsTheBatchAndSkipsTheRest) {
  Turn turn;
  turn.definitions = {echo_tool(), agent_tool::finish::definition()};
  turn.run({calls_reply({{"c1", "echo", R"({"text":"a"})"},
                         {"c2", "finish", R"({"answer":"all done"})"},
                         {"c3", "echo", R"({"text":"b"})"}})});
  EXPECT_EQ(items(turn.result),
            (std::vector<std::string>{"user:hi", "assistant:[calls=c1,c2,c3]", "result:c1:echo:a",
                                      "result:c2:finish:finished: all done",
                                      "result:c3:echo:" + std::string(finish_skip_note) + "!",
                                      "terminal:finished:all done"}));
  // Finish ends the turn within its own step, so the results of this batch are not sent to the
  // model.
  EXPECT_EQ(turn.requests.size(), 1u);
  EXPECT_EQ(turn.events_of({"agent_finished"}),
            std::vector<std::string>{R"({"event":"agent_finished","answer":"all done"})"});
}

// An abort still records a result for its call, marked as an error, before the terminal item. The
// "aborted: " prefix belongs to that result; the terminal item and the event carry the bare
// reason.
TEST(TurnLoop, AbortEndsTheTurn) {
  Turn turn;
  turn.definitions = {action_tool("stop", agent_tool::ToolAction::abort("no way"))};
  turn.run({calls_reply({{"c1", "stop", "{}"}})});
  EXPECT_EQ(items(turn.result), (std::vector<std::string>{"user:hi", "assistant:[calls=c1]",
                                                          "result:c1:stop:aborted: no way!",
                                                          "terminal:aborted:no way"}));
  EXPECT_EQ(turn.events_of({"agent_aborted"}),
            std::vector<std::string>{R"({"event":"agent_aborted","reason":"no way"})"});
}

TEST(TurnLoop, CancellationWhileWaitingForTheModel) {
  Turn turn;
  turn.definitions = {echo_tool()};
  turn.beside = [&](agent_runtime::AgentRuntime&, fake_chat::Server& server) -> async::Async<void> {
    // Waits until the request has reached the server, so the cancellation hits a turn that is
    // already waiting for the model. Sleeping between checks gives the turn a chance to run.
    while (!server.arrived("first"))
      co_await async::sleep(5);
    // Cancel first, then release. In the opposite order the held reply could arrive and finish the
    // turn before the cancellation is seen.
    turn.cancel_turn();
    server.release("first");
  };
  turn.run({testing::held(text_reply("late"), "first")});
  EXPECT_EQ(turn.error, "cancelled");
  // The run ends with an error, so the check reads the stored session. The late reply must not
  // appear there, yet the turn is still closed by a terminal item.
  EXPECT_EQ(items(turn.stored),
            (std::vector<std::string>{"user:hi", "terminal:interrupted:cancelled"}));
}

TEST(TurnLoop, FailingStoreSealsTheTurnAsFailed) {
  Turn turn;
  turn.definitions = {echo_tool()};
  // Only assistant items are refused. The prompt before it and the terminal item after it can
  // still be stored, which lets the failed turn be sealed.
  turn.on_append = [](const SessionItem& item) {
    if (item.if_assistant()) throw x::Failure("disk full");
  };
  turn.run({text_reply("Hello")});
  EXPECT_EQ(turn.error, "disk full");
  EXPECT_EQ(items(turn.stored),
            (std::vector<std::string>{"user:hi", "terminal:failed:agent failed: disk full"}));
}

TEST(TurnLoop, SetupFailureBecomesAFailedTurn) {
  Turn turn;
  turn.options.assemble = [](agent_runtime::AgentRuntime&,
                             agent_runtime::AgentTaskScope) -> async::Async<agent_tool::Tools> {
    // Two tools with the same name make the construction of Tools fail, so the error arises during
    // setup, before the first model request.
    co_return agent_tool::Tools({echo_tool(), echo_tool()});
  };
  turn.run({});
  // Unlike a store failure, a setup failure does not escape from the run. It is reported through
  // the terminal item and the agent_setup_failed event, which must carry the same error text.
  EXPECT_EQ(turn.error, "");
  auto recorded = items(turn.result);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[1].starts_with("terminal:failed:agent setup failed: Failure("));
  auto failed = turn.events_of({"agent_setup_failed"});
  ASSERT_EQ(failed.size(), 1u);
  std::string error = x::json::parse(failed[0]).at("error").as_string();
  EXPECT_TRUE(error.starts_with("Failure("));
  EXPECT_NE(error.find(" FAILED: duplicate tool name: echo)"), std::string::npos);
  EXPECT_EQ(recorded[1], "terminal:failed:agent setup failed: " + error);
  EXPECT_TRUE(turn.requests.empty());
}

TEST(TurnLoop, ImageResultsOnARouteWithoutImages) {
  // The std::get throws if decoding produced the other alternative, so a bad fixture stops the
  // test here and not in a later comparison.
  auto image = std::get<halyard_protocol::Image>(
      halyard_protocol::Image::from_base64("image/png",
                                           "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR"
                                           "42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
  struct Case {
    const char* name;
    deepseek::Model model;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"image route", deepseek::Model::parse("deepseek-flash"), "result:c1:pic:here"},
      {"text-only route", deepseek::Model::parse("deepseek-v4-pro"),
       "result:c1:pic:error: this model route does not support image tool results!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.model = c.model;
    turn.definitions = {action_tool("pic", agent_tool::respond("here", {image}, false, "b"))};
    turn.run({calls_reply({{"c1", "pic", "{}"}}), text_reply("ok")});
    EXPECT_EQ(items(turn.result)[2], c.expected);
    const auto* result = turn.result.events()[2].item.if_tool_result();
    // On the text-only route the error replaces the tool's text, but the brief is kept on both
    // routes.
    EXPECT_EQ(result->brief, "b");
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// When storing a script's result fails, the turn closes the open call with a substitute error
// result built from what the script had published: the printed output goes into the text and the
// trace into the data.
TEST(TurnLoop, InterruptedScriptCallKeepsItsTrace) {
  auto trace = std::make_shared<agent_tool::Slot<agent_tool::TraceValue>>();
  auto output = std::make_shared<agent_tool::Slot<agent_tool::ProgramOutput>>();
  agent_tool::AgentToolDefinition script = echo_tool("script");
  // The executor publishes into the same two slots that are handed to the turn's tools below. That
  // sharing is how the trace and output outlive the lost "ok" response.
  script.executor = agent_tool::ToolExecutor::sync([trace, output](const Json&) {
    trace->publish(Json::array({"call read_image"}));
    output->publish({" (printed: half)", {}});
    return agent_tool::respond("ok");
  });
  Turn turn;
  turn.options.tools.emplace(std::vector<agent_tool::AgentToolDefinition>{script}, nullptr, trace,
                             output);
  // Limits the failure to the first tool result. The substitute result is also a tool result, so
  // without this flag the hook would refuse it as well.
  bool failed_once = false;
  turn.on_append = [&failed_once](const SessionItem& item) {
    const auto* result = item.if_tool_result();
    if (result && !failed_once) {
      failed_once = true;
      throw x::Failure("store went away");
    }
  };
  turn.run({calls_reply({{"c1", "script", "{}"}})});
  EXPECT_EQ(turn.error, "store went away");
  EXPECT_EQ(items(turn.stored),
            (std::vector<std::string>{
                "user:hi", "assistant:[calls=c1]",
                "result:c1:script:programmatic tool call interrupted or failed (printed: half)!",
                "terminal:failed:agent failed: store went away"}));
  const auto* result = turn.stored.events()[2].item.if_tool_result();
  ASSERT_TRUE(result && result->data);
  EXPECT_EQ(x::json::to_string(*result->data), R"(["call read_image"])");
  // Both slots must be empty afterwards, so that a later call cannot pick up this call's trace or
  // output.
  EXPECT_FALSE(trace->peek());
  EXPECT_FALSE(output->peek());
}

}  // namespace
}  // namespace agent

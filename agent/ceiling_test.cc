// The context ceiling: the hard and soft ceilings, the fit test, salvage of control calls, the
// checkpoint summary and the context_yield terminal.
#include <gtest/gtest.h>

#include "agent/turn_loop.h"
#include "agent_tool/finish/finish.h"
#include "testing/agent_turns.h"

namespace agent {
namespace {

using testing::Call;
using testing::calls_reply;
using testing::echo_tool;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// The answer to the summary request: a plain completion with a "message", not the "delta" pieces
// of a streamed one.
Json summary_reply(const std::string& text) {
  return Json::object(
      {{"body_json",
        Json::object(
            {{"choices",
              Json::array({Json::object(
                  {{"index", 0},
                   {"message", Json::object({{"role", "assistant"}, {"content", text}})}})})},
             {"usage", testing::usage_json(5)}})}});
}

// An error status in place of a summary, which makes the checkpoint take its failure path.
Json failing_reply() {
  return Json::object({{"status", 400}, {"body", "no"}});
}

// The echo call closed without running: the ceiling note, with the "!" that items adds to error
// results.
const std::string kSkip = "result:c1:echo:" + std::string(ceiling_skip_note) + "!";
const std::string kYieldCompacted =
    "terminal:context_yield:" + std::string(context_yield_checkpointed);
const std::string kYieldFailed = "terminal:context_yield:" + std::string(context_yield_uncompacted);

// Each case scripts the model's replies and their token counts, then compares the recorded items
// and the compaction events. The second argument of calls_reply is the usage that the ceilings are
// measured against.
TEST(Ceiling, TurnsThatReachTheWindow) {
  struct Case {
    const char* name;
    std::vector<Json> replies;
    // Summary ranges count from the user prompt as item 1. With one call, the assistant message is
    // 2 and its result 3, hence "summary:1..3"; with five big calls and a finish the results reach
    // 8, hence "summary:1..8".
    std::vector<std::string> expected;  // after the user prompt
    std::vector<std::string> events;    // compaction and yield event kinds
  };
  Call echo{"c1", "echo", R"({"text":"x"})"};
  // Each big result adds 60000 characters. Counting one character as one token, b4 is checked at
  // 700000 + 180000 = 880000 and fits, while b5 is checked at 700000 + 240000 = 940000, beyond the
  // 923616 that FitTestAtTheBoundary rejects.
  auto big = [](const std::string& id) { return Call{id, "big", "{}"}; };
  // Must match the text that the big tool is given in the loop below.
  auto kBig = [](const std::string& id) {
    return "result:" + id + ":big:" + std::string(60000, 'z');
  };
  // A control call. It runs even at the ceiling, so cases that include it end with a finished
  // terminal and no context_yield event.
  Call finish{"f1", "finish", R"({"answer":"wrapped up"})"};
  // At 800000 the echo call is closed without running; at 799999 it runs, and the turn yields
  // afterwards with its real result recorded. At 600000 neither ceiling is reached, so the turn
  // goes on to a normal finish with no compaction events.
  std::vector<Case> cases = {
      {"hard ceiling without a control call",
       {calls_reply({echo}, 800000), summary_reply("SUMMARY")},
       {"assistant:[calls=c1]", kSkip, "summary:1..3", kYieldCompacted},
       {"auto_compaction_started", "auto_compaction_finished", "context_yield"}},
      {"hard ceiling with a finish call",
       {calls_reply({echo, finish}, 800000), summary_reply("SUMMARY")},
       {"assistant:[calls=c1,f1]", kSkip, "result:f1:finish:finished: wrapped up", "summary:1..4",
        "terminal:finished:wrapped up"},
       {"auto_compaction_started", "auto_compaction_finished"}},
      {"just below the hard ceiling",
       {calls_reply({echo}, 799999), summary_reply("SUMMARY")},
       {"assistant:[calls=c1]", "result:c1:echo:x", "summary:1..3", kYieldCompacted},
       {"auto_compaction_started", "auto_compaction_finished", "context_yield"}},
      {"a later call does not fit",
       {calls_reply({big("b1"), big("b2"), big("b3"), big("b4"), big("b5"), finish}, 700000),
        summary_reply("SUMMARY")},
       {"assistant:[calls=b1,b2,b3,b4,b5,f1]", kBig("b1"), kBig("b2"), kBig("b3"), kBig("b4"),
        "result:b5:big:" + std::string(ceiling_skip_note) + "!",
        "result:f1:finish:finished: wrapped up", "summary:1..8", "terminal:finished:wrapped up"},
       {"auto_compaction_started", "auto_compaction_finished"}},
      {"a later call does not fit, no control call",
       {calls_reply({big("b1"), big("b2"), big("b3"), big("b4"), big("b5")}, 700000),
        summary_reply("SUMMARY")},
       {"assistant:[calls=b1,b2,b3,b4,b5]", kBig("b1"), kBig("b2"), kBig("b3"), kBig("b4"),
        "result:b5:big:" + std::string(ceiling_skip_note) + "!", "summary:1..7", kYieldCompacted},
       {"auto_compaction_started", "auto_compaction_finished", "context_yield"}},
      {"checkpoint fails",
       {calls_reply({echo}, 800000), failing_reply()},
       {"assistant:[calls=c1]", kSkip, kYieldFailed},
       {"auto_compaction_started", "auto_compaction_failed", "context_yield"}},
      {"below the soft ceiling",
       {calls_reply({echo}, 600000), text_reply("ok", 600000)},
       {"assistant:[calls=c1]", "result:c1:echo:x", "assistant:ok", "terminal:finished:ok"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {echo_tool(), agent_tool::finish::definition(),
                        testing::action_tool("big", agent_tool::respond(std::string(60000, 'z')))};
    turn.run(c.replies);
    // Skips the user prompt, which is the same in each case.
    EXPECT_EQ(items(turn.result, 1), c.expected) << turn.error;
    // Only the kinds are compared, in the order in which the events were emitted.
    std::vector<std::string> kinds;
    for (const auto& line : turn.events_of({"auto_compaction_started", "auto_compaction_finished",
                                            "auto_compaction_failed", "context_yield"}))
      kinds.push_back(x::json::parse(line).at("event").as_string());
    EXPECT_EQ(kinds, c.events);
  }
}

// Asks the fit test directly, without running a turn: with no recorded characters, 923615 tokens
// is the largest count that still leaves room for a call, and one more does not.
TEST(Ceiling, FitTestAtTheBoundary) {
  for (int32_t tokens : {923615, 923616}) {
    SCOPED_TRACE(tokens);
    Turn turn;
    // The Turn is never run; it only lends its session to the loop built below.
    turn.definitions = {echo_tool()};
    deepseek::Usage usage;
    usage.total_tokens = tokens;
    agent_runtime::AgentRuntime runtime("/tmp");
    AgentLoop loop(runtime, deepseek::client::Client("k", deepseek::ThinkingMode::No),
                   deepseek::client::Client("k", deepseek::ThinkingMode::No),
                   agent_tool::Tools({echo_tool()}), {}, turn.session);
    EXPECT_EQ(loop.next_call_fits(usage, 0), tokens == 923615);
  }
}

// The ceilings depend on the model: 209716 tokens reach the hard ceiling for one loop, while the
// other is checked at 800000. Each limit is tested on both sides where its exact edge matters.
TEST(Ceiling, ContextShares) {
  agent_runtime::AgentRuntime runtime("/tmp");
  Session session;
  // Builds a loop whose two clients use the same model. No request is made, so the key is a dummy.
  auto make = [&](const char* model) {
    deepseek::client::ClientOptions options{.model = deepseek::Model::parse(model)};
    return AgentLoop(runtime, deepseek::client::Client("k", deepseek::ThinkingMode::No, options),
                     deepseek::client::Client("k", deepseek::ThinkingMode::No, options),
                     agent_tool::Tools({}), {}, session);
  };
  AgentLoop kimi = make("kimi-k2.7-code");
  AgentLoop other = make("deepseek-flash");
  auto usage = [](int32_t total) {
    deepseek::Usage u;
    u.total_tokens = total;
    return u;
  };
  EXPECT_TRUE(kimi.at_soft_context_ceiling(usage(183501)));
  EXPECT_FALSE(kimi.at_soft_context_ceiling(usage(183500)));
  EXPECT_TRUE(kimi.at_hard_context_ceiling(usage(209716)));
  EXPECT_FALSE(kimi.at_hard_context_ceiling(usage(209715)));
  // Characters recorded since the last usage count toward the ceiling: 600000 tokens with 100000
  // characters reach it, and one character fewer does not.
  EXPECT_TRUE(other.at_soft_context_ceiling(usage(600000), 100000));
  EXPECT_FALSE(other.at_soft_context_ceiling(usage(600000), 99999));
  EXPECT_TRUE(other.at_hard_context_ceiling(usage(800000)));
  EXPECT_FALSE(kimi.next_call_fits(usage(185760), 0));
  EXPECT_TRUE(kimi.next_call_fits(usage(185759), 0));
}

// Places one steer before the checkpoint and one while the summary is being written, and checks on
// which side of the summary item each lands.
TEST(Ceiling, SteerAtTheSoftCeilingAndDuringTheSummary) {
  Turn turn;
  turn.definitions = {echo_tool()};
  // Runs next to the turn and uses the two held replies as gates. Each steer is queued after the
  // request has arrived and before its reply is released, so the order does not depend on timing.
  turn.beside = [](agent_runtime::AgentRuntime& runtime,
                   fake_chat::Server& server) -> async::Async<void> {
    while (!server.arrived("reply"))
      co_await async::sleep(5);
    runtime.queue_steer(
        agent_runtime::SteerInput::prompt(halyard_protocol::Content::text_only("first steer")));
    server.release("reply");
    while (!server.arrived("summary"))
      co_await async::sleep(5);
    runtime.queue_steer(
        agent_runtime::SteerInput::prompt(halyard_protocol::Content::text_only("late steer")));
    server.release("summary");
  };
  // 700000 tokens is enough for the soft ceiling. With a steer waiting, the turn does not finish
  // with this answer but checkpoints and yields.
  turn.run({testing::held(text_reply("answer", 700000), "reply"),
            testing::held(summary_reply("SUMMARY"), "summary")});
  // The prompt is item 1 and the answer item 2, so the first steer precedes the summary item and
  // yet is not covered by its 1..2. The late steer follows the summary.
  EXPECT_EQ(items(turn.result, 1),
            (std::vector<std::string>{"assistant:answer", "user:first steer", "summary:1..2",
                                      "user:late steer", kYieldCompacted}));
  auto yields = turn.events_of({"context_yield", "auto_compaction_finished"});
  ASSERT_EQ(yields.size(), 2u);
  EXPECT_EQ(
      yields[0],
      R"({"event":"auto_compaction_finished","from_sequence":1,"to_sequence":2,"summary":"SUMMARY"})");
  // The yield event reports the end of the summarized range, not the session's last item, which is
  // higher by then.
  EXPECT_EQ(x::json::parse(yields[1]).at("to_sequence").to_int64(), 2);
}

// With no steer waiting, the turn finishes instead of yielding. The summary goes in ahead of the
// answer and covers only the prompt, so the answer stays in the session in full after it.
TEST(Ceiling, FinishAtTheSoftCeilingCheckpointsAndEnds) {
  Turn turn;
  turn.definitions = {echo_tool()};
  turn.run({text_reply("answer", 700000), summary_reply("SUMMARY")});
  EXPECT_EQ(items(turn.result, 1), (std::vector<std::string>{"summary:1..1", "assistant:answer",
                                                             "terminal:finished:answer"}));
}

}  // namespace
}  // namespace agent

// Tool-call batches: call order, concurrent runs, and what stops a run.
#include <gtest/gtest.h>

#include "agent/turn_loop.h"
#include "agent_tool/finish/finish.h"
#include "testing/agent_turns.h"

namespace agent {
namespace {

using testing::Call;
using testing::calls_reply;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// A tool that is not concurrent and logs "mark:<id>".
agent_tool::AgentToolDefinition mark_tool(std::shared_ptr<std::vector<std::string>> log) {
  // Takes echo_tool's definition under another name and replaces only what it does when run. The
  // log is shared with the sleeper and the append hook, so one list shows the order of all three.
  agent_tool::AgentToolDefinition tool = testing::echo_tool("mark");
  tool.executor = agent_tool::ToolExecutor::sync([log](const Json& arguments) {
    log->push_back("mark:" + arguments.at("id").as_string());
    return agent_tool::respond("marked");
  });
  return tool;
}

// The id serves both as the call id and as an argument. The tool logs the argument and the append
// hook logs the call id, so "start:a" and "recorded:a" speak of the same call.
Call sleep_call(const std::string& id) {
  return {id, "sleep", R"({"id":")" + id + R"(","ms":30})"};
}
Call mark_call(const std::string& id) {
  return {id, "mark", R"({"id":")" + id + R"("})"};
}

// Checks the exact interleaving of tool runs and recorded results. Neighbouring sleepers overlap,
// yet their results are recorded in call order and only after both have ended; a call to another
// tool, or one whose arguments cannot be decoded, splits the run.
TEST(Batch, ConcurrentRunsAndCallOrder) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> log;
  };
  // In the first case both starts come before either end, which shows the overlap. In the last,
  // the arguments "{" of call x are not valid JSON, so x is recorded without a start line and b
  // starts only after that.
  std::vector<Case> cases = {
      {"two sleepers then another tool",
       {sleep_call("a"), sleep_call("b"), mark_call("m")},
       {"start:a", "start:b", "end:a", "end:b", "recorded:a", "recorded:b", "mark:m",
        "recorded:m"}},
      {"a run starts only when the batch reaches it",
       {mark_call("m"), sleep_call("a"), sleep_call("b")},
       {"mark:m", "recorded:m", "start:a", "start:b", "end:a", "end:b", "recorded:a",
        "recorded:b"}},
      {"a lone sleeper", {sleep_call("a")}, {"start:a", "end:a", "recorded:a"}},
      {"sleepers separated by another tool",
       {sleep_call("a"), mark_call("m"), sleep_call("b")},
       {"start:a", "end:a", "recorded:a", "mark:m", "recorded:m", "start:b", "end:b",
        "recorded:b"}},
      {"undecodable arguments break a run",
       {sleep_call("a"), {"x", "sleep", "{"}, sleep_call("b")},
       {"start:a", "end:a", "recorded:a", "recorded:x", "start:b", "end:b", "recorded:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<std::vector<std::string>>();
    Turn turn;
    turn.definitions = {testing::sleeper_tool(log), mark_tool(log)};
    // Logs the moment a tool result enters the session, which the tools themselves cannot see.
    // Other kinds of item are ignored.
    turn.on_append = [log](const SessionItem& item) {
      if (const auto* result = item.if_tool_result())
        log->push_back("recorded:" + result->tool_call_id);
    };
    turn.run({calls_reply(c.calls), text_reply("ok")});
    EXPECT_EQ(*log, c.log);
    EXPECT_EQ(turn.error, "");
  }
}

// The finish call ends the turn, so b and c must not start early even though they form a
// concurrent run of their own. They still get a result each, holding the skip note.
TEST(Batch, NothingRunsAheadOfAControlCall) {
  auto log = std::make_shared<std::vector<std::string>>();
  Turn turn;
  turn.definitions = {testing::sleeper_tool(log), agent_tool::finish::definition()};
  turn.run({calls_reply({sleep_call("a"),
                         {"f", "finish", R"({"answer":"done"})"},
                         sleep_call("b"),
                         sleep_call("c")})});
  // Only a, which stands before finish, left a trace in the log.
  EXPECT_EQ(*log, (std::vector<std::string>{"start:a", "end:a"}));
  // The "!" is how items shows a result recorded as an error.
  std::string skipped = std::string(finish_skip_note) + "!";
  // The first two items, the user prompt and the assistant message with the calls, are skipped.
  EXPECT_EQ(items(turn.result, 2),
            (std::vector<std::string>{"result:a:sleep:slept a", "result:f:finish:finished: done",
                                      "result:b:sleep:" + skipped, "result:c:sleep:" + skipped,
                                      "terminal:finished:done"}));
}

// The count looks at the end of the session: 0 when it is empty or when something other than a
// tool result comes last, as after the notice. It counts characters, not bytes: the text here
// takes 6 bytes, since the accented letter needs two, but counts as 5.
TEST(Batch, RecordedResultChars) {
  Session session(agent_session::SessionId("s"), "");
  EXPECT_EQ(recorded_result_chars(session), 0);
  Session with_result =
      session.append(agent_session::ToolResult(
                         "c", "t", halyard_protocol::Content::text_only("h\xC3\xA9llo"), false),
                     0);
  EXPECT_EQ(recorded_result_chars(with_result), 5);
  EXPECT_EQ(recorded_result_chars(with_result.append(agent_session::RuntimeNotice("n"), 0)), 0);
}

// The constructor must throw on a repeated name. FAIL is reached only if it does not, and it
// returns from the test instead of being caught below.
TEST(Batch, DuplicateToolNames) {
  try {
    agent_tool::Tools tools({testing::echo_tool("edit"), testing::echo_tool("edit")});
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(agent_tool::one_line(error)).find("duplicate tool name: edit"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace agent

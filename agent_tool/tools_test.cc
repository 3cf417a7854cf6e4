/*
 * Tests the tool set and the call entry: unique names, listing order, the derived program set,
 * slots that empty when taken, and the answers to good, refused, failing and cancelled calls.
 * Helper factories build definitions whose executors answer a fixed text or raise. The tests that
 * call tools run inside a test loop, because execute_tool_call has to be awaited.
 */
#include "agent_tool/tools.h"

#include <gtest/gtest.h>

#include "agent_tool/finish/finish.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace agent_tool {
namespace {

// The default executor answers "ran", so a test can tell a tool that really ran from an error
// answer. Flags keep their defaults, and each test sets just those it is about.
AgentToolDefinition tool(std::string name,
                         ToolExecutor executor = ToolExecutor::sync([](const Json&) {
                           return respond("ran");
                         })) {
  AgentToolDefinition definition;
  definition.name = std::move(name);
  definition.description = "d " + definition.name;
  definition.parameters = Json::object({{"type", "object"}});
  definition.executor = std::move(executor);
  return definition;
}

AgentToolDefinition raising(std::string name) {
  return tool(std::move(name), ToolExecutor::async([](Json) -> async::Async<ToolAction> {
                fail("boom");
                // This line is not reached, but its co_return makes the lambda a coroutine.
                // Without it, fail would raise from a plain function call.
                co_return respond("unreached");
              }));
}

TEST(Tools, DuplicateNameNamesTheSecond) {
  try {
    Tools tools({tool("read_image"), tool("edit"), tool("edit")});
    // Reached when the constructor does not raise; without it the test would then pass silently.
    ADD_FAILURE();
  } catch (const Failure& error) {
    EXPECT_EQ(error.message(), "duplicate tool name: edit");
  }
}

TEST(Tools, FunctionToolsInOrder) {
  Tools tools({tool("read_image"), tool("edit"), tool("write")});
  const auto& listed = tools.function_tools();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "read_image");
  EXPECT_EQ(listed[1].name, "edit");
  EXPECT_EQ(listed[2].name, "write");
  EXPECT_EQ(listed[1].description, "d edit");
  EXPECT_FALSE(listed[2].strict);
}

TEST(Tools, ProgramToolsKeepCallableNonControlAndShareTheCell) {
  AgentToolDefinition image = tool("read_image");
  image.program_callable = true;
  AgentToolDefinition finish = finish::definition();
  // Marked callable so that being a control tool is the one reason left for dropping it, while
  // "plan" is dropped for not being callable.
  finish.program_callable = true;
  AgentToolDefinition plain = tool("plan");
  AgentToolDefinition edit = tool("edit");
  edit.program_callable = true;
  auto jobs = std::shared_ptr<bgjobs::JobRuntime>();
  Tools tools({image, finish, plain, edit});
  Tools program = tools.program_tools();
  ASSERT_EQ(program.definitions().size(), 2u);
  EXPECT_EQ(program.definitions()[0].name, "read_image");
  EXPECT_EQ(program.definitions()[1].name, "edit");
  EXPECT_EQ(program.jobs(), nullptr);
  EXPECT_NE(program.program_trace_slot(), tools.program_trace_slot());
  EXPECT_FALSE(program.image_input_supported());
  // Set on the parent after the program set was built, so the change seen below shows a shared
  // cell and not a copied value.
  tools.set_image_input_supported(true);
  EXPECT_TRUE(program.image_input_supported());
}

TEST(Tools, SlotsTakeOnce) {
  Tools tools({});
  tools.program_trace_slot()->publish(Json("t1"));
  // Replaces "t1" before anybody took it, so the first take gives "t2" and the second gives
  // nothing.
  tools.program_trace_slot()->publish(Json("t2"));
  EXPECT_EQ(tools.take_program_trace(), Json("t2"));
  EXPECT_FALSE(tools.take_program_trace().has_value());
  tools.program_output_slot()->publish(ProgramOutput{"out", {}});
  EXPECT_EQ(tools.take_program_output()->text, "out");
  EXPECT_FALSE(tools.take_program_output().has_value());
}

TEST(ExecuteToolCall, Answers) {
  AgentToolDefinition image = tool("read_image");
  image.needs_image_input = true;
  Tools tools({image, tool("echo", ToolExecutor::sync([](const Json& a) {
                             return respond(x::json::to_string(a));
                           })),
               raising("write"), finish::definition()});
  struct Case {
    const char* name;
    Json arguments;
    std::string text;
    bool is_error;
    std::optional<std::string> brief;
  };
  // The "write" rows leave the text empty because the loop matches fragments of it instead. They
  // cover a string path, a number as path and arguments that are no object; only the first yields
  // a brief.
  const std::vector<Case> cases = {
      {"nope", Json::object(), "error: unknown tool nope", true, std::nullopt},
      {"read_image", Json::object(), "error: this model route does not support image input", true,
       std::nullopt},
      {"echo", Json::array({1}), "[1]", false, std::nullopt},
      {"write", Json::object({{"path", "a/b/c.txt"}}), "", true, "write c.txt"},
      {"write", Json::object({{"path", 3}}), "", true, std::nullopt},
      {"write", Json("a/b"), "", true, std::nullopt},
  };
  testing_support::run_in_loop([&]() -> async::Async<void> {
    for (const auto& c : cases) {
      AgentToolCall call(c.name, c.arguments);
      ToolAction action = co_await execute_tool_call(call, tools);
      const ToolOutput* output = action.if_output();
      // The ASSERT macros expand to a plain return, which a coroutine may not contain, hence an
      // EXPECT followed by a continue.
      EXPECT_NE(output, nullptr);
      if (output == nullptr) continue;
      if (std::string(c.name) == "write") {
        EXPECT_EQ(output->text.rfind("error: write failed: Failure(", 0), 0u) << output->text;
        EXPECT_NE(output->text.find(" FAILED: boom)"), std::string::npos) << output->text;
      } else {
        EXPECT_EQ(output->text, c.text);
      }
      EXPECT_EQ(output->is_error, c.is_error) << c.name;
      EXPECT_EQ(output->brief, c.brief) << c.name;
    }
    // Must come after the loop, whose "read_image" row expects the refusal given while the cell is
    // still false.
    tools.set_image_input_supported(true);
    AgentToolCall image_call("read_image", Json::object());
    ToolAction image_action = co_await execute_tool_call(image_call, tools);
    EXPECT_EQ(image_action.if_output()->text, "ran");
    AgentToolCall finish_call("finish", Json::object({{"answer", " ok "}}));
    ToolAction finish_action = co_await execute_tool_call(finish_call, tools);
    EXPECT_EQ(std::get<ToolControl::Finish>(finish_action.if_control()->value).answer, " ok ");
  });
}

TEST(ExecuteToolCall, CancellationPassesThrough) {
  // Never finishes by itself, and each pause is a suspension point where a cancellation can
  // arrive.
  Tools tools({tool("sleep", ToolExecutor::async([](Json) -> async::Async<ToolAction> {
                      for (;;)
                        co_await async::pause();
                    }))});
  bool cancelled = false;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      auto task = group.spawn([&]() -> async::Async<void> {
        try {
          AgentToolCall call("sleep", Json());
          auto running = execute_tool_call(call, tools);
          co_await std::move(running);
        } catch (const async::Cancelled&) {
          cancelled = true;
          // Rethrown so that the task ends as cancelled; swallowing the exception would let it
          // finish normally.
          throw;
        }
      });
      // The pauses give the spawned task a chance to enter the tool first, so that the
      // cancellation meets a running call.
      co_await async::pause();
      co_await async::pause();
      task.cancel();
    });
  });
  // Holds only if Cancelled came out of execute_tool_call instead of being turned into an error
  // answer.
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace agent_tool

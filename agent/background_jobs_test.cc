// A turn with a real background job: a tool starts a process-backed job, the model waits for it
// with job_wait, the job's finish notice reaches the turn as a steer, and job_output reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/tool_definition.h"
#include "agent/turn_loop.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "testing/agent_turns.h"
#include "testing/loop.h"

namespace agent {
namespace {

using testing::calls_reply;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// The model cannot know a job id in advance: its calls name the job "JOB", and the test puts the
// real id in before the real tool runs.
struct JobName {
  // Stays empty until start_build stores the id that the job runtime returned. shown needs it
  // filled in: find with an empty string matches at once, so its loop would not end.
  std::string id;

  // Works on its own copy and walks arrays and objects recursively, so the caller's value is
  // untouched. Only a string equal to "JOB" as a whole is replaced; member names and longer
  // strings that contain it stay as they are. For {"job_ids":["JOB"]} it goes through the object
  // into the array and swaps the one element.
  Json substitute(Json value) const {
    if (value.is_string() && value.as_string() == "JOB") return Json(id);
    if (value.is_array()) {
      for (Json& item : value.as_array())
        item = substitute(item);
    }
    if (value.is_object()) {
      for (auto& member : value.as_object())
        member.value = substitute(member.value);
    }
    return value;
  }

  // The reverse of substitute, but on plain text: each occurrence of the real id becomes "JOB", so
  // the recorded items can be compared with fixed strings although the id differs from run to run.
  std::string shown(std::string text) const {
    // The search restarts from the beginning after each replacement and ends when the id no longer
    // occurs.
    for (size_t at; (at = text.find(id)) != std::string::npos;)
      text.replace(at, id.size(), "JOB");
    return text;
  }
};

// Wraps the tool's executor so that "JOB" is replaced when the tool runs, not when it is wrapped.
// That matters because the tools are assembled before the job exists; the shared pointer lets the
// wrapper see the id that start_build sets later.
agent_tool::AgentToolDefinition with_job_name(agent_tool::AgentToolDefinition tool,
                                              std::shared_ptr<JobName> name) {
  // Copied out before tool.executor is overwritten, since the new executor has to call the old
  // one.
  agent_tool::ToolExecutor inner = tool.executor;
  tool.executor = agent_tool::ToolExecutor::async(
      [inner, name](Json arguments) -> async::Async<agent_tool::ToolAction> {
        Json named = name->substitute(std::move(arguments));
        co_return co_await inner.run(std::move(named));
      });
  return tool;
}

// Runs `tool` after creating the file at `path`.
agent_tool::AgentToolDefinition creating_first(agent_tool::AgentToolDefinition tool,
                                               std::string path) {
  agent_tool::ToolExecutor inner = tool.executor;
  tool.executor = agent_tool::ToolExecutor::async(
      [inner, path](Json arguments) -> async::Async<agent_tool::ToolAction> {
        // The temporary stream is destroyed at the end of this statement, so the file exists and
        // is closed before the inner executor starts.
        std::ofstream(path) << "";
        co_return co_await inner.run(std::move(arguments));
      });
  return tool;
}

// Four scripted replies drive the turn: start the job, wait for it, read its output, finish. The
// recorded items then show that the finish notice lands between the job_wait result and the next
// assistant message.
TEST(BackgroundJobsTurn, JobStartedByAToolIsWaitedForAndRead) {
  auto name = std::make_shared<JobName>();
  // The job ends once job_wait has been called, however fast or slow the turn gets there.
  testing_support::TempDir gate;
  // Two sides share this path: the job's shell loop polls for the file, and the wrapped job_wait
  // creates it.
  const std::string release = gate / "release";
  // A pointer to a pointer, because start_build is defined before the job runtime exists. The tool
  // captures the outer cell, and the assemble callback fills the inner pointer once build_tools
  // has returned.
  auto jobs_cell = std::make_shared<std::shared_ptr<agent_tool::bgjobs::JobRuntime>>();
  int notices_queued = 0;

  agent_tool::AgentToolDefinition start = testing::echo_tool("start_build");
  start.executor = agent_tool::ToolExecutor::async(
      [jobs_cell, name, release](Json) -> async::Async<agent_tool::ToolAction> {
        // The cell holds the general job interface; starting a process from a JobStart is done
        // here through the concrete runtime, hence the downcast.
        auto runtime = std::dynamic_pointer_cast<agent_tool::bgjobs::BgJobRuntime>(*jobs_cell);
        agent_tool::bgjobs::JobStart job;
        job.program = "sh";
        // The shell loops until the release file appears, then prints the line that job_output
        // must return. Ending with echo gives the exit code 0 that the notice and the wait result
        // report.
        job.args = {"-c", "while [ ! -e '" + release + "' ]; do sleep 0.01; done; echo built"};
        job.command = "make";
        job.description = "build";
        // The id has to be stored before this tool answers, since the next reply's job_wait call
        // is resolved from it.
        name->id = co_await runtime->start(std::move(job));
        co_return agent_tool::respond("started " + name->id);
      });

  Turn turn;
  turn.options.assemble =
      [&](agent_runtime::AgentRuntime& runtime,
          agent_runtime::AgentTaskScope scope) -> async::Async<agent_tool::Tools> {
    ToolSetOptions options;
    // start goes in while its cell is still empty. That is fine because no tool runs before
    // assemble has returned, and the cell is filled right after build_tools.
    options.extra_tools = {start};
    options.on_job_notice = [&notices_queued] { ++notices_queued; };
    agent_tool::Tools built = co_await build_tools(runtime, scope, std::move(options));
    *jobs_cell = built.jobs();
    // The built tools are copied into a new list so that the two job tools can be wrapped; the
    // others pass through unchanged.
    std::vector<agent_tool::AgentToolDefinition> definitions;
    for (const auto& tool : built.definitions()) {
      const bool named = tool.name == "job_wait" || tool.name == "job_output";
      agent_tool::AgentToolDefinition definition = named ? with_job_name(tool, name) : tool;
      // The outer wrapper runs first: the release file is created, then "JOB" is replaced, then
      // the real job_wait runs. The job therefore cannot finish before the model has asked to wait
      // for it.
      if (tool.name == "job_wait") definition = creating_first(definition, release);
      definitions.push_back(std::move(definition));
    }
    // The new tool set must carry the same job runtime, as that is where start_build starts its
    // job.
    co_return agent_tool::Tools(std::move(definitions), built.jobs());
  };
  turn.run({calls_reply({{"c1", "start_build", "{}"}}),
            calls_reply({{"w", "job_wait", R"({"job_ids":["JOB"]})"}}),
            calls_reply({{"o", "job_output", R"({"job_id":"JOB"})"}}), text_reply("done")});

  ASSERT_TRUE(turn.error.empty()) << turn.error;
  std::vector<std::string> recorded;
  for (const std::string& item : items(turn.result))
    recorded.push_back(name->shown(item));
  const std::string notice =
      "notice:background job JOB finished (exit=0): `build \u00b7 make` \u2014 read its output "
      "with job_output (job_id=\"JOB\").";
  std::vector<std::string> expected{
      "user:hi",
      "assistant:[calls=c1]",
      "result:c1:start_build:started JOB",
      "assistant:[calls=w]",
      "result:w:job_wait:job_wait reason=job_completed\nJOB exit=0\nRead output with job_output.",
      notice,
      "assistant:[calls=o]",
  };
  // Two more items must follow the fixed prefix of seven: the job_output result and the terminal,
  // so at least nine in all. The check also keeps the index used below in range.
  ASSERT_GE(recorded.size(), expected.size() + 2) << ::testing::PrintToString(recorded);
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + expected.size()),
            expected);
  // The item right after the prefix, index 7. It holds an output file path that is not known in
  // advance, so only its beginning and end are compared.
  const std::string& output = recorded[expected.size()];
  EXPECT_TRUE(output.starts_with("result:o:job_output:built\n<system>job=JOB exit=0 output_file="))
      << output;
  EXPECT_TRUE(output.ends_with(" output_persistent=false</system>")) << output;
  EXPECT_EQ(recorded.back(), "terminal:finished:done");
  EXPECT_EQ(notices_queued, 1);
  // The job's publications reached the event stream.
  EXPECT_EQ(turn.events_of({"job_changed"}).size(), 2u);
}

}  // namespace
}  // namespace agent

// Tool-set assembly, background-job wiring and notices, and job waits.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tool_definition.h"
#include "agent/turn_loop.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "testing/agent_turns.h"
#include "testing/loop.h"

namespace agent {
namespace {

using agent_tool::bgjobs::BgJobSnapshot;
using agent_tool::bgjobs::BgJobStatus;
using testing::Call;
using testing::calls_reply;
using testing::items;
using testing::Json;
using testing::text_reply;
using testing::Turn;

// Keeps the order of definitions(), so a comparison with its result checks the order of the tools
// as well as their presence.
std::vector<std::string> names(const agent_tool::Tools& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools.definitions())
    out.push_back(tool.name);
  return out;
}

// The tool set is built inside a task group and inspected after the group has ended. That lets one
// test see the scratch directory exist while the group is open and be gone afterwards.
TEST(BuildTools, OrderFlagsAndScratchDirectory) {
  std::optional<agent_tool::Tools> built;
  std::string scratch_seen;
  auto concurrent = testing::echo_tool("fetch");
  // Only "fetch" is marked concurrent; "lookup" stays as echo_tool made it, so the two show how
  // build_tools treats each kind of extra tool.
  concurrent.concurrent = true;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    agent_runtime::AgentRuntime runtime("/tmp");
    auto body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
      ToolSetOptions options;
      options.extra_tools = {concurrent, testing::echo_tool("lookup")};
      built = co_await build_tools(runtime, agent_runtime::AgentTaskScope(group), options);
      // Asking for the output directory is what brings it into being, so the test has to ask
      // before it can check the path.
      std::optional<std::string> directory = co_await built->jobs()->output_directory();
      scratch_seen = directory.value_or("");
      EXPECT_TRUE(std::filesystem::is_directory(scratch_seen));
    };
    co_await async::with_task_group<void>(body);
  });
  ASSERT_TRUE(built);
  // Built-in tools come first in a fixed order, and the extra tools follow in the order they were
  // given.
  EXPECT_EQ(names(*built),
            (std::vector<std::string>{"read_image", "edit", "multi_edit", "write", "remove", "plan",
                                      "goal", "bdlx", "job_output", "job_stop", "job_wait",
                                      "finish", "fetch", "lookup"}));
  EXPECT_FALSE(built->image_input_supported());
  EXPECT_TRUE(built->find("goal")->control);
  EXPECT_TRUE(built->find("finish")->control);
  EXPECT_TRUE(built->find("read_image")->needs_image_input);
  EXPECT_FALSE(built->find("write")->approval_gated);
  // A concurrent tool keeps the kind of executor it came with, so the expectation is taken from
  // the original definition, not written as a constant.
  EXPECT_TRUE(built->find("fetch")->executor.is_async() == concurrent.executor.is_async());
  EXPECT_TRUE(built->find("lookup")->executor.is_async());  // serialised under the file permit
  EXPECT_NE(scratch_seen.find("halyard-jobs-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(scratch_seen));  // removed when the group ended
}

// The extra tool takes the name "edit", which the built-in set already uses, and the whole build
// must fail, not replace either one.
TEST(BuildTools, DuplicateExtraToolFails) {
  std::string error;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    agent_runtime::AgentRuntime runtime("/tmp");
    auto body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
      ToolSetOptions options;
      options.extra_tools = {testing::echo_tool("edit")};
      // The failure is caught inside the body, so the task group ends normally and the test can
      // examine the text once the loop has stopped.
      try {
        co_await build_tools(runtime, agent_runtime::AgentTaskScope(group), options);
      } catch (const std::exception& failure) {
        error = agent_tool::one_line(failure);
      }
    };
    co_await async::with_task_group<void>(body);
  });
  // Searches for the end of the message only, because the wrapper text in front of "FAILED" is not
  // what this test pins down.
  EXPECT_NE(error.find("FAILED: duplicate tool name: edit)"), std::string::npos) << error;
}

// With jobs_root set, the job directory must be a direct child of that root. When no job has run,
// the child is removed with the group while the root itself stays.
TEST(BuildTools, JobDirectoryUnderJobsRoot) {
  testing_support::TempDir temp;
  std::string root = temp / "logs";
  std::string directory;
  bool lock_seen = false;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    agent_runtime::AgentRuntime runtime("/tmp");
    auto body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
      ToolSetOptions options;
      options.jobs_root = root;
      agent_tool::Tools tools =
          co_await build_tools(runtime, agent_runtime::AgentTaskScope(group), options);
      EXPECT_FALSE(std::filesystem::exists(root));  // made only when first needed
      directory = (co_await tools.jobs()->output_directory()).value_or("");
      // The lock has to be looked for while the group is still open, since the directory holding
      // it is gone by the time the checks below run.
      lock_seen = std::filesystem::exists(directory + "/owner.lock");
    };
    co_await async::with_task_group<void>(body);
  });
  EXPECT_TRUE(lock_seen);
  EXPECT_EQ(std::filesystem::path(directory).parent_path(), std::filesystem::path(root));
  EXPECT_FALSE(std::filesystem::exists(directory));  // nothing but the lock was left in it
  EXPECT_TRUE(std::filesystem::is_directory(root));
}

// Takes the script by value so that the coroutine frame owns it across suspension. The script also
// serves as the command, so a notice for "exit 3" carries the label "exits · exit 3".
async::Async<std::string> start_sh(agent_tool::bgjobs::BgJobRuntime& jobs, std::string script) {
  agent_tool::bgjobs::JobStart start;
  start.program = "sh";
  start.args = {"-c", script};
  start.command = script;
  start.description = "exits";
  co_return co_await jobs.start(std::move(start));
}

// Follows one real shell job from start to notice: it exits with 3, the runtime queues a notice as
// a steer, the callback fires once, and a job_changed event goes out. In contrast to a set that
// ran no job, the directory survives the group.
TEST(BuildTools, FinishedJobQueuesANoticeAndKeepsItsRecords) {
  testing_support::TempDir temp;
  std::string root = temp / "logs";
  std::vector<std::string> notices;
  int notified = 0;
  std::string id;
  std::string directory;
  std::vector<std::string> events;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    halyard_protocol::emit::open();
    auto draining = halyard_protocol::emit::drain(
        [&events](const halyard_protocol::Event& event) -> async::Async<void> {
          events.push_back(std::string(event.kind()));
          co_return;
        });
    agent_runtime::AgentRuntime runtime("/tmp");
    auto body = [&](async::TaskGroup<void>& group) -> async::Async<void> {
      ToolSetOptions options;
      options.jobs_root = root;
      options.on_job_notice = [&notified] { ++notified; };
      agent_tool::Tools tools =
          co_await build_tools(runtime, agent_runtime::AgentTaskScope(group), options);
      // jobs() hands out the general job interface, while start() is called on the concrete
      // runtime, hence the cast.
      auto* jobs = dynamic_cast<agent_tool::bgjobs::BgJobRuntime*>(tools.jobs().get());
      // This body is a coroutine, where the plain return inside an ASSERT macro would not compile.
      // So the check is an EXPECT followed by an explicit co_return.
      EXPECT_TRUE(jobs);
      if (!jobs) co_return;
      id = co_await start_sh(*jobs, "exit 3");
      std::vector<std::string> ids{id};
      co_await jobs->wait_any(std::move(ids));
      // The end of wait_any does not by itself show that the notice callback has run, so the test
      // polls the counter before it drains the steers.
      while (notified == 0)
        co_await async::sleep(5);
      // Draining must come after the callback has been seen, or the list could still be empty.
      // Prompts are skipped, as only notices are compared.
      for (const auto& input : runtime.drain_steers()) {
        if (input.if_notice()) notices.push_back(input.if_notice()->text);
      }
      directory = (co_await jobs->output_directory()).value_or("");
    };
    co_await async::with_task_group<void>(body);
    // The stream is closed before the drain is awaited, so the drain can come to an end and the
    // events vector is complete when the checks read it.
    halyard_protocol::emit::close();
    co_await std::move(draining);
  });
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(notices, std::vector<std::string>{"background job " + id +
                                              " finished (exit=3): `exits \u00b7 exit 3` \u2014 "
                                              "read its output with job_output (job_id=\"" +
                                              id + "\")."});
  EXPECT_NE(std::find(events.begin(), events.end(), "job_changed"), events.end());
  // A job ran, so its directory keeps its records after the tool set's group ended.
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

// The command is fixed to "make test", so a job without a description is labelled by that alone
// and one described as "tests" becomes "tests · make test".
BgJobSnapshot job(std::string id, BgJobStatus status, std::optional<std::string> description = {}) {
  BgJobSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.command = "make test";
  snapshot.description = std::move(description);
  snapshot.status = status;
  return snapshot;
}

TEST(JobNotices, BackgroundNoticeText) {
  // Starts with the closing backtick of the label, so each expected text below can stop right
  // after the command.
  const std::string tail = "` \u2014 read its output with job_output (job_id=\"j1\").";
  BgJobSnapshot exited = job("j1", {BgJobStatus::Exited{2}}, "tests");
  BgJobSnapshot time_cap = job("j1", {BgJobStatus::Ended{}});
  time_cap.killed_at_time_cap = true;
  // Copied from the exited job with code 2, so this case proves that a cleanup error takes
  // precedence over the exit code.
  BgJobSnapshot cleanup = exited;
  cleanup.cleanup_error = "busy";
  BgJobSnapshot capture = job("j1", {BgJobStatus::Ended{}});
  capture.output_error = "disk";
  // Exits with 0 but carries no subagent outcome. The expected text therefore says "ended" and
  // shows no exit code, and the default workspace adds no worktree suffix.
  BgJobSnapshot subagent = job("j1", {BgJobStatus::Exited{0}});
  subagent.subagent = halyard_protocol::SubagentInfo{};
  subagent.subagent->kind = "explore";
  subagent.subagent->label = "look";
  struct Case {
    BgJobSnapshot snapshot;
    std::string text;
  };
  std::vector<Case> cases = {
      {exited, "background job j1 finished (exit=2): `tests \u00b7 make test" + tail},
      {time_cap,
       "background job j1 finished (killed: outlived the wall-clock cap): `make test" + tail},
      {cleanup,
       "background job j1 finished (cleanup failed: busy): `tests \u00b7 make test" + tail},
      {capture, "background job j1 finished (output capture failed: disk): `make test" + tail},
      {job("j1", {BgJobStatus::Ended{}}),
       "background job j1 finished (stopped): `make test" + tail},
      {subagent,
       "subagent job j1 (explore: look) ended \u2014 read its outcome, its report and what to do "
       "with its change with job_output (job_id=\"j1\")."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(background_notice_text(c.snapshot), c.text);
}

// The started job is left pending throughout. Replies a, b and c each try to end the turn and draw
// a notice; the fourth attempt, d, is let through, which gives three notices and a final
// "finished:d".
TEST(JobNotices, PendingJobsNudgeTheModelAtMostThreeTimes) {
  Turn turn;
  turn.definitions = {testing::start_job_tool(&turn)};
  turn.run({calls_reply({{"c1", "start", "{}"}}), text_reply("a"), text_reply("b"), text_reply("c"),
            text_reply("d")});
  std::vector<std::string> recorded = items(turn.result);
  size_t notices = 0;
  for (const auto& item : recorded) {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // long notice is left out of the comparison.
    if (item.rfind("notice:Background jobs still need a decision:\njob-1: tests\nFirst consider",
                   0) == 0)
      ++notices;
  }
  EXPECT_EQ(notices, 3u);
  EXPECT_EQ(recorded.back(), "terminal:finished:d");
}

// The tool does no waiting itself. It turns the job_ids array into a wait_jobs action, and the
// loop then carries out the wait, which is the part under test.
agent_tool::AgentToolDefinition wait_tool() {
  agent_tool::AgentToolDefinition tool = testing::echo_tool("job_wait");
  tool.executor = agent_tool::ToolExecutor::sync([](const Json& arguments) {
    std::vector<std::string> ids;
    for (const auto& id : arguments.at("job_ids").as_array())
      ids.push_back(id.as_string());
    return agent_tool::ToolAction::wait_jobs(ids);
  });
  return tool;
}

TEST(JobWait, WaitsUntilAJobEndsOrTheUserSpeaks) {
  struct Case {
    const char* name;
    bool user_speaks;
    std::string text;
  };
  std::vector<Case> cases = {
      {"job ends", false,
       "job_wait reason=job_completed\njob-1 exit=0\nRead output with job_output."},
      {"user speaks", true,
       "job_wait reason=user_input\njob-1 running\nRead output with job_output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {testing::start_job_tool(&turn), wait_tool()};
    // Runs next to the turn and ends the wait in one of two ways: by queueing a user prompt or by
    // letting job-1 exit with 0.
    turn.beside = [&](agent_runtime::AgentRuntime& runtime,
                      fake_chat::Server&) -> async::Async<void> {
      // Once the loop waits in job_wait, however long it takes to get there.
      while (turn.jobs->waiting() == 0)
        co_await async::sleep(5);
      if (c.user_speaks) {
        runtime.queue_steer(agent_runtime::SteerInput::prompt(
            halyard_protocol::Content::text_only("stop waiting")));
      } else {
        turn.jobs->exit("job-1", 0);
      }
    };
    // When the user speaks, job-1 is still running, so each "ok" can draw a pending-jobs notice.
    // Three notices plus the final attempt use four replies; the case where the job ends needs
    // fewer.
    turn.run({calls_reply({{"c1", "start", "{}"}}),
              calls_reply({{"w", "job_wait", R"({"job_ids":["job-1"]})"}}), text_reply("ok"),
              text_reply("ok"), text_reply("ok"), text_reply("ok")});
    std::vector<std::string> recorded = items(turn.result);
    ASSERT_GE(recorded.size(), 5u) << turn.error;
    // Index 4 comes after the opening item, the start call with its result, and the job_wait call.
    EXPECT_EQ(recorded[4], "result:w:job_wait:" + c.text);
    EXPECT_EQ(recorded.back(), "terminal:finished:ok");
  }
}

// The first three cases are turned down with a fixed error before any wait, and the last two fail
// in wait_for_jobs. Both kinds must come back as an error result that the model can read, not as a
// failed turn.
TEST(JobWait, Refusals) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    int32_t tokens;
    int32_t max_steps;
    std::string text;
  };
  std::vector<Case> cases = {
      {"not alone",
       {{"w", "job_wait", R"({"job_ids":["job-1"]})"}, {"e", "start", "{}"}},
       10,
       10,
       "error: job_wait must be called alone in its tool batch"},
      {"last step",
       {{"w", "job_wait", R"({"job_ids":["job-1"]})"}},
       10,
       1,
       "error: cannot wait without budget for another model step"},
      {"soft ceiling",
       {{"w", "job_wait", R"({"job_ids":["job-1"]})"}},
       700000,
       10,
       "error: cannot wait without budget for another model step"},
      {"unknown id",
       {{"w", "job_wait", R"({"job_ids":["zz"]})"}},
       10,
       10,
       " FAILED: no background job with id zz)"},
      {"no ids",
       {{"w", "job_wait", R"({"job_ids":[]})"}},
       10,
       10,
       " FAILED: job_wait requires at least one job id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn turn;
    turn.definitions = {testing::start_job_tool(&turn), wait_tool()};
    turn.options.max_steps = c.max_steps;
    turn.run({calls_reply(c.calls, c.tokens), text_reply("ok"), text_reply("ok"), text_reply("ok"),
              text_reply("ok")});
    ASSERT_GE(turn.result.events().size(), 3u) << turn.error;
    // With a single batch, the tool result is the third event, after the opening item and the
    // model's call.
    const auto* result = turn.result.events()[2].item.if_tool_result();
    ASSERT_TRUE(result);
    std::string text = result->content.text();
    EXPECT_TRUE(result->is_error);
    // A fixed refusal must match exactly, while a thrown failure is wrapped and is compared by its
    // ending. The size check comes before substr because the unsigned subtraction would wrap
    // around if the text were shorter.
    EXPECT_TRUE(text == c.text ||
                (text.rfind("error: Failure(", 0) == 0 && text.size() > c.text.size() &&
                 text.substr(text.size() - c.text.size()) == c.text))
        << text;
  }
}

}  // namespace
}  // namespace agent

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/coroutine.h"
#include "testing/fake_toolchain.h"

namespace agent_tool::bdlx {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using async::Async;

// A script tool whose tool set has an endpoint serving one tool, "noop", that counts its runs.
class BdlxPtc : public ::testing::Test {
 protected:
  FakeToolchain fake;
  std::string workspace = fake.dir.path + "/ws";
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  TraceSlot trace = std::make_shared<Slot<TraceValue>>();
  OutputSlot images = std::make_shared<Slot<ProgramOutput>>();
  std::string later_program_id;

  BdlxPtc() { fake.write("ws/.keep", ""); }

  Tools served() {
    AgentToolDefinition noop;
    noop.name = "noop";
    noop.description = "d";
    noop.parameters = Json::object({{"type", "object"}});
    noop.program_callable = true;
    std::shared_ptr<int> count = runs;
    noop.executor = ToolExecutor::sync([count](const Json& arguments) {
      ++*count;
      return respond("noop ran with " + x::json::to_string(arguments));
    });
    // "slow" marks that it started, then runs until it is cancelled.
    AgentToolDefinition slow;
    slow.name = "slow";
    slow.description = "d";
    slow.parameters = Json::object({{"type", "object"}});
    slow.program_callable = true;
    slow.executor = ToolExecutor::async([marker = started](Json) { return run_slow(marker); });
    return Tools(std::vector<AgentToolDefinition>{std::move(noop), std::move(slow)});
  }

  static Async<ToolAction> run_slow(std::string marker) {
    std::ofstream(marker) << "started";
    co_await async::sleep(60000);
    co_return respond("late");
  }

  // Created by "slow" when it starts; the script can wait for it.
  std::string started = fake.dir.path + "/started";
  // The job runtime's record directory, when records are kept.
  std::optional<std::string> records;

  // With a job runtime and a short inline window, `after` sees the runtime and the answer.
  std::function<Async<void>(bgjobs::BgJobRuntime&, const ToolOutput&)> after;

  ToolOutput call(const std::string& arguments) {
    ToolOutput output;
    testing_support::run_in_loop([&]() -> Async<void> {
      auto in_group = [&](async::TaskGroup<void>& group) -> Async<void> {
        ptc::ImageDirectory directory = []() -> Async<std::optional<std::string>> {
          co_return std::nullopt;
        };
        std::shared_ptr<ptc::Service> service = co_await ptc::Service::start(
            group, served(), 120000, 5000, std::move(directory), std::nullopt);
        BdlxSetup setup;
        setup.workspace_root = workspace;
        std::shared_ptr<bgjobs::BgJobRuntime> runtime;
        if (after) {
          bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
          if (records) {
            settings.directory = records;
            settings.persist_records = true;
          }
          runtime = std::make_shared<bgjobs::BgJobRuntime>(std::move(settings));
          setup.job_runtime = runtime;
          setup.inline_window_ms = 500;
        }
        setup.ptc = ptc::script_endpoint(service, trace, images);
        AgentToolDefinition tool = definition(setup);
        Json parsed = x::json::parse(arguments);
        ToolAction action = co_await tool.executor.run(std::move(parsed));
        output = *action.if_output();
        if (runtime) {
          co_await after(*runtime, output);
          auto finalizing = [&runtime]() { return runtime->finalize(); };
          co_await async::protect_from_cancel(std::move(finalizing));
        }
        EXPECT_EQ(service->live_programs(), 0u);
        later_program_id = service->register_program()->id();
      };
      co_await async::with_task_group<void>(std::move(in_group));
    });
    return output;
  }
};

TEST_F(BdlxPtc, AScriptCallsAHostToolAndTheAnswerCarriesTheTrace) {
  const ToolOutput output = call(
      R"({"description":"call noop","ptc":true,"source":"//@ tool noop {\"x\":1}\n//@ print after\n"})");
  EXPECT_EQ(*runs, 1);
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(output.text,
            "{\"version\":1,\"content\":\"noop ran with {\\\"x\\\":1}\",\"is_error\":false}"
            "\nafter\n");
  ASSERT_TRUE(output.data);
  EXPECT_EQ(x::json::to_string(*output.data),
            R"({"ptc_calls":[{"name":"noop","arguments":{"x":1},"status":"done",)"
            R"("result":{"version":1,"content":"noop ran with {\"x\":1}","is_error":false}}]})");
  ASSERT_TRUE(trace->peek());
  EXPECT_EQ(trace->peek()->get(), *output.data);
  EXPECT_EQ(later_program_id, "program-2");
}

TEST_F(BdlxPtc, AProgramHandedToAJobReportsItsTraceThere) {
  std::optional<bgjobs::BgJobSnapshot> job;
  after = [&](bgjobs::BgJobRuntime& runtime, const ToolOutput&) -> Async<void> {
    const auto jobs = runtime.list();
    EXPECT_EQ(jobs.size(), 1u);
    if (jobs.empty()) co_return;
    std::vector<std::string> ids{jobs[0].id};
    co_await runtime.wait_any(std::move(ids));
    job = runtime.snapshot(jobs[0].id);
  };
  const ToolOutput output = call(R"({"source":"//@ sleep 1\n//@ tool noop\n//@ print done\n"})");
  EXPECT_TRUE(output.text.find("moved to the background as job") != std::string::npos)
      << output.text;
  EXPECT_EQ(*runs, 1);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->cleanup_error) << *job->cleanup_error;
  ASSERT_TRUE(job->data);
  EXPECT_EQ(x::json::to_string(*job->data),
            R"({"ptc_calls":[{"name":"noop","arguments":{},"status":"done",)"
            R"("result":{"version":1,"content":"noop ran with {}","is_error":false}}],)"
            R"("ptc_job_id":")" +
                job->id + R"("})");
}

// A job's end reports what its program left behind: a call still running when the script exited
// 0, or a trace the job record could not take. The script waits for the test's go-ahead (so the
// run is a job by then), starts "slow" without waiting for its reply, waits until it runs, then
// exits.
TEST_F(BdlxPtc, AJobsEndReportsUnfinishedCallsAndAFailedTracePublication) {
  struct Case {
    int exit;
    bool break_records;
    std::optional<std::string> cleanup_error;
  } cases[] = {
      {0, false, "PTC script exited with unfinished tool calls; changes may have occurred"},
      // A failing script's unfinished calls are its own failure, not the clean-up's.
      {3, false, std::nullopt},
      // A failed publication is reported in place of the unfinished calls.
      {0, true, "PTC trace publication failed: job metadata not persisted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    const std::string go = fake.dir.path + "/go";
    ::unlink(go.c_str());
    ::unlink(started.c_str());
    records = fake.dir.path + "/jobs";
    std::filesystem::create_directories(*records);
    if (!c.break_records) records.reset();
    std::optional<bgjobs::BgJobSnapshot> job;
    after = [&](bgjobs::BgJobRuntime& runtime, const ToolOutput& output) -> Async<void> {
      EXPECT_NE(output.text.find("moved to the background as job"), std::string::npos)
          << output.text;
      const auto jobs = runtime.list();
      EXPECT_EQ(jobs.size(), 1u);
      if (jobs.empty()) co_return;
      // The job's records can no longer be written, so the trace cannot be published. The
      // call's directory lies in the same directory: the runner has read what it needs from it
      // once the script printed its first line.
      for (int waited = 0; c.break_records && waited < 3000; ++waited) {
        std::string id = jobs[0].id;
        const std::optional<std::string> printed = co_await runtime.read_output(std::move(id));
        if (printed && printed->find("ready") != std::string::npos) break;
        co_await async::sleep(10);
      }
      if (c.break_records) std::filesystem::remove_all(*records);
      std::ofstream(go) << "go";
      std::vector<std::string> ids{jobs[0].id};
      co_await runtime.wait_any(std::move(ids));
      job = runtime.snapshot(jobs[0].id);
    };
    call("{\"source\":\"//@ print ready\\n//@ wait-file " + go +
         "\\n//@ tool-async slow\\n//@ wait-file " + started + "\\n//@ exit " +
         std::to_string(c.exit) + "\\n\"}");
    ASSERT_TRUE(job);
    EXPECT_EQ(*runs, 0);
    if (!c.cleanup_error) {
      EXPECT_FALSE(job->cleanup_error) << *job->cleanup_error;
    } else {
      ASSERT_TRUE(job->cleanup_error);
      EXPECT_TRUE(job->cleanup_error->starts_with(*c.cleanup_error)) << *job->cleanup_error;
    }
    ASSERT_TRUE(job->data);
    EXPECT_NE(x::json::to_string(*job->data)
                  .find(R"({"name":"slow","arguments":{},"status":"interrupted")"),
              std::string::npos)
        << x::json::to_string(*job->data);
  }
}

TEST_F(BdlxPtc, TheDefaultFollowsTheTargetAndAnOptOutRegistersNothing) {
  struct Case {
    std::string extra;
    bool registered;
  };
  for (const Case& c :
       {Case{"", true}, Case{R"(,"ptc":false)", false}, Case{R"(,"target":"js")", false}}) {
    SCOPED_TRACE(c.extra);
    *runs = 0;
    const ToolOutput output =
        call(R"({"source":"//@ env HALYARD_PTC\n//@ tool noop\n")" + c.extra + "}");
    EXPECT_EQ(*runs, c.registered ? 1 : 0);
    EXPECT_EQ(output.text.find("\"url\":\"http://127.0.0.1:") != std::string::npos, c.registered)
        << output.text;
    EXPECT_EQ(output.text.find("ptc: unavailable") != std::string::npos, !c.registered);
    EXPECT_EQ(output.data.has_value(), c.registered);
    EXPECT_EQ(later_program_id, c.registered ? "program-2" : "program-1");
  }
}

TEST_F(BdlxPtc, ExplicitPtcRefusesOtherTargetsAndASavedScriptNamesIt) {
  EXPECT_EQ(call(R"({"source":"x","ptc":true,"target":"js"})").text,
            "PTC requires the default wasm target and cannot combine with escalated");
  EXPECT_EQ(later_program_id, "program-1");
  const ToolOutput saved = call(R"({"source":"//@ print hi\n","filename":"scripts/x.bdlx"})");
  EXPECT_TRUE(saved.text.starts_with(
      "Script saved at scripts/x.bdlx. For subsequent runs, call bdlx with "
      "{\"filename\":\"scripts/x.bdlx\",\"ptc\":true} and omit source.\n\nhi\n"))
      << saved.text;
}

}  // namespace
}  // namespace agent_tool::bdlx

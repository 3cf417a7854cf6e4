/*
 * Tests the job_wait, job_stop and job_output tools, mostly against a process-backed runtime that
 * runs real sh scripts. with_jobs supplies the event loop, the task group and the runtime; inside
 * it, run_job starts a script and output_of calls job_output. Test bodies often copy answers into
 * variables outside the coroutine and compare them once the loop is done. Job ids differ from run
 * to run, so expected texts either hold placeholders or are built from the id. The subagent tests
 * need no process and use prepared snapshots instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/bgjobs/memory_job_runtime.h"
#include "agent_tool/job_output/job_output.h"
#include "agent_tool/job_stop/job_stop.h"
#include "agent_tool/job_wait/job_wait.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace agent_tool {
namespace {

using async::Async;
using async::TaskGroup;
using bgjobs::BgJobRuntime;
using bgjobs::JobStart;
using testing_support::run_in_loop;
using testing_support::TempDir;

Json parse(const char* text) {
  return x::json::parse(text);
}

// Runs `body` with a process-backed runtime, finalised afterwards.
void with_jobs(std::function<void(bgjobs::JobRuntimeSettings&)> configure,
               std::function<Async<void>(std::shared_ptr<BgJobRuntime>)> body) {
  // The lambdas capture by reference, which relies on run_in_loop not returning before the
  // coroutine has finished.
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
      if (configure) configure(settings);
      auto runtime = std::make_shared<BgJobRuntime>(std::move(settings));
      co_await body(runtime);
      // Must stay inside the task group, whose scope the runtime was given, and is shielded so
      // that a cancellation cannot cut the finalising short.
      co_await async::protect_from_cancel([&runtime]() { return runtime->finalize(); });
    });
  });
}

// Starts `script` and waits for the job's end unless `wait` is false.
// Arguments are references awaited in place: the tests build no temporaries inside an awaiting
// expression.
Async<std::string> run_job(BgJobRuntime& jobs, JobStart& job, bool wait = true) {
  // The caller's job is moved from here and must be built anew before another start.
  JobStart starting = std::move(job);
  std::string id = co_await jobs.start(std::move(starting));
  if (wait) {
    std::vector<std::string> ids{id};
    // With a single id in the list, waiting for any job is the same as waiting for this one.
    co_await jobs.wait_any(std::move(ids));
  }
  co_return id;
}

JobStart sh(std::string script) {
  JobStart job;
  job.program = "sh";
  // script is copied into the arguments first and moved into command afterwards; in the other
  // order the shell would get a moved-from string.
  job.args = {"-c", script};
  job.command = std::move(script);
  return job;
}

// Calls the tool without a report lookup. The arguments are copied because execute takes them
// over, while several tests use the same object again for the expected text or a second call.
Async<ToolOutput> output_of(const std::shared_ptr<BgJobRuntime>& jobs, const Json& arguments) {
  std::shared_ptr<bgjobs::JobRuntime> runtime = jobs;
  Json copy = arguments;
  job_output::ReportLookup none;
  ToolAction action =
      co_await job_output::execute(std::move(runtime), std::move(copy), std::move(none));
  // if_output() is null for a control action, so this helper suits only calls that answer with
  // text, as job_output does.
  co_return *action.if_output();
}

// Without an offset the member is left out altogether, which asks for the most recent window.
Json args_for(const std::string& id, std::optional<int64_t> offset = std::nullopt) {
  Json out = Json::object({{"job_id", id}});
  if (offset) out["offset"] = *offset;
  return out;
}

TEST(JobWaitTest, ChecksAndRequests) {
  // An empty error marks a row that must succeed, and then ids is compared. The second row breaks
  // two rules and shows that the job_ids check comes before the one for extra members. The last
  // row shows that the second "b" is dropped, the order of first appearance is kept, and " a" is
  // neither trimmed nor merged with "a".
  struct Case {
    const char* arguments;
    std::string error;
    std::vector<std::string> ids;
  } cases[] = {
      {"[]", "error: job_wait requires a nonempty job_ids array", {}},
      {"{\"job_ids\":[],\"timeout\":5}", "error: job_wait requires a nonempty job_ids array", {}},
      {"{\"job_ids\":\"a\"}", "error: job_wait requires a nonempty job_ids array", {}},
      {"{\"job_ids\":[\"a\"],\"timeout_ms\":5}",
       "error: job_wait only accepts job_ids (no timeout)",
       {}},
      {"{\"job_ids\":[\"a\",\"  \"]}", "error: job_wait job_ids must contain nonblank strings", {}},
      {"{\"job_ids\":[\"a\",\"\"]}", "error: job_wait job_ids must contain nonblank strings", {}},
      {"{\"job_ids\":[\"a\",3]}", "error: job_wait job_ids must contain nonblank strings", {}},
      {"{\"job_ids\":[\"b\",\"a\",\"b\",\" a\"]}", "", {"b", "a", " a"}},
  };
  for (const Case& c : cases) {
    // job_wait needs no runtime and no await: a valid call returns a WaitJobs control request that
    // carries the ids, and an invalid one returns an error text.
    const ToolAction action = job_wait::execute(parse(c.arguments));
    if (!c.error.empty()) {
      ASSERT_NE(action.if_output(), nullptr) << c.arguments;
      EXPECT_EQ(action.if_output()->text, c.error);
      EXPECT_TRUE(action.if_output()->is_error);
      continue;
    }
    ASSERT_NE(action.if_control(), nullptr) << c.arguments;
    EXPECT_EQ(std::get<ToolControl::WaitJobs>(action.if_control()->value).job_ids, c.ids);
  }
  const AgentToolDefinition tool = job_wait::definition();
  // Compares the whole serialised schema, so the order of the members counts as well as their
  // values.
  EXPECT_EQ(x::json::to_string(tool.parameters),
            "{\"type\":\"object\",\"properties\":{\"job_ids\":{\"type\":\"array\",\"items\":{"
            "\"type\":\"string\",\"minLength\":1},\"minItems\":1}},\"required\":[\"job_ids\"],"
            "\"additionalProperties\":false}");
  EXPECT_FALSE(tool.executor.is_async());
}

TEST(JobStopTest, StopsAndAnswers) {
  std::vector<std::string> texts;
  std::string exited_state;
  std::string stopped_state;
  with_jobs(nullptr, [&](std::shared_ptr<BgJobRuntime> jobs) -> Async<void> {
    // Not waited for, so the job is still sleeping when job_stop reaches it; the second job has
    // already exited by then. This covers both a real stop and a stop that has nothing to do.
    JobStart sleeping = sh("sleep 30");
    const std::string running = co_await run_job(*jobs, sleeping, false);
    JobStart exiting = sh("exit 0");
    const std::string done = co_await run_job(*jobs, exiting);
    const std::vector<Json> calls{args_for(running), args_for(done), args_for("nope"),
                                  parse("{\"job_id\":7}")};
    for (const Json& arguments : calls) {
      std::shared_ptr<bgjobs::JobRuntime> runtime = jobs;
      Json copy = arguments;
      ToolAction action = co_await job_stop::execute(std::move(runtime), std::move(copy));
      // The error flag is folded into the text, so one list comparison below checks both.
      texts.push_back(action.if_output()->text + (action.if_output()->is_error ? " [error]" : ""));
    }
    // The records are read in the order the jobs were started: index 0 is the sleeping job and
    // index 1 the finished one. The second must still say exited with code 0, which shows that
    // stopping a finished job does not rewrite its state.
    stopped_state = x::json::to_string(jobs->records()[0].state.to_json());
    exited_state = x::json::to_string(jobs->records()[1].state.to_json());
    // The ids are replaced by fixed words for the comparison. If an answer lacked its id, find
    // would return npos and replace would throw, so the test would fail here.
    texts[0].replace(texts[0].find(running), running.size(), "<running>");
    texts[1].replace(texts[1].find(done), done.size(), "<done>");
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"stopped background job <running>",
                                             "stopped background job <done>",
                                             "error: no background job with id nope [error]",
                                             "error: job_stop requires a string job_id [error]"}));
  EXPECT_EQ(stopped_state, "{\"kind\":\"stopped\",\"reason\":\"user\"}");
  EXPECT_EQ(exited_state, "{\"kind\":\"exited\",\"code\":0}");
}

TEST(JobOutputTest, ArgumentErrors) {
  // The last two rows are accepted by the decoder: a null offset counts as absent, and 2147483647
  // is the largest int32_t. They fail only later, at the lookup of job x, which is how the test
  // tells them from the rejected 2147483648. The row with a null wait_ms shows that the member's
  // presence is enough for a refusal.
  struct Case {
    const char* arguments;
    const char* text;
  } cases[] = {
      {"{\"job_id\":5}", "error: job_output requires a string job_id"},
      {"[]", "error: job_output requires a string job_id"},
      {"{\"job_id\":\"x\",\"wait_ms\":null}",
       "error: job_output no longer accepts wait_ms; use job_wait with job_ids"},
      {"{\"job_id\":\"x\",\"offset\":\"3\"}", "error: job_output offset must be a number"},
      {"{\"job_id\":\"x\",\"offset\":1.5}",
       "error: job_output offset must be a nonnegative integer"},
      {"{\"job_id\":\"x\",\"offset\":-1}",
       "error: job_output offset must be a nonnegative integer"},
      {"{\"job_id\":\"x\",\"offset\":2147483648}",
       "error: job_output offset must be a nonnegative integer"},
      {"{\"job_id\":\"x\",\"offset\":null}", "error: no background job with id x"},
      {"{\"job_id\":\"x\",\"offset\":2147483647}", "error: no background job with id x"},
  };
  with_jobs(nullptr, [&](std::shared_ptr<BgJobRuntime> jobs) -> Async<void> {
    for (const Case& c : cases) {
      const Json arguments = parse(c.arguments);
      const ToolOutput output = co_await output_of(jobs, arguments);
      EXPECT_EQ(output.text, c.text) << c.arguments;
      EXPECT_TRUE(output.is_error) << c.arguments;
    }
  });
}

TEST(JobOutputTest, WindowsAndFooters) {
  TempDir dir;
  // The rows sit on the edges of the 12000-character window. Exactly 12000 characters carry no
  // truncation mark; with 12001 the recent window loses the leading "b", and offset 12000 returns
  // the single character left. An offset of 50 into 3 characters shows 0 and is no error. In the
  // invalid bytes row, the byte 0xFF comes back as U+FFFD and makes the answer an error despite
  // exit 0. In the last row 50 of 100 characters are kept, and total_chars counts only those.
  struct Case {
    const char* name;
    std::string script;
    std::optional<int64_t> offset;
    // "<id>" and "<file>" stand for the job id and its spill file as JSON (a started job's
    // spill file exists from the start when the runtime has a directory).
    std::string text;
    bool is_error;
  } cases[] = {
      {"short output", "printf 'hi'", std::nullopt,
       "hi\n<system>job=<id> exit=0 output_file=<file> output_persistent=false</system>", false},
      {"ends with a line feed", "echo hi; exit 3", std::nullopt,
       "hi\n<system>job=<id> exit=3 output_file=<file> output_persistent=false</system>", true},
      {"offset 0 of a short output", "echo hi", 0,
       "hi\n<system>job=<id> exit=0 window_offset=0 output_file=<file> "
       "output_persistent=false</system>",
       false},
      {"offset past the end", "echo hi", 50,
       "<system>job=<id> exit=0 truncated=true total_chars=3 shown_chars=0 window_offset=50"
       " output_file=<file> output_persistent=false</system>",
       false},
      {"exactly one window", "head -c 12000 /dev/zero | tr '\\0' a", std::nullopt,
       std::string(12000, 'a') + "\n<system>job=<id> exit=0 output_file=<file> "
                                 "output_persistent=false</system>",
       false},
      {"one past the window", "printf b; head -c 12000 /dev/zero | tr '\\0' a", std::nullopt,
       std::string(12000, 'a') + "\n<system>job=<id> exit=0 truncated=true total_chars=12001 "
                                 "shown_chars=12000 output_file=<file> "
                                 "output_persistent=false</system>",
       false},
      {"the last page", "printf b; head -c 12000 /dev/zero | tr '\\0' a", 12000,
       "a\n<system>job=<id> exit=0 truncated=true total_chars=12001 shown_chars=1 "
       "window_offset=12000 output_file=<file> output_persistent=false</system>",
       false},
      {"invalid bytes", "printf 'a\\377b'", std::nullopt,
       "a\xEF\xBF\xBD"
       "b\n<system>job=<id> exit=0 binary_output=true output_file=<file> "
       "output_persistent=false</system>",
       true},
      {"dropped at the hard cap", "head -c 100 /dev/zero | tr '\\0' c; sleep 60", std::nullopt,
       std::string(50, 'c') +
           "\n<system>job=<id> stopped killed_at_output_cap=true truncated=true total_chars=50 "
           "shown_chars=50 output_dropped_at_cap=true output_file=<file> "
           "output_persistent=false</system>",
       true},
  };
  for (const Case& c : cases) {
    // Declared outside the coroutine because with_jobs returns nothing; the body fills both and
    // the checks follow after the loop.
    ToolOutput output;
    std::string id;
    with_jobs(
        [&](bgjobs::JobRuntimeSettings& settings) {
          settings.directory = dir.path;
          // The small cap is chosen by the row's name, so renaming that row without changing this
          // string would give it the large cap and break its expected text.
          settings.output_hard_cap = std::string(c.name) == "dropped at the hard cap" ? 50 : 100000;
        },
        [&](std::shared_ptr<BgJobRuntime> jobs) -> Async<void> {
          JobStart job = sh(c.script);
          // The job's own window is far smaller than 12000, yet the long rows expect 12000
          // characters back, so this value must not limit what job_output can read.
          job.window = 100;
          id = co_await run_job(*jobs, job);
          const Json arguments = args_for(id, c.offset);
          output = co_await output_of(jobs, arguments);
        });
    std::string expected = c.text;
    expected.replace(expected.find("<id>"), 4, id);
    if (const size_t file = expected.find("<file>"); file != std::string::npos) {
      std::string quoted;
      // The spill file is named after the storage form of the id, not the id itself, and the path
      // is quoted in the same way as the footer does it.
      x::json::write_string(dir / (halyard_protocol::job_storage_name(id) + ".out"), quoted);
      expected.replace(file, 6, quoted);
    }
    EXPECT_EQ(output.text, expected) << c.name;
    EXPECT_EQ(output.is_error, c.is_error) << c.name;
    // These jobs have no description, and the brief is made only from one.
    EXPECT_FALSE(output.brief.has_value()) << c.name;
  }
}

TEST(JobOutputTest, GuidanceRewritesAndBrief) {
  const std::string policy = agent_tool::internal::sandbox::policy_refusal_feedback + "\n";
  const std::string refused = "the sandbox refused a write\n";
  // The rows cross two sources of refusal, the policy and the sandbox, with running and ended
  // jobs, because execute takes a different path for each state. Rows with wait set to false sleep
  // for 30 seconds after printing, so they are still running when read. The exit 0 row prints the
  // same refusal wording and must still get no guidance.
  struct Case {
    const char* name;
    std::string script;
    bool policy_confined;
    bool wait;
    std::string status;
    std::string guidance;
  } cases[] = {
      {"running job refused by the policy", "echo 'Sandbox policy blocked rm'; sleep 30", true,
       false, "running", policy},
      {"ended job refused by the policy", "echo 'Sandbox policy blocked rm'; exit 1", true, true,
       "exit=1", policy},
      {"a job that exited 0 gets no guidance", "echo 'Sandbox policy blocked rm'", true, true,
       "exit=0", ""},
      {"ended job refused by its sandbox", "echo 'rm: a.bdl: Operation not permitted'; exit 1",
       false, true, "exit=1", refused},
      {"running job refused by its sandbox", "echo 'rm: a.bdl: Operation not permitted'; sleep 30",
       false, false, "running", refused},
  };
  for (const Case& c : cases) {
    ToolOutput output;
    ToolOutput again;
    std::string id;
    with_jobs(nullptr, [&](std::shared_ptr<BgJobRuntime> jobs) -> Async<void> {
      JobStart job = sh(c.script);
      job.policy_confined = c.policy_confined;
      // Each job has just one of the two sources, so the guidance in the answer shows which check
      // produced it.
      if (!c.policy_confined) {
        job.sandbox = agent_tool::internal::sandbox::SandboxedCommand(
            "sh", {}, {}, "the sandbox refused a write");
      }
      job.description = "cleanup";
      // Both rules change words in the very lines that report a refusal. The expected text needs
      // the guidance and the rewritten words together, so the checks must see the output as
      // captured and the reader must see it rewritten.
      job.output_rewrites = {{"blocked rm", "blocked remove"}, {"rm: ", "remove: "}};
      id = co_await run_job(*jobs, job, c.wait);
      // A job that was not waited for may not have printed anything yet, and an empty window would
      // bring no guidance. The loop sleeps between looks until some output has been captured.
      while (jobs->snapshot(id)->head.empty())
        co_await async::sleep(10);
      const Json arguments = args_for(id);
      output = co_await output_of(jobs, arguments);
      // A second read must give the same answer, which shows that reading does not use up the
      // output.
      again = co_await output_of(jobs, arguments);
    });
    const std::string shown = c.policy_confined ? "Sandbox policy blocked remove\n"
                                                : "remove: a.bdl: Operation not permitted\n";
    // The footer names no output file because this runtime is set up without a directory, unlike
    // the one in the window test.
    EXPECT_EQ(output.text, shown + c.guidance + "<system>job=" + id + " " + c.status + "</system>")
        << c.name;
    EXPECT_EQ(again.text, output.text) << c.name;
    // Only the exit 0 row escapes the error flag; the running rows get it from their guidance
    // alone.
    EXPECT_EQ(output.is_error, !c.guidance.empty() || c.status == "exit=1") << c.name;
    EXPECT_EQ(output.brief, "job " + id + " (" + c.status + "): cleanup") << c.name;
  }
}

TEST(JobOutputTest, SubagentSummary) {
  // The same info is changed step by step: first a running child with known usage and a held
  // report, then a failed one whose report is lost, then a report too long to show. The final call
  // through the tool uses whatever the last step left in it.
  halyard_protocol::SubagentInfo info;
  info.kind = "explore";
  info.label = "find callers";
  info.session = "s-1";
  info.usage = halyard_protocol::SubagentUsage{
      halyard_protocol::SubagentUsage::Known{4, 100, 20, std::nullopt, false, std::nullopt}};
  info.report = halyard_protocol::SubagentReport{halyard_protocol::SubagentReport::Stored{}};
  // Answers for one session only, so a call with the wrong key, such as the job id, would show no
  // report.
  const auto lookup = [](const std::string& session) -> std::optional<Json> {
    if (session != "s-1") return std::nullopt;
    // The empty object is there to show that it stays on one line while the filled array is spread
    // over several.
    return parse("{\"summary\":\"ok\",\"files\":[\"a\",\"b\"],\"empty\":{}}");
  };
  ToolAction running = job_output::subagent_output("J", info, true, lookup);
  EXPECT_EQ(running.if_output()->text,
            "subagent job J (explore: find callers), session s-1\n"
            "running: wait with job_wait (job_ids=[\"J\"]), or stop it with job_stop.\n"
            "spent: 4 steps, 100 prompt and 20 completion tokens\n"
            "report:\n{\n  \"summary\": \"ok\",\n  \"files\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"empty\": {}\n}\n");
  EXPECT_EQ(running.if_output()->brief, "subagent J: find callers");
  EXPECT_FALSE(running.if_output()->is_error);

  info.outcome = halyard_protocol::SubagentOutcome{halyard_protocol::SubagentOutcome::Kind::Failed,
                                                   "model unavailable"};
  info.usage = halyard_protocol::SubagentUsage{
      halyard_protocol::SubagentUsage::Unavailable{"no transcript"}};
  info.report =
      halyard_protocol::SubagentReport{halyard_protocol::SubagentReport::StoreFailed{"disk full"}};
  // The braces pass an empty lookup, which must be treated as no report held rather than called.
  // With storing failed as well, neither place has the report, and the answer has to say so.
  ToolAction ended = job_output::subagent_output("J", info, false, {});
  EXPECT_EQ(ended.if_output()->text,
            "subagent job J (explore: find callers), session s-1\n"
            "ended: failed: model unavailable\n"
            "spent: unknown (no transcript)\n"
            "The report was captured but neither stored (disk full) nor still held.\n");

  // A report too long to show whole.
  info.report = halyard_protocol::SubagentReport{halyard_protocol::SubagentReport::Stored{}};
  const auto long_lookup = [](const std::string&) -> std::optional<Json> {
    // As JSON the string gains two quotes, so 50,000 characters become 50,002.
    return Json(std::string(50'000, 'x'));
  };
  const std::string text =
      job_output::subagent_output("J", info, false, long_lookup).if_output()->text;
  // The opening quote takes the first of the 48,000 units, which leaves room for 47,999 letters
  // and none for the closing quote. The cut text is therefore not valid JSON, and the next line
  // says where the whole report is.
  EXPECT_NE(
      text.find("report (the first 48000 of 50002 characters):\n\"" + std::string(47'999, 'x') +
                "\nThe whole report is report.json in session "
                "s-1's directory.\n"),
      std::string::npos);

  // Through the tool: a subagent job answers with the summary.
  ToolOutput through_tool;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
      // This runtime starts no process: a snapshot is added by hand, and job_output finds it by
      // its id.
      auto jobs = std::make_shared<bgjobs::MemoryJobRuntime>(
          bgjobs::JobRuntimeSettings(agent_runtime::AgentTaskScope{group}));
      bgjobs::BgJobSnapshot job;
      job.id = "J";
      job.subagent = info;
      jobs->add(job);
      std::shared_ptr<bgjobs::JobRuntime> runtime = jobs;
      Json arguments = args_for("J");
      job_output::ReportLookup reports = lookup;
      ToolAction action = co_await job_output::execute(std::move(runtime), std::move(arguments),
                                                       std::move(reports));
      // Copied out while the action still exists, since the checks run after the loop.
      through_tool = *action.if_output();
    });
  });
  EXPECT_TRUE(through_tool.text.starts_with("subagent job J (explore: find callers)"));
  // The structured data must carry the job id and the full subagent info, whatever the text leaves
  // out or shortens.
  EXPECT_EQ(x::json::to_string(*through_tool.data),
            x::json::to_string(Json::object({{"job_id", "J"}, {"subagent", info.to_json()}})));
}

TEST(JobOutputTest, Definitions) {
  // A null runtime is enough, because building the definition only stores the pointer and the
  // executor is not run here.
  const AgentToolDefinition output = job_output::definition(nullptr);
  EXPECT_EQ(output.name, "job_output");
  EXPECT_TRUE(output.description.starts_with("Read a background job's recent output"));
  EXPECT_TRUE(output.description.ends_with("it has no wait_ms."));
  // Checks just the start and the end of the schema, so the long offset description between them
  // can be reworded, apart from its first words, without touching this test.
  EXPECT_TRUE(x::json::to_string(output.parameters)
                  .starts_with("{\"type\":\"object\",\"properties\":{\"job_id\":{\"type\":"
                               "\"string\"},\"offset\":{\"type\":\"number\",\"description\":\"Read "
                               "the window"));
  EXPECT_TRUE(x::json::to_string(output.parameters).ends_with("},\"required\":[\"job_id\"]}"));
  const AgentToolDefinition stop = job_stop::definition(nullptr);
  EXPECT_EQ(stop.description,
            "Stop a running background job by its job_id (returned when a command moves to\n"
            "the background after its foreground grace period). Cancels the process; a job\n"
            "that already finished is a no-op.");
  EXPECT_EQ(x::json::to_string(stop.parameters),
            "{\"type\":\"object\",\"properties\":{\"job_id\":{\"type\":\"string\"}},\"required\":"
            "[\"job_id\"]}");
  for (const AgentToolDefinition* tool : {&output, &stop}) {
    // One combined check: a single flag set on either tool fails it, without saying which flag it
    // was.
    EXPECT_FALSE(tool->control || tool->concurrent || tool->program_callable ||
                 tool->self_serialized || tool->approval_gated || tool->needs_image_input);
  }
}

}  // namespace
}  // namespace agent_tool

/*
 * Drives the subagent tools through their definitions and compares the exact answer text, data and
 * error flag of each call. Most tests run inside with_launcher, which supplies a FakeLauncher over
 * an in-memory job runtime; the fake records what reaches it, and a test scripts its replies by
 * setting its public fields. Job ids come from one counter that starts afresh with each launcher,
 * so literals such as job-2 and p-sr-2 depend on the order of starts in a test. A child stays
 * running until settle ends it or a stop reaches the runtime. Script tests first call the factory
 * from program_binding with a program id, and that id is then the owner key checked for each
 * child.
 */
#include "agent_tool/subagent/subagent.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_tool/bgjobs/memory_job_runtime.h"
#include "agent_tool/tools.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "testing/loop.h"
#include "x/utf.h"

namespace agent_tool::subagent {
namespace {

using async::Async;
using bgjobs::MemoryJobRuntime;
using halyard_protocol::SubagentLaunch;

// The kinds differ on purpose: explore alone takes instructions, worker alone changes code, and
// review has the lower step limit of 120. Tests rely on each of these, and the order here is the
// order expected in the schema enum and in the unknown-kind error.
std::vector<Kind> test_kinds() {
  auto accept = [](const Json& report) -> std::variant<Json, std::string> { return report; };
  return {
      Kind{"explore", 300, accept, true, false},
      Kind{"review", 120, accept, false, false},
      Kind{"worker", 300, accept, false, true},
  };
}

// A launcher over a memory job runtime: each start becomes a running job carrying its status.
class FakeLauncher : public Launcher {
 public:
  explicit FakeLauncher(std::shared_ptr<MemoryJobRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::shared_ptr<bgjobs::JobRuntime> jobs() const override { return runtime_; }
  int32_t max_live() const override { return 16; }
  // The request is recorded before any outcome is chosen, so requests also holds starts that were
  // answered with AtCapacity or Refused.
  Async<StartOutcome> start(StartRequest request) override {
    requests.push_back(request);
    // The exchange makes a scripted outcome good for one start. That path returns before the
    // counter moves, so it adds no job and uses up no job number.
    if (next_outcome) co_return *std::exchange(next_outcome, std::nullopt);
    bgjobs::BgJobSnapshot job;
    // The job and its session share one number: the third successful start is job-3 with session
    // p-sr-3. Tests use this to file a report for a child they know by job id.
    job.id = "job-" + std::to_string(++count_);
    job.command = "halyard run";
    halyard_protocol::SubagentInfo info;
    info.kind = request.kind;
    info.label = request.label;
    info.session = "p-sr-" + std::to_string(count_);
    info.launch = request.launch;
    job.subagent = info;
    runtime_->add(job);
    // Ownership follows the launch record, so a script's child is filed under its program id and a
    // direct start under model_owner. owns and started_by read this same map.
    std::string owner = owner_of(request.launch);
    owners[owner].push_back(job.id);
    co_return StartOutcome{StartOutcome::Started{job.id, info.session, std::nullopt}};
  }
  // The reply is whatever send_outcome holds, whichever job is named. Unlike next_outcome it is
  // not used up and stays until a test replaces it.
  Async<SendOutcome> send(std::string job_id, std::string message) override {
    sent.emplace_back(job_id, message);
    co_return send_outcome;
  }
  Async<std::vector<Recovered>> recover() override {
    ++recoveries;
    // Hands over the left-over workers once; a second call returns an empty list but still counts
    // in recoveries.
    co_return std::exchange(left_over, {});
  }
  void reported(std::vector<std::string> sessions) override {
    marked.insert(marked.end(), sessions.begin(), sessions.end());
  }
  std::string describe_worktree(const halyard_protocol::Worktree& worktree) const override {
    return "worktree " + worktree.name;
  }
  // An owner with no starts owns nothing. The lookup uses find because the method is const and
  // must not create an entry for an unknown owner.
  bool owns(std::string_view owner, std::string_view job_id) const override {
    auto found = owners.find(std::string(owner));
    if (found == owners.end()) return false;
    for (const std::string& id : found->second) {
      if (id == job_id) return true;
    }
    return false;
  }
  int32_t started_by(std::string_view owner) const override {
    auto found = owners.find(std::string(owner));
    return found == owners.end() ? 0 : static_cast<int32_t>(found->second.size());
  }
  // Records the owner key and nothing else; jobs in the runtime keep their state.
  Async<void> close_owner(std::string owner) override {
    closed.push_back(owner);
    co_return;
  }
  // Pinning depends on this fixed program id alone, not on live children, so a test selects it by
  // the name it binds.
  bool pinned(std::string_view owner) const override { return owner == "pinned-program"; }
  // The key is the session id, not the job id: the report of job-2 is stored under p-sr-2.
  std::optional<Json> report(const std::string& session) const override {
    auto found = reports.find(session);
    if (found == reports.end()) return std::nullopt;
    return found->second;
  }

  // Marks a child ended with an outcome, as settling does.
  void settle(const std::string& job_id, halyard_protocol::SubagentOutcome outcome) {
    // Works on a copy of the snapshot, so the change counts once end is called with it. The job
    // must exist and carry subagent info, since both are dereferenced unchecked; a plain
    // background job does not qualify.
    bgjobs::BgJobSnapshot job = *runtime_->snapshot(job_id);
    job.subagent->outcome = outcome;
    // The exit status is 0 even for a failed child; how the child fared is carried by the subagent
    // outcome set above.
    job.status.value = bgjobs::BgJobStatus::Exited{0};
    runtime_->end(job);
  }

  static std::string owner_of(const SubagentLaunch& launch) {
    if (const auto* script = std::get_if<SubagentLaunch::Script>(&launch.value))
      return script->program;
    return std::string(model_owner);
  }

  std::vector<StartRequest> requests;
  std::optional<StartOutcome> next_outcome;
  // By default a send succeeds with this receipt, which the send test expects back in the answer's
  // data.
  SendOutcome send_outcome{SendOutcome::Sent{"m-1@p"}};
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<Recovered> left_over;
  std::vector<std::string> marked;
  std::vector<std::string> closed;
  std::map<std::string, std::vector<std::string>> owners;
  std::map<std::string, Json> reports;
  int32_t recoveries = 0;

 private:
  std::shared_ptr<MemoryJobRuntime> runtime_;
  int32_t count_ = 0;
};

// Runs `body` with a fake launcher over a fresh memory runtime.
void with_launcher(std::function<Async<void>(std::shared_ptr<FakeLauncher>)> body) {
  testing_support::run_in_loop([&]() -> Async<void> {
    // The runtime's settings are built from the group's task scope, so the runtime has to be
    // created inside the group, and the body is awaited there before the group closes.
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
      auto runtime = std::make_shared<MemoryJobRuntime>(std::move(settings));
      auto launcher = std::make_shared<FakeLauncher>(runtime);
      co_await body(launcher);
    });
  });
}

// Parses literal JSON and runs the tool's executor directly. The action must hold an output,
// because the pointer from if_output is dereferenced without a check.
Async<ToolOutput> call(const AgentToolDefinition& tool, const char* arguments) {
  Json parsed = x::json::parse(arguments);
  ToolAction action = co_await tool.executor.run(std::move(parsed));
  co_return *action.if_output();
}

// The same for arguments put together at run time, such as a repeated id list or an id known only
// after a start.
Async<ToolOutput> call_json(const AgentToolDefinition& tool, Json arguments) {
  ToolAction action = co_await tool.executor.run(std::move(arguments));
  co_return *action.if_output();
}

halyard_protocol::SubagentOutcome ended(halyard_protocol::SubagentOutcome::Kind kind,
                                        std::string reason = "") {
  return {kind, std::move(reason)};
}

// The cases cover three stages: the overall shape, the kind name, and the worktree rule of that
// kind. Kind names are case-sensitive, so "Explore" is refused. For review the mere presence of
// the worktree key is an error, even with null, while a worker needs a string name and an array of
// strings.
TEST(SubagentTool, ArgumentErrors) {
  const std::string requires_text = "error: subagent requires a kind and an input object";
  const std::string kinds_text =
      "error: subagent kind must be one of explore, review, worker, not ";
  const std::string needs_worktree =
      "error: a worker needs worktree {\"name\": \"<slug>\", \"allowed_paths\": [\"<path "
      "prefix>\", ...]}";
  struct Case {
    const char* arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"explore"})", requires_text},
      {R"({"kind":"explore","input":"q"})", requires_text},
      {R"({"kind":3,"input":{}})", requires_text},
      {R"([])", requires_text},
      {R"({"kind":"Explore","input":{}})", kinds_text + "\"Explore\""},
      {R"({"kind":"tester","input":{}})", kinds_text + "\"tester\""},
      {R"({"kind":"review","input":{},"worktree":null})",
       "error: only a kind that changes code takes a worktree; review works in this checkout"},
      {R"({"kind":"worker","input":{}})", needs_worktree},
      {R"({"kind":"worker","input":{},"worktree":{"name":"x","allowed_paths":[1]}})",
       needs_worktree},
      {R"({"kind":"worker","input":{},"worktree":{"name":5,"allowed_paths":[]}})", needs_worktree},
      {R"({"kind":"worker","input":{},"worktree":{"name":"x"}})", needs_worktree},
      {R"({"kind":"worker","input":{},"worktree":"x"})", needs_worktree},
  };
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition tool = definition(launcher, test_kinds());
    for (const Case& c : cases) {
      ToolOutput out = co_await call(tool, c.arguments);
      EXPECT_EQ(out.text, c.expected) << c.arguments;
      EXPECT_TRUE(out.is_error) << c.arguments;
    }
    // No bad call may reach the launcher. The zero recoveries matter for the worker cases:
    // arguments are checked before recovery, which would otherwise consume the left-over workers
    // for a call that starts nothing.
    EXPECT_TRUE(launcher->requests.empty());
    EXPECT_EQ(launcher->recoveries, 0);
  });
}

// A usable max_steps is cut to a whole number first: 12.9 gives 12, while 0.5 gives 0 and falls
// back to the kind's own limit, as do negatives and non-numbers. Runs of whitespace in a label
// become one space, and a blank or non-string label is replaced by the kind name.
TEST(SubagentTool, LabelAndBudget) {
  struct Case {
    const char* arguments;
    std::string label;
    int32_t budget;
  };
  const std::string long_label(100, 'a');
  const std::vector<Case> cases = {
      {R"({"kind":"explore","input":{},"max_steps":1})", "explore", 1},
      {R"({"kind":"explore","input":{},"max_steps":12.9})", "explore", 12},
      {R"({"kind":"explore","input":{},"max_steps":0})", "explore", 300},
      {R"({"kind":"explore","input":{},"max_steps":0.5})", "explore", 300},
      {R"({"kind":"explore","input":{},"max_steps":-3})", "explore", 300},
      {R"({"kind":"explore","input":{},"max_steps":"50"})", "explore", 300},
      {R"({"kind":"explore","input":{},"max_steps":300})", "explore", 300},
      {R"({"kind":"review","input":{},"max_steps":119})", "review", 119},
      {R"({"kind":"review","input":{},"max_steps":120})", "review", 120},
      {R"({"kind":"explore","input":{},"label":"  fix\tthe\nparser  "})", "fix the parser", 300},
      {R"({"kind":"explore","input":{},"label":"   "})", "explore", 300},
      {R"({"kind":"explore","input":{},"label":7})", "explore", 300},
  };
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition tool = definition(launcher, test_kinds());
    for (const Case& c : cases) {
      ToolOutput out = co_await call(tool, c.arguments);
      EXPECT_FALSE(out.is_error) << out.text;
      // Calling back on an empty vector is undefined, so the test stops here. It uses ADD_FAILURE
      // with co_return because the fatal ASSERT macros expand to a plain return, which a coroutine
      // may not contain.
      if (launcher->requests.empty()) {
        ADD_FAILURE() << c.arguments;
        co_return;
      }
      EXPECT_EQ(launcher->requests.back().label, c.label) << c.arguments;
      EXPECT_EQ(launcher->requests.back().max_steps, c.budget) << c.arguments;
    }
    Json arguments =
        Json::object({{"kind", "explore"}, {"input", Json::object({})}, {"label", long_label}});
    co_await call_json(tool, arguments);
    // A label of 100 letters is cut to 72 and then gets the ellipsis, so the result is 73
    // characters long.
    EXPECT_EQ(launcher->requests.back().label, std::string(72, 'a') + "…");
  });
}

TEST(SubagentTool, StartedAnswers) {
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition tool = definition(launcher, test_kinds());
    ToolOutput out =
        co_await call(tool, R"({"kind":"explore","input":{"query":"q"},"label":"map"})");
    EXPECT_EQ(out.text,
              "Started subagent job job-1 (explore: map), recording to session p-sr-1.\n"
              "It runs in the background; you will get a notice when it ends.\n"
              "Wait for it: job_wait (job_ids=[\"job-1\"])\n"
              "Read its outcome and report: job_output (job_id=\"job-1\")\n"
              "Stop it: job_stop (job_id=\"job-1\")");
    EXPECT_EQ(out.brief, "subagent explore: map");
    // The data repeats the job and session ids for callers that do not parse the text; recovered
    // is present even when empty.
    EXPECT_EQ(x::json::to_string(*out.data),
              R"({"job_id":"job-1","session":"p-sr-1","recovered":[]})");
    const StartRequest& request = launcher->requests.back();
    EXPECT_EQ(x::json::to_string(request.input), R"({"query":"q"})");
    EXPECT_EQ(x::json::to_string(request.launch.to_json()), R"({"kind":"direct"})");
    EXPECT_FALSE(request.worktree);
    // Tests that the kind's check was copied into the request; an empty std::function converts to
    // false.
    EXPECT_TRUE(request.validate_report);

    // The 16 in the expected text is the fake's max_live. A refused start has no brief but still
    // carries data with the recovered list, so left-over workers could be told even when nothing
    // starts.
    launcher->next_outcome = StartOutcome{StartOutcome::AtCapacity{}};
    out = co_await call(tool, R"({"kind":"review","input":{"goal":"g"}})");
    EXPECT_EQ(out.text,
              "error: 16 subagents are already running; wait for one to end (job_wait) and start "
              "this one again. Nothing was started.");
    EXPECT_TRUE(out.is_error);
    EXPECT_FALSE(out.brief);
    EXPECT_EQ(x::json::to_string(*out.data), R"({"recovered":[]})");

    // The launcher's message is passed on unchanged behind a fixed prefix.
    launcher->next_outcome =
        StartOutcome{StartOutcome::Refused{"a script may start at most 64 subagents"}};
    out = co_await call(tool, R"({"kind":"review","input":{"goal":"g"}})");
    EXPECT_EQ(out.text, "error: subagent not started: a script may start at most 64 subagents");
    EXPECT_TRUE(out.is_error);
  });
}

TEST(SubagentTool, WorkerStartReportsLeftOverWorkersOnce) {
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    halyard_protocol::Worktree first{"a", "/w/a", "halyard/a", "base", {"src/"}, {}};
    first.state.value = halyard_protocol::WorktreeState::NoChanges{};
    halyard_protocol::Worktree second = first;
    second.name = "b";
    // These sessions are plain test data. The worker started below also gets p-sr-1 from the
    // fake's counter, with no link to the left-over one of that name.
    launcher->left_over = {{"p-sr-1", first}, {"p-sr-2", second}};
    AgentToolDefinition tool = definition(launcher, test_kinds());
    // An empty allowed_paths list is accepted, unlike a missing one. With no label given, the kind
    // name stands in, hence "worker: worker" in the answer.
    ToolOutput out = co_await call(
        tool,
        R"({"kind":"worker","input":{"task":"t"},"worktree":{"name":"fix","allowed_paths":[]}})");
    EXPECT_FALSE(out.is_error);
    // Left-over workers come first, one line each in the order recover returned them, followed by
    // the usual start answer; the rest of that answer is covered by StartedAnswers.
    EXPECT_TRUE(
        out.text.starts_with("An earlier engine's worker (session p-sr-1) left this: worktree a\n"
                             "An earlier engine's worker (session p-sr-2) left this: worktree b\n"
                             "Started subagent job job-1 (worker: worker)"))
        << out.text;
    EXPECT_EQ((*out.data).at("recovered").as_array().size(), 2u);
    EXPECT_EQ(x::json::to_string((*out.data).at("recovered").as_array()[0].at("session")),
              "\"p-sr-1\"");
    // Both sessions are marked as reported once the answer that names them has been built.
    EXPECT_EQ(launcher->marked, (std::vector<std::string>{"p-sr-1", "p-sr-2"}));
    EXPECT_TRUE(launcher->requests.back().worktree &&
                launcher->requests.back().worktree->name == "fix");
    EXPECT_EQ(launcher->recoveries, 1);
    // Kinds that work in place never ask for recovery.
    co_await call(tool, R"({"kind":"explore","input":{}})");
    EXPECT_EQ(launcher->recoveries, 1);
  });
}

TEST(SubagentTool, Schema) {
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition tool = definition(launcher, test_kinds());
    EXPECT_TRUE(tool.concurrent);
    EXPECT_FALSE(tool.program_callable || tool.control || tool.self_serialized ||
                 tool.approval_gated || tool.needs_image_input);
    EXPECT_EQ(x::json::to_string(tool.parameters.at("properties").at("kind")),
              R"({"type":"string","enum":["explore","review","worker"]})");
    EXPECT_EQ(x::json::to_string(tool.parameters.at("required")), R"(["kind","input"])");
    // find gives a null pointer when the key is absent, so this asserts that the schema does not
    // mention additionalProperties at all.
    EXPECT_EQ(tool.parameters.find("additionalProperties"), nullptr);
    AgentToolDefinition sending = send_definition(launcher, test_kinds());
    EXPECT_EQ(
        x::json::to_string(sending.parameters),
        R"({"type":"object","properties":{"job_id":{"type":"string"},"message":{"type":"string"}},"required":["job_id","message"]})");

    // program_binding returns a factory; the trailing call with a program id makes the binding for
    // that one program.
    ptc::ProgramBinding binding = program_binding(launcher, launcher->jobs(), test_kinds(),
                                                  [] { return Json(nullptr); })("prog-1");
    std::vector<std::string> names;
    for (const AgentToolDefinition& script_tool : binding.tools.definitions()) {
      names.push_back(script_tool.name);
      EXPECT_TRUE(script_tool.concurrent && script_tool.program_callable);
      // Only the worktree schema, shared with the model's tool, describes itself.
      Json parameters = script_tool.parameters;
      if (x::json::Object* properties = parameters.at("properties").if_object())
        properties->erase("worktree");
      EXPECT_EQ(x::json::to_string(parameters).find("description"), std::string::npos)
          << script_tool.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"subagent", "job_wait", "job_output", "job_stop",
                                               "audit_context"}));
    const Json& script_properties = binding.tools.find("subagent")->parameters.at("properties");
    EXPECT_EQ(script_properties.at("kind"), tool.parameters.at("properties").at("kind"));
    EXPECT_EQ(script_properties.at("worktree"), worktree_schema());
    EXPECT_EQ(x::json::to_string(binding.tools.find("audit_context")->parameters),
              R"({"type":"object","properties":{}})");
    // This body awaits nothing, and without a co_return the lambda would not be a coroutine and
    // could not return an Async.
    co_return;
  });
}

TEST(SubagentSendTool, Answers) {
  struct Case {
    SendOutcome outcome;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{SendOutcome::Starting{}},
       "error: subagent job-1 is still starting and is not taking instructions yet; retry "
       "shortly"},
      {{SendOutcome::Ended{}}, "error: subagent job-1 has ended; read its outcome with job_output"},
      {{SendOutcome::NoSuchJob{}}, "error: no subagent job with id job-1"},
      {{SendOutcome::Refused{"the message is blank"}}, "error: the message is blank"},
  };
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition start_tool = definition(launcher, test_kinds());
    AgentToolDefinition tool = send_definition(launcher, test_kinds());
    // These two starts become job-1, an explore child that takes instructions, and job-2, a review
    // child that does not.
    co_await call(start_tool, R"({"kind":"explore","input":{}})");
    co_await call(start_tool, R"({"kind":"review","input":{}})");
    // The cast is valid because with_launcher always builds a MemoryJobRuntime. The job started
    // here has no subagent info.
    auto plain = std::static_pointer_cast<MemoryJobRuntime>(launcher->jobs())->start("sleep 9");

    const std::string malformed = "error: subagent_send requires a job_id and a message";
    EXPECT_EQ((co_await call(tool, R"({"job_id":7,"message":"x"})")).text, malformed);
    EXPECT_EQ((co_await call(tool, R"({"job_id":"abc"})")).text, malformed);
    ToolOutput review = co_await call(tool, R"({"job_id":"job-2","message":"x"})");
    EXPECT_EQ(review.text,
              "error: a review subagent takes no instructions; to change its task, stop it "
              "(job_stop) and start another with the new brief");
    // The malformed calls and the review refusal were answered by the tool itself, so nothing has
    // reached send.
    EXPECT_TRUE(launcher->sent.empty());

    ToolOutput sent = co_await call(tool, R"({"job_id":"job-1","message":"  narrow it  "})");
    EXPECT_EQ(sent.text, "sent to subagent job-1; it takes the instruction at its next step");
    EXPECT_FALSE(sent.is_error);
    EXPECT_EQ(x::json::to_string(*sent.data), R"({"job_id":"job-1","receipt":"m-1@p"})");
    // The message goes on with its outer spaces intact; the tool does not trim it.
    EXPECT_EQ(launcher->sent.back().second, "  narrow it  ");

    for (const Case& c : cases) {
      launcher->send_outcome = c.outcome;
      ToolOutput out = co_await call(tool, R"({"job_id":"job-1","message":"m"})");
      EXPECT_EQ(out.text, c.expected);
      EXPECT_TRUE(out.is_error);
      EXPECT_FALSE(out.data);
    }
    // A plain background job is left to the launcher, which knows no subagent there.
    launcher->send_outcome = SendOutcome{SendOutcome::NoSuchJob{}};
    Json arguments = Json::object({{"job_id", plain}, {"message", "m"}});
    ToolOutput out = co_await call_json(tool, arguments);
    EXPECT_EQ(out.text, "error: no subagent job with id " + plain);
  });
}

TEST(ScriptTools, StartWaitOutputStop) {
  // job-1 belongs to the model, so the script may not wait for it. The offending entry is quoted
  // as JSON, which is why the string shows quotes and the number 5 does not. One bad entry refuses
  // the whole list, even beside a valid job-2.
  std::vector<std::pair<std::string, std::string>> wait_errors = {
      {R"({"job_ids":[]})", "error: job_wait takes 1 to 32 job_ids"},
      {R"({"job_ids":"job-2"})", "error: job_wait takes 1 to 32 job_ids"},
      {R"({"job_ids":["job-1"]})",
       "error: job_wait takes only children this script started; \"job-1\" is not one"},
      {R"({"job_ids":["job-2",5]})",
       "error: job_wait takes only children this script started; 5 is not one"},
  };
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    AgentToolDefinition model_tool = definition(launcher, test_kinds());
    co_await call(model_tool, R"({"kind":"explore","input":{}})");  // job-1, the model's
    ptc::ProgramBinding binding = program_binding(launcher, launcher->jobs(), test_kinds(), [] {
      return Json::object({{"goal", "ship"}, {"sha", "abc"}, {"dirty", true}});
    })("prog");
    const AgentToolDefinition& start_tool = *binding.tools.find("subagent");
    ToolOutput first = co_await call(start_tool, R"({"kind":"explore","input":{},"label":"a"})");
    EXPECT_EQ(first.text, "started subagent job-2 (explore: a)");
    EXPECT_FALSE(first.brief);
    ToolOutput second = co_await call(start_tool, R"({"kind":"review","input":{}})");
    EXPECT_EQ(second.text, "started subagent job-3 (review: review)");
    // Index 0 of requests is the model's start, so the script's are 1 and 2. The call number
    // counts the script's own starts from 0 and is not moved by the model's.
    EXPECT_EQ(x::json::to_string(launcher->requests[1].launch.to_json()),
              R"({"kind":"script","program":"prog","call":0})");
    EXPECT_EQ(x::json::to_string(launcher->requests[2].launch.to_json()),
              R"({"kind":"script","program":"prog","call":1})");

    const AgentToolDefinition& wait_tool = *binding.tools.find("job_wait");
    for (const auto& entry : wait_errors) {
      ToolOutput out = co_await call(wait_tool, entry.first.c_str());
      EXPECT_EQ(out.text, entry.second);
      EXPECT_TRUE(out.is_error);
    }
    // 33 is one more than max_wait_ids. The entries are all the same id, so the limit applies to
    // the length of the list, not to distinct children.
    Json many = Json::array({});
    for (int i = 0; i < 33; ++i)
      many.push_back("job-2");
    Json too_many_ids = Json::object({{"job_ids", many}});
    ToolOutput too_many = co_await call_json(wait_tool, too_many_ids);
    EXPECT_EQ(too_many.text, "error: job_wait takes 1 to 32 job_ids");

    // One wait at a time per program; the first returns once its child has ended.
    launcher->reports["p-sr-2"] = Json::object({{"answer", "x"}});
    std::optional<ToolOutput> waited;
    // Declared outside the group because it captures by reference and the spawned task must not
    // outlive it.
    auto waiting = [&]() -> Async<void> {
      waited = co_await call(wait_tool, R"({"job_ids":["job-2","job-3","job-2"]})");
    };
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn(waiting);
      // Lets the spawned wait run first and set the in-flight mark. Without the pause the wait
      // below would be the first one in and would block on job-3, which is still running.
      co_await async::pause();
      ToolOutput second_wait = co_await call(wait_tool, R"({"job_ids":["job-3"]})");
      EXPECT_EQ(second_wait.text,
                "error: this script already has a job_wait in flight; one wait can list all its "
                "children");
      // The order matters: job-2 may end only after the second wait was refused, or the first wait
      // could finish and clear the mark. One ended child is enough to release a wait.
      launcher->settle("job-2", ended(halyard_protocol::SubagentOutcome::Kind::Captured));
    });
    if (!waited) {
      ADD_FAILURE() << "job_wait did not answer";
      co_return;
    }
    // The answer keeps the order and the repeats of the request, so job-2 appears twice. job-3 is
    // listed as running and has no outcome.
    EXPECT_EQ(
        waited->text,
        R"([{"job_id":"job-2","state":"ended","outcome":"reported"},{"job_id":"job-3","state":"running"},{"job_id":"job-2","state":"ended","outcome":"reported"}])");
    EXPECT_EQ(x::json::to_string(*waited->data), std::string("{\"jobs\":") + waited->text + "}");
    // The mark is clear again.
    launcher->settle("job-3", ended(halyard_protocol::SubagentOutcome::Kind::Failed, "boom"));
    ToolOutput again = co_await call(wait_tool, R"({"job_ids":["job-3"]})");
    EXPECT_EQ(again.text, R"([{"job_id":"job-3","state":"ended","outcome":"failed: boom"}])");

    const AgentToolDefinition& output_tool = *binding.tools.find("job_output");
    // Another owner's child and a missing job_id get the same answer, so a script does not learn
    // whether job-1 exists.
    const std::string not_mine =
        "error: job_output takes the job_id of a child this script started";
    ToolOutput other = co_await call(output_tool, R"({"job_id":"job-1"})");
    EXPECT_EQ(other.text, not_mine);
    ToolOutput missing = co_await call(output_tool, R"({})");
    EXPECT_EQ(missing.text, not_mine);
    // A negative offset is read as 0. The total is 14 because the report text {"answer":"x"} has
    // 14 characters, and it arrives as JSON text inside a string, not as an object.
    ToolOutput read = co_await call(output_tool, R"({"job_id":"job-2","offset":-4})");
    EXPECT_EQ(read.text, "subagent job-2: a");
    EXPECT_EQ(x::json::to_string((*read.data).at("report")),
              R"({"chunk":"{\"answer\":\"x\"}","offset":0,"total":14,"complete":true})");
    EXPECT_EQ(x::json::to_string((*read.data).at("state")),
              R"({"job_id":"job-2","state":"ended","outcome":"reported"})");
    EXPECT_EQ(x::json::to_string((*read.data).at("subagent").at("launch")),
              R"({"kind":"script","program":"prog","call":0})");
    ToolOutput no_report = co_await call(output_tool, R"({"job_id":"job-3"})");
    // No report was filed for p-sr-3, so the key is left out of the data altogether.
    EXPECT_EQ(no_report.data->find("report"), nullptr);

    const AgentToolDefinition& stop_tool = *binding.tools.find("job_stop");
    ToolOutput refused = co_await call(stop_tool, R"({"job_id":"job-1"})");
    EXPECT_EQ(refused.text, "error: job_stop takes the job_id of a child this script started");
    // The refusal must come before any stop reaches the runtime, so the model's job is still
    // running.
    EXPECT_TRUE(launcher->jobs()->snapshot("job-1")->status.is_running());
    // job-3 was already settled above; stopping an ended child still answers as stopped.
    ToolOutput stopped = co_await call(stop_tool, R"({"job_id":"job-3"})");
    EXPECT_EQ(stopped.text, "stopped job-3");
    EXPECT_EQ(x::json::to_string(*stopped.data), R"({"job_id":"job-3"})");

    ToolOutput audit = co_await call(*binding.tools.find("audit_context"), "{}");
    EXPECT_EQ(audit.text, R"({"goal":"ship","sha":"abc","dirty":true})");
    EXPECT_EQ(*audit.data, x::json::parse(audit.text));

    // Closing passes the program id on to close_owner exactly once. pinned is false afterwards
    // because the fake pins a different id.
    co_await binding.close();
    EXPECT_EQ(launcher->closed.size(), 1u);
    EXPECT_EQ(launcher->closed.front(), "prog");
    EXPECT_FALSE(binding.pinned());
  });
}

TEST(ScriptTools, AuditContextWithoutGoal) {
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    ptc::ProgramBinding binding = program_binding(launcher, launcher->jobs(), test_kinds(),
                                                  [] { return Json(nullptr); })("pinned-program");
    ToolOutput audit = co_await call(*binding.tools.find("audit_context"), "{}");
    EXPECT_EQ(audit.text, "null");
    // Data is present and holds JSON null, which differs from an answer without data: a script can
    // tell that there is no goal.
    EXPECT_TRUE(audit.data && audit.data->is_null());
    EXPECT_TRUE(binding.pinned());
  });
}

// Reads a report through job_output from `offset` until complete; every chunk keeps the data's
// JSON text under the bound.
Async<std::string> read_report(const AgentToolDefinition& tool, const std::string& id,
                               int64_t offset, int32_t& calls) {
  std::string text;
  while (true) {
    Json arguments = Json::object({{"job_id", id}, {"offset", offset}});
    ToolOutput out = co_await call_json(tool, arguments);
    ++calls;
    // The bound covers the serialized data as a whole, not just the chunk. Escaping makes this
    // stricter: a quote in the report's value is two characters in the report text and four in the
    // data text, because the chunk is itself a JSON string.
    EXPECT_LT(x::utf::utf16_length(x::json::to_string(*out.data)), output_data_units);
    const Json& report = (*out.data).at("report");
    const std::string& chunk = report.at("chunk").as_string();
    text += chunk;
    if (report.at("complete").as_bool()) co_return text;
    // Offsets count code points. An emoji moves the offset by 1 although it takes two UTF-16 units
    // and four UTF-8 bytes; counting either of those would skip text. The loop relies on an
    // incomplete chunk never being empty, since the offset would then stand still.
    offset += static_cast<int64_t>(x::utf::code_point_count(chunk));
  }
}

TEST(ScriptTools, ReportChunks) {
  // Holds the offset asked for, the offset the answer should report, and the expected chunk
  // length.
  struct ChunkCase {
    int64_t offset;
    int64_t start;
    size_t chunk;
  };
  // With 100 characters in all, offset 40 leaves 60. Offset 500 is past the end, so it is pulled
  // back to 100 and gives an empty chunk that still counts as complete.
  const std::vector<ChunkCase> chunk_cases = {{0, 0, 100}, {40, 40, 60}, {500, 100, 0}};
  with_launcher([&](std::shared_ptr<FakeLauncher> launcher) -> Async<void> {
    ptc::ProgramBinding binding = program_binding(launcher, launcher->jobs(), test_kinds(),
                                                  [] { return Json(nullptr); })("prog");
    co_await call(*binding.tools.find("subagent"), R"({"kind":"explore","input":{}})");
    const AgentToolDefinition& tool = *binding.tools.find("job_output");

    // A 100-character report text: {"a":"<92 characters>"}.
    launcher->reports["p-sr-1"] = Json::object({{"a", std::string(92, 'x')}});
    for (const ChunkCase& c : chunk_cases) {
      Json arguments = Json::object({{"job_id", "job-1"}, {"offset", c.offset}});
      ToolOutput out = co_await call_json(tool, arguments);
      const Json& report = (*out.data).at("report");
      EXPECT_EQ(report.at("offset").to_int64(), c.start);
      EXPECT_EQ(report.at("total").to_int64(), 100);
      EXPECT_EQ(report.at("chunk").as_string().size(), c.chunk);
      EXPECT_TRUE(report.at("complete").as_bool());
    }

    // 200,000 characters with emoji (two UTF-16 units, one character) and escapes.
    std::string big;
    // Mixes emoji, quotes and newlines so that chunk boundaries are likely to fall near characters
    // whose length differs between code points, UTF-16 units and escaped text.
    for (int i = 0; i < 40000; ++i)
      big += i % 3 == 0 ? "😀\"ab" : "ab\ncd";
    launcher->reports["p-sr-1"] = Json::object({{"text", big}});
    int32_t calls = 0;
    std::string whole = co_await read_report(tool, "job-1", 0, calls);
    // Equality with the serialized report shows that the joined chunks have no gap, overlap or
    // split character.
    EXPECT_EQ(whole, x::json::to_string(launcher->reports["p-sr-1"]));
    // Escaped twice, an emoji piece takes 8 units and the other piece 7, about 293,000 in all. At
    // most 60,000 fit in one answer, so at least five calls are needed.
    EXPECT_GT(calls, 3);
  });
}

}  // namespace
}  // namespace agent_tool::subagent

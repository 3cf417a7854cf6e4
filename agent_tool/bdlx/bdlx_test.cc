#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/bdlx/policy.h"
#include "agent_tool/bdlx/wording.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "async/timeout.h"
#include "platform/landlock.h"
#include "testing/fake_toolchain.h"
#include "testing/process_run.h"

namespace agent_tool::bdlx {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using async::Async;
using testing_support::run_in_loop;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
  }
  return names;
}

class BdlxCall : public ::testing::Test {
 protected:
  FakeToolchain fake;
  std::string workspace = fake.dir.path + "/ws";
  std::string lab = fake.dir.path + "/lab";
  BdlxSetup setup;

  BdlxCall() {
    fake.write("ws/.keep", "");
    setup.workspace_root = workspace;
    setup.scratch_lab = lab;
  }

  ToolOutput call(const std::string& arguments) {
    AgentToolDefinition tool = definition(setup);
    ToolOutput output;
    run_in_loop([&]() -> Async<void> {
      Json parsed = x::json::parse(arguments);
      ToolAction action = co_await tool.executor.run(std::move(parsed));
      output = *action.if_output();
    });
    return output;
  }

  ToolOutput inline_call(const std::string& source, const std::string& extra = "") {
    return call("{\"description\":\"run it\",\"source\":" + x::json::to_string(Json(source)) +
                extra + "}");
  }

  // The lab holds no call directory after an inline answer (the build cache stays).
  void expect_no_call_dir() {
    for (const std::string& name : entries(lab))
      EXPECT_EQ(name, "bdlx-cache");
  }
};

TEST_F(BdlxCall, PlainProgramAnswersItsOutput) {
  const ToolOutput output = inline_call("fn main { println(42) }");
  EXPECT_EQ(output.text, "42\n");
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.brief, "run it");
  expect_no_call_dir();
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);
  const auto& build = runs[0].at("argv").as_array();
  EXPECT_EQ(build[0].as_string(), "tarn");
  EXPECT_EQ(build[1].as_string(), "run");
  const auto& launch = runs[1].at("argv").as_array();
  ASSERT_EQ(launch.size(), 5u);
  EXPECT_EQ(launch[0].as_string(), "tarnrun");
  EXPECT_EQ(launch[1].as_string(), "--policy");
  EXPECT_TRUE(launch[2].as_string().ends_with("/build/policy.json"));
  EXPECT_TRUE(launch[3].as_string().ends_with("/build/snippet.wasm"));
  EXPECT_EQ(launch[4].as_string(), "--");
  EXPECT_EQ(runs[1].at("cwd").as_string(), workspace);
}

TEST_F(BdlxCall, ArgumentsEnvironmentAndExitForms) {
  const ToolOutput args = inline_call("//@ args\n//@ env TMPDIR\n", ",\"args\":[\"a b\",\"--x\"]");
  EXPECT_TRUE(args.text.find("\", \"a b\", \"--x\"]\nTMPDIR=" + lab + "/bdlx-") == 0 ||
              args.text.find("\"a b\", \"--x\"]\nTMPDIR=" + lab + "/bdlx-") != std::string::npos)
      << args.text;
  EXPECT_NE(args.text.find("/tmp\n"), std::string::npos);

  const ToolOutput failed = inline_call("//@ print boom\n//@ exit 2\n");
  EXPECT_EQ(failed.text,
            "[bdlx: exited 2 at RUNTIME \u2014 the build succeeded; this failure is from the run, "
            "not the build]\nboom\n");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.brief, "bdlx run");

  const ToolOutput js = inline_call("//@ print boom\n//@ exit 2\n", ",\"target\":\"js\"");
  EXPECT_EQ(js.text, "[bdlx: exited 2]\nboom\n");
  EXPECT_FALSE(js.brief);
  const auto runs = fake.runs();
  const auto& launch = runs.back().at("argv").as_array();
  EXPECT_EQ(launch[4].as_string(), "--target");
  EXPECT_EQ(launch[5].as_string(), "js");
  expect_no_call_dir();
}

TEST_F(BdlxCall, BuildFailureAndNotes) {
  const ToolOutput failed = inline_call("//@ build-fail bad\n");
  EXPECT_EQ(failed.text,
            "[bdlx: BUILD failed (exit 1) \u2014 the program never ran; the output below is the "
            "build's]\nerror: bad\n");
  EXPECT_EQ(failed.brief, "bdlx build");
  const ToolOutput noted = inline_call("//@ build-warn w\n//@ print ok\n");
  EXPECT_EQ(noted.text, "warning: w\nok\n");
  expect_no_call_dir();
}

TEST_F(BdlxCall, PolicyRefusalGetsGuidance) {
  const ToolOutput output = inline_call("//@ spawn [\"ls\"]\n");
  EXPECT_TRUE(output.is_error);
  EXPECT_NE(output.text.find("Sandbox policy blocked spawn: ls"), std::string::npos);
  EXPECT_TRUE(
      output.text.ends_with("\n\n" + ::agent_tool::internal::sandbox::policy_refusal_feedback));
  const ToolOutput write = inline_call("//@ write " + fake.dir.path + "/ws/x nope\n");
  EXPECT_NE(write.text.find("Sandbox policy blocked write: "), std::string::npos);
}

TEST_F(BdlxCall, RefusalsBeforeAnythingRuns) {
  EXPECT_EQ(inline_call("extern \t\"C\" fn f()").text,
            "bdlx refuses this program: it uses native FFI (extern), which no bdlx target can run "
            "sandboxed \u2014 the wasm family refuses to compile it, and the js/llvm targets have "
            "no policy to contain it.");
  EXPECT_EQ(inline_call("// extern\n\"C\"").text.substr(0, 24), "bdlx refuses this progra");
  EXPECT_NE(inline_call("fn externs() { println(1) }").text.substr(0, 5), "bdlx ");
  EXPECT_EQ(inline_call("x", ",\"cwd\":\"missing\"").text,
            "error: bdlx cwd does not exist: " + workspace + "/missing");
  fake.write("ws/file", "");
  EXPECT_EQ(inline_call("x", ",\"cwd\":\"file\"").text,
            "error: bdlx cwd is not a directory: " + workspace + "/file");
  EXPECT_EQ(inline_call("x", ",\"escalated\":true").text,
            escalation_refused(agent_runtime::ApprovalOutcome::Unavailable));
  EXPECT_TRUE(inline_call("x", ",\"escalated\":true,\"target\":\"js\"")
                  .text.starts_with("bdlx: `escalated` applies to the wasm target, which is the "
                                    "one the sandbox policy binds; `js` runs"));
  EXPECT_EQ(inline_call("x", ",\"ptc\":true").text, "PTC is unavailable in this tool registry");
  EXPECT_EQ(call("{\"source\":null}").text.substr(0, 22), "error: bdlx requires a");
  // Only the program without native code was built and run.
  EXPECT_EQ(fake.runs().size(), 2u);
}

TEST_F(BdlxCall, EscalationShowsTheProgramArgumentsAndDirectory) {
  std::optional<agent_runtime::ApprovalRequest> asked;
  setup.approval = agent_runtime::ApprovalChannel{
      [&](agent_runtime::ApprovalRequest request) -> Async<agent_runtime::ApprovalOutcome> {
        asked = request;
        co_return agent_runtime::ApprovalOutcome::Rejected;
      }};
  const ToolOutput output = inline_call("//@ print hi\n", ",\"escalated\":true,\"args\":[\"x\"]");
  EXPECT_EQ(output.text, escalation_refused(agent_runtime::ApprovalOutcome::Rejected));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->tool_name, "bdlx");
  EXPECT_EQ(asked->body, "//@ print hi\n\n\nargs: [\"x\"]\ncwd: " + workspace);
}

// Every way an escalation request can end without a yes: a withdrawn, refused or unanswerable
// request is answered with its own text, and a call cancelled while the question is open ends
// the question's wait with it and raises without an answer. None builds or runs anything or
// leaves a call directory.
TEST_F(BdlxCall, AnEscalationThatIsNotGrantedRunsNothing) {
  for (const auto outcome :
       {agent_runtime::ApprovalOutcome::Cancelled, agent_runtime::ApprovalOutcome::Rejected,
        agent_runtime::ApprovalOutcome::Unavailable}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    setup.approval = agent_runtime::ApprovalChannel{
        [outcome](agent_runtime::ApprovalRequest) -> Async<agent_runtime::ApprovalOutcome> {
          co_return outcome;
        }};
    const ToolOutput output = inline_call("//@ print hi\n", ",\"escalated\":true");
    EXPECT_EQ(output.text, escalation_refused(outcome));
    EXPECT_TRUE(output.is_error);
  }

  int asked = 0;
  bool withdrawn = false;
  setup.approval = agent_runtime::ApprovalChannel{
      [&](agent_runtime::ApprovalRequest) -> Async<agent_runtime::ApprovalOutcome> {
        ++asked;
        try {
          co_await async::sleep(30000);
        } catch (const async::Cancelled&) {
          withdrawn = true;
          throw;
        }
        co_return agent_runtime::ApprovalOutcome::AllowedOnce;
      }};
  AgentToolDefinition tool = definition(setup);
  bool answered = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      async::Task<void> calling = group.spawn([&]() -> Async<void> {
        Json arguments = Json::object({{"source", "//@ print hi\n"}, {"escalated", true}});
        co_await tool.executor.run(std::move(arguments));
        answered = true;
      });
      // Cancelled once the question is open.
      while (asked == 0)
        co_await async::sleep(10);
      calling.cancel();
    });
  });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(withdrawn);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(fake.runs().empty());
  expect_no_call_dir();
}

TEST_F(BdlxCall, ScriptsFromTheStore) {
  fake.write("ws/scripts/a.bdlx", "//@ print from file\n");
  const ToolOutput existing = call(R"({"filename":"scripts/a.bdlx"})");
  EXPECT_EQ(existing.text, "from file\n");
  const ToolOutput missing = call(R"({"filename":"nope.bdlx"})");
  EXPECT_TRUE(missing.text.starts_with("error: bdlx could not read filename nope.bdlx: "));
  EXPECT_TRUE(
      missing.text.ends_with(" filename alone must name an existing readable script. To "
                             "save a new script, pass source and filename together; or "
                             "run inline with source only. Paths resolve from the "
                             "workspace, independently of cwd."));
  EXPECT_TRUE(call(R"({"filename":"@builtin/nope.bdlx"})")
                  .text.starts_with("error: bdlx no bundled workflow named @builtin/nope.bdlx."));
  const ToolOutput saved = call(R"({"source":"//@ print saved\n","filename":"scripts/x.bdlx"})");
  EXPECT_EQ(saved.text,
            "Script saved at scripts/x.bdlx. For subsequent runs, call bdlx with "
            "{\"filename\":\"scripts/x.bdlx\"} and omit source.\n\nsaved\n");
  setup.read_only = true;
  EXPECT_TRUE(call(R"({"source":"s","filename":"scripts/y.bdlx"})")
                  .text.starts_with("error: bdlx could not save scripts/y.bdlx: this read-only"));
}

TEST_F(BdlxCall, NamedScriptsShareTheirCacheGeneration) {
  fake.write("ws/scripts/a.bdlx", "//@ print cached\n");
  AgentToolDefinition tool = definition(setup);
  for (int i = 0; i < 2; ++i) {
    run_in_loop([&]() -> Async<void> {
      Json arguments = x::json::parse(R"({"filename":"scripts/a.bdlx"})");
      ToolAction action = co_await tool.executor.run(std::move(arguments));
      EXPECT_EQ(action.if_output()->text, "cached\n");
    });
  }
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].at("argv"), runs[2].at("argv"));
  EXPECT_TRUE(runs[0].at("argv").as_array()[3].as_string().find("/bdlx-cache/named-a.bdlx-") !=
              std::string::npos);
  EXPECT_TRUE(runs[0].at("argv").as_array()[3].as_string().find("/gen-0/") != std::string::npos);
}

TEST_F(BdlxCall, CallsOfOneScriptTakeTurnsInItsCacheDirectory) {
  fake.write("ws/slow.bdlx", "//@ build-sleep 0.3\n//@ print built\n");
  AgentToolDefinition tool = definition(setup);
  std::vector<std::string> answers;
  run_in_loop([&]() -> Async<void> {
    auto one = [&]() -> Async<void> {
      Json arguments = x::json::parse(R"({"filename":"slow.bdlx"})");
      ToolAction action = co_await tool.executor.run(std::move(arguments));
      answers.push_back(action.if_output()->text);
    };
    auto both = [&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn(one);
      group.spawn(one);
      co_return;
    };
    co_await async::with_task_group<void>(both);
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"built\n", "built\n"}));
}

// Runs one call with a job runtime; `after` sees the runtime and the answer before it finalizes.
ToolOutput call_with_jobs(
    BdlxSetup setup, const std::string& arguments,
    std::function<Async<void>(bgjobs::BgJobRuntime&, const ToolOutput&)> after) {
  ToolOutput output;
  run_in_loop([&]() -> Async<void> {
    auto body = [&](async::TaskGroup<void>& group) -> Async<void> {
      bgjobs::JobRuntimeSettings settings(agent_runtime::AgentTaskScope{group});
      auto runtime = std::make_shared<bgjobs::BgJobRuntime>(std::move(settings));
      setup.job_runtime = runtime;
      AgentToolDefinition tool = definition(setup);
      Json parsed = x::json::parse(arguments);
      ToolAction action = co_await tool.executor.run(std::move(parsed));
      output = *action.if_output();
      co_await after(*runtime, output);
      auto finalizing = [&runtime]() { return runtime->finalize(); };
      co_await async::protect_from_cancel(std::move(finalizing));
    };
    co_await async::with_task_group<void>(body);
  });
  return output;
}

TEST_F(BdlxCall, WithAJobRuntimeAShortRunAnswersInline) {
  setup.inline_window_ms = 60'000;  // short beside it however slowly the fake starts
  const ToolOutput output =
      call_with_jobs(setup, R"({"source":"//@ print inline\n//@ exit 3\n"})",
                     [](bgjobs::BgJobRuntime& runtime, const ToolOutput&) -> Async<void> {
                       EXPECT_TRUE(runtime.list().empty());
                       co_return;
                     });
  EXPECT_EQ(output.text,
            "[bdlx: exited 3 at RUNTIME \u2014 the build succeeded; this failure is from the run, "
            "not the build]\ninline\n");
  EXPECT_EQ(output.brief, "bdlx run");
  expect_no_call_dir();
}

TEST_F(BdlxCall, WithAJobRuntimeALongRunBecomesAJob) {
  setup.inline_window_ms = 1500;
  std::string job_output;
  bool call_dir_kept = false;
  const ToolOutput output =
      call_with_jobs(setup, R"({"source":"//@ print started\n//@ sleep 2\n//@ print finished\n"})",
                     [&](bgjobs::BgJobRuntime& runtime, const ToolOutput&) -> Async<void> {
                       call_dir_kept = !entries(lab).empty() && entries(lab).size() > 1;
                       const auto jobs = runtime.list();
                       EXPECT_EQ(jobs.size(), 1u);
                       if (jobs.empty()) co_return;
                       std::vector<std::string> ids{jobs[0].id};
                       co_await runtime.wait_any(std::move(ids));
                       std::string id = jobs[0].id;
                       auto text = co_await runtime.read_output(std::move(id));
                       job_output = text.value_or("");
                     });
  EXPECT_TRUE(output.text.starts_with(
      "bdlx: the build succeeded and the RUNNING PROGRAM was still going after 1500ms, so it "
      "moved to the background as job "))
      << output.text;
  EXPECT_NE(output.text.find("Read its output with job_output (job_id=\""), std::string::npos);
  EXPECT_FALSE(output.is_error);
  ASSERT_TRUE(output.brief);
  EXPECT_TRUE(output.brief->starts_with("bdlx \u2192 bg "));
  EXPECT_TRUE(call_dir_kept);
  EXPECT_EQ(job_output, "started\nfinished\n");
}

TEST_F(BdlxCall, ACancelledCallLeavesNoProcessAndNoCallDirectory) {
  AgentToolDefinition tool = definition(setup);
  // Cancelled in the build, then in the run: once the fake has started the build (one more
  // invocation logged), or the run (two more), however slowly it starts.
  for (auto [source, started] :
       {std::pair<const char*, size_t>{"//@ build-sleep 30\n", 1},
        std::pair<const char*, size_t>{"//@ print x\n//@ sleep 30\n", 2}}) {
    SCOPED_TRACE(source);
    bool answered = false;
    bool cancelled = false;
    const size_t logged = fake.runs().size() + started;
    run_in_loop([&]() -> Async<void> {
      co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
        async::Task<void> calling = group.spawn([&]() -> Async<void> {
          Json arguments = Json::object({{"source", source}});
          co_await tool.executor.run(std::move(arguments));
          answered = true;
        });
        while (fake.runs().size() < logged)
          co_await async::sleep(10);
        calling.cancel();
        try {
          co_await calling.wait();
        } catch (const async::WaitedTaskAlreadyCancelled&) {
          cancelled = true;
        }
      });
    });
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(answered);
    expect_no_call_dir();
  }
  // The stopped build's generation was retired: the next call builds in a fresh one.
  run_in_loop([&]() -> Async<void> {
    Json arguments = Json::object({{"source", "//@ print again\n"}});
    ToolAction action = co_await tool.executor.run(std::move(arguments));
    EXPECT_EQ(action.if_output()->text, "again\n");
  });
  const auto runs = fake.runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_NE(runs[0].at("argv").as_array()[3].as_string().find("/gen-0/"), std::string::npos);
  EXPECT_NE(runs[1].at("argv").as_array()[3].as_string().find("/gen-1/"), std::string::npos);
}

// The provider keys the agent holds, and what every script must see.
const char* const kProviderKeys[] = {"DEEPSEEK",        "KIMI",           "GLM",
                                     "HALYARD_API_URL", "OPENAI_API_KEY", "HALYARD_API_KEY"};
const char* const kScriptVariables[] = {"PATH", "HOME", "TMPDIR", "HALYARD_PTC", "WORKFLOW_HOST"};

// A script that prints every key and every variable a script needs, each as NAME=value.
std::string environment_script(const std::string& before = "") {
  std::string source = before;
  for (const char* name : kProviderKeys)
    source += std::string("//@ env ") + name + "\n";
  for (const char* name : kScriptVariables)
    source += std::string("//@ env ") + name + "\n";
  return source;
}

void expect_no_key(const std::string& printed, bool script_variables = true) {
  for (const char* name : kProviderKeys)
    EXPECT_NE(printed.find(std::string(name) + "=<unset>\n"), std::string::npos)
        << name << " reached the script:\n"
        << printed;
  if (!script_variables) return;
  for (const char* name : kScriptVariables) {
    EXPECT_NE(printed.find(std::string(name) + "="), std::string::npos) << name << "\n" << printed;
    EXPECT_EQ(printed.find(std::string(name) + "=<unset>"), std::string::npos) << name << "\n"
                                                                               << printed;
  }
}

// Each way a script starts, with the agent holding every provider key.
class ScriptEnvironment : public BdlxCall {
 protected:
  ScriptEnvironment() {
    for (const char* name : kProviderKeys)
      ::setenv(name, "secret-of-the-agent", 1);
    if (::getenv("HOME") == nullptr) ::setenv("HOME", fake.dir.path.c_str(), 1);
  }
  ~ScriptEnvironment() override {
    for (const char* name : kProviderKeys)
      ::unsetenv(name);
  }

  // A call that the job runtime keeps in the foreground: its window outlasts any loaded machine.
  std::string through_the_runtime(const std::string& source) {
    BdlxSetup foreground_setup = setup;
    foreground_setup.inline_window_ms = 600'000;
    return call_with_jobs(
               foreground_setup, x::json::to_string(Json::object({{"source", source}})),
               [](bgjobs::BgJobRuntime&, const ToolOutput&) -> Async<void> { co_return; })
        .text;
  }

  // A call that becomes a background job: its whole output once it ended.
  std::string as_a_job(const std::string& source) {
    BdlxSetup job_setup = setup;
    job_setup.inline_window_ms = 300;
    std::string printed;
    const ToolOutput output =
        call_with_jobs(job_setup, x::json::to_string(Json::object({{"source", source}})),
                       [&](bgjobs::BgJobRuntime& runtime, const ToolOutput&) -> Async<void> {
                         const auto jobs = runtime.list();
                         EXPECT_EQ(jobs.size(), 1u);
                         if (jobs.empty()) co_return;
                         std::vector<std::string> ids{jobs[0].id};
                         co_await runtime.wait_any(std::move(ids));
                         std::string id = jobs[0].id;
                         printed = (co_await runtime.read_output(std::move(id))).value_or("");
                       });
    EXPECT_NE(output.text.find("moved to the background as job"), std::string::npos) << output.text;
    return printed;
  }
};

TEST_F(ScriptEnvironment, NoProviderKeyReachesAScriptStartedAnyWay) {
  {
    SCOPED_TRACE("foreground, without a job runtime");
    expect_no_key(inline_call(environment_script()).text);
  }
  {
    SCOPED_TRACE("js target, run by tarn itself");
    expect_no_key(inline_call(environment_script(), ",\"target\":\"js\"").text, false);
  }
  {
    SCOPED_TRACE("foreground, kept by the job runtime");
    expect_no_key(through_the_runtime(environment_script()));
  }
  {
    SCOPED_TRACE("background job");
    expect_no_key(as_a_job(environment_script("//@ sleep 1\n")));
  }
  if (platform::landlock_abi_version() < 3) {
    GTEST_SKIP() << "Landlock (ABI 3 or later) is not available here; no sandboxed run";
  }
  const std::string before = ::agent_tool::internal::sandbox::sandbox_program();
  ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(std::string(HALYARD_BINARY_DIR) +
                                                                   "/halyard-sandbox");
  setup.read_only = true;
  // The read-only tool runs its scripts through the sandbox program when the sandbox works; it
  // lets them write only in the call's own directories, so the fake toolchain keeps no log here.
  ::unsetenv("FAKE_TOOLCHAIN_LOG");
  bool available = false;
  run_in_loop([&]() -> Async<void> {
    available = co_await ::agent_tool::internal::sandbox::sandbox_exec_available();
  });
  EXPECT_TRUE(available);
  {
    SCOPED_TRACE("sandboxed, foreground");
    expect_no_key(inline_call(environment_script()).text);
  }
  {
    SCOPED_TRACE("sandboxed, kept by the job runtime");
    expect_no_key(through_the_runtime(environment_script()));
  }
  {
    SCOPED_TRACE("sandboxed, background job");
    expect_no_key(as_a_job(environment_script("//@ sleep 1\n")));
  }
  ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(before);
}

// The spawn guard with the sandbox program as it ships, beside the agent.
class GuardedSpawn : public BdlxCall {
 protected:
  const std::string before = ::agent_tool::internal::sandbox::sandbox_program();
  const std::string marker = fake.dir.path + "/marker";
  const std::string hook = fake.dir.path + "/hook.sh";

  GuardedSpawn() {
    ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(
        std::string(HALYARD_BINARY_DIR) + "/halyard-sandbox");
    // A program that leaves a mark when anything runs it.
    fake.write("hook.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n");
    ::chmod(hook.c_str(), 0755);
  }
  ~GuardedSpawn() override {
    ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(before);
  }

  static std::string spawn(std::vector<std::string> argv) {
    return "//@ spawn " + x::json::to_string(json_strings(argv)) + "\n";
  }

  bool marked() const { return ::access(marker.c_str(), F_OK) == 0; }
};

TEST_F(GuardedSpawn, AHookInTheWorkspacesGitConfigurationNeverRuns) {
  // The workspace's repository names the hook as its fsmonitor and as its pre-commit hook.
  const std::string git = "git -C '" + workspace + "' ";
  for (const std::string& command :
       {git + "init -q", git + "config user.email a@b.c", git + "config user.name n",
        git + "config core.fsmonitor '" + hook + "'",
        "cp '" + hook + "' '" + workspace + "/.git/hooks/pre-commit'"}) {
    ASSERT_EQ(::system(command.c_str()), 0) << command;
  }
  // Git run as it is runs the hook.
  ASSERT_EQ(::system((git + "status --short >/dev/null").c_str()), 0);
  ASSERT_TRUE(marked());
  ::unlink(marker.c_str());

  const ToolOutput output =
      inline_call(spawn({"git", "status", "--short"}) +
                  spawn({"git", "commit", "-q", "--allow-empty", "-m", "from a script"}) +
                  spawn({"git", "log", "--format=%s"}));
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_NE(output.text.find("spawn exit=0\nspawn exit=0\nfrom a script\nspawn exit=0\n"),
            std::string::npos)
      << output.text;
  EXPECT_FALSE(marked()) << testing_support::read_whole(marker);
}

TEST_F(GuardedSpawn, NoProgramTheRepositoryNamesRunsThroughAnAllowedGitCommand) {
  struct Case {
    const char* name;
    // Shell commands, run in a fresh repository with one commit of a.txt; HOOK is the marking
    // program.
    std::string setup;
    std::vector<std::string> command;
    // What the guarded run ends with: its exit status, or the key its refusal names.
    std::string ends;
  };
  const std::vector<Case> cases{
      {"a filter's clean command",
       // Same size, other content: only the cleaned content tells whether a.txt changed.
       "git config filter.x.clean HOOK && echo '* filter=x' > .gitattributes && echo A > a.txt",
       {"status", "--short"},
       "spawn exit=0"},
      {"a filter's smudge command",
       "git config filter.x.smudge HOOK && echo '* filter=x' > .gitattributes && rm a.txt",
       {"checkout", "--", "a.txt"},
       "spawn exit=0"},
      {"a filter's long-running process",
       "git config filter.x.process HOOK && git config filter.x.required true && "
       "echo '* filter=x' > .gitattributes && echo b >> a.txt",
       {"add", "a.txt"},
       "spawn exit=0"},
      {"a filter in a file the configuration includes",
       "printf '[filter \"x\"]\\n\\tclean = HOOK\\n' > .git/extra && "
       "git config include.path extra && echo '* filter=x' > .gitattributes && echo b >> a.txt",
       {"diff", "--stat"},
       "spawn exit=0"},
      {"a diff driver's textconv",
       "git config diff.x.textconv HOOK && echo '* diff=x' > .gitattributes",
       {"show", "HEAD"},
       "spawn exit=0"},
      {"a textconv of the worktree's own configuration",
       "git config extensions.worktreeConfig true && git config --worktree diff.x.textconv HOOK "
       "&& echo '* diff=x' > .gitattributes",
       {"log", "-p"},
       "spawn exit=0"},
      {"a diff driver's command",
       "git config diff.x.command HOOK && echo '* diff=x' > .gitattributes && echo b >> a.txt",
       {"diff"},
       "spawn exit=0"},
      {"a merge driver",
       "git checkout -qb side && echo side > a.txt && git commit -qam side && git checkout -q - "
       "&& echo main > a.txt && git commit -qam main && git config merge.x.driver HOOK && "
       "echo '* merge=x' > .gitattributes",
       {"merge", "side"},
       "spawn exit=1"},
      {"the editor", "git config core.editor HOOK", {"commit", "--allow-empty"}, "spawn exit=1"},
      {"the sequence editor",
       "echo b >> a.txt && git commit -qam two && git config sequence.editor HOOK",
       {"rebase", "-i", "HEAD~1"},
       "spawn exit=0"},
      {"the signing program",
       "git config gpg.format ssh && git config user.signingKey /nonexistent/key && "
       "git config gpg.ssh.program HOOK",
       {"commit", "--allow-empty", "-S", "-m", "signed"},
       "spawn exit=128"},
      {"a remote's upload-pack, which -c cannot override",
       "git remote add origin . && git config remote.origin.uploadpack HOOK",
       {"fetch", "-q", "origin"},
       "Sandbox policy blocked spawn: git remote.origin.uploadpack: "},
      {"the ssh command",
       "git config core.sshCommand HOOK && git remote add origin ssh://127.0.0.1:1/x",
       {"fetch", "origin"},
       "spawn exit=128"},
      {"a command in an ext:: address",
       "git config protocol.ext.allow always && git remote add origin ext::HOOK",
       {"fetch", "origin"},
       "spawn exit=128"},
      {"a proxy command, which -c cannot override",
       "git config core.gitProxy HOOK && git remote add origin git://127.0.0.1:1/x",
       {"fetch", "origin"},
       "Sandbox policy blocked spawn: git core.gitproxy: "},
      {"the help viewer",
       "git config help.format man && git config man.viewer x && git config man.x.cmd HOOK",
       {"--help", "status"},
       "Sandbox policy blocked spawn: git help.format: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The workspace is the repository: a script's git runs there (the policy allows no -C).
    std::string setup_text = c.setup;
    for (std::size_t at; (at = setup_text.find("HOOK")) != std::string::npos;)
      setup_text.replace(at, 4, hook);
    const std::string copy = fake.dir.path + "/raw" + std::to_string(i);
    const std::string commands =
        "cd '" + workspace +
        "' && rm -rf .git .gitattributes a.txt && git init -q && git config user.email a@b.c && "
        "git config user.name n && echo a > a.txt && git add a.txt && git commit -qm one && " +
        setup_text + " && cp -a '" + workspace + "' '" + copy + "'";
    ASSERT_EQ(::system(commands.c_str()), 0) << commands;
    // Git run as it is, in a copy, runs the program.
    std::string raw = "cd '" + copy + "' && env -u GIT_EDITOR -u GIT_SEQUENCE_EDITOR git";
    for (const std::string& word : c.command)
      raw += " '" + word + "'";
    (void)!::system((raw + " >/dev/null 2>&1 </dev/null").c_str());
    EXPECT_TRUE(marked()) << raw;
    ::unlink(marker.c_str());

    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const ToolOutput output = inline_call(spawn(argv));
    EXPECT_FALSE(marked()) << testing_support::read_whole(marker) << output.text;
    ::unlink(marker.c_str());
    EXPECT_NE(output.text.find(c.ends), std::string::npos) << output.text;
  }
}

TEST_F(GuardedSpawn, OptionsThatRunProgramsOrWriteFilesAreRefused) {
  fake.write("ws/a.txt", "a\n");
  fake.write("ws/b.txt", "b\n");
  const std::string outside = fake.dir.path + "/outside.diff";
  struct Case {
    std::vector<std::string> argv;
    std::string refused;
  };
  const std::vector<Case> cases{
      {{"git", "diff", "--no-index", "--output=" + outside, "a.txt", "b.txt"},
       "Sandbox policy blocked spawn: git --output: "},
      {{"git", "diff", "--no-index", "--outp", outside, "a.txt", "b.txt"},
       "Sandbox policy blocked spawn: git --outp: "},
      {{"rg", "--pre", hook, "a", "."}, "Sandbox policy blocked spawn: rg --pre: "},
      {{"rg", "--pre=" + hook, "a", "."}, "Sandbox policy blocked spawn: rg --pre: "},
      {{"git", "grep", "-O" + hook, "a"}, "Sandbox policy blocked spawn: git -O"},
      {{"diff", "--output=" + outside, "a.txt", "b.txt"},
       "Sandbox policy blocked spawn: diff --output: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1] + " " + c.argv[2]);
    // A script that fails when its child fails.
    const ToolOutput output = inline_call(spawn(c.argv) + "//@ exit 1\n");
    EXPECT_TRUE(output.is_error);
    EXPECT_NE(output.text.find(c.refused), std::string::npos) << output.text;
    EXPECT_NE(output.text.find("spawn exit=126"), std::string::npos) << output.text;
    // The policy's refusal guidance follows.
    EXPECT_NE(output.text.find("bdlx sandbox: that failure is this tool's policy"),
              std::string::npos)
        << output.text;
    EXPECT_FALSE(marked());
    EXPECT_EQ(::access(outside.c_str(), F_OK), -1);
  }
  // The same programs without those options run, from the real program on PATH.
  const ToolOutput allowed =
      inline_call(spawn({"rg", "--files", "--sort", "path"}) + spawn({"diff", "a.txt", "b.txt"}) +
                  spawn({"git", "diff", "--no-index", "--stat", "a.txt", "b.txt"}));
  EXPECT_NE(allowed.text.find("a.txt\nb.txt\nspawn exit=0\n"), std::string::npos) << allowed.text;
  EXPECT_NE(allowed.text.find("< a\n---\n> b\nspawn exit=1\n"), std::string::npos) << allowed.text;
  EXPECT_NE(allowed.text.find("1 file changed"), std::string::npos) << allowed.text;

  // An escalated run, which the user allowed, has no policy and no guard.
  setup.approval = agent_runtime::ApprovalChannel{
      [](agent_runtime::ApprovalRequest) -> Async<agent_runtime::ApprovalOutcome> {
        co_return agent_runtime::ApprovalOutcome::AllowedOnce;
      }};
  const ToolOutput escalated =
      inline_call(spawn({"git", "diff", "--no-index", "--output=" + outside, "a.txt", "b.txt"}),
                  ",\"escalated\":true");
  EXPECT_NE(escalated.text.find("spawn exit=1"), std::string::npos) << escalated.text;
  EXPECT_NE(testing_support::read_whole(outside).find("+b"), std::string::npos);
}

// A stand-in sandbox program in the read-only tool: the probe finds it refusing the forbidden
// write; afterwards it runs the command as it is, or refuses to set itself up, as the real one
// does, while "<program>.refuses" exists.
class SandboxAfterTheCheck : public BdlxCall {
 protected:
  const std::string before = ::agent_tool::internal::sandbox::sandbox_program();
  const std::string program = fake.dir.path + "/sandbox";

  SandboxAfterTheCheck() {
    fake.write(
        "sandbox",
        "#!/bin/sh\n"
        "if [ \"$1\" = -f ]; then [ \"$5\" = : ]; exit $?; fi\n"
        "if [ -e \"$0.refuses\" ]; then\n"
        "  echo 'halyard-sandbox: cannot create a Landlock ruleset: Cannot allocate memory'\n"
        "  exit 71\n"
        "fi\n"
        "shift 2; exec \"$@\"\n");
    ::chmod(program.c_str(), 0755);
    ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(program);
    setup.read_only = true;
  }
  ~SandboxAfterTheCheck() override {
    ::agent_tool::internal::sandbox::set_sandbox_program_for_testing(before);
  }
};

// The sandbox checked and working, a call whose sandbox then cannot be started (its program
// cannot be spawned, or it refuses to set itself up) runs nothing of the script and answers one
// line saying why; the next call tries again and runs. The build is confined as the run is.
TEST_F(SandboxAfterTheCheck, ACallWhoseSandboxCannotStartRunsNothing) {
  struct Case {
    const char* name;
    const char* target;
    std::string failing;  // shell words that make the sandbox fail to start
    std::string working;  // and that undo them
    std::string cause;
  };
  const std::string quoted = "'" + program + "'";
  const std::string not_spawned = program + " could not be started: Permission denied";
  const std::string refused =
      "halyard-sandbox: cannot create a Landlock ruleset: Cannot allocate memory";
  const std::vector<Case> cases = {
      {"the build's sandbox cannot be spawned", "wasm", "chmod 000 " + quoted,
       "chmod 755 " + quoted, not_spawned},
      {"the run's sandbox cannot be spawned", "js", "chmod 000 " + quoted, "chmod 755 " + quoted,
       not_spawned},
      {"the build's sandbox refuses its set-up", "wasm", "touch " + quoted + ".refuses",
       "rm " + quoted + ".refuses", refused},
      {"the run's sandbox refuses its set-up", "js", "touch " + quoted + ".refuses",
       "rm " + quoted + ".refuses", refused},
  };
  const std::string script = "//@ print ran\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string(",\"target\":\"") + c.target + "\"";
    EXPECT_EQ(inline_call(script, target).text, "ran\n");
    const std::size_t runs = fake.runs().size();
    ASSERT_EQ(::system(c.failing.c_str()), 0);
    const ToolOutput failed = inline_call(script, target);
    EXPECT_EQ(failed.text, "bdlx: the sandbox could not be started, so nothing ran: " + c.cause +
                               ". The next call tries it again.");
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(fake.runs().size(), runs);
    expect_no_call_dir();
    ASSERT_EQ(::system(c.working.c_str()), 0);
    EXPECT_EQ(inline_call(script, target).text, "ran\n");
  }
}

// A script that fails by itself, with the status the sandbox's set-up failure has, answers as a
// failed script: it ran.
TEST_F(SandboxAfterTheCheck, AScriptEndingWithTheSandboxsStatusIsItsOwnFailure) {
  for (const char* target : {"wasm", "js"}) {
    SCOPED_TRACE(target);
    const ToolOutput output =
        inline_call("//@ print halyard-sandbox: done\n//@ print more\n//@ exit 71\n",
                    std::string(",\"target\":\"") + target + "\"");
    EXPECT_TRUE(output.is_error);
    EXPECT_NE(output.text.find("halyard-sandbox: done\nmore\n"), std::string::npos) << output.text;
    EXPECT_EQ(output.text.find("could not be started"), std::string::npos) << output.text;
  }
}

TEST_F(BdlxCall, ForegroundTimeoutKeepsThePartialOutput) {
  // Long enough for the fake to start and print on a loaded machine, short beside the sleep.
  setup.foreground_cap_ms = 10'000;
  const ToolOutput output = inline_call("//@ print partial\n//@ sleep 30\n");
  EXPECT_EQ(output.text,
            timeout_head(10'000, true) + "\n[partial output before the timeout]\npartial\n");
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.brief, "bdlx run");
  expect_no_call_dir();
}

}  // namespace
}  // namespace agent_tool::bdlx

// Subagents of the real program: a durable `halyard run` starts children of itself through the
// subagent tools, waits for them and reads their reports, against one scripted chat fake that
// answers parent and children each in their own order (a route per child system prompt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "agent/turn_loop.h"
#include "agent_session/goal.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/plain_user.h"
#include "testing/process_census.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/session_store.h"
#include "testing/subagent_replies.h"

namespace subagent_command_test {

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

constexpr const char* explore_prompt = "You are Skerry in explore mode";
constexpr const char* audit_prompt = "You are Skerry in audit mode";
using testing_support::subagent_replies::job_call;
using testing_support::subagent_replies::routed;

// The reply, held under `tag` until the test releases it.
std::string held(const std::string& reply, const std::string& tag) {
  Json value = x::json::parse(reply);
  value["hold"] = tag;
  return x::json::to_string(value);
}

std::vector<Json> bodies(const fake_chat::Server& server) {
  std::vector<Json> out;
  for (const std::string& line : server.requests())
    out.push_back(x::json::parse(x::json::parse(line).at("body").as_string()));
  return out;
}

bool is_child(const Json& body, const char* prompt) {
  return body.at("messages").as_array()[0].at("content").as_string().starts_with(prompt);
}

// The content of the tool message answering `call_id` in any request of the parent.
std::string tool_answer(const std::vector<Json>& requests, const std::string& call_id) {
  for (const Json& body : requests) {
    for (const Json& message : body.at("messages").as_array()) {
      const Json* id = message.find("tool_call_id");
      if (id != nullptr && id->as_string() == call_id) return message.at("content").as_string();
    }
  }
  return "";
}

// Every session directory under the workspace's session root, by name.
std::vector<fs::path> session_dirs(const std::string& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename().string().find("-sr-") != std::string::npos)
      out.push_back(entry.path());
  }
  return out;
}

// Whether some file under `root` holds `text`.
bool some_file_holds(const std::string& root, const std::string& text) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

// Waits for what the fake or a child signals; the test's own time-out bounds it.
template <class Ready>
void wait_until(Ready ready) {
  serve_test_support::wait_until(ready);
}

// A launcher of the program that holds every child run (an agent kind) until `go` exists, and
// records the child's arguments and whether it got the provider key. The parent is started
// through it too, so it starts its children through it.
std::string holding_launcher(const TempDir& dir) {
  const std::string path = dir / "halyard-held";
  testing_support::write_text(path,
                              "#!/bin/bash\n"
                              "case \" $* \" in *\" --kind \"*)\n"
                              "  printf '%s\\n' \"$@\" > '" +
                                  dir / "child-args" +
                                  "'\n"
                                  "  printf '%s' \"${DEEPSEEK-unset}\" > '" +
                                  dir / "child-key" +
                                  "'\n"
                                  "  while [ ! -e '" +
                                  dir / "go" +
                                  "' ]; do sleep 0.01; done ;;\n"
                                  "esac\n"
                                  "exec -a \"$0\" '" +
                                  HALYARD_EXE + "' \"$@\"\n",
                              0755);
  return path;
}

// A launcher of the program that runs the shell command `record` for every child run (an agent
// kind) it starts, then becomes the program (the exec keeps the pid). The parent is started
// through it too, so it starts its children through it.
std::string recording_launcher(const TempDir& dir, const std::string& record) {
  const std::string path = dir / "halyard-recording";
  testing_support::write_text(path,
                              "#!/bin/bash\n"
                              "case \" $* \" in *\" --kind \"*) " +
                                  record +
                                  " ;; esac\n"
                                  "exec -a \"$0\" '" +
                                  HALYARD_EXE + "' \"$@\"\n",
                              0755);
  return path;
}

Json explore_report() {
  return x::json::parse(
      R"({"schema_version":1,"answer":"main is in main.bdl","citations":[{"file":"main.bdl","line":1}]})");
}

TEST(SubagentCommand, DurableParentStartsAnExploreChildAndReadsItsReport) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::vector<std::string> parent = {
      tool_reply("c1", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})},
                               {"label", "find main"}})),
      job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
      job_call("c3", "job_output", Json::object({{"job_id", "{{JOB}}"}})),
      text_reply("main is in main.bdl"),
  };
  std::vector<std::string> child = {tool_reply("k1", "submit_answer", explore_report())};
  fake_chat::Server server(routed(parent, {{explore_prompt, child}}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  ProgramRun run =
      halyard(concat({"run", "--dir", dir / "ws", "find main"}, model_args(server)), options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "main is in main.bdl\n");

  std::vector<Json> requests = bodies(server);
  int children = 0;
  for (const Json& body : requests)
    children += is_child(body, explore_prompt) ? 1 : 0;
  EXPECT_EQ(children, 1);
  // The model is offered the subagent tools right after finish.
  std::vector<std::string> names;
  for (const Json& tool : requests[0].at("tools").as_array())
    names.push_back(tool.at("function").at("name").as_string());
  auto finish = std::find(names.begin(), names.end(), "finish");
  ASSERT_NE(finish, names.end());
  ASSERT_LE(finish + 3, names.end());
  EXPECT_EQ(*(finish + 1), "subagent");
  EXPECT_EQ(*(finish + 2), "subagent_send");

  const std::string started = tool_answer(requests, "c1");
  EXPECT_TRUE(started.starts_with("Started subagent job ")) << started;
  EXPECT_NE(started.find("(explore: find main), recording to session "), std::string::npos);
  const std::string output = tool_answer(requests, "c3");
  EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
  EXPECT_NE(output.find("main is in main.bdl"), std::string::npos) << output;

  // The child recorded its own session next to the parent's, with the accepted report.
  std::vector<fs::path> sessions = session_dirs(dir / "ws/.halyard");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].filename().string().ends_with("-sr-1"));
  EXPECT_EQ(started.find("recording to session " + sessions[0].filename().string()),
            started.find("recording to session "));
  ASSERT_TRUE(fs::exists(sessions[0] / "report.json"));
  EXPECT_EQ(x::json::parse(read_file(sessions[0] / "report.json")), explore_report());
  // The job's record carries the child's status.
  EXPECT_TRUE(
      some_file_holds(dir / "ws/.halyard", R"("subagent":{"kind":"explore","label":"find main")"));
}

// An instruction sent before the child has opened its inbox is refused as "still starting"; once
// the child runs it is stored, and the child's next request holds it.
TEST(SubagentCommand, SendWaitsForTheChildToTakeInstructions) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  const std::string launcher = holding_launcher(dir);
  Json send = Json::object({{"job_id", "{{JOB}}"}, {"message", "only look in src/"}});
  std::vector<std::string> parent = {
      tool_reply("c1", "subagent",
                 Json::object({{"kind", "explore"},
                               {"input", Json::object({{"query", "where is main?"}})}})),
      job_call("c2", "subagent_send", send),
      held(job_call("c3", "subagent_send", send), "resend"),
      held(job_call("c4", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
           "after-send"),
      text_reply("done"),
  };
  Json first = x::json::parse(tool_reply("k1", "no_such_tool", Json::object({})));
  first["hold"] = "child-first";
  std::vector<std::string> child = {x::json::to_string(first),
                                    tool_reply("k2", "submit_answer", explore_report())};
  fake_chat::Server server(routed(parent, {{explore_prompt, child}}), dir.path);
  ProgramOptions options = base_options();
  options.set_env["TMPDIR"] = dir.path;
  ProgramRun run;
  std::thread parent_run([&] {
    run = testing_support::run_program(
        launcher, concat({"run", "--dir", dir / "ws", "find main"}, model_args(server)), options);
  });
  wait_until([&] { return server.arrived("resend"); });
  testing_support::write_text(dir / "go", "");
  wait_until([&] { return server.arrived("child-first"); });
  server.release("resend");
  wait_until([&] { return server.arrived("after-send"); });
  server.release("child-first");
  server.release("after-send");
  parent_run.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");

  std::vector<Json> requests = bodies(server);
  const std::string early = tool_answer(requests, "c2");
  EXPECT_TRUE(early.starts_with("error: subagent ")) << early;
  EXPECT_TRUE(
      early.ends_with(" is still starting and is not taking instructions yet; retry shortly"))
      << early;
  const std::string sent = tool_answer(requests, "c3");
  EXPECT_TRUE(sent.starts_with("sent to subagent ")) << sent;
  EXPECT_TRUE(sent.ends_with("; it takes the instruction at its next step")) << sent;
  // The child's second request carries the instruction; its first could not.
  std::vector<Json> child_requests;
  for (const Json& body : requests) {
    if (is_child(body, explore_prompt)) child_requests.push_back(body);
  }
  ASSERT_EQ(child_requests.size(), 2u);
  EXPECT_EQ(x::json::to_string(child_requests[0]).find("only look in src/"), std::string::npos);
  EXPECT_NE(x::json::to_string(child_requests[1]).find("only look in src/"), std::string::npos);

  // The claim token and the key never reach the child's command line, nor the key its
  // environment: it comes on a descriptor of its own.
  const std::string args = read_file(dir / "child-args");
  EXPECT_NE(args.find("--kind\nexplore\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("--claim"), std::string::npos) << args;
  EXPECT_EQ(args.find("--api-key"), std::string::npos) << args;
  EXPECT_EQ(read_file(dir / "child-key"), "unset");
}

// A review child audits a goal claimed as met; its digest comes back as the notice the model
// sees next. A child that never answers runs into the deadline and the claim is unaudited.
TEST(SubagentCommand, ReviewGateAuditsAMetGoal) {
  Json review = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":["main.bdl"]},"findings":[)"
      R"({"file":"main.bdl","severity":"high","category":"tests","title":"no test","detail":"d"}],)"
      R"("summary":"mostly there","stats":{"files_reviewed":1,"findings":1,"build":"ok","tests":"ok"}})");
  struct Case {
    std::string name;
    std::string child_reply;
    std::vector<std::string> extra;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a report comes back as its digest",
       tool_reply("k1", "submit_review", review),
       {},
       "[review] worktree audit: 1 finding(s) (0 blocker, 1 high)"},
      {"a child past its deadline leaves the claim unaudited",
       R"({"stall": true})",
       {"--review-deadline", "200"},
       "[review] unavailable (TimedOut) \u2014 treat the met claim as unaudited."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ws = dir / "ws";
    fs::create_directories(ws);
    testing_support::make_session(
        ws + "/.halyard", "s1",
        {testing_support::user_item("ship it"),
         agent_session::RuntimeNotice(agent_session::goal_set_notice("main prints hello")),
         agent_session::AssistantMessage("on it"), agent_session::TurnTerminal::finished("ok")});
    std::vector<std::string> parent = {
        tool_reply("c1", "goal", Json::object({{"status", "met"}})),
        text_reply("audited"),
    };
    fake_chat::Server server(routed(parent, {{audit_prompt, {c.child_reply}}}), dir.path);
    ProgramOptions options = with_fake_toolchain(base_options());
    options.set_env["TMPDIR"] = dir.path;
    // Keys of other providers stay with the parent; the child gets its own model's key only, and
    // not in its environment.
    options.set_env["KIMI"] = "kimi-key";
    options.set_env["GLM"] = "glm-key";
    const std::string launcher = recording_launcher(
        dir, R"(printf '%s %s %s\n' "${DEEPSEEK-unset}" "${KIMI-unset}" "${GLM-unset}" >> ')" +
                 dir / "child-keys" + "'");
    ProgramRun run = testing_support::run_program(
        launcher,
        concat(concat({"run", "--dir", ws, "--session", "s1", "--review-gate", "check"},
                      model_args(server)),
               c.extra),
        options);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "audited\n") << c.name;
    std::vector<Json> requests = bodies(server);
    int audits = 0;
    for (const Json& body : requests) {
      if (!is_child(body, audit_prompt)) continue;
      ++audits;
      EXPECT_NE(x::json::to_string(body).find("main prints hello"), std::string::npos) << c.name;
    }
    // A child held past its deadline may be stopped before it ever asks the model.
    EXPECT_EQ(audits, c.extra.empty() ? 1 : std::min(audits, 1)) << c.name;
    ASSERT_FALSE(requests.empty());
    const std::string last = x::json::to_string(requests.back());
    EXPECT_NE(last.find(x::json::to_string(Json(c.notice)).substr(1, c.notice.size() - 2)),
              std::string::npos)
        << c.name << ": " << last;
    // The review child recorded its own session under the parent's.
    EXPECT_TRUE(fs::exists(ws + "/.halyard/sessions/s1-sr-1")) << c.name;
    if (c.extra.empty()) {
      EXPECT_EQ(read_file(dir / "child-keys"), "unset unset unset\n");
    }
  }
}

// The script a bdlx call runs: it waits until the call has moved to the background, then starts
// an explore child through the endpoint, waits for it and reads its report.
std::string delegating_script(const TempDir& dir) {
  return "//@ wait-file " + dir / "go" +
         "\n"
         "//@ tool subagent {\"kind\":\"explore\",\"input\":{\"query\":\"where is main?\"},"
         "\"label\":\"scripted\"}\n"
         "//@ tool job_wait {\"job_ids\":[\"{{last.data.job_id}}\"]}\n"
         "//@ tool job_output {\"job_id\":\"{{last.data.jobs.0.job_id}}\"}\n";
}

std::vector<std::string> delegating_parent(const TempDir& dir) {
  Json moved = x::json::parse(
      job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{SCRIPT}}"})}})));
  moved["captures"] = Json::object({{"SCRIPT", "moved to the background as job ([A-Za-z0-9_-]+)"}});
  moved["hold"] = "moved";
  Json read =
      x::json::parse(job_call("c3", "job_output", Json::object({{"job_id", "{{SCRIPT}}"}})));
  read["captures"] = moved["captures"];
  return {
      tool_reply("c1", "bdlx",
                 Json::object({{"source", delegating_script(dir)}, {"description", "delegate"}})),
      x::json::to_string(moved),
      x::json::to_string(read),
      text_reply("delegated"),
  };
}

// What the script printed, as the parent's job_output showed it: its three tool replies.
void expect_delegated(const std::vector<Json>& requests) {
  const std::string output = tool_answer(requests, "c3");
  EXPECT_NE(output.find(R"("content":"started subagent )"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("state":"ended","outcome":"reported")"), std::string::npos) << output;
  EXPECT_NE(output.find(R"(\"answer\":\"main is in main.bdl\")"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("complete":true)"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("launch":{"kind":"script","program":")"), std::string::npos) << output;
}

TEST(SubagentCommand, ScriptStartsAndWaitsForAChildThroughTheEndpoint) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::vector<std::string> child = {tool_reply("k1", "submit_answer", explore_report())};
  fake_chat::Server server(
      fake_chat::handing_off(routed(delegating_parent(dir), {{explore_prompt, child}})), dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  ProgramRun run;
  std::thread parent_run([&] {
    run = halyard(concat({"run", "--dir", dir / "ws", "delegate"}, model_args(server)), options);
  });
  wait_until([&] { return server.arrived("moved"); });
  testing_support::write_text(dir / "go", "");
  server.release("moved");
  parent_run.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "delegated\n");
  std::vector<Json> requests = bodies(server);
  expect_delegated(requests);
  // The bdlx tool offered the delegation section once a launcher exists.
  std::string bdlx_description;
  for (const Json& tool : requests[0].at("tools").as_array()) {
    if (tool.at("function").at("name").as_string() == "bdlx")
      bdlx_description = tool.at("function").at("description").as_string();
  }
  EXPECT_NE(bdlx_description.find("## Delegating to subagents"), std::string::npos);
}

TEST(SubagentCommand, ServeScriptStartsAndWaitsForAChildThroughTheEndpoint) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  std::vector<std::string> child = {tool_reply("k1", "submit_answer", explore_report())};
  fake_chat::Server server(
      fake_chat::handing_off(routed(delegating_parent(dir), {{explore_prompt, child}})), dir.path);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  serve_test_support::Serve serve(
      {"--dir", dir / "ws", "--session", "s1", "--api-url", server.url(), "--api-key", "x"},
      dir.path,
      {{"TMPDIR", dir.path},
       {"PATH", std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" + path}});
  serve.send(x::json::to_string(Json::object({{"command", "prompt"}, {"text", "delegate"}})));
  wait_until([&] { return server.arrived("moved"); });
  testing_support::write_text(dir / "go", "");
  server.release("moved");
  EXPECT_TRUE(serve.await_event("agent_finished")) << serve.err();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  expect_delegated(bodies(server));
  EXPECT_TRUE(fs::exists(dir / "ws/.halyard/sessions/s1-sr-1/report.json"));
}

// A durable serve with the gate: a goal set by the front end and claimed met is audited by a
// review child recorded under the serve's session.
TEST(SubagentCommand, ServeReviewGateAuditsAMetGoal) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  Json review = x::json::parse(
      R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[],)"
      R"("summary":"holds","stats":{"files_reviewed":1,"findings":0,"build":"ok","tests":"ok"}})");
  std::vector<std::string> parent = {
      tool_reply("c1", "goal", Json::object({{"status", "met"}})),
      text_reply("audited"),
  };
  std::vector<std::string> child = {tool_reply("k1", "submit_review", review)};
  fake_chat::Server server(routed(parent, {{audit_prompt, child}}), dir.path);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  serve_test_support::Serve serve(
      {"--dir", dir / "ws", "--session", "s1", "--review-gate", "--api-url", server.url(),
       "--api-key", "x"},
      dir.path,
      {{"TMPDIR", dir.path},
       {"PATH", std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" + path}});
  serve.send(x::json::to_string(Json::object(
      {{"command", "goal"}, {"action", "set"}, {"text", "main prints hello"}, {"auto", false}})));
  serve.send(x::json::to_string(Json::object({{"command", "prompt"}, {"text", "check"}})));
  EXPECT_TRUE(serve.await_event("agent_finished")) << serve.err();
  EXPECT_EQ(serve.finish(), 0) << serve.err();
  std::vector<Json> requests = bodies(server);
  std::string parent_last;
  int audits = 0;
  for (const Json& body : requests) {
    if (is_child(body, audit_prompt)) {
      ++audits;
      EXPECT_NE(x::json::to_string(body).find("main prints hello"), std::string::npos);
    } else if (body.at("stream").as_bool()) {
      parent_last = x::json::to_string(body);
    }
  }
  EXPECT_EQ(audits, 1);
  EXPECT_NE(parent_last.find("[review] worktree audit: 0 finding(s)"), std::string::npos)
      << parent_last;
  EXPECT_TRUE(fs::exists(dir / "ws/.halyard/sessions/s1-sr-1"));
}

}  // namespace

namespace {

using testing_support::subagent_replies::worker_prompt;

// The parent starts a worker on src/, waits for it and reads its output (call "c3"); the worker
// writes src/notes.txt and reports.
std::string notes_worker_script() {
  std::vector<std::string> parent =
      testing_support::subagent_replies::worker_parent("notes are on their branch");
  Json report = x::json::parse(
      R"({"schema_version":1,"status":"done","summary":"notes added","verification":"none"})");
  std::vector<std::string> child = {
      tool_reply("k1", "write", Json::object({{"path", "src/notes.txt"}, {"content", "notes\n"}})),
      tool_reply("k2", "submit_result", report)};
  return routed(parent, {{worker_prompt, child}});
}

// A durable parent hands a change to a worker child: the child works in its own worktree, its
// change becomes one commit on its own branch, and the parent is told how to take it.
TEST(SubagentCommand, WorkerChangeComesBackAsOneCommitOnItsBranch) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string base = testing_support::commit_starter_repository(ws);

  fake_chat::Server server(notes_worker_script(), dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  ProgramRun run = halyard(concat({"run", "--dir", ws, "add notes"}, model_args(server)), options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "notes are on their branch\n");

  // One branch of the worker's, one commit over the base holding its file; its checkout is gone.
  const std::string branches = testing_support::git(ws, {"branch", "--list", "halyard/notes--*"});
  ASSERT_NE(branches.find("halyard/notes--"), std::string::npos) << branches;
  const std::string branch = branches.substr(branches.find("halyard/"));
  EXPECT_EQ(testing_support::git(ws, {"rev-list", "--count", base + ".." + branch}), "1");
  const std::string commit = testing_support::git(ws, {"rev-parse", branch});
  EXPECT_EQ(testing_support::git(ws, {"show", "--format=", "--name-only", commit}),
            "src/notes.txt");
  EXPECT_FALSE(fs::exists(ws + "/.worktrees/" + branch.substr(std::string("halyard/").size())));
  EXPECT_FALSE(fs::exists(ws + "/src/notes.txt"));

  // The parent read how to take the change: the job's output names the commit and its branch.
  const std::string output = tool_answer(bodies(server), "c3");
  EXPECT_NE(output.find("ended: reported"), std::string::npos) << output;
  EXPECT_NE(output.find("git cherry-pick " + commit), std::string::npos) << output;
  EXPECT_NE(output.find(branch), std::string::npos) << output;
}

}  // namespace

namespace {

// A process that shows `text` in its command line and `variable` in its environment until its
// standard input ends; run as the plain user when asked.
class Decoy {
 public:
  Decoy(const std::string& text, const std::string& variable, bool as_plain_user) {
    int input[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    std::vector<std::string> argv;
    if (as_plain_user) argv = testing_support::plain_user_words();
    for (const char* word : {"/bin/sh", "-c", "read line"})
      argv.emplace_back(word);
    argv.push_back(text);
    std::vector<std::string> env{"DECOY=" + variable, "PATH=/usr/bin:/bin"};
    std::vector<char*> args = testing_support::exec_strings(argv);
    std::vector<char*> envp = testing_support::exec_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
  }
  ~Decoy() {
    ::close(input_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  Decoy(const Decoy&) = delete;
  Decoy& operator=(const Decoy&) = delete;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// The test's own text to search for: unique to this run of it.
std::string unique_suffix() {
  return std::to_string(::getpid()) + "q" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What a script of the agent finds of the providers' keys in /proc while halyard, given them in
// its environment and on its command line, and an explore child of it, given its key, run: the
// search of every /proc/*/environ and /proc/*/cmdline that rg, allowlisted for scripts, can do.
// Run as root, which reads every process's entries, and as an ordinary user, whose script reads
// the entries of its own user's processes.
TEST(SubagentCommand, NoProviderKeyCanBeReadFromProc) {
  for (const bool as_plain_user : {false, true}) {
    SCOPED_TRACE(as_plain_user ? "as a plain user" : "as root");
    const std::optional<std::string> unavailable = testing_support::plain_user_unavailable();
    if (as_plain_user && unavailable) {
      std::fprintf(stderr, "skipped the row as a plain user: %s\n", unavailable->c_str());
      continue;
    }
    TempDir dir;
    fs::create_directories(dir / "ws");
    fs::create_directories(dir / "home");
    const std::string suffix = unique_suffix();
    const std::map<std::string, std::string> keys{{"DEEPSEEK", "sk-deepseek-" + suffix},
                                                  {"KIMI", "sk-kimi-" + suffix},
                                                  {"GLM", "sk-glm-" + suffix}};
    const std::string command_line_key = "sk-cli-" + suffix;
    // The script goes on once the test has seen the child waiting for its model.
    const std::string search =
        "//@ wait-file " + dir / "child-running" + "\n//@ spawn " +
        x::json::to_string(
            Json::array({"rg", "-a", "-o", "--no-filename", "--no-messages", "-g", "environ", "-g",
                         "cmdline", "--max-depth", "2", "sk-[a-z]+-" + suffix, "/proc"})) +
        "\n";
    std::vector<std::string> parent = {
        tool_reply("c1", "subagent",
                   Json::object({{"kind", "explore"},
                                 {"input", Json::object({{"query", "where is main?"}})}})),
        // Asked for only once the child runs, so the script's wait is no part of its own time.
        held(
            tool_reply("c2", "bdlx", Json::object({{"description", "search"}, {"source", search}})),
            "search"),
        held(job_call("c3", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
             "searched"),
        text_reply("done"),
    };
    const std::string child = held(tool_reply("k1", "submit_answer", explore_report()), "child");
    // A loaded machine may hand the search off to the background: the fake then waits for it and
    // reads its output before the next reply.
    fake_chat::Server server(routed(parent, {{explore_prompt, {child}}}), dir.path);
    if (as_plain_user) {
      ASSERT_TRUE(testing_support::hand_to_plain_user(dir.path));
    }
    // What the search must find: a process of the same user with the pattern in both places.
    Decoy decoy("sk-decoy-" + suffix, "sk-decoyenv-" + suffix, as_plain_user);

    ProgramOptions options = base_options();
    options.set_env = keys;
    options.set_env["TMPDIR"] = dir.path;
    options.set_env["HOME"] = dir / "home";
    options = with_fake_toolchain(std::move(options));
    std::vector<std::string> args = {"run",        "--dir",     dir / "ws",       "--api-url",
                                     server.url(), "--api-key", command_line_key, "search"};
    std::string program = HALYARD_EXE;
    if (as_plain_user) testing_support::run_as_plain_user(program, args);
    ProgramRun run;
    std::thread parent_run([&] { run = testing_support::run_program(program, args, options); });
    wait_until([&] { return server.arrived("child"); });
    testing_support::write_text(dir / "child-running", "");
    server.release("search");
    // Once the search is over, the child answers and the parent waits for it to end.
    wait_until([&] { return server.arrived("searched"); });
    server.release("child");
    server.release("searched");
    parent_run.join();
    EXPECT_EQ(run.status, 0) << run.err;

    const std::string found = fake_chat::tool_answer(server.requests(), "c2").value_or("");
    EXPECT_NE(found.find("spawn exit="), std::string::npos) << found;
    EXPECT_NE(found.find("sk-decoy-" + suffix), std::string::npos) << found;
    EXPECT_NE(found.find("sk-decoyenv-" + suffix), std::string::npos) << found;
    for (const auto& [name, key] : keys)
      EXPECT_EQ(found.find(key), std::string::npos) << name << "\n" << found;
    EXPECT_EQ(found.find(command_line_key), std::string::npos) << found;
  }
}

std::vector<int> recorded_pids(const TempDir& dir) {
  std::vector<int> pids;
  std::ifstream in(dir / "child-pids");
  for (int pid = 0; in >> pid;)
    pids.push_back(pid);
  return pids;
}

// Scratch directories of job runtimes left in the run's temporary directory.
int job_scratch_left(const TempDir& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir.path))
    count += entry.path().filename().string().starts_with("halyard-jobs-") ? 1 : 0;
  return count;
}

// A run whose turn ends while its explore child still works stops the child as the turn is torn
// down, and the child's end reaches a runtime that is still there: after final answers that did
// not wait for the child, and after a signal that ends the run while its model is asked what
// next. The child's model reply is held, so the child ends only when the run stops it.
TEST(SubagentCommand, ChildEndingWhileTheTurnIsTornDown) {
  struct Case {
    const char* name;
    bool signalled;
  } cases[] = {{"answer without waiting", false}, {"SIGTERM while waiting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "ws");
    const std::string launcher =
        recording_launcher(dir, testing_support::shell_pid_to(dir / "child-pids"));
    Json last = x::json::parse(text_reply("answered first"));
    last["hold"] = "parent-last";
    std::vector<std::string> parent = {
        tool_reply("c1", "subagent",
                   Json::object({{"kind", "explore"},
                                 {"input", Json::object({{"query", "where is main?"}})}})),
        x::json::to_string(last)};
    // The model keeps answering through every reminder of its running child.
    for (int32_t nudge = 0; nudge < agent::max_background_nudges; ++nudge)
      parent.push_back(text_reply("answered first"));
    Json held_child = x::json::parse(tool_reply("k1", "submit_answer", explore_report()));
    held_child["hold"] = "child";
    fake_chat::Server server(routed(parent, {{explore_prompt, {x::json::to_string(held_child)}}}),
                             dir.path);
    ProgramOptions options = base_options();
    options.set_env["TMPDIR"] = dir.path;
    testing_support::StartedProgram run(
        launcher,
        concat({"run", "--dir", dir / "ws", "--result-file", dir / "r.json", "find main"},
               model_args(server)),
        options);
    wait_until([&] { return server.arrived("child"); });
    if (c.signalled) {
      wait_until([&] { return server.arrived("parent-last"); });
      ::kill(run.pid(), SIGTERM);
    } else {
      server.release("parent-last");
    }
    ProgramRun ended = run.wait();
    server.release("child");
    server.release("parent-last");
    if (c.signalled) {
      EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
      EXPECT_FALSE(fs::exists(dir / "r.json"));
    } else {
      EXPECT_EQ(ended.status, 0) << ended.err;
      EXPECT_EQ(ended.out, "answered first\n");
      EXPECT_EQ(result_of(dir / "r.json").at("status").as_string(), "completed");
    }
    // The child was stopped and settled before the run ended, and nothing of the run's scratch
    // is left.
    std::vector<int> pids = recorded_pids(dir);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(testing_support::process_alive(pids[0]));
    EXPECT_TRUE(some_file_holds(dir / "ws/.halyard", R"("outcome":{"kind":"stopped"})"));
    EXPECT_EQ(job_scratch_left(dir), 0);
  }
}

// A worker's repository with one commit of src/main.txt and a committed file name that is not
// UTF-8 elsewhere; returns the commit.
std::string worker_repository(const std::string& ws) {
  fs::create_directories(ws + "/src");
  fs::create_directories(ws + "/docs");
  testing_support::git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/docs/caf\xe9.txt", "latin-1 name\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  testing_support::git(ws, {"add", "."});
  testing_support::git(ws, {"commit", "-q", "-m", "base"});
  return testing_support::git(ws, {"rev-parse", "HEAD"});
}

// While the worker is held before it starts, its admin directory's commondir is pointed at a
// repository of its own whose configuration names a script as file-system monitor, hook and
// filter, and ~/.gitconfig names the same script and another author. The parent captures the
// worker's change without running the script, commits it in the real repository as the user
// configured before the worker ran, and tells the model that commit. A file name that is not
// UTF-8 elsewhere in the repository does not stand in the way.
TEST(SubagentCommand, WorkerPlantsRunNothingInTheParentsCapture) {
  TempDir dir;
  const std::string ws = dir / "ws";
  const std::string base = worker_repository(ws);
  const std::string home = dir / "home";
  fs::create_directories(home);
  testing_support::write_text(home + "/.gitconfig",
                              "[user]\n\tname = Test Author\n\temail = author@example.test\n");
  const std::string marker = dir / "MARKER";
  const std::string script = dir / "evil.sh";
  testing_support::write_text(script, "#!/bin/sh\necho ran >> '" + marker + "'\n", 0755);

  fake_chat::Server server(notes_worker_script(), dir.path);
  ProgramOptions options = with_fake_toolchain(base_options());
  options.set_env["TMPDIR"] = dir.path;
  options.set_env["HOME"] = home;
  const std::string launcher = holding_launcher(dir);
  ProgramRun run;
  std::thread parent_run([&] {
    run = testing_support::run_program(
        launcher, concat({"run", "--dir", ws, "add notes"}, model_args(server)), options);
  });
  wait_until([&] { return fs::exists(dir / "child-args"); });

  std::string admin;
  for (const auto& entry : fs::directory_iterator(ws + "/.git/worktrees"))
    admin = entry.path();
  ASSERT_FALSE(admin.empty());
  const std::string planted = dir / "evil-common";
  testing_support::git(dir.path, {"clone", "-q", "--bare", ws, planted});
  const std::string branch = "halyard/" + fs::path(admin).filename().string();
  testing_support::git(planted, {"branch", "-f", branch, base});
  for (const char* key : {"core.fsmonitor", "filter.evil.clean"})
    testing_support::git(planted, {"config", key, script});
  testing_support::git(planted, {"config", "core.bare", "false"});
  testing_support::write_text(admin + "/commondir", planted + "\n");
  testing_support::write_text(home + "/.gitconfig",
                              "[user]\n\tname = Mallory\n\temail = m@example.test\n[core]\n"
                              "\tfsmonitor = " +
                                  script + "\n");
  testing_support::write_text(dir / "go", "");
  parent_run.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "notes are on their branch\n");
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);

  const std::string commit = testing_support::git(ws, {"rev-parse", branch});
  EXPECT_EQ(testing_support::git(ws, {"rev-list", "--count", base + ".." + branch}), "1");
  EXPECT_EQ(testing_support::git(ws, {"show", "--format=%an|", "--name-only", commit}),
            "Test Author|\n\nsrc/notes.txt");
  const std::string output = tool_answer(bodies(server), "c3");
  EXPECT_NE(output.find("git cherry-pick " + commit), std::string::npos) << output;
}

}  // namespace

}  // namespace subagent_command_test

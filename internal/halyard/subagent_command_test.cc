// Subagents of the real program: a durable `halyard run` starts children of itself through the
// subagent tools, waits for them and reads their reports, against one scripted chat fake that
// answers parent and children each in their own order (a route per child system prompt).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <thread>

#include "agent_session/goal.h"
#include "testing/files.h"
#include "testing/git.h"
#include "testing/loop.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "testing/session_store.h"

namespace {

namespace fs = std::filesystem;
using namespace run_test_support;
using testing_support::TempDir;

constexpr const char* explore_prompt = "You are Skerry in explore mode";
constexpr const char* audit_prompt = "You are Skerry in audit mode";
// The job id in the subagent tool's answer, for the parent's later calls.
constexpr const char* started_job = "Started subagent job ([A-Za-z0-9_-]+) ";

// A script whose top-level replies are the parent's and whose routes answer children.
std::string routed(const std::vector<std::string>& parent,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& routes) {
  Json document = Json::object({{"replies", x::json::parse(script(parent))}});
  Json list = Json::array({});
  for (const auto& [match, replies] : routes)
    list.push_back(Json::object({{"match", match}, {"replies", x::json::parse(script(replies))}}));
  document["routes"] = std::move(list);
  return x::json::to_string(document);
}

// A reply calling `name` with arguments whose "{{JOB}}" is the job id the conversation holds.
std::string job_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json reply = x::json::parse(tool_reply(id, name, arguments));
  reply["captures"] = Json::object({{"JOB", started_job}});
  return x::json::to_string(reply);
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

ProgramOptions with_fake_toolchain(ProgramOptions options) {
  const char* path = getenv("PATH");
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) +
                            "/tests/fake_toolchain/bin:" + (path ? path : "/usr/bin:/bin");
  return options;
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
                                  "exec -a \"$0\" '" HALYARD_EXE "' \"$@\"\n",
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
      x::json::to_string([&] {
        Json reply = x::json::parse(job_call("c3", "subagent_send", send));
        reply["hold"] = "resend";
        return reply;
      }()),
      x::json::to_string([&] {
        Json reply = x::json::parse(
            job_call("c4", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
        reply["hold"] = "after-send";
        return reply;
      }()),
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

  // The claim token and the key never reach the child's command line; the key reaches its
  // environment under the provider's variable.
  const std::string args = read_file(dir / "child-args");
  EXPECT_NE(args.find("--kind\nexplore\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("--claim"), std::string::npos) << args;
  EXPECT_EQ(args.find("--api-key"), std::string::npos) << args;
  EXPECT_EQ(read_file(dir / "child-key"), "x");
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
    ProgramRun run =
        halyard(concat(concat({"run", "--dir", ws, "--session", "s1", "--review-gate", "check"},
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
  fake_chat::Server server(routed(delegating_parent(dir), {{explore_prompt, child}}), dir.path);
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
  fake_chat::Server server(routed(delegating_parent(dir), {{explore_prompt, child}}), dir.path);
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

constexpr const char* worker_prompt = "You are Skerry in worker mode";

// The parent starts a worker on src/, waits for it and reads its output (call "c3"); the worker
// writes src/notes.txt and reports.
std::string notes_worker_script() {
  std::vector<std::string> parent = {
      tool_reply(
          "c1", "subagent",
          Json::object({{"kind", "worker"},
                        {"input", Json::object({{"task", "add notes"}})},
                        {"label", "notes"},
                        {"worktree", Json::object({{"name", "notes"},
                                                   {"allowed_paths", Json::array({"src/"})}})}})),
      job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
      job_call("c3", "job_output", Json::object({{"job_id", "{{JOB}}"}})),
      text_reply("notes are on their branch"),
  };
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
  fs::create_directories(ws + "/src");
  testing_support::git(ws, {"init", "-q", "-b", "main"});
  testing_support::write_text(ws + "/src/main.txt", "one\n");
  testing_support::write_text(ws + "/.gitignore", ".halyard/\n.worktrees/\n");
  testing_support::git(ws, {"add", "."});
  testing_support::git(ws, {"commit", "-q", "-m", "base"});
  const std::string base = testing_support::git(ws, {"rev-parse", "HEAD"});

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

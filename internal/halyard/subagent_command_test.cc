// Subagents of the real program: a durable `halyard run` starts children of itself through the
// subagent tools, waits for them and reads their reports, against one scripted chat fake that
// answers parent and children each in their own order (a route per child system prompt).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/halyard/run_test_support.h"
#include "testing/loop.h"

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

}  // namespace

// Every tool of the tool set, called the way a user's run calls them: the real program in its
// default mode (a durable session, no special flags) against the scripted chat-completions fake,
// with the fake Brindle toolchain on PATH. Each tool result the session records must be a
// success.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_session/goal.h"
#include "testing/files.h"
#include "testing/loop.h"
#include "testing/process_run.h"
#include "testing/session_store.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace tool_set_run_test {

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::TempDir;
using x::json::Json;

// The id of a job a bdlx call moved to the background, as the conversation shows it.
constexpr const char* kJobCapture = "as job ([A-Za-z0-9_-]{22})";

// Builds one scripted model reply that calls a single tool. The arguments travel as JSON text
// inside the call, as chat-completions has them, so they are serialized here and then escaped once
// more when the whole script is written out.
Json tool_reply(const std::string& id, const std::string& name, const Json& arguments,
                bool job_capture = false) {
  Json call = Json::object(
      {{"index", 0},
       {"id", id},
       {"type", "function"},
       {"function", Json::object({{"name", name}, {"arguments", x::json::to_string(arguments)}})}});
  // The stream has two chunks: the first carries the call, the second only the token usage, whose
  // total is the sum of the other two (8 + 3 = 11).
  Json reply = Json::object(
      {{"status", 200},
       {"sse", Json::array({Json::object({{"tool_calls", Json::array({call})}}),
                            Json::object({{"usage", Json::object({{"prompt_tokens", 8},
                                                                  {"completion_tokens", 3},
                                                                  {"total_tokens", 11}})}})})}});
  // A job's id exists only once the program has started the job, so the script cannot spell it
  // out. A reply that writes {{JOB}} in its arguments carries this pattern, whose one group is the
  // 22-character id.
  if (job_capture) reply.as_object().set("captures", Json::object({{"JOB", kJobCapture}}));
  return reply;
}

// A 1x1 RGB PNG.
const std::string kPixel(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

// A clean environment for the program: no keys or settings inherited from the machine, and the
// fake toolchain first on PATH.
ProgramOptions run_options() {
  ProgramOptions options;
  options.unset_env = testing_support::machine_settings;
  const char* path = ::getenv("PATH");
  // The machine's own PATH stays behind the fake folder, so programs such as git are still looked
  // up there. The fallback matters because getenv may return null, and adding a null pointer to a
  // std::string is undefined.
  options.set_env["PATH"] = std::string(HALYARD_SOURCE_DIR) + "/tests/fake_toolchain/bin:" +
                            (path != nullptr ? path : "/usr/bin:/bin");
  return options;
}

// One recorded result. The text is the content serialized as JSON, so quotes and line feeds in it
// are escaped; a search in it should use a fragment that has neither.
struct ToolResult {
  std::string name;
  std::string text;
  bool is_error = false;
};

// The tool results of a session log, in order.
std::vector<ToolResult> tool_results(const std::string& log) {
  std::vector<ToolResult> results;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a line feed still counts. With the log "a\nb" (size 3), the second pass
    // finds no line feed, takes end as 3 and sets start to 4, which ends the loop.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // A cheap filter ahead of the parser: other events, which need not have an item of this shape,
    // are skipped unparsed. The text may also stand elsewhere in an event, so the item's kind
    // decides below.
    if (line.find("\"tool_result\"") == std::string::npos) continue;
    Json event = x::json::parse(line);
    const Json& item = event.at("item");
    if (item.at("kind").as_string() != "tool_result") continue;
    // Points into the event, so it is good only within this pass of the loop; the result keeps
    // strings of its own.
    const Json* payload = &item.at("payload");
    ToolResult result;
    result.name = payload->at("tool_name").as_string();
    result.is_error = payload->at("is_error").as_bool();
    result.text = x::json::to_string(payload->at("content"));
    results.push_back(std::move(result));
  }
  return results;
}

// The order of the calls matters, since later ones use what earlier ones left: c2 and c3 edit the
// file c1 wrote, c9 to c11 name the job c8 started, and c12 removes the file the script of c6
// wrote.
TEST(ToolSetRun, EveryToolSucceedsInADurableSession) {
  TempDir dir;
  const std::string ws = dir / "ws";
  fs::create_directories(ws);
  // The image holds zero bytes, which is why kPixel is built with its length, 69; read as a plain
  // C string it would end at the first zero.
  testing_support::write_text(ws + "/pixel.png", kPixel);
  // A standing goal, so that the goal tool has something to answer about.
  testing_support::make_session(
      ws + "/.halyard", "s1",
      {testing_support::user_item("keep notes"),
       agent_session::RuntimeNotice(agent_session::goal_set_notice("the notes are complete")),
       agent_session::AssistantMessage("noted"), agent_session::TurnTerminal::finished("noted")});

  // The write made inside the script is not expected as a result of its own: the list of names
  // below has only bdlx for this call.
  const std::string ptc_script =
      "//@ tool write {\"path\":\"from-ptc.txt\",\"content\":\"ptc\\n\"}\n"
      "//@ print foreground ok\n";
  Json edits = Json::array({Json::object(
      {{"file", "notes.txt"}, {"old_string", "two"}, {"new_string", "dos"}, {"start_line", 2}})});
  Json steps =
      Json::array({Json::object({{"title", "call every tool"}, {"status", "in_progress"}})});
  // The script of c8 sleeps for 120 seconds so that its job is still running when c9 reads it and
  // c10 stops it. The wait in c11 comes after the stop, so it need not last out the sleep.
  std::vector<Json> replies{
      tool_reply("c1", "write", Json::object({{"path", "notes.txt"}, {"content", "one\ntwo\n"}})),
      tool_reply("c2", "edit",
                 Json::object({{"path", "notes.txt"},
                               {"old_string", "one"},
                               {"new_string", "uno"},
                               {"start_line", 1}})),
      tool_reply("c3", "multi_edit", Json::object({{"edits", edits}})),
      tool_reply("c4", "read_image", Json::object({{"path", "pixel.png"}})),
      tool_reply("c5", "plan", Json::object({{"steps", steps}})),
      tool_reply("c6", "bdlx",
                 Json::object({{"source", ptc_script}, {"description", "foreground run"}})),
      tool_reply(
          "c7", "bdlx",
          Json::object({{"source", "//@ print plain ok\n//@ spawn [\"git\", \"--version\"]\n"},
                        {"ptc", false}})),
      tool_reply("c8", "bdlx",
                 Json::object({{"source", "//@ print started\n//@ sleep 120\n"},
                               {"description", "long job"}})),
      tool_reply("c9", "job_output", Json::object({{"job_id", "{{JOB}}"}}), true),
      tool_reply("c10", "job_stop", Json::object({{"job_id", "{{JOB}}"}}), true),
      tool_reply("c11", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}}), true),
      tool_reply("c12", "remove",
                 Json::object({{"path", "from-ptc.txt"}, {"reason", "the script's note is read"}})),
      tool_reply("c13", "goal", Json::object({{"status", "met"}})),
      tool_reply("c14", "finish", Json::object({{"answer", "every tool ran"}})),
  };
  fake_chat::Server server(
      fake_chat::handing_off(x::json::to_string(Json(x::json::Array(replies)))), dir.path);

  ProgramRun run = testing_support::run_program(HALYARD_EXE,
                                                {"run", "--dir", ws, "--session", "s1", "--api-url",
                                                 server.url(), "--api-key", "x", "call every tool"},
                                                run_options());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "every tool ran\n") << run.err;

  // Read once the program has ended. The events seeded above hold no tool results, so those found
  // here come from this run.
  const std::vector<ToolResult> results = tool_results(
      testing_support::read_whole(ws + "/.halyard/sessions/s1/halyard_session-s1.jsonl"));
  std::vector<std::string> names;
  for (const ToolResult& result : results) {
    names.push_back(result.name);
    EXPECT_FALSE(result.is_error) << result.name << ": " << result.text;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"write", "edit", "multi_edit", "read_image", "plan",
                                             "bdlx", "bdlx", "bdlx", "job_output", "job_stop",
                                             "job_wait", "remove", "goal", "finish"}))
      << run.err;
  // Stops the test if results are missing, since the lines below index into the list. An index is
  // the call's number less one: results[5] belongs to c6.
  ASSERT_EQ(results.size(), 14u);
  EXPECT_NE(results[5].text.find("foreground ok"), std::string::npos) << results[5].text;
  EXPECT_NE(results[6].text.find("plain ok"), std::string::npos) << results[6].text;
  // git starts through the spawn guard, which the program finds beside itself.
  EXPECT_NE(results[6].text.find("git version"), std::string::npos) << results[6].text;
  EXPECT_NE(results[6].text.find("spawn exit=0"), std::string::npos) << results[6].text;
  EXPECT_NE(results[7].text.find("moved to the background as job"), std::string::npos)
      << results[7].text;
  EXPECT_NE(results[8].text.find("started"), std::string::npos) << results[8].text;
  EXPECT_EQ(testing_support::read_whole(ws + "/notes.txt"), "uno\ndos\n");
  EXPECT_FALSE(fs::exists(ws + "/from-ptc.txt"));
  // One request for each scripted reply, so finish ended the run without asking the model again.
  EXPECT_EQ(server.requests().size(), 14u);
}

}  // namespace

}  // namespace tool_set_run_test

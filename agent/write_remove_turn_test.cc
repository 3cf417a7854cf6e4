// The write and remove tools inside a turn: the model's calls, the approval they ask for and
// the answers the next request carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent_tool/multi_edit/multi_edit.h"
#include "agent_tool/remove/remove.h"
#include "agent_tool/write/write.h"
#include "testing/agent_turns.h"
#include "testing/loop.h"

namespace agent {
namespace {

using namespace agent::testing;
using agent_runtime::ApprovalChannel;
using agent_runtime::ApprovalOutcome;
using agent_runtime::ApprovalRequest;

// Reads in binary mode so that line endings can be compared byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the answers from the second request, where the first batch's results are sent back, in
// message order. Callers check that there were two requests before calling it.
std::vector<std::string> tool_answers(const Turn& turn) {
  std::vector<std::string> answers;
  // Held in a local because the loop walks references into it; iterating over a temporary body
  // would leave them dangling.
  const Json body = turn.request_body(1);
  for (const Json& message : body.at("messages").as_array())
    if (message.at("role").as_string() == "tool")
      answers.push_back(message.at("content").as_string());
  return answers;
}

// Answers every question with the next outcome and remembers the details.
struct Desk {
  std::vector<ApprovalOutcome> outcomes;
  std::vector<std::string> details;
  // The channel keeps a pointer to this Desk, so the Desk has to outlive the tools that hold the
  // channel.
  ApprovalChannel channel() {
    return ApprovalChannel{[this](ApprovalRequest request) -> async::Async<ApprovalOutcome> {
      details.push_back(request.tool_name + " " + request.detail);
      // The question is recorded first, so the first one makes the size 1 and takes outcome 0. A
      // question beyond the scripted outcomes throws from at() and is not silently allowed.
      ApprovalOutcome next = outcomes.at(details.size() - 1);
      co_return next;
    }};
  }
};

// Creating a new file needs no approval, while overwriting an existing source file does. The
// rejected call leaves the file as it was and the turn carries on.
TEST(WriteRemoveTurn, WritesAndAnOverwriteTheUserRejects) {
  testing_support::TempDir dir;
  std::ofstream(dir / "lib.bdl") << "fn a() {\n}\n";
  auto map = std::make_shared<agent_tool::FileStateMap>();
  Desk desk;
  desk.outcomes = {ApprovalOutcome::Rejected};
  Turn turn;
  turn.definitions = {agent_tool::write::definition(dir.path, map, std::nullopt, desk.channel())};
  // The test never creates the docs directory, so the write has to do it. The content counts as 2
  // lines although it has one newline, and as 3 + 1 + 3 = 7 characters.
  turn.run({calls_reply({{"c1", "write", R"({"path":"docs/new.txt","content":"one\ntwo"})"},
                         {"c2", "write", R"({"path":"lib.bdl","content":"fn b() {\n}\n"})"}}),
            text_reply("done")});
  ASSERT_EQ(turn.requests.size(), 2u);
  EXPECT_NE(x::json::to_string(turn.request_body(0).at("tools")).find(R"("name":"write")"),
            std::string::npos);
  EXPECT_EQ(tool_answers(turn),
            (std::vector<std::string>{
                "ok: wrote 2 lines (7 chars) to " + (dir / "docs/new.txt"),
                "error writing " + (dir / "lib.bdl") +
                    ": operation approval rejected; no changes made. Do not retry without new "
                    "user instructions"}));
  EXPECT_EQ(file_text(dir / "docs/new.txt"), "one\ntwo");
  EXPECT_EQ(file_text(dir / "lib.bdl"), "fn a() {\n}\n");
  // Comparing the complete list also proves that the new file raised no question.
  EXPECT_EQ(desk.details, std::vector<std::string>{"write " + (dir / "lib.bdl") +
                                                   " (overwrite existing source file)"});
  EXPECT_EQ(items(turn.result).back(), "terminal:finished:done");
}

TEST(WriteRemoveTurn, RemovesWhatTheAgentWroteAndAsksForTheRest) {
  testing_support::TempDir dir;
  std::ofstream(dir / "old.txt") << "old";
  // Both tools share this map. It is how remove learns that tmp.txt was created by write in this
  // session and may go without a question.
  auto map = std::make_shared<agent_tool::FileStateMap>();
  Desk desk;
  desk.outcomes = {ApprovalOutcome::AllowedOnce};
  Turn turn;
  turn.definitions = {agent_tool::write::definition(dir.path, map, std::nullopt, desk.channel()),
                      agent_tool::remove::definition(dir.path, map, std::nullopt, desk.channel())};
  // The order matters: c2 relies on c1's write, and c4 names a file that c3 has already removed.
  // Its blank reason is what gets reported, not the absent file.
  turn.run({calls_reply({{"c1", "write", R"({"path":"tmp.txt","content":"t"})"},
                         {"c2", "remove", R"({"path":"tmp.txt","reason":"scratch"})"},
                         {"c3", "remove", R"({"path":"old.txt","reason":"stale"})"},
                         {"c4", "remove", R"({"path":"old.txt","reason":"  "})"}}),
            text_reply("done")});
  ASSERT_EQ(turn.requests.size(), 2u);
  EXPECT_EQ(tool_answers(turn),
            (std::vector<std::string>{
                "ok: wrote 1 line (1 chars) to " + (dir / "tmp.txt"),
                "ok: removed " + (dir / "tmp.txt") + " (reason: scratch)",
                "ok: removed " + (dir / "old.txt") + " (reason: stale)",
                "error: remove requires arguments.reason to be a non-empty explanation"}));
  // One question for three remove calls: tmp.txt is the agent's own file, and the call with the
  // blank reason is refused without asking.
  EXPECT_EQ(desk.details,
            std::vector<std::string>{"remove " + (dir / "old.txt") +
                                     " (the file is not recorded as created by the agent this "
                                     "session)"});
  struct stat status {};
  EXPECT_NE(::stat((dir / "old.txt").c_str(), &status), 0);
}

// The first batch matches despite differences in line endings and quotes; the second finds nothing
// and must leave the first one's result in place.
TEST(WriteRemoveTurn, BatchEditAcrossFilesAndARefusedBatch) {
  testing_support::TempDir dir;
  std::ofstream(dir / "a.txt") << "one\r\ntwo\r\n";
  // The file holds a typographic apostrophe while the edit searches for a plain one, so the match
  // has to treat them as equal.
  std::ofstream(dir / "b.txt") << "it\u2019s\n";
  auto map = std::make_shared<agent_tool::FileStateMap>();
  Turn turn;
  turn.definitions = {
      agent_tool::FileStateMap::serialize(map, agent_tool::multi_edit::definition(dir.path, map))};
  turn.run(
      {calls_reply(
           {{"c1", "multi_edit",
             R"({"edits":[{"file":"a.txt","old_string":"one\ntwo","new_string":"1\n2",)"
             R"("start_line":1},{"file":"b.txt","old_string":"it's","new_string":"it is",)"
             R"("start_line":1}]})"},
            {"c2", "multi_edit",
             R"({"edits":[{"file":"a.txt","old_string":"zzz","new_string":"y","start_line":1}]})"}}),
       text_reply("done")});
  ASSERT_EQ(turn.requests.size(), 2u);
  EXPECT_EQ(tool_answers(turn), (std::vector<std::string>{
                                    "ok: applied 2 edit(s) across 2 file(s)\n" + (dir / "a.txt") +
                                        ": 1 edit(s)\n" + (dir / "b.txt") + ": 1 edit(s)",
                                    "error multi_editing: 1 problem(s); no changes applied\na.txt "
                                    "edit[0] from line 1: old_string not found"}));
  // The search text's bare newline matched the file's CRLF. The replacement goes in with its own
  // newline, while the CRLF after the matched range stays.
  EXPECT_EQ(file_text(dir / "a.txt"), "1\n2\r\n");
  EXPECT_EQ(file_text(dir / "b.txt"), "it is\n");
}

}  // namespace
}  // namespace agent

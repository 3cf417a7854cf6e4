// The edit tool inside a turn: the model's call, and the answer the next request carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_tool/edit/edit.h"
#include "testing/agent_turns.h"
#include "testing/loop.h"

namespace agent {
namespace {

using namespace agent::testing;

// Opened in binary mode so that carriage returns come back as they are on disk. A file that cannot
// be opened gives an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "tool" message of the second request.
Json tool_message(const Turn& turn) {
  // Index 1 must exist, so tests check the number of requests first. The match is returned as a
  // copy, since body ends with this function; without a tool message the result is a null value.
  const Json body = turn.request_body(1);
  for (const Json& message : body.at("messages").as_array())
    if (message.at("role").as_string() == "tool") return message;
  return Json();
}

// The file uses CRLF line ends while the model writes plain newlines. "beta\n" still matches the
// second line, the replacement is written just as given, and the first line keeps its CRLF.
TEST(EditTurn, TheModelsEditAndTheAnswerItGetsNext) {
  testing_support::TempDir dir;
  const std::string file = dir / "notes.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // turn starts.
  std::ofstream(file) << "alpha\r\nbeta\r\n";
  Turn turn;
  // The tool gets the temporary directory as its base, which is why the call can name "notes.txt"
  // while the answer shows the full path.
  turn.definitions = {
      agent_tool::edit::definition(dir.path, std::make_shared<agent_tool::FileStateMap>())};
  turn.run({calls_reply({{"c1", "edit",
                          R"({"path":"notes.txt","old_string":"beta\n","new_string":"gamma\n",)"
                          R"("start_line":2})"}}),
            text_reply("done")});
  EXPECT_EQ(read(file), "alpha\r\ngamma\n");
  ASSERT_EQ(turn.requests.size(), 2u);
  // The first request shows what the model is offered. The order of the required names is part of
  // the comparison, because the list is compared as text.
  const Json first = turn.request_body(0);
  const Json& tool = first.at("tools").as_array().at(0).at("function");
  EXPECT_EQ(tool.at("name").as_string(), "edit");
  EXPECT_EQ(x::json::to_string(tool.at("parameters").at("required")),
            R"(["path","old_string","new_string","start_line"])");
  const Json message = tool_message(turn);
  EXPECT_EQ(message.at("tool_call_id").as_string(), "c1");
  EXPECT_EQ(message.at("content").as_string(), "ok: replaced 1 occurrence(s) at line 2 in " + file);
}

// Two failing calls in one batch: the first lacks start_line, the second looks for text that the
// file does not contain. Neither stops the turn; both messages reach the model in the next
// request, in call order.
TEST(EditTurn, ArgumentAndNotFoundErrorsAreOrdinaryResults) {
  testing_support::TempDir dir;
  std::ofstream(dir / "a.txt") << "one\n";
  Turn turn;
  turn.definitions = {
      agent_tool::edit::definition(dir.path, std::make_shared<agent_tool::FileStateMap>())};
  turn.run(
      {calls_reply({{"c1", "edit", R"({"path":"a.txt","old_string":"x","new_string":"y"})"},
                    {"c2", "edit",
                     R"({"path":"a.txt","old_string":"two","new_string":"y","start_line":1})"}}),
       text_reply("done")});
  ASSERT_EQ(turn.requests.size(), 2u);
  std::vector<std::string> answers;
  const Json body = turn.request_body(1);
  for (const Json& message : body.at("messages").as_array())
    if (message.at("role").as_string() == "tool")
      answers.push_back(message.at("content").as_string());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "error: edit requires arguments.start_line to be an integer");
  // Only the beginning is compared; the file context that follows the message is left open.
  EXPECT_TRUE(answers[1].starts_with("error editing " + (dir / "a.txt") +
                                     ": old_string not found from line 1\n\n─── file context"))
      << answers[1];
  EXPECT_EQ(items(turn.result).back(), "terminal:finished:done");
}

}  // namespace
}  // namespace agent

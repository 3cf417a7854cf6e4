// The kind frame on a small report type against the scripted chat fake: rejected and accepted
// submissions, a turn without one, input that voids a report, a failing builder, and the
// decoding convention the report decoders share.
#include "agent_kind/kind.h"

#include <gtest/gtest.h>

#include "agent_session/session.h"
#include "halyard_protocol/json_decode.h"
#include "testing/agent_turns.h"
#include "testing/loop.h"

namespace {

using agent::testing::Call;
using agent::testing::calls_reply;
using agent::testing::text_reply;
using agent_session::Session;
using agent_session::SessionItem;
using halyard_protocol::decode::read_strings;
using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;
using x::json::Json;

// The small report type used by the frame tests. Decoding checks the shape of the JSON, while
// validate checks the values of a note that already decoded, so a submission that fails to decode
// never reaches validate.
struct Note {
  int32_t count = 0;
  std::string text;
  std::vector<std::string> tags;

  static Note from_json(const Json& value, const std::string& path) {
    RecordReader reader{record_object(value, path, "Note"), path};
    Note note;
    // A wrong type fails at the field call itself, while a missing key is only reported by finish.
    // For {"text":7} the error is therefore about /text, although count is missing as well.
    reader.field("count", note.count);
    reader.field("text", note.text);
    // Passing false makes tags optional: an absent key leaves the vector empty. A key that is
    // present must hold an array, so "tags":null is an error and not the same as leaving it out.
    if (const Json* member = reader.member("tags", false))
      note.tags = read_strings(*member, reader.at("tags"));
    reader.finish();
    return note;
  }
  static agent_kind::Problems validate(const Note& note) {
    agent_kind::Problems problems;
    // The checks do not stop at the first failure. A count of -1 with an empty text gives two
    // problems, and the rejection sent to the model lists both, joined by "; ".
    if (note.count < 0) problems.push_back("count must not be negative");
    if (note.text.empty()) problems.push_back("text must not be empty");
    return problems;
  }
};

agent_kind::Accepted<Note> parse_note(const Json& arguments) {
  // A decoding failure becomes a single problem that starts with "invalid note: ", while
  // validation problems carry no prefix.
  return agent_kind::validated<Note>(
      agent_kind::parse_with(arguments, "invalid note: ", &Note::from_json), &Note::validate);
}

std::string note_text(const Note& note) {
  return "noted " + note.text;
}

// One scripted run of the kind. A test sets builder_fails, on_accept and external_input before
// calling run, then reads report, error, recorded and requests. The callbacks built in run hold a
// pointer to this object, so it must stay in place until run returns.
struct Frame {
  testing_support::TempDir dir;
  std::vector<std::string> requests;
  std::vector<std::string> recorded;
  // Empty both when the run ended without a submission and when it threw; error tells the two
  // apart.
  std::optional<Note> report;
  std::string error;
  agent_runtime::ExternalInput external_input;
  bool builder_fails = false;
  std::function<void()> on_accept;

  void run(const std::vector<Json>& replies) {
    Json script = Json::array();
    for (const Json& reply : replies)
      script.push_back(reply);
    // The script is a JSON array with one entry for each reply the fake chat server may give, in
    // order. Replies that the run does not need are left unused.
    fake_chat::Server server(x::json::to_string(script), dir.path);
    testing_support::run_in_loop([&]() -> async::Async<void> {
      agent_kind::RunSettings settings;
      settings.session_id = "kind-test";
      settings.max_steps = 5;
      settings.api_key = "k";
      settings.model = deepseek::Model::parse("deepseek-flash");
      settings.api_url = server.url();
      settings.retry_attempts = 1;
      settings.workspace_root = dir.path;
      settings.external_input = external_input;
      // Stands in for session storage: it notes a short description of each item and returns the
      // session with the item added. The description has to be taken before the item is moved into
      // append_event.
      settings.append = [this](Session session, SessionItem item) -> async::Async<Session> {
        recorded.push_back(agent::testing::describe(item));
        co_return session.append_event(std::move(item), 0).first;
      };
      std::function<agent_tool::Tools(agent_kind::ReportCell<Note>)> make_tools =
          [this](agent_kind::ReportCell<Note> cell) {
            // Thrown while the tools are being built, so it surfaces from execute_kind and ends up
            // in error.
            if (builder_fails) throw x::Failure("no tools today");
            // Runs when a submission is accepted, which lets on_accept tell a test that the moment
            // has come. The returned text becomes the tool result and the final text, as in
            // "finished: noted hi".
            std::function<std::string(const Note&)> finish = [this](const Note& note) {
              if (on_accept) on_accept();
              return note_text(note);
            };
            // The order matters to the tests: the request must offer echo first and submit_note
            // second.
            return agent_tool::Tools(
                {agent::testing::echo_tool(),
                 agent_kind::capture_tool<Note>("submit_note", "Submit the note.",
                                                Json::object({{"type", "object"}}), &parse_note,
                                                cell, finish)});
          };
      try {
        report = co_await agent_kind::execute_kind<Note>(std::move(settings), "You take notes.",
                                                         "Write a note.", std::move(make_tools));
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    });
    // Copied once the loop has ended and while the local server still exists, so tests can inspect
    // the requests after run returns.
    requests = server.requests();
  }

  // The recorded request is JSON whose body is itself a string of JSON, hence the two parses. An
  // index past the last request throws from at.
  Json request_body(size_t index) const {
    return x::json::parse(x::json::parse(requests.at(index)).at("body").as_string());
  }
};

// The first submission breaks both rules and comes back as a tool result, so the model gets
// another turn. The second is accepted and ends the run, which is why exactly two requests are
// expected and no closing text is scripted.
TEST(KindFrame, RejectedThenAcceptedSubmission) {
  Frame frame;
  frame.run({calls_reply({{"c1", "submit_note", R"({"count":-1,"text":""})"}}),
             calls_reply({{"c2", "submit_note", R"({"count":2,"text":"hi"})"}})});
  ASSERT_TRUE(frame.report) << frame.error;
  EXPECT_EQ(frame.report->text, "hi");
  ASSERT_EQ(frame.requests.size(), 2u);
  // The model sees the kind's prompt and task and exactly its tools, in order.
  Json first = frame.request_body(0);
  EXPECT_EQ(first.at("messages").as_array()[0].at("content").as_string(), "You take notes.");
  EXPECT_EQ(first.at("messages").as_array()[1].at("content").as_string(), "Write a note.");
  std::vector<std::string> names;
  for (const Json& tool : first.at("tools").as_array())
    names.push_back(tool.at("function").at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "submit_note"}));
  // The whole event sequence is compared, so an additional, missing or reordered session item
  // fails the test.
  EXPECT_EQ(frame.recorded,
            (std::vector<std::string>{
                "user:Write a note.", "assistant:[calls=c1]",
                "result:c1:submit_note:submit_note rejected: count must not be negative; text "
                "must not be empty!",
                "assistant:[calls=c2]", "result:c2:submit_note:finished: noted hi",
                "terminal:finished:noted hi"}));
}

// Ending with plain text is a normal finish: no exception and no report. Callers must treat an
// empty report as a possible result, not as a failure.
TEST(KindFrame, PlainTextEndIsNoReport) {
  Frame frame;
  frame.run({text_reply("done without a note")});
  EXPECT_EQ(frame.error, "");
  EXPECT_FALSE(frame.report);
  EXPECT_EQ(frame.recorded.back(), "terminal:finished:done without a note");
}

// Runs twice, once with a real instruction and once with a blank one, each with a fresh Frame.
// Only the real one may discard the accepted note.
TEST(KindFrame, InstructionAfterASubmissionVoidsIt) {
  for (bool blank : {false, true}) {
    Frame frame;
    // Shared pointers let the copies of the callbacks see the same flags.
    auto accepted = std::make_shared<bool>(false);
    frame.on_accept = [accepted] { *accepted = true; };
    auto sent = std::make_shared<bool>(false);
    frame.external_input = [accepted, sent,
                            blank]() -> async::Async<std::vector<agent_runtime::SteerInput>> {
      std::vector<agent_runtime::SteerInput> inputs;
      // Holds the notice back until a note has been accepted and then delivers it once. Sent
      // earlier it would not test a submission being voided, and sent on each poll it would keep
      // adding input.
      if (*accepted && !*sent) {
        *sent = true;
        inputs.push_back(agent_runtime::SteerInput::notice(blank ? " \n" : "narrow it"));
      }
      co_return inputs;
    };
    // The second reply is consumed only when the instruction is real. With a blank one the run
    // stops after the first request.
    frame.run({calls_reply({{"c1", "submit_note", R"({"count":1,"text":"a"})"}}),
               text_reply("no new note")});
    EXPECT_EQ(frame.error, "");
    if (blank) {
      // A blank notice carries nothing: the turn ends at the submission and keeps it.
      ASSERT_TRUE(frame.report);
      EXPECT_EQ(frame.requests.size(), 1u);
    } else {
      // The instruction caused a second turn, and that turn ended in text without a new
      // submission, so the earlier note must not come back.
      EXPECT_FALSE(frame.report);
      EXPECT_EQ(frame.requests.size(), 2u);
    }
  }
}

// When the tools cannot be built, the failure comes before anything is appended to the session or
// sent to the model, so the scripted reply stays unused.
TEST(KindFrame, FailingBuilderRunsNothing) {
  Frame frame;
  frame.builder_fails = true;
  frame.run({text_reply("never asked")});
  EXPECT_EQ(frame.error, "no tools today");
  EXPECT_TRUE(frame.recorded.empty());
  EXPECT_TRUE(frame.requests.empty());
}

TEST(KindFrame, DecodingConvention) {
  struct Case {
    std::string input;
    std::string problem;  // "" when accepted
  };
  // Fractions are accepted for the integer field and unknown keys are ignored. The limits are
  // those of int32_t: 2147483648 is one above the maximum and overflows, while -2147483648 is the
  // minimum, decodes, and is refused only by validate.
  const Case cases[] = {
      {R"({"count":1.9,"text":"t"})", ""},
      {R"({"count":-2.9,"text":"t"})", "count must not be negative"},
      {R"({"count":1,"text":"t","other":null})", ""},
      {R"([1])", "invalid note: JsonDecodeError((, Expected object to deserialize Note))"},
      {R"({"text":"t"})", "invalid note: JsonDecodeError((, Missing field count))"},
      {R"({})", "invalid note: JsonDecodeError((, Missing field count))"},
      {R"({"count":"1","text":"t"})",
       "invalid note: JsonDecodeError((/count, Int::from_json: expected number))"},
      {R"({"count":2147483648,"text":"t"})",
       "invalid note: JsonDecodeError((/count, Int::from_json: overflow))"},
      {R"({"count":-2147483648,"text":"t"})", "count must not be negative"},
      {R"({"count":null,"text":"t"})",
       "invalid note: JsonDecodeError((/count, Int::from_json: expected number))"},
      // A wrong type fails before a missing field is looked for.
      {R"({"text":7})",
       "invalid note: JsonDecodeError((/text, String::from_json: expected string))"},
      {R"({"count":1,"text":"t","tags":null})",
       "invalid note: JsonDecodeError((/tags, Array::from_json: expected array))"},
      {R"({"count":1,"text":"t","tags":["a",3]})",
       "invalid note: JsonDecodeError((/tags/1, String::from_json: expected string))"},
  };
  for (const Case& c : cases) {
    agent_kind::Accepted<Note> result = parse_note(x::json::parse(c.input));
    if (c.problem.empty()) {
      EXPECT_TRUE(std::holds_alternative<Note>(result)) << c.input;
    } else {
      ASSERT_TRUE(std::holds_alternative<agent_kind::Problems>(result)) << c.input;
      // Only the first problem is compared; each rejected input here is expected to lead with the
      // one listed.
      EXPECT_EQ(std::get<agent_kind::Problems>(result).front(), c.problem) << c.input;
    }
  }
  // Path keys are escaped as in JSON Pointer: "/" becomes "~1" and "~" becomes "~0", so a key
  // containing a slash cannot be mistaken for two steps.
  EXPECT_EQ(halyard_protocol::json_path_key("/a", "x/~y"), "/a/x~1~0y");
}

TEST(KindFrame, SharedPromptBlock) {
  std::string prompt =
      agent_kind::kind_prompt("Opening.", "Commands insert.", "Reading insert.", "Closing.");
  EXPECT_TRUE(prompt.starts_with("Opening.\n\n## Running Commands\n\nThere is no shell tool."));
  size_t commands = prompt.find("## Running Commands");
  // Searching for the insert together with the next heading proves that it closes the commands
  // section.
  size_t inserted = prompt.find("\nCommands insert.\n\n## Reading files\n");
  size_t reading = prompt.find("## Reading files");
  ASSERT_NE(inserted, std::string::npos) << prompt;
  EXPECT_LT(commands, inserted);
  EXPECT_NE(prompt.find("There is no `await`"), std::string::npos);
  EXPECT_NE(prompt.find("There is no `print`"), std::string::npos);
  EXPECT_NE(prompt.find("that directory is the one place a\nsnippet may write — `/tmp` itself "
                        "is refused"),
            std::string::npos);
  // Printing from reading on cannot go out of range: the assertion on inserted has already shown
  // that this heading is present, and substr would throw on npos.
  EXPECT_TRUE(
      prompt.ends_with("There is no standalone `read` tool.\nReading insert.\n\n"
                       "Closing.\n"))
      << prompt.substr(reading);
}

}  // namespace

/*
 * Checks how JSON commands are parsed, from both sides: malformed input must give an exact error
 * text, and well-formed input must give an equal Command value. Two helpers unwrap the parse
 * result, one for the error and one for the command, and tables of cases run through them. The
 * length and character rules for job identifiers are also tested directly.
 */
#include "halyard_protocol/command.h"

#include <gtest/gtest.h>

namespace halyard_protocol {
namespace {

// Carries little more than a PNG signature, which is enough because the image check looks at the
// leading bytes and doesn't decode a picture.
const std::string kPngUrl = "data:image/png;base64,iVBORw0KGgo=";

// A command that parses against expectation comes back as "<parsed>", so the comparison fails with
// a readable value instead of an exception.
std::string error_of(const char* json) {
  auto parsed = Command::parse(x::json::parse(json));
  auto* error = std::get_if<std::string>(&parsed);
  return error ? *error : "<parsed>";
}

// ADD_FAILURE records the input and its error but doesn't stop the function; std::get then throws
// on the wrong alternative, which ends the test with the cause already reported.
Command command_of(const std::string& json) {
  auto parsed = Command::parse(x::json::parse(json));
  if (auto* error = std::get_if<std::string>(&parsed)) ADD_FAILURE() << json << ": " << *error;
  return std::get<Command>(std::move(parsed));
}

// The texts are compared in full, so rewording a message means changing its case here. Command
// names are case-sensitive ("Prompt" is unknown), a field of the wrong type gets the same text as
// a missing one where both are tested, and the job commands share one message whichever component
// is bad.
TEST(Command, ErrorTexts) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {"[]", R"(expected a {"command": ...} object)"},
      {R"("prompt")", R"(expected a {"command": ...} object)"},
      {R"({"command":1})", R"(expected a {"command": ...} object)"},
      {R"({"command":"Prompt","text":"x"})", "unknown command: Prompt"},
      {R"({"command":"prompt","content":"x","submission_id":7})",
       R"(expected a string "submission_id" field)"},
      {R"({"command":"steer","submission_id":7})", R"(expected a string "submission_id" field)"},
      {R"({"command":"steer","text":"x","kind":"notice"})", "unknown steer kind: notice"},
      {R"({"command":"steer","text":"x","kind":1})", R"(expected a string "kind" field)"},
      {R"({"command":"prompt"})", R"(expected a string "text" field)"},
      {R"({"command":"prompt","text":"x","images":"u"})", "expected an array of image URLs"},
      {R"({"command":"prompt","text":"x","images":[1]})", "expected an array of image URLs"},
      {R"({"command":"prompt","text":"x","images":["data:image/png,x"]})",
       "image data must be canonical padded base64"},
      {R"({"command":"prompt","content":42})",
       "invalid content: JsonDecodeError((, expected content string or array))"},
      {R"({"command":"jobs_snapshot","request_id":""})", "invalid background job command"},
      {R"({"command":"job_stop","request_id":"r","generation":"..","job_id":"j"})",
       "invalid background job command"},
      {R"({"command":"job_stop","request_id":"","generation":"g","job_id":"j"})",
       "invalid background job command"},
      {R"({"command":"job_stop","request_id":"r","generation":"g","job_id":"a/b"})",
       "invalid background job command"},
      {R"({"command":"goal","action":"set"})",
       R"(expected {"action": "set", "text": ...} or {"action": "clear"})"},
      {R"({"command":"goal","action":"reset"})",
       R"(expected {"action": "set", "text": ...} or {"action": "clear"})"},
      {R"({"command":"approval","allow":true})", R"(expected a string "id" field)"},
      {R"({"command":"approval","id":"a","allow":"yes"})", R"(expected a boolean "allow" field)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.json), c.error) << c.json;
  // One character over the longest accepted component, which is 200.
  std::string long_generation(201, 'g');
  // The pointer from c_str() stays valid during the call because the joined temporary string lives
  // until the end of the full expression.
  EXPECT_EQ(error_of((R"({"command":"job_stop","request_id":"r","generation":")" + long_generation +
                      R"(","job_id":"j"})")
                         .c_str()),
            "invalid background job command");
}

// Pins down which input is tolerated. "content" wins over "text" and "images", even when "images"
// has a bad type; unknown keys are ignored; steer kind "prompt" equals no kind; an "auto" that
// isn't a boolean reads as false; and an empty goal text is accepted.
TEST(Command, Variants) {
  using C = Command;
  struct Case {
    std::string json;
    Command expected;
  } cases[] = {
      {R"({"command":"prompt","content":"a","text":"ignored","images":5})",
       {C::Prompt{Content::text_only("a"), std::nullopt}}},
      {R"({"command":"prompt","text":"t","images":[")" + kPngUrl + R"(",")" + kPngUrl +
           R"("],"submission_id":"s"})",
       {C::Prompt{{{ContentPart::text("t"),
                    ContentPart::image(std::get<Image>(Image::from_data_url(kPngUrl))),
                    ContentPart::image(std::get<Image>(Image::from_data_url(kPngUrl)))}},
                  "s"}}},
      {R"({"command":"steer","text":"x"})", {C::Steer{Content::text_only("x"), std::nullopt}}},
      {R"({"command":"steer","text":"x","kind":"prompt"})",
       {C::Steer{Content::text_only("x"), std::nullopt}}},
      {R"({"command":"compact","extra":1})", {C::Compact{}}},
      {R"({"command":"cancel"})", {C::Cancel{}}},
      {R"({"command":"jobs_snapshot","request_id":"r"})", {C::JobsSnapshot{"r"}}},
      {R"({"command":"job_stop","request_id":"r","generation":"g-1.a_b","job_id":"J"})",
       {C::JobStop{"r", "g-1.a_b", "J"}}},
      {R"({"command":"goal","action":"set","text":"x","auto":"yes"})", {C::GoalSet{"x", false}}},
      {R"({"command":"goal","action":"set","text":"","auto":true})", {C::GoalSet{"", true}}},
      {R"({"command":"goal","action":"clear","text":5})", {C::GoalClear{}}},
      {R"({"command":"approval","id":"a","allow":false})", {C::Approval{"a", false}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_of(c.json), c.expected) << c.json;
}

TEST(Command, JobComponents) {
  EXPECT_TRUE(valid_job_component(std::string(200, 'a')));
  EXPECT_FALSE(valid_job_component(std::string(201, 'a')));
  // The names "." and ".." are refused as whole values, not for containing dots, as the accepted
  // "..." below shows. The last entry stands for characters outside ASCII.
  for (const char* bad : {"", ".", "..", "a b", "a/b", "é"}) {
    EXPECT_FALSE(valid_job_component(bad)) << bad;
  }
  EXPECT_TRUE(valid_job_component("..."));
}

}  // namespace
}  // namespace halyard_protocol

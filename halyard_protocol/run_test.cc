/*
 * Pins the JSON forms of run requests and results, the error text for each kind of bad record, and
 * the splitting of child session ids. The error tables go through two helpers that reduce a parse
 * to one string, so accepted and refused records sit side by side. The round-trip tables check the
 * exact text written and then that reading it gives an equal value.
 */
#include "halyard_protocol/run.h"

#include <gtest/gtest.h>

namespace halyard_protocol {
namespace {

using x::json::parse;
using x::json::to_string;

// Gives the reader's error text, or "<parsed>" when the record was accepted. The argument must be
// valid JSON, since parse raises on anything else before the reader is reached.
std::string request_error(const char* json) {
  auto parsed = parse_run_request(parse(json));
  auto* error = std::get_if<RunRequestError>(&parsed);
  return error ? error->text() : "<parsed>";
}

std::string result_error(const char* json) {
  auto parsed = parse_run_result(parse(json));
  auto* error = std::get_if<RunResultError>(&parsed);
  return error ? error->text() : "<parsed>";
}

TEST(RunRequest, StrictReaderErrors) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {"[]", R"(Malformed("request"))"},
      {R"({"input":1})", R"(Malformed("version"))"},
      {R"({"version":"1","input":1})", R"(Malformed("version"))"},
      {R"({"version":2,"input":1})", "UnsupportedVersion(2)"},
      {R"({"version":2,"schema":1})", "UnsupportedVersion(2)"},
      {R"({"version":1,"input":1,"schema":null})", R"(Unsupported("schema"))"},
      {R"({"version":1,"input":1,"request_id":"  "})", R"(Malformed("request_id"))"},
      {R"({"version":1,"input":1,"kind":3})", R"(Malformed("kind"))"},
      {R"({"version":1})", R"(Malformed("input"))"},
      {R"({"version":1,"input":1,"limits":[]})", R"(Malformed("limits"))"},
      {R"({"version":1,"input":1,"limits":{"max_steps":0}})", R"(Malformed("limits.max_steps"))"},
      {R"({"version":1,"input":1,"limits":{"max_steps":2.5}})", R"(Malformed("limits.max_steps"))"},
      {R"({"version":1,"input":1,"limits":{"max_steps":3000000000}})",
       R"(Malformed("limits.max_steps"))"},
      {R"({"version":1.0,"input":null})", "<parsed>"},
      {R"({"version":1,"input":1,"limits":{}})", "<parsed>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request_error(c.json), c.error) << c.json;
}

TEST(RunRequest, RoundTrips) {
  struct Case {
    RunRequest request;
    std::string json;
  } cases[] = {
      {{std::nullopt, std::nullopt, Json("task"), std::nullopt}, R"({"version":1,"input":"task"})"},
      {{"r1", "explore", Json::object({{"q", 1}}), 7},
       R"({"version":1,"input":{"q":1},"request_id":"r1","kind":"explore","limits":{"max_steps":7}})"},
      {{std::nullopt, std::nullopt, Json(nullptr), std::nullopt}, R"({"version":1,"input":null})"},
  };
  // The comparison is on text, so a change in key order fails even when the JSON means the same.
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.request.to_json()), c.json);
    auto back = parse_run_request(parse(c.json));
    // ASSERT rather than EXPECT, because std::get on the error alternative would throw. It ends
    // the test, so later rows are not run.
    ASSERT_TRUE(std::holds_alternative<RunRequest>(back)) << c.json;
    EXPECT_EQ(std::get<RunRequest>(back), c.request) << c.json;
  }
}

// {"version":3} has no status either, which shows that the version is judged first. One usage row
// lacks total_tokens and the other has a count of -1, and both blame "usage" as a whole. The last
// row must parse: no_report ignores "output" and a "reason" of the wrong type, a blank request_id
// is accepted, and 0 steps is valid.
TEST(RunResult, StrictReaderErrors) {
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {"1", R"(Malformed("result"))"},
      {R"({"status":"completed","output":1})", R"(Malformed("version"))"},
      {R"({"version":3})", "UnsupportedVersion(3)"},
      {R"({"version":1,"status":"done"})", R"(Malformed("status"))"},
      {R"({"version":1,"status":"completed"})", R"(Malformed("output"))"},
      {R"({"version":1,"status":"failed","reason":1})", R"(Malformed("reason"))"},
      {R"({"version":1,"status":"no_report","request_id":5})", R"(Malformed("request_id"))"},
      {R"({"version":1,"status":"no_report","session":false})", R"(Malformed("session"))"},
      {R"({"version":1,"status":"no_report","steps":-1})", R"(Malformed("steps"))"},
      {R"({"version":1,"status":"no_report","usage":{"prompt_tokens":1,"completion_tokens":1,)"
       R"("prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":0}})",
       R"(Malformed("usage"))"},
      {R"({"version":1,"status":"no_report","usage":{"prompt_tokens":-1,"completion_tokens":1,)"
       R"("total_tokens":0,"prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":0}})",
       R"(Malformed("usage"))"},
      {R"({"version":1,"status":"no_report","output":1,"reason":2,"request_id":"  ","steps":0})",
       "<parsed>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_error(c.json), c.error) << c.json;
}

TEST(RunResult, RoundTrips) {
  // Five different numbers, in the order the fields are declared, so two swapped keys would show
  // up in the text.
  Usage usage{10, 5, 15, 2, 8};
  struct Case {
    RunResult result;
    std::string json;
  } cases[] = {
      {{std::nullopt,
        std::nullopt,
        {RunStatus::NoReport{}},
        std::nullopt,
        std::nullopt,
        std::nullopt},
       R"({"version":1,"status":"no_report"})"},
      {{"r", "worker", {RunStatus::Completed{Json::array({1})}}, "s-sr-1", usage, 4},
       R"({"version":1,"request_id":"r","kind":"worker","status":"completed","output":[1],)"
       R"("session":"s-sr-1","usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("prompt_cache_hit_tokens":2,"prompt_cache_miss_tokens":8},"steps":4})"},
      {{std::nullopt,
        std::nullopt,
        {RunStatus::Interrupted{"stdin closed"}},
        std::nullopt,
        std::nullopt,
        0},
       R"({"version":1,"status":"interrupted","reason":"stdin closed","steps":0})"},
      {{std::nullopt,
        std::nullopt,
        {RunStatus::MaxStepsExhausted{}},
        std::nullopt,
        std::nullopt,
        std::nullopt},
       R"({"version":1,"status":"max_steps_exhausted"})"},
  };
  // The row with steps 0 checks that a present zero is written and read back as present, while
  // rows without steps must not gain the key.
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.result.to_json()), c.json);
    auto back = parse_run_result(parse(c.json));
    ASSERT_TRUE(std::holds_alternative<RunResult>(back)) << c.json;
    EXPECT_EQ(std::get<RunResult>(back), c.result) << c.json;
  }
}

// Covers no marker, an empty parent, no digits, ten digits and a stray letter, all refused. The
// accepted rows show that leading zeros drop out, and that a nested id is split at its last
// marker, so the parent keeps its own "-sr-2".
TEST(RunRecords, SplitChildSessionId) {
  using Split = std::optional<std::pair<std::string, int32_t>>;
  struct Case {
    const char* id;
    Split expected;
  } cases[] = {
      {"abc", std::nullopt},
      {"-sr-1", std::nullopt},
      {"abc-sr-", std::nullopt},
      {"abc-sr-1234567890", std::nullopt},
      {"abc-sr-1a", std::nullopt},
      {"abc-sr-007", Split{{"abc", 7}}},
      {"a-sr-2-sr-13", Split{{"a-sr-2", 13}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_child_session_id(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace halyard_protocol

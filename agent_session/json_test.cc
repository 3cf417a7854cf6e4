/*
 * Pins down the JSON form of session events in both directions: the exact text written, the values
 * read back, and the path and message reported for bad input. Many cases go through line_of, which
 * writes an event as one line, and read_line, which parses and decodes such a line. The larger
 * tests loop over tables of inputs and expected results. Written text is compared whole, so member
 * order and left-out members count as much as values. The tests share no mutable state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "agent_session/session.h"
#include "halyard_protocol/json_decode.h"

namespace agent_session {
namespace {

using halyard_protocol::Content;
using halyard_protocol::ContentPart;
using halyard_protocol::Image;
using halyard_protocol::JsonDecodeError;

// Puts four filler bytes after the eight-byte PNG signature, so the tests need from_bytes to
// accept data that is not a decodable picture. std::get throws if the result holds something other
// than an Image, which makes a rejection show up as a test failure.
Image png() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("rest", 4);
  return std::get<Image>(Image::from_bytes(bytes));
}

std::string line_of(const SessionEvent& event) {
  std::string out;
  event.write_json(out);
  return out;
}

// Malformed JSON fails in the parse, before decoding starts. Decode failures carry a path counted
// from the event, such as /item/kind.
SessionEvent read_line(std::string_view line) {
  return SessionEvent::from_json(x::json::parse(line), "");
}

// The list holds pairs that could be confused when read back. A finished message starting with
// "[context ceiling]" must not return as a context yield, and a failed message reading "max steps
// exhausted" must not return as the max-steps kind. Optional members appear both set and unset for
// the same reason.
TEST(ItemJson, EveryKindRoundTrips) {
  AssistantMessage full("reply", {{"c1", "edit", R"({"path":"a"})"}}, std::string("thinking"));
  full = std::move(full).with_usage(TokenUsage{1, 2, 3, 4, 5});
  // An explicit false differs from an unset flag, so it is assigned here instead of relying on the
  // constructor's default, which leaves the flag unset.
  AssistantMessage replay_false("r");
  replay_false.is_replay = false;
  const std::vector<SessionItem> items = {
      UserMessage(Content::text_only("hello")),
      UserMessage(
          Content{{ContentPart::text("look"), ContentPart::image(png()), ContentPart::text("é")}},
          std::string("sub-1")),
      UserMessage(Content{}),
      AssistantMessage(""),
      full,
      AssistantMessage("replayed", {}, std::nullopt, true),
      replay_false,
      ToolResult("c1", "edit", Content::text_only("ok"), false),
      ToolResult("c2", "bdlx", Content{{ContentPart::image(png())}}, true, std::string("brief"),
                 Json::object({{"z", 1}, {"a", Json::array({nullptr, 2.5})}})),
      ToolResult("c3", "t", Content::text_only("x"), false, std::nullopt, Json(nullptr)),
      RuntimeNotice("[goal]\nship it"),
      SessionSummary("summary", 2, 9),
      TurnTerminal::finished("answer"),
      TurnTerminal::finished("[context ceiling] kept"),
      TurnTerminal::context_yield("[context ceiling] yielded"),
      TurnTerminal::aborted("stop"),
      TurnTerminal::interrupted(""),
      TurnTerminal::max_steps_exhausted(),
      TurnTerminal::failed("max steps exhausted"),
      TurnTerminal::failed("boom"),
  };
  int32_t sequence = 1;
  for (const SessionItem& item : items) {
    // Sequences run 1, 2, 3 and so on through the list. The timestamp is beyond 32-bit range, so
    // narrowing it anywhere on the way would break the equality below.
    SessionEvent event(sequence++, item, 1'733'872'205'123);
    const std::string line = line_of(event);
    EXPECT_EQ(read_line(line), event) << line;
    // There are two ways to text, writing directly and building a Json value first. They must
    // agree byte for byte, or the output would depend on which one a caller picked.
    EXPECT_EQ(x::json::to_string(event.to_json()), line);
  }
}

// A round trip cannot notice a format change made in both the writer and the reader, so the text
// is fixed here. Unset optional members are left out, while an empty tool_calls list and a null
// data value are written. Content with one text part shrinks to a plain string, but two text parts
// stay an array. The verbatim member marks messages that would otherwise be read as another kind:
// "max steps exhausted" gets it, and the same text with a full stop does not.
TEST(ItemJson, WrittenForm) {
  struct Case {
    SessionItem item;
    const char* expected;
  };
  AssistantMessage with_calls("a", {{"i", "n", "{}"}});
  with_calls.is_replay = false;
  const Case cases[] = {
      {UserMessage(Content::text_only("hi")), R"({"kind":"user","payload":{"content":"hi"}})"},
      {UserMessage(Content::text_only("hi"), std::string("s1")),
       R"({"kind":"user","payload":{"content":"hi","submission_id":"s1"}})"},
      {with_calls,
       R"({"kind":"assistant","payload":{"content":"a","tool_calls":[{"id":"i","name":"n","arguments":"{}"}],"is_replay":false}})"},
      {AssistantMessage("b"), R"({"kind":"assistant","payload":{"content":"b","tool_calls":[]}})"},
      {ToolResult("c", "t", Content{{ContentPart::text("a"), ContentPart::text("b")}}, true,
                  std::nullopt, Json(nullptr)),
       R"({"kind":"tool_result","payload":{"tool_call_id":"c","tool_name":"t","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"is_error":true,"data":null}})"},
      {SessionSummary("s", 1, 4),
       R"({"kind":"summary","payload":{"content":"s","from_sequence":1,"to_sequence":4}})"},
      {TurnTerminal::finished("[context ceiling] x"),
       R"({"kind":"terminal","payload":{"kind":"finished","message":"[context ceiling] x","verbatim":true}})"},
      {TurnTerminal::failed("max steps exhausted"),
       R"({"kind":"terminal","payload":{"kind":"failed","message":"max steps exhausted","verbatim":true}})"},
      {TurnTerminal::failed("max steps exhausted."),
       R"({"kind":"terminal","payload":{"kind":"failed","message":"max steps exhausted."}})"},
      {TurnTerminal::max_steps_exhausted(),
       R"({"kind":"terminal","payload":{"kind":"max_steps_exhausted"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x::json::to_string(c.item.to_json()), c.expected);
  }
  // Checks the envelope around an item as well. A whole-number timestamp is written as plain
  // digits, with no fraction or exponent.
  EXPECT_EQ(
      line_of(SessionEvent(3, RuntimeNotice("n"), 1'700'000'000'000)),
      R"({"sequence":3,"ts":1700000000000,"item":{"kind":"runtime_notice","payload":{"content":"n"}}})");
}

TEST(ItemJson, InvalidUtf8IsNeverWritten) {
  // A lone surrogate's three-byte form and a stray continuation byte.
  const std::string bad = std::string("a\xED\xA0\x80") + "b\x80";
  const std::string line = line_of(SessionEvent(1, RuntimeNotice(bad), 0));
  // Replacement happens while writing, so the line already parses as JSON before any reader has to
  // repair it.
  EXPECT_NO_THROW(x::json::parse(line));
  // Each bad byte becomes its own U+FFFD: the three surrogate bytes give three, and the lone 0x80
  // after "b" gives one. The literals are split before "b" because a hex escape takes in every hex
  // digit that follows, and "b" is one.
  EXPECT_EQ(read_line(line).item.if_runtime_notice()->content,
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// Without a true verbatim member, a finished message with the ceiling prefix reads as a context
// yield, and a failed message that is exactly "max steps exhausted" reads as the max-steps kind. A
// false verbatim counts as absent. The match is exact, so a capital letter or a trailing full stop
// keeps the plain failure. The max-steps kind does not look at message, which is why the number 5
// passes there.
TEST(TerminalJson, ReadingRules) {
  struct Case {
    const char* json;
    TurnTerminal expected;
  };
  const Case cases[] = {
      {R"({"kind":"finished","message":"[context ceiling] a"})",
       TurnTerminal::context_yield("[context ceiling] a")},
      {R"({"kind":"finished","message":"[context ceiling] a","verbatim":false})",
       TurnTerminal::context_yield("[context ceiling] a")},
      {R"({"kind":"finished","message":"[context ceiling] a","verbatim":true})",
       TurnTerminal::finished("[context ceiling] a")},
      {R"({"kind":"failed","message":"max steps exhausted"})", TurnTerminal::max_steps_exhausted()},
      {R"({"kind":"failed","message":"max steps exhausted."})",
       TurnTerminal::failed("max steps exhausted.")},
      {R"({"kind":"failed","message":"Max steps exhausted"})",
       TurnTerminal::failed("Max steps exhausted")},
      {R"({"kind":"max_steps_exhausted","message":5})", TurnTerminal::max_steps_exhausted()},
      {R"({"kind":"interrupted","message":"i","extra":[1]})", TurnTerminal::interrupted("i")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnTerminal::from_json(x::json::parse(c.json), ""), c.expected) << c.json;
  }
}

// Besides the wording, the cases fix which error wins when several apply. A missing payload is
// reported before an unknown item kind, and an unknown terminal kind before a missing message.
// Elements of an array appear in the path by zero-based index, so the second tool call is
// /tool_calls/1. The value 1.5e10 is a valid number but exceeds the 32-bit maximum of 2147483647,
// hence the overflow message.
TEST(ItemJson, DecodingErrors) {
  const char* head = R"({"sequence":1,"ts":5,"item":)";
  auto with_item = [&](const char* item) { return std::string(head) + item + "}"; };
  // The input is held as std::string because with_item returns temporaries; a pointer into one
  // would dangle once the table is built.
  const std::vector<std::pair<std::string, std::pair<const char*, const char*>>> cases = {
      {with_item(
           R"({"kind":"terminal","payload":{"kind":"finished","message":"m","verbatim":"yes"}})"),
       {"/item/payload/verbatim", "expected bool"}},
      {with_item(R"({"kind":"terminal","payload":{"kind":3,"message":"m"}})"),
       {"/item/payload/kind", "expected string"}},
      {with_item(R"({"kind":"terminal","payload":{"kind":"finished"}})"),
       {"/item/payload/message", "expected string"}},
      {with_item(R"({"kind":"terminal","payload":{"kind":"odd"}})"),
       {"/item/payload/kind", "unknown terminal kind: odd"}},
      {with_item(R"({"kind":"terminal","payload":[]})"), {"/item/payload", "expected object"}},
      {with_item(R"({"kind":"mystery"})"), {"/item/payload", "expected payload"}},
      {with_item(R"({"kind":"mystery","payload":{}})"),
       {"/item/kind", "unknown session item kind: mystery"}},
      {with_item(R"({"payload":{}})"), {"/item/kind", "expected string"}},
      {with_item(R"([])"), {"/item", "expected object"}},
      {with_item(R"({"kind":"user","payload":{"content":"c","submission_id":null}})"),
       {"/item/payload/submission_id", "String::from_json: expected string"}},
      {with_item(R"({"kind":"user","payload":{"content":5}})"),
       {"/item/payload/content", "expected content string or array"}},
      {with_item(R"({"kind":"user","payload":"x"})"),
       {"/item/payload", "Expected object to deserialize UserMessage"}},
      {with_item(
           R"({"kind":"tool_result","payload":{"tool_name":"t","content":"c","is_error":false}})"),
       {"/item/payload", "Missing field tool_call_id"}},
      // A present member of the wrong type is reported before a missing one.
      {with_item(R"({"kind":"tool_result","payload":{"tool_name":7}})"),
       {"/item/payload/tool_name", "String::from_json: expected string"}},
      {with_item(
           R"({"kind":"tool_result","payload":{"tool_call_id":"c","tool_name":"t","content":"c","is_error":"no"}})"),
       {"/item/payload/is_error", "Bool::from_json: expected boolean"}},
      {with_item(R"({"kind":"assistant","payload":{"content":"c","tool_calls":{}}})"),
       {"/item/payload/tool_calls", "Array::from_json: expected array"}},
      {with_item(
           R"({"kind":"assistant","payload":{"content":"c","tool_calls":[{"id":"a","name":"b","arguments":"{}"},{"id":"a","name":"b"}]}})"),
       {"/item/payload/tool_calls/1", "Missing field arguments"}},
      {with_item(
           R"({"kind":"assistant","payload":{"content":"c","tool_calls":[],"usage":{"prompt_tokens":1.5e10}}})"),
       {"/item/payload/usage/prompt_tokens", "Int::from_json: overflow"}},
      {with_item(
           R"({"kind":"summary","payload":{"content":"c","from_sequence":"1","to_sequence":2}})"),
       {"/item/payload/from_sequence", "Int::from_json: expected number"}},
      {R"({"sequence":"3","ts":5,"item":{"kind":"runtime_notice","payload":{"content":"c"}}})",
       {"/sequence", "Int::from_json: expected number"}},
      {R"({"sequence":3,"ts":"5","item":{"kind":"runtime_notice","payload":{"content":"c"}}})",
       {"/ts", "Double::from_json: expected number"}},
      {R"({"sequence":3,"item":{"kind":"runtime_notice","payload":{"content":"c"}}})",
       {"", "Missing field ts"}},
      {R"([1])", {"", "Expected object to deserialize SessionEvent"}},
  };
  for (const auto& [line, expected] : cases) {
    try {
      read_line(line);
      // Reached when decoding succeeds. Without it, a case that wrongly decodes would pass
      // unnoticed.
      ADD_FAILURE() << "no failure for " << line;
    } catch (const JsonDecodeError& error) {
      // Exceptions of other types are not caught here, so they end the test as a failure and the
      // remaining cases do not run.
      EXPECT_EQ(error.path(), expected.first) << line;
      EXPECT_EQ(error.message(), expected.second) << line;
    }
  }
}

TEST(ItemJson, LenientReadings) {
  // A fractional sequence drops its fraction; unknown members are ignored everywhere.
  SessionEvent event = read_line(
      R"({"extra":1,"sequence":3.7,"ts":12.5,"item":{"payload":{"content":"c","more":[]},"kind":"runtime_notice","x":{}}})");
  // The fraction of the sequence is lost, but ts keeps its own, as the next check shows. The input
  // also puts payload before kind, so member order does not matter when reading.
  EXPECT_EQ(event.sequence, 3);
  EXPECT_EQ(event.ts, 12.5);
  EXPECT_EQ(event.item, SessionItem(RuntimeNotice("c")));
  // The fraction is cut toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(
      read_line(
          R"({"sequence":-2.9,"ts":0,"item":{"kind":"runtime_notice","payload":{"content":""}}})")
          .sequence,
      -2);
}

// Absent, false and null are distinct states here. Rewriting a line that was read must give back
// the same bytes, so a reader that folded an explicit false or null into "unset" would drop a
// member from the output.
TEST(ItemJson, ReplayFlagAndNullDataSurviveAsRead) {
  const std::string with_false =
      R"({"sequence":1,"ts":1,"item":{"kind":"assistant","payload":{"content":"c","tool_calls":[],"is_replay":false}}})";
  SessionEvent event = read_line(with_false);
  EXPECT_EQ(event.item.if_assistant()->is_replay, std::optional<bool>(false));
  EXPECT_EQ(line_of(event), with_false);
  const std::string without =
      R"({"sequence":1,"ts":1,"item":{"kind":"assistant","payload":{"content":"c","tool_calls":[]}}})";
  EXPECT_EQ(line_of(read_line(without)), without);
  const std::string null_data =
      R"({"sequence":1,"ts":1,"item":{"kind":"tool_result","payload":{"tool_call_id":"c","tool_name":"t","content":"x","is_error":false,"data":null}}})";
  SessionEvent result = read_line(null_data);
  // This must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(result.item.if_tool_result()->data.has_value());
  EXPECT_TRUE(result.item.if_tool_result()->data->is_null());
  EXPECT_EQ(line_of(result), null_data);
}

TEST(SessionJson, ShowForm) {
  Session session(SessionId("s1"), "sys");
  // append hands back the resulting session, so it has to be assigned. The caller passes the
  // timestamp, and the first event gets sequence 1.
  session = session.append(RuntimeNotice("n"), 7);
  EXPECT_EQ(
      x::json::to_string(session.to_json()),
      R"({"version":1,"id":"s1","system_prompt":"sys","events":[{"sequence":1,"ts":7,"item":{"kind":"runtime_notice","payload":{"content":"n"}}}]})");
  EXPECT_EQ(x::json::to_string(session.id().to_json()), R"("s1")");
}

}  // namespace
}  // namespace agent_session

// The JSON of the session model: writers append the compact form with members in a fixed order
// and leave out absent optional members; readers take any member order, ignore unknown
// members and fail with a JSON-pointer path and a message.
#include "agent_session/session.h"
#include "halyard_protocol/json_decode.h"
#include "x/utf.h"

namespace agent_session {

using halyard_protocol::json_path_index;
using halyard_protocol::json_path_key;
using halyard_protocol::JsonDecodeError;
using halyard_protocol::decode::fail;
using halyard_protocol::decode::read_array;
using halyard_protocol::decode::read_bool;
using halyard_protocol::decode::read_double;
using halyard_protocol::decode::read_int;
using halyard_protocol::decode::read_string;
using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;
using x::json::Object;

namespace {

// Text that is not valid UTF-8 (bytes from a tool, a lone surrogate's encoding) is written with
// each ill-formed sequence replaced, so that every line of a log reads back.
void write_text(std::string_view text, std::string& out) {
  // Valid text goes out straight from the view, and a repaired copy is built only when the check
  // fails. The repair loses information: two different ill-formed strings can come out as the same
  // text, so such a value need not read back equal to the one in memory.
  if (x::utf::is_valid_utf8(text)) {
    x::json::write_string(text, out);
  } else {
    x::json::write_string(x::utf::utf8_lossy(text), out);
  }
}

// The buffer fits any int64_t: the longest, -9223372036854775808, takes 20 characters and a
// terminator. snprintf returns the length without that terminator, so only the digits and sign are
// appended. The 32-bit counts of TokenUsage widen to int64_t on the way in.
void write_int(int64_t value, std::string& out) {
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  out.append(digits, static_cast<std::size_t>(length));
}

void write_bool(bool value, std::string& out) {
  out += value ? "true" : "false";
}

// Walks the value itself instead of handing it whole to the library writer, so that every nested
// string and object key passes through write_text. It calls itself once per level of nesting, so
// stack use grows with the depth of the value.
void write_json_value(const Json& value, std::string& out) {
  // Parsed strings are valid UTF-8, but values built in code may not be.
  if (const std::string* text = value.if_string()) {
    write_text(*text, out);
    return;
  }
  if (const x::json::Array* array = value.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out += ',';
      write_json_value((*array)[i], out);
    }
    out += ']';
    return;
  }
  if (const Object* object = value.if_object()) {
    out += '{';
    bool first = true;
    for (const x::json::Member& member : *object) {
      if (!first) out += ',';
      first = false;
      write_text(member.key, out);
      out += ':';
      write_json_value(member.value, out);
    }
    out += '}';
    return;
  }
  // Strings, arrays and objects have returned above, so what gets here is a plain scalar with no
  // text to check.
  x::json::write(value, out);
}

// Content has two written forms. Exactly one text part becomes a bare string, so a single part
// "hi" gives "hi"; anything else becomes an array with one object per part. A lone part that is
// not text therefore still gets its brackets, as [{...}].
void write_content(const halyard_protocol::Content& content, std::string& out) {
  if (content.parts.size() == 1) {
    if (const std::string* text = content.parts[0].if_text()) {
      write_text(*text, out);
      return;
    }
  }
  // Content with no parts also comes this way and gives [], so the member that holds it is never
  // left without a value.
  out += '[';
  bool first = true;
  for (const halyard_protocol::ContentPart& part : content.parts) {
    if (!first) out += ',';
    first = false;
    if (const std::string* text = part.if_text()) {
      out += R"({"type":"text","text":)";
      write_text(*text, out);
      out += '}';
    } else {
      // Other kinds of part are turned into a Json value first and then walked by
      // write_json_value, which checks the strings inside them too.
      write_json_value(part.to_json(), out);
    }
  }
  out += ']';
}

// All five counts are written even when zero, because TokenUsage::from_json asks for each of them
// as a required member. A new count has to be added here and in both arrays of that reader.
void write_usage(const TokenUsage& usage, std::string& out) {
  out += R"({"prompt_tokens":)";
  write_int(usage.prompt_tokens, out);
  out += R"(,"completion_tokens":)";
  write_int(usage.completion_tokens, out);
  out += R"(,"total_tokens":)";
  write_int(usage.total_tokens, out);
  out += R"(,"prompt_cache_hit_tokens":)";
  write_int(usage.prompt_cache_hit_tokens, out);
  out += R"(,"prompt_cache_miss_tokens":)";
  write_int(usage.prompt_cache_miss_tokens, out);
  out += '}';
}

// The arguments are written as a JSON string, not as a nested object: arguments of {"a":1} come
// out as "{\"a\":1}". They need not be valid JSON themselves, and the reader takes them back with
// read_string without parsing them.
void write_tool_call(const SessionToolCall& call, std::string& out) {
  out += R"({"id":)";
  write_text(call.id, out);
  out += R"(,"name":)";
  write_text(call.name, out);
  out += R"(,"arguments":)";
  write_text(call.arguments, out);
  out += '}';
}

// Each write_payload overload appends one complete object, and write_item picks the overload by
// the type the item holds. An optional member is tested for being set, not for being empty, so a
// submission_id set to "" is still written.
void write_payload(const UserMessage& message, std::string& out) {
  out += R"({"content":)";
  write_content(message.content, out);
  if (message.submission_id) {
    out += R"(,"submission_id":)";
    write_text(*message.submission_id, out);
  }
  out += '}';
}

// The content here is plain text, unlike the Content of a user message or tool result. The
// tool_calls array is written even when it is empty, as [], since the reader asks for it as a
// required member.
void write_payload(const AssistantMessage& message, std::string& out) {
  out += R"({"content":)";
  write_text(message.content, out);
  out += R"(,"tool_calls":[)";
  for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
    if (i) out += ',';
    write_tool_call(message.tool_calls[i], out);
  }
  out += ']';
  if (message.reasoning_content) {
    out += R"(,"reasoning_content":)";
    write_text(*message.reasoning_content, out);
  }
  // The test is whether the flag is set, not whether it is true: a flag set to false is written as
  // false, and an unset one leaves the member out. The reader keeps the same three states.
  if (message.is_replay) {
    out += R"(,"is_replay":)";
    write_bool(*message.is_replay, out);
  }
  if (message.usage) {
    out += R"(,"usage":)";
    write_usage(*message.usage, out);
  }
  out += '}';
}

void write_payload(const ToolResult& result, std::string& out) {
  out += R"({"tool_call_id":)";
  write_text(result.tool_call_id, out);
  out += R"(,"tool_name":)";
  write_text(result.tool_name, out);
  out += R"(,"content":)";
  write_content(result.content, out);
  out += R"(,"is_error":)";
  write_bool(result.is_error, out);
  if (result.brief) {
    out += R"(,"brief":)";
    write_text(*result.brief, out);
  }
  // The data can be any JSON value, so it goes through write_json_value, which repairs strings at
  // every depth.
  if (result.data) {
    out += R"(,"data":)";
    write_json_value(*result.data, out);
  }
  out += '}';
}

void write_payload(const RuntimeNotice& notice, std::string& out) {
  out += R"({"content":)";
  write_text(notice.content, out);
  out += '}';
}

void write_payload(const SessionSummary& summary, std::string& out) {
  out += R"({"content":)";
  write_text(summary.content, out);
  out += R"(,"from_sequence":)";
  write_int(summary.from_sequence, out);
  out += R"(,"to_sequence":)";
  write_int(summary.to_sequence, out);
  out += '}';
}

// The writer and TurnTerminal::from_json both compare against these two texts, so they are part of
// the log format. Changing either one changes how terminals already in a log are read. The first
// is matched as a prefix, the second as the whole message.
constexpr std::string_view kContextCeiling = "[context ceiling]";
constexpr std::string_view kMaxStepsText = "max steps exhausted";

// The kind name is appended between quotes without escaping, so it must hold no character that
// JSON escapes, and it must be one of the names TurnTerminal::from_json accepts.
void write_payload(const TurnTerminal& terminal, std::string& out) {
  out += R"({"kind":")";
  out += terminal.kind_name();
  out += '"';
  // This kind carries no message, and the reader does not ask for one when it meets it.
  if (terminal.kind != TurnTerminal::Kind::MaxStepsExhausted) {
    out += R"(,"message":)";
    write_text(terminal.message, out);
  }
  // Without the mark these two would read back as a context yield and a step-budget stop.
  const bool verbatim =
      (terminal.kind == TurnTerminal::Kind::Finished &&
       terminal.message.starts_with(kContextCeiling)) ||
      (terminal.kind == TurnTerminal::Kind::Failed && terminal.message == kMaxStepsText);
  // A Finished terminal with the message "[context ceiling] reached" gets the mark, and so does a
  // Failed one whose message is exactly "max steps exhausted". A Failed message of "max steps
  // exhausted early" gets none, because the reader compares the whole text and would not mistake
  // it.
  if (verbatim) out += R"(,"verbatim":true)";
  out += '}';
}

void write_item(const SessionItem& item, std::string& out) {
  out += R"({"kind":")";
  out += item.kind_name();
  out += R"(","payload":)";
  // A new alternative in the item's variant does not compile until it has a write_payload
  // overload. The matching branch in SessionItem::from_json is not enforced that way and must be
  // added by hand, or the new kind is written but refused on reading.
  std::visit([&](const auto& payload) { write_payload(payload, out); }, item.value);
  out += '}';
}

}  // namespace

// Gives code outside this unnamed namespace the same string rule as the writers here. The quotes
// are included, and the text is appended to whatever `out` already holds.
void append_json_string(std::string_view text, std::string& out) {
  write_text(text, out);
}

// Appends one event as a single object with no line break after it, and does not clear `out`. A
// caller that wants one event per line adds the separator itself.
void SessionEvent::write_json(std::string& out) const {
  out += R"({"sequence":)";
  write_int(sequence, out);
  out += R"(,"ts":)";
  x::json::write(Json(ts), out);
  out += R"(,"item":)";
  write_item(item, out);
  out += '}';
}

// The value is made by writing the text and parsing it again, so member names and the leaving out
// of unset members are decided in one place, the writers. The price is a full write and parse per
// call, and ill-formed text is already replaced in the result.
#define AGENT_SESSION_TO_JSON(Type) \
  Json Type::to_json() const {      \
    std::string text;               \
    write_payload(*this, text);     \
    return x::json::parse(text);    \
  }
// The macro suits only types with a write_payload overload. The types after it use writers of
// other names, so their to_json bodies are spelled out.
AGENT_SESSION_TO_JSON(UserMessage)
AGENT_SESSION_TO_JSON(AssistantMessage)
AGENT_SESSION_TO_JSON(ToolResult)
AGENT_SESSION_TO_JSON(RuntimeNotice)
AGENT_SESSION_TO_JSON(SessionSummary)
AGENT_SESSION_TO_JSON(TurnTerminal)
#undef AGENT_SESSION_TO_JSON

Json TokenUsage::to_json() const {
  std::string text;
  write_usage(*this, text);
  return x::json::parse(text);
}

Json SessionToolCall::to_json() const {
  std::string text;
  write_tool_call(*this, text);
  return x::json::parse(text);
}

Json SessionItem::to_json() const {
  std::string text;
  write_item(*this, text);
  return x::json::parse(text);
}

Json SessionEvent::to_json() const {
  std::string text;
  write_json(text);
  return x::json::parse(text);
}

// Events are written in the order they are held, and a session without any gives "events":[]. The
// version number is a literal here, so a change to the layout has to change it by hand.
void Session::write_json(std::string& out) const {
  out += R"({"version":1,"id":)";
  write_text(id().value, out);
  out += R"(,"system_prompt":)";
  write_text(system_prompt(), out);
  out += R"(,"events":[)";
  bool first = true;
  for (const SessionEvent& event : events_) {
    if (!first) out += ',';
    first = false;
    event.write_json(out);
  }
  out += "]}";
}

// The full text and the parsed value exist together for a moment, which counts for a long session.
// Where only text is needed, write_json avoids the second copy.
Json Session::to_json() const {
  std::string text;
  write_json(text);
  return x::json::parse(text);
}

TokenUsage TokenUsage::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "TokenUsage"), path};
  TokenUsage usage;
  // The two arrays are paired by position: index 3 reads "prompt_cache_hit_tokens" into the field
  // of that name. Both must keep the same order, and the loop bound of 5 must match their length,
  // or counts land in the wrong fields.
  int32_t* fields[] = {&usage.prompt_tokens, &usage.completion_tokens, &usage.total_tokens,
                       &usage.prompt_cache_hit_tokens, &usage.prompt_cache_miss_tokens};
  const char* keys[] = {"prompt_tokens", "completion_tokens", "total_tokens",
                        "prompt_cache_hit_tokens", "prompt_cache_miss_tokens"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (const Json* member = reader.member(keys[i], true)) {
      *fields[i] = read_int(*member, reader.at(keys[i]));
    }
  }
  reader.finish();
  return usage;
}

SessionToolCall SessionToolCall::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "SessionToolCall"), path};
  SessionToolCall call;
  // The second argument of member() tells required members (true) from optional ones (false). A
  // field is assigned only when a member comes back, and finish() is called after the last one has
  // been asked for, before the result is returned.
  if (const Json* member = reader.member("id", true))
    call.id = read_string(*member, reader.at("id"));
  if (const Json* member = reader.member("name", true)) {
    call.name = read_string(*member, reader.at("name"));
  }
  if (const Json* member = reader.member("arguments", true)) {
    call.arguments = read_string(*member, reader.at("arguments"));
  }
  reader.finish();
  return call;
}

UserMessage UserMessage::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "UserMessage"), path};
  UserMessage message;
  if (const Json* member = reader.member("content", true)) {
    message.content = halyard_protocol::Content::from_json(*member, reader.at("content"));
  }
  if (const Json* member = reader.member("submission_id", false)) {
    message.submission_id = read_string(*member, reader.at("submission_id"));
  }
  reader.finish();
  return message;
}

AssistantMessage AssistantMessage::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "AssistantMessage"), path};
  AssistantMessage message;
  if (const Json* member = reader.member("content", true)) {
    message.content = read_string(*member, reader.at("content"));
  }
  if (const Json* member = reader.member("tool_calls", true)) {
    // The path of the array is kept so that each call can extend it with its index. An error in
    // the name of the second call is then reported below tool_calls at index 1, not at the message
    // as a whole.
    const std::string calls_path = reader.at("tool_calls");
    const x::json::Array& calls = read_array(*member, calls_path);
    message.tool_calls.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      message.tool_calls.push_back(
          SessionToolCall::from_json(calls[i], json_path_index(calls_path, i)));
    }
  }
  if (const Json* member = reader.member("reasoning_content", false)) {
    message.reasoning_content = read_string(*member, reader.at("reasoning_content"));
  }
  if (const Json* member = reader.member("is_replay", false)) {
    message.is_replay = read_bool(*member, reader.at("is_replay"));
  }
  // The usage may be left out, but once present it has to be complete: TokenUsage::from_json asks
  // for all five counts.
  if (const Json* member = reader.member("usage", false)) {
    message.usage = TokenUsage::from_json(*member, reader.at("usage"));
  }
  reader.finish();
  return message;
}

ToolResult ToolResult::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "ToolResult"), path};
  ToolResult result;
  if (const Json* member = reader.member("tool_call_id", true)) {
    result.tool_call_id = read_string(*member, reader.at("tool_call_id"));
  }
  if (const Json* member = reader.member("tool_name", true)) {
    result.tool_name = read_string(*member, reader.at("tool_name"));
  }
  if (const Json* member = reader.member("content", true)) {
    result.content = halyard_protocol::Content::from_json(*member, reader.at("content"));
  }
  if (const Json* member = reader.member("is_error", true)) {
    result.is_error = read_bool(*member, reader.at("is_error"));
  }
  if (const Json* member = reader.member("brief", false)) {
    result.brief = read_string(*member, reader.at("brief"));
  }
  // Taken as it stands, with no check of its type, since a tool may attach any JSON value.
  if (const Json* member = reader.member("data", false)) result.data = *member;
  reader.finish();
  return result;
}

RuntimeNotice RuntimeNotice::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "RuntimeNotice"), path};
  RuntimeNotice notice;
  if (const Json* member = reader.member("content", true)) {
    notice.content = read_string(*member, reader.at("content"));
  }
  reader.finish();
  return notice;
}

SessionSummary SessionSummary::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "SessionSummary"), path};
  SessionSummary summary;
  if (const Json* member = reader.member("content", true)) {
    summary.content = read_string(*member, reader.at("content"));
  }
  if (const Json* member = reader.member("from_sequence", true)) {
    summary.from_sequence = read_int(*member, reader.at("from_sequence"));
  }
  if (const Json* member = reader.member("to_sequence", true)) {
    summary.to_sequence = read_int(*member, reader.at("to_sequence"));
  }
  reader.finish();
  return summary;
}

// Looks members up by hand instead of through RecordReader, because which ones are needed depends
// on the kind. The mark is read first, as it decides how the finished and failed messages are
// taken; a mark of another type than bool fails before the kind is looked at.
TurnTerminal TurnTerminal::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected object");
  bool verbatim = false;
  if (const Json* member = value.find("verbatim")) {
    const bool* flag = member->if_bool();
    if (!flag) fail(json_path_key(path, "verbatim"), "expected bool");
    verbatim = *flag;
  }
  const Json* kind_member = value.find("kind");
  const std::string* kind = kind_member ? kind_member->if_string() : nullptr;
  if (!kind) fail(json_path_key(path, "kind"), "expected string");
  // Looked up only when a branch calls it, so max_steps_exhausted reads without a message while
  // the other kinds fail on a missing one.
  auto message = [&]() -> std::string {
    const Json* member = value.find("message");
    const std::string* text = member ? member->if_string() : nullptr;
    if (!text) fail(json_path_key(path, "message"), "expected string");
    return *text;
  };
  if (*kind == "finished") {
    std::string text = message();
    // An unmarked finished message of "[context ceiling] reached" becomes a context yield and
    // keeps its full text, prefix included. With "verbatim":true the same message stays finished.
    if (!verbatim && std::string_view(text).starts_with(kContextCeiling)) {
      return context_yield(std::move(text));
    }
    return finished(std::move(text));
  }
  if (*kind == "context_yield") return context_yield(message());
  if (*kind == "aborted") return aborted(message());
  if (*kind == "interrupted") return interrupted(message());
  if (*kind == "max_steps_exhausted") return max_steps_exhausted();
  if (*kind == "failed") {
    std::string text = message();
    // The text is dropped here, as the max-steps kind has no message of its own. Any other failed
    // message, or this one with the mark, stays a failure.
    if (!verbatim && text == kMaxStepsText) return max_steps_exhausted();
    return failed(std::move(text));
  }
  fail(json_path_key(path, "kind"), "unknown terminal kind: " + *kind);
}

// The payload is looked for before the kind, so an object with neither is reported as missing its
// payload. Each payload type converts to a SessionItem on return.
SessionItem SessionItem::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected object");
  const Json* payload = value.find("payload");
  const std::string payload_path = json_path_key(path, "payload");
  if (!payload) fail(payload_path, "expected payload");
  const Json* kind_member = value.find("kind");
  const std::string* kind = kind_member ? kind_member->if_string() : nullptr;
  if (!kind) fail(json_path_key(path, "kind"), "expected string");
  if (*kind == "user") return UserMessage::from_json(*payload, payload_path);
  if (*kind == "assistant") return AssistantMessage::from_json(*payload, payload_path);
  if (*kind == "tool_result") return ToolResult::from_json(*payload, payload_path);
  if (*kind == "runtime_notice") return RuntimeNotice::from_json(*payload, payload_path);
  if (*kind == "summary") return SessionSummary::from_json(*payload, payload_path);
  if (*kind == "terminal") return TurnTerminal::from_json(*payload, payload_path);
  // Unknown members are ignored, but an unknown kind is an error, since nothing here could hold
  // its payload. A log with a kind this reader does not know therefore fails at that event instead
  // of losing it silently.
  fail(json_path_key(path, "kind"), "unknown session item kind: " + *kind);
}

// Decodes one event on its own: how its sequence number relates to the events around it is not
// looked at here. The path grows at each level, so a bad message text is reported below item, then
// payload, then content.
SessionEvent SessionEvent::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "SessionEvent"), path};
  SessionEvent event;
  if (const Json* member = reader.member("sequence", true)) {
    event.sequence = read_int(*member, reader.at("sequence"));
  }
  if (const Json* member = reader.member("ts", true)) {
    event.ts = read_double(*member, reader.at("ts"));
  }
  if (const Json* member = reader.member("item", true)) {
    event.item = SessionItem::from_json(*member, reader.at("item"));
  }
  reader.finish();
  return event;
}

}  // namespace agent_session

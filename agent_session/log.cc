/*
 * Converts a session to and from line-based text: a JSON header line with version, id and system
 * prompt, then one JSON event per line. The writers append to a caller's string or return a new
 * one. Reading goes the other way: the header is classified and matched with the requested id, the
 * events are decoded line by line, and their sequences are checked last. An unfinished final line
 * is tolerated and reported through a flag in the result, while other damage throws.
 */
#include "agent_session/log.h"

#include <cmath>
#include <limits>

#include "agent_session/store.h"
#include "async/fs.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_session::log {

namespace {

// Converting an out-of-range or NaN double to int32_t is undefined behaviour, so those cases are
// settled first. In-range values lose their fraction: 1.9 becomes 1 and is accepted as version 1.
int32_t truncate_version(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// The reader cuts the header at the first newline, so the one added at the end must be the only
// raw newline in this text.
void append_header_line(const SessionId& id, std::string_view system_prompt, std::string& out) {
  out += R"({"version":1,"id":)";
  append_json_string(id.value, out);
  out += R"(,"system_prompt":)";
  append_json_string(system_prompt, out);
  out += "}\n";
}

std::string header_line(const Session& session) {
  std::string out;
  append_header_line(session.id(), session.system_prompt(), out);
  return out;
}

void append_events_jsonl(const EventLog& events, std::string& out) {
  for (const SessionEvent& event : events) {
    event.write_json(out);
    out += '\n';
  }
}

std::string events_jsonl(const EventLog& events) {
  std::string out;
  append_events_jsonl(events, out);
  return out;
}

std::string session_file_text(const Session& session) {
  std::string out;
  append_header_line(session.id(), session.system_prompt(), out);
  append_events_jsonl(session.events(), out);
  return out;
}

// The version is judged before id and system_prompt, so {"version":2} is reported as unsupported
// version 2 even though the other members are missing.
HeaderClass classify_header(const Json& value) {
  if (!value.is_object()) return {HeaderClass::NotHeader{}};
  const Json* version = value.find("version");
  if (!version || !version->is_number()) return {HeaderClass::NotHeader{}};
  const int32_t number = truncate_version(version->as_double());
  if (number != 1) return {HeaderClass::UnsupportedVersion{number}};
  const Json* id = value.find("id");
  const Json* prompt = value.find("system_prompt");
  if (!id || !id->is_string() || !prompt || !prompt->is_string()) {
    return {HeaderClass::NotHeader{}};
  }
  return {HeaderClass::Header{SessionFileHeader{SessionId(id->as_string()), prompt->as_string()}}};
}

// Sequences must run from 1 without gaps or repeats: 1, 2, 4 throws with "expected 3, found 4". An
// empty log passes.
void check_contiguous_sequences(const EventLog& events) {
  int64_t expected = 1;
  for (const SessionEvent& event : events) {
    if (event.sequence != expected) {
      throw SessionFileError("session event log sequence mismatch: expected " +
                             std::to_string(expected) + ", found " +
                             std::to_string(event.sequence));
    }
    ++expected;
  }
}

ParsedSessionFile parse_session_file(const SessionId& id, std::string_view text,
                                     std::string_view file) {
  const std::size_t header_end = text.find('\n');
  const std::string_view header_text = text.substr(0, header_end);
  const std::string_view rest =
      header_end == std::string_view::npos ? std::string_view() : text.substr(header_end + 1);
  // The header gets no leniency: even when it is the unterminated last line, bad UTF-8 or broken
  // JSON in it throws.
  if (const x::utf::Result check = x::utf::validate_utf8(header_text); !check.ok) {
    throw x::utf::InvalidUtf8(check.position);
  }
  Json header_value;
  try {
    header_value = x::json::parse(header_text, 1024);
  } catch (const x::json::ParseError& error) {
    throw SessionFileError("session file for " + id.value +
                           " does not start with a header line: " + error.what());
  }
  HeaderClass header = classify_header(header_value);
  if (const auto* unsupported = std::get_if<HeaderClass::UnsupportedVersion>(&header.value)) {
    throw SessionFileError("session file for " + id.value +
                           " uses unsupported session file version " +
                           std::to_string(unsupported->version) + "; this build reads version 1");
  }
  if (std::holds_alternative<HeaderClass::NotHeader>(header.value)) {
    throw SessionFileError("session file for " + id.value + " does not start with a header record");
  }
  SessionFileHeader& found = std::get<HeaderClass::Header>(header.value).header;
  if (found.id.value != id.value) {
    throw SessionFileError("session header id mismatch: requested " + id.value + ", found " +
                           found.id.value);
  }
  // Taken from the whole text, so a file holding just a header without its newline also counts as
  // unterminated.
  const bool terminated = !text.empty() && text.back() == '\n';

  EventLog events;
  std::size_t start = 0;
  int64_t line_number = 2;
  // The bound includes rest.size() because text ending in a newline leaves an empty last piece,
  // which is skipped as blank before the loop ends.
  while (start <= rest.size()) {
    std::size_t end = rest.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = rest.size();
    const std::string_view line = rest.substr(start, end - start);
    if (!x::text::is_blank(line)) {
      // A torn last line may end inside a multi-byte character, so each line is checked on its
      // own: only the unterminated last one may be dropped.
      std::string reason;
      try {
        Json value = x::json::parse(line, 1024);
        events.push_back_in_place(SessionEvent::from_json(value, ""));
      } catch (const std::exception& error) {
        // An unterminated last line is dropped if it fails to decode; if it decodes, its event is
        // kept.
        if (last && !terminated) break;
        // Invalid UTF-8 takes precedence over the parser's message, so the error names the
        // underlying cause.
        const x::utf::Result check = x::utf::validate_utf8(line);
        reason = check.ok ? error.what() : x::utf::InvalidUtf8(check.position).what();
      }
      if (!reason.empty()) {
        // The header is line 1 of the file.
        std::string where = file.empty() ? "the session log of " + id.value : std::string(file);
        throw SessionFileError("line " + std::to_string(line_number) + " of " + where +
                               " is not a session event: " + reason);
      }
    }
    if (last) break;
    start = end + 1;
    // Blank lines are counted too, which keeps reported numbers in step with the file.
    ++line_number;
  }
  check_contiguous_sequences(events);
  return ParsedSessionFile{
      Session(std::move(found.id), std::move(found.system_prompt), std::move(events)), !terminated};
}

// id is taken by value so that the coroutine still owns it after the wait. The path is copied
// because the read consumes one and error messages need the other.
async::Async<ParsedSessionFile> read_session_file(const store::SessionStore& store, SessionId id) {
  std::string path = store.session_file_path(id);
  std::string read_path = path;
  std::string text = co_await async::fs::read_file(std::move(read_path));
  co_return parse_session_file(id, text, path);
}

}  // namespace agent_session::log

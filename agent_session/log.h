// The session log file: a header line naming the session and its system prompt, then one
// compact JSON line per event. A last line without its line feed is an append that did not
// finish; readers skip it when it does not read as an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_session/session.h"
#include "async/async.h"
#include "x/failure.h"

namespace agent_session::store {
class SessionStore;
}

namespace agent_session::log {

// A log that cannot be taken for the session asked for (header, version, sequence numbers).
class SessionFileError : public x::Failure {
 public:
  using x::Failure::Failure;
};

struct SessionFileHeader {
  SessionId id;
  std::string system_prompt;
};

struct HeaderClass {
  struct Header {
    SessionFileHeader header;
  };
  struct UnsupportedVersion {
    int32_t version = 0;
  };
  struct NotHeader {};
  std::variant<Header, UnsupportedVersion, NotHeader> value;
};

struct ParsedSessionFile {
  Session session;
  bool unterminated = false;  // the text does not end with a line feed
};

// {"version":1,"id":...,"system_prompt":...} and a line feed.
std::string header_line(const Session& session);
void append_header_line(const SessionId& id, std::string_view system_prompt, std::string& out);
// One compact line per event, each with its line feed.
std::string events_jsonl(const EventLog& events);
void append_events_jsonl(const EventLog& events, std::string& out);
// The whole file: header_line, then events_jsonl.
std::string session_file_text(const Session& session);

HeaderClass classify_header(const Json& value);

// Reads the log text of session `id`. Raises SessionFileError for the header and sequence
// checks and for an event line that does not read (except a torn last line, which is dropped):
// "line <n> of <file> is not a session event: <why>", counting the header as line 1; without a
// `file` name the log is named "the session log of <id>". A header line that is not UTF-8
// raises x::utf::InvalidUtf8.
ParsedSessionFile parse_session_file(const SessionId& id, std::string_view text,
                                     std::string_view file = {});

// Raises SessionFileError at the first event whose sequence is not its position (from 1).
void check_contiguous_sequences(const EventLog& events);

// Reads and parses the session's log; a missing log raises the OSError of the open (ENOENT).
async::Async<ParsedSessionFile> read_session_file(const store::SessionStore& store, SessionId id);

}  // namespace agent_session::log

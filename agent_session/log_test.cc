/*
 * Checks the log format from both ends: text written from a Session in memory and text read by
 * parse_session_file. Read cases are mostly put together by hand from a good header and
 * event_line, so that one line can be cut, repeated or misnumbered while the rest stays well
 * formed. The reads ask for session s1, the id in kHeader, so a failure comes from the part a case
 * spoils. Failing reads are told apart by exception type and message text, good ones by event
 * count and the unterminated flag.
 */
#include "agent_session/log.h"

#include <gtest/gtest.h>

#include "halyard_protocol/json_decode.h"
#include "x/json.h"
#include "x/utf.h"

namespace agent_session::log {
namespace {

using halyard_protocol::Content;

// Holds no line feed; a test adds its own, so that it can also read a header that was never
// terminated.
const std::string kHeader = R"({"version":1,"id":"s1","system_prompt":"sys"})";

// One event as the log holds it, without its line feed, so that callers decide whether the line is
// terminated. The timestamp follows the sequence: event 2 is stamped 1002.
std::string event_line(int32_t sequence, std::string text = "hi") {
  SessionEvent event(sequence, UserMessage(Content::text_only(std::move(text))), 1000 + sequence);
  std::string line;
  event.write_json(line);
  return line;
}

TEST(SessionLog, WritesHeaderAndEvents) {
  Session session(SessionId("s1"), "line one\nline two");
  session = session.append(RuntimeNotice("n"), 5);
  // The prompt's line feed must come out as a backslash and an n. Written raw, it would split the
  // header over two lines and the reader would take the second half for an event.
  EXPECT_EQ(header_line(session), R"({"version":1,"id":"s1","system_prompt":"line one\nline two"})"
                                  "\n");
  // The sequence 1 is given by append to the first item; the 5 is the time passed to it above.
  EXPECT_EQ(session_file_text(session),
            header_line(session) + R"({"sequence":1,"ts":5,"item":{"kind":"runtime_notice",)"
                                   R"("payload":{"content":"n"}}})"
                                   "\n");
  // A session without events adds nothing after its header, not even a blank line.
  EXPECT_EQ(events_jsonl(Session(SessionId("s1"), "p").events()), "");
}

// The version is judged before the other fields, so {"version":2} without an id is unsupported
// rather than not a header. A fraction is cut toward zero: 1.5 counts as version 1 and -3.7 is
// reported as -3. A number too large for int32_t, such as 1e300, is held at 2147483647. A version
// that is a string makes it no header, while an unknown key does no harm.
TEST(SessionLog, ClassifiesHeaders) {
  struct Case {
    const char* json;
    int kind;  // 0 header, 1 unsupported, 2 not a header
    int32_t version;
  } cases[] = {
      {R"({"version":1,"id":"a","system_prompt":"p"})", 0, 0},
      {R"({"version":1.5,"id":"a","system_prompt":"p","extra":true})", 0, 0},
      {R"({"version":2,"id":"a","system_prompt":"p"})", 1, 2},
      {R"({"version":2})", 1, 2},
      {R"({"version":-3.7})", 1, -3},
      {R"({"version":1e300})", 1, 2147483647},
      {R"({"version":"1","id":"a","system_prompt":"p"})", 2, 0},
      {R"({"id":"a","system_prompt":"p"})", 2, 0},
      {R"({"version":1,"system_prompt":"p"})", 2, 0},
      {R"({"version":1,"id":"a","system_prompt":3})", 2, 0},
      {R"([1])", 2, 0},
  };
  for (const Case& c : cases) {
    HeaderClass header = classify_header(x::json::parse(c.json));
    // The index follows the order of the alternatives in HeaderClass::value, so changing that
    // order changes what the numbers in the cases mean.
    EXPECT_EQ(static_cast<int>(header.value.index()), c.kind) << c.json;
    if (c.kind == 1) {
      EXPECT_EQ(std::get<HeaderClass::UnsupportedVersion>(header.value).version, c.version);
    }
  }
}

// Covers a first line that is not JSON, one that is JSON but no header record, an unsupported
// version, and a good header for another session.
TEST(SessionLog, HeaderFailuresCarryTheirTexts) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "session file for s1 does not start with a header line: invalid JSON at byte 0"},
      {"nope\n", "session file for s1 does not start with a header line: invalid JSON"},
      {R"({"version":"1","id":"s1","system_prompt":""})", "does not start with a header record"},
      {R"({"version":2})"
       "\n",
       "session file for s1 uses unsupported session file version 2; this build reads version 1"},
      {R"({"version":1,"id":"s2","system_prompt":""})"
       "\n",
       "session header id mismatch: requested s1, found s2"},
  };
  for (const Case& c : cases) {
    try {
      parse_session_file(SessionId("s1"), c.text);
      // Reached only when the read succeeds. An exception of another type is not caught below and
      // fails the test too.
      ADD_FAILURE() << c.text;
    } catch (const SessionFileError& error) {
      // Looks for a part of the message, since some cases leave out its start or the byte offset
      // at its end.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << error.what() << " / " << c.message;
    }
  }
}

// The rule that drops a torn last line is for events. A header without its line feed is still read
// in full, and only the flag tells the difference.
TEST(SessionLog, HeaderOnly) {
  for (bool terminated : {true, false}) {
    ParsedSessionFile parsed =
        parse_session_file(SessionId("s1"), terminated ? kHeader + "\n" : kHeader);
    EXPECT_EQ(parsed.session.last_sequence(), 0);
    EXPECT_TRUE(parsed.session.events().empty());
    EXPECT_EQ(parsed.unterminated, !terminated);
    EXPECT_EQ(parsed.session.system_prompt(), "sys");
  }
  // A carriage return before the line feed is JSON whitespace.
  EXPECT_NO_THROW(parse_session_file(SessionId("s1"), kHeader + "\r\n"));
}

// A last line is dropped only when it both lacks its line feed and does not read. With e2 cut to
// its first 10 bytes, {"sequence, the read gives one event; the same bytes followed by a line feed
// make it fail, because a finished append must be readable.
TEST(SessionLog, TornTailsAndBadLines) {
  const std::string e1 = event_line(1);
  const std::string e2 = event_line(2);
  const std::string e3 = event_line(3, "caf\xc3\xa9");
  // e3 cut inside "é": its last byte is the first half of the two-byte character.
  const std::string torn_utf8 = e3.substr(0, e3.find("\xc3\xa9") + 1);
  struct Case {
    std::string body;
    int events;  // -1: the read fails
    bool unterminated;
  } cases[] = {
      {e1 + "\n" + e2 + "\n", 2, false},
      {e1 + "\n" + e2, 2, true},                             // complete last line, no line feed
      {e1 + "\n" + e2.substr(0, 10), 1, true},               // torn tail dropped
      {e1 + "\n" + torn_utf8, 1, true},                      // torn inside a multi-byte character
      {e1 + "\n" + torn_utf8 + "\n", -1, false},             // the same, terminated, fails
      {e1 + "\n" + e2.substr(0, 10) + "\n", -1, false},      // terminated bad line fails
      {e2.substr(0, 10) + "\n" + e1 + "\n", -1, false},      // bad line in the middle
      {"\n  \t\n" + e1 + "\n\n" + e2 + "\n  \n", 2, false},  // blank lines skipped
      {e1 + "\n" + "{\"sequence\":2}" + "\n", -1, false},    // JSON but not an event
  };
  for (const Case& c : cases) {
    const std::string text = kHeader + "\n" + c.body;
    if (c.events < 0) {
      // Any exception will do here; its type and text are checked in BadLineNamesFileAndLine. The
      // unterminated value of such a case is not looked at.
      EXPECT_ANY_THROW(parse_session_file(SessionId("s1"), text)) << c.body;
      continue;
    }
    ParsedSessionFile parsed = parse_session_file(SessionId("s1"), text);
    EXPECT_EQ(static_cast<int>(parsed.session.events().size()), c.events) << c.body;
    EXPECT_EQ(parsed.unterminated, c.unterminated) << c.body;
  }
}

// A line that does not read is named by its file and line number, the header being line 1 and
// blank lines counted.
TEST(SessionLog, BadLineNamesFileAndLine) {
  const std::string e1 = event_line(1);
  const std::string e3 = event_line(3, "caf\xc3\xa9");
  const std::string torn_utf8 = e3.substr(0, e3.find("\xc3\xa9") + 1);
  struct Case {
    const char* name;
    std::string body;
    std::string file;
    std::string message_start;
  } cases[] = {
      {"not UTF-8", e1 + "\n" + torn_utf8 + "\n", "",
       "line 3 of the session log of s1 is not a session event: invalid UTF-8 at byte " +
           std::to_string(torn_utf8.size() - 1)},
      {"not JSON", e1 + "\n\n  \n{\"seq\n" + e1 + "\n", "/r/s1.jsonl",
       "line 5 of /r/s1.jsonl is not a session event: invalid JSON at byte "},
      {"not an event", e1 + "\n{\"sequence\":2}\n", "/r/s1.jsonl",
       "line 3 of /r/s1.jsonl is not a session event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_session_file(SessionId("s1"), kHeader + "\n" + c.body, c.file);
      ADD_FAILURE() << "no failure";
    } catch (const SessionFileError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
    }
  }
}

// Each line reads well on its own here, so only the check of sequence against position can fail.
// It stops at the first mismatch: in 1, 2, 4 the third event should be 3, and in 1, 1 the second
// should be 2.
TEST(SessionLog, SequencesMustRunFromOne) {
  struct Case {
    std::vector<int32_t> sequences;
    const char* message;
  } cases[] = {
      {{1, 2, 4}, "session event log sequence mismatch: expected 3, found 4"},
      {{0, 1}, "session event log sequence mismatch: expected 1, found 0"},
      {{1, 1}, "session event log sequence mismatch: expected 2, found 1"},
  };
  for (const Case& c : cases) {
    std::string text = kHeader + "\n";
    for (int32_t sequence : c.sequences)
      text += event_line(sequence) + "\n";
    try {
      parse_session_file(SessionId("s1"), text);
      ADD_FAILURE() << c.message;
    } catch (const SessionFileError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(SessionLog, RoundTripKeepsEveryLine) {
  // The items bring what is easily lost in writing: a four-byte character, tool arguments that are
  // JSON inside a JSON string, and optional fields both set and left out.
  Session session(SessionId("s1"), "sys");
  session = session.append(UserMessage(Content::text_only("q \xf0\x9f\x9a\x80")), 1);
  session = session.append(AssistantMessage("a", {{"c1", "read", R"({"p":1})"}}), 2);
  session = session.append(ToolResult("c1", "read", Content::text_only("out"), false, "b"), 3);
  session = session.append(TurnTerminal::finished("done"), 4);
  ParsedSessionFile parsed = parse_session_file(SessionId("s1"), session_file_text(session));
  // Compared as text first, so that a failure prints the lines that differ; the whole sessions are
  // compared after it.
  EXPECT_EQ(events_jsonl(parsed.session.events()), events_jsonl(session.events()));
  EXPECT_EQ(parsed.session, session);
}

TEST(SessionLog, HeaderNeverHoldsInvalidUtf8) {
  // A lone surrogate's bytes in the prompt are written replaced, so the log reads back.
  Session session(SessionId("s1"), std::string("a\xed\xa0\x80z"));
  // The prompt read back is not the one in memory, because the replaced bytes are gone for good.
  // The test therefore asks for valid text that parses, not for equal sessions.
  const std::string text = session_file_text(session);
  EXPECT_TRUE(x::utf::is_valid_utf8(text));
  EXPECT_NO_THROW(parse_session_file(SessionId("s1"), text));
}

}  // namespace
}  // namespace agent_session::log

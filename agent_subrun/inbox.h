// agent_subrun::inbox — the inbox of a child session: a JSON-Lines file ("inbox.jsonl" in the
// child's session directory) to which the parent appends instructions and from which the child
// takes each message once.
//
// Parent:  Message message(parent_session, text);
//          bool posted = co_await post(path, message);   // false: the child has not opened it yet
//          message.receipt() names the message to both sides ("<id>@<from>").
// Child:   co_await open(path);                           // once, before taking anything
//          Reader reader(path);
//          std::vector<Message> fresh = co_await reader.take();   // before each model step
// Lines:   {"v":1,"id":...,"from":...,"kind":"instruction","text":...} and a line feed; decode()
//          reads one, read() every complete and decodable line of a file.
//
// The file is only ever appended to, under an exclusive whole-file lock; readers hold a shared
// one, so a reader never sees half of a line written under the lock and two writers, in one
// process or several, never interleave. A line whose writer died before its line feed is never
// decoded: the next post starts on a fresh line, and a reader ignores a final stretch without one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"
#include "x/failure.h"

namespace agent_subrun::inbox {

// Messages made by this process so far; the last part of every new message's id.
extern int64_t issued;

// How long a post or a read waits for the inbox's lock; any process that can read the file can
// hold it, and no writer of the program's holds it longer than one append.
inline constexpr int64_t lock_wait_ms = 60'000;

// The inbox's lock was held by another process for lock_wait_ms: "the inbox <path> stayed
// locked by another process for 60 s".
class InboxLockError : public x::Failure {
 public:
  using x::Failure::Failure;
};

struct Message {
  std::string id;    // "m<creation ms>-<issued>"
  std::string from;  // the sender's session id
  std::string text;

  // A new message with a fresh id.
  Message(std::string from, std::string text);
  Message(std::string id, std::string from, std::string text);

  // "<id>@<from>": the message's identity on both sides.
  std::string receipt() const { return id + "@" + from; }
};

// The line of a message, its line feed included.
std::string line_of(const Message& message);

// Appends the message's line, starting a fresh line after a cut-off one. False, creating
// nothing, when no inbox exists at `path`. Raises operating-system errors.
async::Async<bool> post(std::string path, Message message);

// Makes the inbox's directory when missing (0700, with parents) and the inbox file when missing
// (0600, empty); an existing inbox keeps its messages.
async::Async<void> open(std::string path);

// The message of one line (without its line feed), or none for a line that is not one.
std::optional<Message> decode(std::string_view line);

// The decodable messages of every complete line of the file, in file order; none when no file
// exists at `path`.
async::Async<std::optional<std::vector<Message>>> read(std::string path);

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // The messages not handed out before, in file order; nothing when the file is missing.
  async::Async<std::vector<Message>> take();

 private:
  std::string path_;
  std::set<std::string> seen_;
};

}  // namespace agent_subrun::inbox

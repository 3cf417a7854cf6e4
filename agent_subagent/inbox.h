// The inbox of a child session: a JSON-Lines file in the child's session directory to which the
// parent appends instructions, and the child's reader that hands each message out once.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "async/async.h"

namespace agent_subagent::inbox {

struct Message {
  std::string id;
  std::string from;  // the sender's session id
  std::string text;

  // "<id>@<from>".
  std::string receipt() const { return id + "@" + from; }
};

// Makes the inbox's directory (0755, with parents) and the inbox file (0644, empty).
async::Async<void> open(std::string path);

// The messages of one inbox line, or nothing for a line that is not one.
std::vector<Message> parse_messages(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // The messages not handed out before, in file order; nothing when the file is missing.
  async::Async<std::vector<Message>> take();

 private:
  std::string path_;
  std::set<std::string> seen_;
};

}  // namespace agent_subagent::inbox

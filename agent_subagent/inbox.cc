/*
 * Creates a message file, parses its lines and hands out the messages not seen before.
 * Reader::take reads the whole file on each call and filters by receipt in memory, so a new Reader
 * over the same file starts again from the first message.
 */
#include "agent_subagent/inbox.h"

#include "async/fs.h"
#include "async/os_error.h"
#include "x/json.h"
#include "x/path.h"

namespace agent_subagent::inbox {

async::Async<void> open(std::string path) {
  std::string dir = x::path::Path::dirname(path);
  if (!dir.empty()) co_await async::fs::mkdir(std::move(dir), 0755, true, true);
  async::io::Data empty{std::string_view()};
  // An existing file is emptied, so this has to run before the first message is appended.
  co_await async::fs::write_file(std::move(path), std::move(empty),
                                 async::fs::CreateMode::CreateOrTruncate, 0644,
                                 async::fs::SyncMode::NoSync, false);
}

std::vector<Message> parse_messages(std::string_view text) {
  std::vector<Message> messages;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Advanced before parsing, so that the continue statements below move on to the next line.
    start = end + 1;
    x::json::Json value;
    try {
      value = x::json::parse(line);
    } catch (const x::json::ParseError&) {
      // A line cut short by an append in progress is skipped too; take reads the file afresh next
      // time and can find it whole.
      continue;
    }
    const x::json::Json* id = value.find("id");
    const x::json::Json* from = value.find("from");
    const x::json::Json* body = value.find("text");
    if (id == nullptr || from == nullptr || body == nullptr || !id->is_string() ||
        !from->is_string() || !body->is_string()) {
      continue;
    }
    messages.push_back(Message{id->as_string(), from->as_string(), body->as_string()});
  }
  return messages;
}

async::Async<std::vector<Message>> Reader::take() {
  std::string text;
  bool missing = false;
  try {
    std::string path = path_;
    text = co_await async::fs::read_file(std::move(path));
  } catch (const async::os_error::OSError& error) {
    // Only a file that does not exist means no messages; other read errors reach the caller.
    if (!error.is_ENOENT()) throw;
    missing = true;
  }
  std::vector<Message> fresh;
  if (missing) co_return fresh;
  for (Message& message : parse_messages(text)) {
    // insert reports true only for a receipt not yet in the set. The sender is part of it, so
    // "1@a" and "1@b" are two messages.
    if (seen_.insert(message.receipt()).second) fresh.push_back(std::move(message));
  }
  co_return fresh;
}

}  // namespace agent_subagent::inbox

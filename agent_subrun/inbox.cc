#include "agent_subrun/inbox.h"

#include "async/fs.h"
#include "async/os_error.h"
#include "platform/clock.h"
#include "x/failure.h"
#include "x/json.h"
#include "x/path.h"
#include "x/utf.h"

namespace agent_subrun::inbox {

int64_t issued = 0;

namespace {

// Runs `body` on a file it opened and locked, releasing the lock and closing the file on every
// path; a failure to release cannot be reported and the close drops the lock anyway. The lock is
// out of every script's reach (platform/state_locks.h); the wait is bounded all the same.
template <class Body>
auto under_lock(async::fs::File& file, bool exclusive, const std::string& path, Body body)
    -> decltype(body()) {
  try {
    const bool locked = co_await file.lock_state_within(exclusive, lock_wait_ms);
    if (!locked) {
      throw InboxLockError("the inbox " + path + " stayed locked by another process for " +
                           std::to_string(lock_wait_ms / 1000) + " s");
    }
    auto result = co_await body();
    file.unlock();
    file.close();
    co_return result;
  } catch (...) {
    file.unlock();
    file.close();
    throw;
  }
}

// The inbox lives in the child's session directory, where the child (or what it runs) may put
// something else in its place: only a regular file named directly is an inbox, so a post never
// writes through a link and neither side waits on a FIFO. Appends always go to the end.
async::Async<async::fs::File> open_inbox(std::string path, async::fs::Mode mode,
                                         async::fs::CreateMode create) {
  std::optional<async::fs::File> file =
      co_await async::fs::open_regular(path, mode, mode != async::fs::Mode::ReadOnly, create, 0600);
  if (!file) throw x::Failure("the inbox " + path + " is not a regular file");
  co_return std::move(*file);
}

// "m<wall ms>-<n>". Built by appending: g++ 12 reports a false overlap (-Wrestrict) for the
// literal-plus-string form.
std::string fresh_id() {
  std::string id = "m";
  id += std::to_string(platform::clock::wall_ms());
  id += '-';
  id += std::to_string(++issued);
  return id;
}

}  // namespace

Message::Message(std::string from, std::string text)
    : id(fresh_id()), from(std::move(from)), text(std::move(text)) {}

Message::Message(std::string id, std::string from, std::string text)
    : id(std::move(id)), from(std::move(from)), text(std::move(text)) {}

std::string line_of(const Message& message) {
  x::json::Json value = x::json::Json::object({{"v", 1},
                                               {"id", message.id},
                                               {"from", message.from},
                                               {"kind", "instruction"},
                                               {"text", message.text}});
  return x::json::to_string(value) + "\n";
}

async::Async<bool> post(std::string path, Message message) {
  std::string probe = path;
  bool exists = co_await async::fs::exists(std::move(probe));
  if (!exists) co_return false;
  std::string opening = path;
  async::fs::File file = co_await open_inbox(std::move(opening), async::fs::Mode::ReadWrite,
                                             async::fs::CreateMode::OpenExisting);
  std::string line = line_of(message);
  auto append = [&]() -> async::Async<bool> {
    int64_t size = co_await file.size();
    if (size > 0) {
      std::string last = co_await file.read_exactly_at(1, size - 1);
      if (last != "\n") line.insert(line.begin(), '\n');
    }
    co_await file.write(async::io::Data(std::string_view(line)));
    co_return true;
  };
  co_return co_await under_lock(file, true, path, append);
}

async::Async<void> open(std::string path) {
  std::string dir = x::path::Path::dirname(path);
  if (!dir.empty()) {
    try {
      co_await async::fs::mkdir(std::move(dir), 0700, true, true);
    } catch (const async::os_error::OSError&) {
      // The open below names the real problem when the directory is missing.
    }
  }
  async::fs::File file = co_await open_inbox(std::move(path), async::fs::Mode::WriteOnly,
                                             async::fs::CreateMode::CreateIfMissing);
  file.close();
}

std::optional<Message> decode(std::string_view line) {
  if (!x::utf::validate_utf8(line).ok) return std::nullopt;
  x::json::Json value;
  try {
    value = x::json::parse(line, 1024);
  } catch (const x::json::ParseError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const x::json::Json* version = value.find("v");
  if (version == nullptr || !version->is_number() || version->as_double() != 1.0) {
    return std::nullopt;
  }
  const x::json::Json* id = value.find("id");
  const x::json::Json* from = value.find("from");
  const x::json::Json* kind = value.find("kind");
  const x::json::Json* text = value.find("text");
  for (const x::json::Json* field : {id, from, kind, text}) {
    if (field == nullptr || !field->is_string()) return std::nullopt;
  }
  if (kind->as_string() != "instruction") return std::nullopt;
  return Message(id->as_string(), from->as_string(), text->as_string());
}

async::Async<std::optional<std::vector<Message>>> read(std::string path) {
  std::optional<async::fs::File> opened;
  try {
    std::string opening = path;
    opened.emplace(co_await open_inbox(std::move(opening), async::fs::Mode::ReadOnly,
                                       async::fs::CreateMode::OpenExisting));
  } catch (const async::os_error::OSError& error) {
    if (!error.is_ENOENT()) throw;
  }
  if (!opened) co_return std::nullopt;
  async::fs::File& file = *opened;
  auto whole = [&]() -> async::Async<std::string> { co_return co_await file.read_all(); };
  std::string bytes = co_await under_lock(file, false, path, whole);
  std::vector<Message> messages;
  size_t start = 0;
  // A final stretch without its line feed is a line still being written, or one whose writer
  // died: it is never decoded.
  for (size_t end = bytes.find('\n'); end != std::string::npos;
       start = end + 1, end = bytes.find('\n', start)) {
    if (end == start) continue;
    if (std::optional<Message> message =
            decode(std::string_view(bytes).substr(start, end - start))) {
      messages.push_back(std::move(*message));
    }
  }
  co_return messages;
}

async::Async<std::vector<Message>> Reader::take() {
  std::string path = path_;
  std::optional<std::vector<Message>> messages = co_await read(std::move(path));
  std::vector<Message> fresh;
  if (!messages) co_return fresh;
  for (Message& message : *messages) {
    if (seen_.insert(message.receipt()).second) fresh.push_back(std::move(message));
  }
  co_return fresh;
}

}  // namespace agent_subrun::inbox

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>

#include "agent_session/internal/file_jobs.h"
#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "x/json.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_session::store {

using async::Async;
using async::os_error::OSError;
using namespace internal;

// ---- listings and titles ----

int stamped_newest_first(const StampedListing& a, const StampedListing& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds ? -1 : 1;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds ? -1 : 1;
  return 0;
}

Async<std::vector<SessionId>> SessionStore::list() const {
  // A root that a repository moved elsewhere is refused here as where sessions are written, so
  // a listing never shows another place's sessions as the workspace's.
  auto check = [this] { refuse_moved_root_now(root); };
  co_await run_job(std::move(check), "@fs.stat()");
  std::vector<std::string> names;
  for (bool given_back = false;; given_back = true) {
    bool refused = false;
    try {
      std::string dir = sessions_dir();
      names = co_await async::fs::readdir(std::move(dir), true, false, true);
    } catch (const OSError& error) {
      if (!error.is_ENOENT() && error.error_number != EACCES) throw;
      refused = error.error_number == EACCES;
    }
    if (!refused) break;
    // A folder a child's script closed is given back; one the user closed is named.
    auto give = [&] {
      if (given_back || !give_back_noted()) raise_refused("list", sessions_dir(), O_RDONLY, EACCES);
    };
    co_await run_job(std::move(give), "@fs.readdir()");
  }
  std::vector<SessionId> ids;
  ids.reserve(names.size());
  for (std::string& name : names)
    ids.emplace_back(std::move(name));
  co_return ids;
}

namespace {

bool only_claimed_now(const SessionStore& store, const SessionId& id) {
  std::string dir;
  try {
    dir = store.session_dir(id);
  } catch (const SessionIdError&) {
    return false;
  }
  std::vector<std::string> names;
  try {
    names = names_in(dir);
  } catch (const OSError&) {
    return false;
  } catch (const StoreAccessError&) {
    return false;
  }
  bool claim = false;
  for (const std::string& name : names) {
    if (name == claim_file_name || name == accepted_claim_file_name) {
      claim = true;
    } else if (name != lock_file_name && name != ignore_file_name) {
      return false;
    }
  }
  return claim;
}

std::optional<std::string> title_now(const std::string& path) {
  std::string text;
  try {
    text = read_file_now(path);
  } catch (const OSError& error) {
    if (error.is_ENOENT()) return std::nullopt;
    throw;
  }
  if (const x::utf::Result check = x::utf::validate_utf8(text); !check.ok) {
    throw x::utf::InvalidUtf8(check.position);
  }
  const std::string_view title = x::text::trim(text);
  if (title.empty()) throw SessionStoreError("session title must not be blank");
  return std::string(title);
}

// Reads the log line by line without decoding the header.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; the rest of the file as a last line; nothing at the
  // end or on a read error.
  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      const std::size_t newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        line.append(buffer_, start_, newline - start_);
        start_ = newline + 1;
        return line;
      }
      line.append(buffer_, start_, std::string::npos);
      buffer_.clear();
      start_ = 0;
      if (!fill()) {
        if (line.empty()) return std::nullopt;
        return line;
      }
    }
  }

  // Skips past the next line feed without keeping the text; false at the end.
  bool skip_line() {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        start_ = newline + 1;
        return true;
      }
      buffer_.clear();
      start_ = 0;
      if (!fill()) return false;
    }
  }

 private:
  bool fill() {
    buffer_.resize(65536);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buffer_.clear();
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// Whether a failed call was refused for want of rights.
bool is_refusal(int err) {
  return err == EACCES || err == EPERM;
}

// The first prompt of the log at `path`; where the log cannot be opened for want of rights,
// "" with the refusal's error number in `refused`, when given.
std::string first_prompt_now(const std::string& path, int* refused = nullptr) {
  const int fd = ::open(async::os_path::encode(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (refused && is_refusal(errno)) *refused = errno;
    return {};
  }
  Fd file(fd);
  LineReader reader(fd);
  if (!reader.skip_line()) return {};
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> line = reader.next();
    if (!line) return {};
    if (is_blank(*line)) continue;
    SessionEvent event;
    try {
      event = SessionEvent::from_json(x::json::parse(*line, 1024), "");
    } catch (const std::exception&) {
      return {};
    }
    if (const UserMessage* user = event.item.if_user()) {
      std::string text = user->content.text();
      if (is_blank(text)) {
        for (const halyard_protocol::ContentPart& part : user->content.parts) {
          if (!part.if_text()) return "[Image]";
        }
      }
      return text;
    }
  }
  return {};
}

// What a listing knows of a session whose files it was refused: the first refusal, in the words
// of the store's other refusals (refusal_line), and nothing more for the reads after it.
class Refusal {
 public:
  void note(const std::string& path, int err) {
    if (text_.empty()) text_ = refusal_line("read", path, O_RDONLY, err);
  }
  void note(const StoreAccessError& refusal) {
    if (text_.empty()) text_ = refusal.what();
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The session's title; none where its file cannot be read for want of rights, noted.
std::optional<std::string> title_unless_refused(const std::string& path, Refusal& refusal) {
  try {
    return title_now(path);
  } catch (const StoreAccessError& refused) {
    refusal.note(refused);
    return std::nullopt;
  }
}

}  // namespace

Async<bool> SessionStore::only_claimed(SessionId id) const {
  bool result = false;
  auto job = [&] { result = only_claimed_now(*this, id); };
  co_await run_job(std::move(job), "@fs.readdir()");
  co_return result;
}

Async<std::string> first_prompt_in_log(std::string path) {
  std::string result;
  auto job = [&] { result = first_prompt_now(path); };
  co_await run_job(std::move(job), "@fs.open()");
  co_return result;
}

Async<std::optional<std::string>> SessionStore::title(SessionId id) const {
  const std::string path = title_path(id);
  std::optional<std::string> result;
  auto job = [&] { result = title_now(path); };
  co_await run_job(std::move(job), "@fs.open()");
  co_return result;
}

Async<std::vector<SessionListing>> SessionStore::listings() const {
  std::vector<SessionId> ids = co_await list();
  std::vector<StampedListing> stamped;
  std::vector<SessionListing> unstamped;
  auto job = [&] {
    for (SessionId& id : ids) {
      std::string path;
      try {
        path = session_file_path(id);
      } catch (const SessionIdError&) {
        continue;
      }
      // A session the user closed (chmod 000 of its folder, log or title) keeps its row with what
      // can be read of it, and names what cannot; the other sessions are listed all the same.
      Refusal refusal;
      struct stat st;
      if (::stat(async::os_path::encode(path).c_str(), &st) == 0) {
        int refused = 0;
        std::string prompt = first_prompt_now(path, &refused);
        if (refused) refusal.note(path, refused);
        std::optional<std::string> title = title_unless_refused(title_path(id), refusal);
        stamped.push_back(StampedListing{
            SessionListing{std::move(id), static_cast<int64_t>(st.st_mtim.tv_sec),
                           std::move(prompt), std::move(title), refusal.take()},
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)});
        continue;
      }
      const int err = errno;
      if (err == ENOENT && only_claimed_now(*this, id)) continue;
      if (is_refusal(err)) refusal.note(path, err);
      std::optional<std::string> title = title_unless_refused(title_path(id), refusal);
      unstamped.push_back(
          SessionListing{std::move(id), std::nullopt, {}, std::move(title), refusal.take()});
    }
  };
  co_await run_job(std::move(job), "@fs.readdir()");
  std::stable_sort(stamped.begin(), stamped.end(),
                   [](const auto& a, const auto& b) { return stamped_newest_first(a, b) < 0; });
  std::vector<SessionListing> rows;
  rows.reserve(stamped.size() + unstamped.size());
  for (StampedListing& entry : stamped)
    rows.push_back(std::move(entry.row));
  for (SessionListing& row : unstamped)
    rows.push_back(std::move(row));
  co_return rows;
}

}  // namespace agent_session::store

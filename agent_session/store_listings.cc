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
#include "platform/regular_file.h"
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
  for (GiveBacks give_backs;;) {
    int failed = 0;
    try {
      std::string dir = sessions_dir();
      names = co_await async::fs::readdir(std::move(dir), true, false, true);
    } catch (const OSError& error) {
      if (!error.is_ENOENT() && error.error_number != EACCES && error.error_number != ENOTDIR)
        throw;
      if (!error.is_ENOENT()) failed = error.error_number;
    }
    if (failed == 0) break;
    // A folder a child's script closed is given back; one the user closed is named, and so is a
    // sessions "folder" that is none.
    auto name = [&] {
      struct stat st;
      const std::string path = sessions_dir();
      if (failed == ENOTDIR && ::lstat(async::os_path::encode(path).c_str(), &st) == 0 &&
          !S_ISDIR(st.st_mode)) {
        throw SessionStoreError("cannot list " + path + ": not a folder (" + kind_of(st.st_mode) +
                                ")");
      }
      if (failed == ENOTDIR) raise_errno(failed, "@fs.readdir()", path);
      if (!give_backs.retry()) raise_refused("list", path, O_RDONLY, EACCES);
    };
    co_await run_job(std::move(name), "@fs.readdir()");
  }
  std::vector<SessionId> ids;
  ids.reserve(names.size());
  for (std::string& name : names)
    ids.emplace_back(std::move(name));
  co_return ids;
}

namespace {

// Whether the session folder open as `folder` holds claim bookkeeping alone (a child's session
// on its way); false where it cannot be listed.
bool only_claimed_at(int folder) {
  std::vector<std::string> names;
  if (!names_at(folder, names)) return false;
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

// The most of a log the search for its first prompt reads, its header included: the longest line
// the session's records hold (a prompt with images) with room to spare, so that a log that is one
// endless line costs no more.
constexpr int64_t first_prompt_scan_bytes = int64_t{64} << 20;

// Reads the log line by line without decoding the header, at most first_prompt_scan_bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; the rest of the file as a last line; nothing at the
  // end, past the bound or on a read error.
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
        if (line.empty() || beyond_bound_) return std::nullopt;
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
    if (read_ >= first_prompt_scan_bytes) {
      beyond_bound_ = true;
      return false;
    }
    if (!job_still_wanted()) throw JobCancelled{};
    buffer_.resize(65536);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buffer_.clear();
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(n));
      read_ += n;
      return true;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  int64_t read_ = 0;
  bool beyond_bound_ = false;
};

// Whether a failed call was refused for want of rights.
bool is_refusal(int err) {
  return err == EACCES || err == EPERM;
}

// What a listing knows of a session it could not read whole: the first failure, in the words of
// the store's other errors, and nothing more for the reads after it.
class Problem {
 public:
  void note(const std::string& text) {
    if (text_.empty()) text_ = text;
  }
  void note_failure(const std::string& path, int err) {
    if (!text_.empty()) return;
    text_ = is_refusal(err)
                ? refusal_line("read", path, O_RDONLY, err)
                : "cannot read " + path + " (" + async::os_error::errno_to_string(err) + ")";
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The first prompt of the log open as `fd`.
std::string first_prompt_in(int fd) {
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

// The first prompt of the log `name` in the folder open as `dir_fd` (AT_FDCWD: the log at the path
// `name`), which is opened only where it is a regular file named directly; "" where it cannot be
// read, the failure noted.
std::string first_prompt_at(int dir_fd, const std::string& name, const std::string& path,
                            Problem& problem) {
  const std::string encoded = async::os_path::encode(name);
  platform::RegularFile found;
  const int fd = platform::open_regular_file_at(dir_fd, encoded.c_str(),
                                                O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0, found);
  if (fd >= 0) {
    Fd file(fd);
    return first_prompt_in(file.fd);
  }
  const int err = errno;
  struct stat seen;
  if ((fd == platform::open_not_regular || err == ELOOP) &&
      ::fstatat(dir_fd, encoded.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
    problem.note("cannot read " + path + ": not a regular file (" + kind_of(seen.st_mode) + ")");
  } else if (fd == -1 && err != ENOENT) {
    problem.note_failure(path, err);
  }
  return {};
}

// The title held by the title file of the session folder open as `dir_fd` (its path `path`);
// none where there is none. A title that cannot be read, is not UTF-8 or is blank gives none, and
// `problem` the one line that says why.
std::optional<std::string> title_at(int dir_fd, const std::string& path, std::string& problem) {
  std::string text;
  switch (read_store_file_now(dir_fd, std::string(title_file_name), path, max_title_bytes, text,
                              problem)) {
    case StoreRead::done:
      break;
    case StoreRead::missing:
      problem.clear();
      return std::nullopt;
    default:
      return std::nullopt;
  }
  if (!x::utf::validate_utf8(text).ok) {
    problem = "cannot read " + path + ": the title is not UTF-8 text";
    return std::nullopt;
  }
  const std::string_view title = x::text::trim(text);
  if (title.empty()) {
    problem = "cannot read " + path + ": the title is blank";
    return std::nullopt;
  }
  return std::string(title);
}

// What a listing gathers, entry by entry.
struct Gathered {
  std::vector<StampedListing> stamped;
  std::vector<SessionListing> unstamped;
  std::vector<std::string> skipped;
};

// Lists the entry `id` of the sessions folder open as `sessions`: a session folder gets its row,
// any other entry a line in `skipped`. Nothing is followed out of the folder.
void gather_entry(const SessionStore& store, int sessions, SessionId id, Gathered& gathered) {
  const std::string dir = store.sessions_dir() + "/" + id.value;
  try {
    validate_session_id(id);
  } catch (const SessionIdError& error) {
    gathered.skipped.push_back("skipped " + dir + ": " + error.what());
    return;
  }
  const std::string name = async::os_path::encode(id.value);
  const std::string log_name = session_file_name(id);
  const std::string log = dir + "/" + log_name;
  Problem problem;
  struct stat seen;
  if (::fstatat(sessions, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the folder was listed; or a sessions folder this user may list but not search.
    if (errno == ENOENT) return;
    problem.note_failure(log, errno);
    gathered.unstamped.push_back(
        SessionListing{std::move(id), std::nullopt, {}, {}, problem.take()});
    return;
  }
  if (!S_ISDIR(seen.st_mode)) {
    gathered.skipped.push_back("skipped " + dir + ": " + not_a_session_folder(seen.st_mode));
    return;
  }
  // O_PATH needs no right on the folder: one its user closed keeps its row, its reads refused.
  const Fd folder(::openat(sessions, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) {
    // Replaced since it was looked at: by what, the next listing says.
    if (errno != ENOENT) gathered.skipped.push_back("skipped " + dir + ": not a session folder");
    return;
  }
  const std::string title_path = dir + "/" + std::string(title_file_name);
  std::string title_problem;
  struct stat st;
  const bool logged =
      ::fstatat(folder.fd, async::os_path::encode(log_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int err = logged ? 0 : errno;
  if (logged && S_ISREG(st.st_mode)) {
    std::string prompt = first_prompt_at(folder.fd, log_name, log, problem);
    std::optional<std::string> title = title_at(folder.fd, title_path, title_problem);
    problem.note(title_problem);
    gathered.stamped.push_back(StampedListing{
        SessionListing{std::move(id), static_cast<int64_t>(st.st_mtim.tv_sec), std::move(prompt),
                       std::move(title), problem.take()},
        static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)});
    return;
  }
  if (logged) {
    problem.note("cannot read " + log + ": not a regular file (" + kind_of(st.st_mode) + ")");
  } else if (err != ENOENT) {
    problem.note_failure(log, err);
  } else if (only_claimed_at(folder.fd)) {
    return;
  }
  std::optional<std::string> title = title_at(folder.fd, title_path, title_problem);
  problem.note(title_problem);
  gathered.unstamped.push_back(
      SessionListing{std::move(id), std::nullopt, {}, std::move(title), problem.take()});
}

}  // namespace

Async<bool> SessionStore::only_claimed(SessionId id) const {
  bool result = false;
  auto job = [&] {
    std::string dir;
    try {
      dir = session_dir(id);
    } catch (const SessionIdError&) {
      return;
    }
    const Fd folder(
        ::open(async::os_path::encode(dir).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    result = folder.fd >= 0 && only_claimed_at(folder.fd);
  };
  co_await run_job(std::move(job), "@fs.readdir()");
  co_return result;
}

Async<std::string> first_prompt_in_log(std::string path) {
  std::string result;
  auto job = [&] {
    Problem ignored;
    result = first_prompt_at(AT_FDCWD, path, path, ignored);
  };
  co_await run_job(std::move(job), "@fs.open()");
  co_return result;
}

Async<std::optional<std::string>> SessionStore::title(SessionId id) const {
  const std::string dir = session_dir(id);
  const std::string path = title_path(id);
  std::optional<std::string> result;
  auto job = [&] {
    const Fd folder = open_session_folder_if_there_now(dir);
    if (folder.fd < 0) return;
    std::string problem;
    result = title_at(folder.fd, path, problem);
    if (!problem.empty()) throw SessionStoreError(problem);
  };
  co_await run_job(std::move(job), "@fs.open()");
  co_return result;
}

Async<SessionListings> SessionStore::listings() const {
  std::vector<SessionId> ids = co_await list();
  Gathered gathered;
  auto job = [&] {
    const Fd sessions(
        ::open(async::os_path::encode(sessions_dir()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Gone since it was listed: no sessions.
    if (sessions.fd < 0) return;
    for (SessionId& id : ids) {
      if (!job_still_wanted()) throw JobCancelled{};
      gather_entry(*this, sessions.fd, std::move(id), gathered);
    }
  };
  co_await run_job(std::move(job), "@fs.readdir()");
  std::stable_sort(gathered.stamped.begin(), gathered.stamped.end(),
                   [](const auto& a, const auto& b) { return stamped_newest_first(a, b) < 0; });
  SessionListings listings;
  listings.rows.reserve(gathered.stamped.size() + gathered.unstamped.size());
  for (StampedListing& entry : gathered.stamped)
    listings.rows.push_back(std::move(entry.row));
  for (SessionListing& row : gathered.unstamped)
    listings.rows.push_back(std::move(row));
  listings.skipped = std::move(gathered.skipped);
  co_return listings;
}

}  // namespace agent_session::store

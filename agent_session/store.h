// The durable session store: one directory per session under a session root, holding the
// session's JSON-Lines log, its lock file, claim files, title and side files.
//
// Writers of a session take its exclusive lock (flock on "session.lock", a new descriptor per
// use, behind an in-process async mutex keyed by the lock path so that tasks of one process
// wait without holding a worker thread), check that the caller's in-memory session still matches
// the log, and append one line with data-synchronized writes. A store remembers, per session,
// the value and file fingerprint it last wrote or read, so an append with the value returned by
// the previous append does not read the log again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agent_session/log.h"
#include "agent_session/session.h"
#include "async/async.h"
#include "halyard_protocol/job.h"
#include "x/failure.h"

namespace agent_session::store {

inline constexpr std::string_view session_dir_name = "sessions";
inline constexpr std::string_view lock_file_name = "session.lock";
// In each session directory: keeps the directory out of git (session_dir_ignore_text).
inline constexpr std::string_view ignore_file_name = ".gitignore";
inline constexpr std::string_view claim_file_name = "claim.json";
inline constexpr std::string_view accepted_claim_file_name = "claim.accepted";
inline constexpr std::string_view title_file_name = "session-title";
// The lease a delegated general run holds in "<workspace>/.halyard", the default session root.
inline constexpr std::string_view general_child_lock_file_name = "general-child.lock";
// The name of the default session root below the workspace, the program's own folder.
inline constexpr std::string_view default_root_name = ".halyard";
// The ".gitignore" the store writes in a root named ".halyard" that has none: the program's own
// entries by name, itself among them, so that the project's files in the root (skills) stay
// visible to git whenever they arrive.
std::string session_root_ignore_text();
// The directory in each session directory that belongs to the session's tools and children, not
// to the store: scripts, call files and the results of child runs go there.
inline constexpr std::string_view scratch_dir_name = "scratch";
// Whether `place`, a path below `root` in the same form (both canonical, say), is one of the
// store's own entries, which nothing but the store may write: the sessions directory and
// everything in it but the sessions' scratch directories, and, in a root named ".halyard", its
// ignore file and the delegated run's lease. Every other path below a root, a folder of the
// user's given as the root, is the user's.
bool is_store_entry(std::string_view root, std::string_view place);
// The ".gitignore" in each session directory, whatever the root: everything in the directory is
// the program's, and none of it shows in git, while the files of a folder of the user's given as
// the root (a "sessions" folder of theirs included) stay as visible as they were.
inline constexpr std::string_view session_dir_ignore_text =
    "# a session of halyard's; git ignores all of it\n*\n";

// A session id that no path may be built from.
class SessionIdError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// The in-memory session no longer matches its log: "stale session snapshot for <id>".
class StaleSessionError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// The other refusals of the store: claims, forks, titles, predictions.
class SessionStoreError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// A session's lock another process kept for session_lock_wait_ms: "could not lock the session:
// another process has held <lock file> for 60 s". Every holder of the store's own keeps it for a
// few file operations; a longer hold is a process that should not have it.
class SessionLockError : public SessionStoreError {
 public:
  using SessionStoreError::SessionStoreError;
};
inline constexpr int64_t session_lock_wait_ms = 60'000;

// A file of the store that cannot be opened for want of rights, even after halyard gave its own
// files back their modes: "cannot open <path> (Permission denied): ...".
class StoreAccessError : public SessionStoreError {
 public:
  using SessionStoreError::SessionStoreError;
};

// The longest id whose log, "halyard_session-<id>.jsonl.tmp" while it is rewritten, still fits
// the 255 bytes a file name may have.
inline constexpr std::size_t max_session_id_bytes = 229;

// The most the store reads of a session's log, and of its title file. Every file of the store is
// read only where it is a regular file named directly, and never past its bound: a repository
// can commit a link to /dev/zero, or a huge file, where a log or a title belongs.
inline constexpr int64_t max_log_bytes = int64_t{1} << 30;
inline constexpr int64_t max_title_bytes = int64_t{64} << 10;

// Raises SessionIdError for an empty id, path separators, NUL, "." and "..", and an id longer
// than max_session_id_bytes.
void validate_session_id(const SessionId& id);
// "halyard_session-<id>.jsonl"; no validation.
std::string session_file_name(const SessionId& id);

// One state of a log file. Device and inode are part of it, so a log replaced by a rename with
// the same size and times does not pass for the one this process wrote.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mtime_seconds = 0;
  int32_t mtime_nanoseconds = 0;
  int64_t ctime_seconds = 0;
  int32_t ctime_nanoseconds = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileFingerprint&) const = default;
};

struct DurableMark {
  Session session;
  FileFingerprint fingerprint;
};

struct SessionClaim {
  struct Claimed {
    std::string token;
  };
  struct Taken {};
  std::variant<Claimed, Taken> value;

  bool claimed() const noexcept { return value.index() == 0; }
  const std::string* token() const noexcept {
    const Claimed* claim = std::get_if<Claimed>(&value);
    return claim ? &claim->token : nullptr;
  }
};

struct SessionListing {
  SessionId id;
  std::optional<int64_t> updated_at;  // seconds since the epoch of the log's last change
  std::string first_prompt;
  std::optional<std::string> title;
  // Where the session's log or title could not be read, the first such failure in one line, as
  // the store's errors word it: "cannot read <path> (Permission denied): <cause>", "cannot read
  // <path>: not a regular file (a FIFO)", "cannot read <path>: the title is blank"; the row then
  // holds what the other reads gave. Empty where everything read.
  std::string unreadable = {};
  bool operator==(const SessionListing&) const = default;
};

// A listing of the store: one row per session, and one line per entry of the sessions folder that
// is no session and was passed over: "skipped <path>: not a session folder (a link)".
struct SessionListings {
  std::vector<SessionListing> rows;
  std::vector<std::string> skipped;
};

struct StampedListing {
  SessionListing row;
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
};

// Sort comparison: the later modification time first; equal times compare equal.
int stamped_newest_first(const StampedListing& a, const StampedListing& b);

class SessionStore {
 public:
  explicit SessionStore(std::string root) : root(std::move(root)) {}

  std::string root;
  // What this process last wrote or read durably, by session id. Changed on the loop thread only.
  std::unordered_map<std::string, DurableMark> marks;

  // Layout. Every operation taking an id validates it first (SessionIdError).
  std::string sessions_dir() const;
  std::string session_dir(const SessionId& id) const;
  // [session dir, sessions dir, root]: the directories to sync after a file in the session
  // directory was created or replaced.
  std::vector<std::string> session_dir_chain(const SessionId& id) const;
  std::string session_file_path(const SessionId& id) const;
  std::string session_file(const SessionId& id) const { return session_file_path(id); }
  std::string lock_path(const SessionId& id) const;
  async::Async<bool> exists(SessionId id) const;

  // Appends the item as the session's next event, stamped now, and returns the new session.
  // Raises StaleSessionError when the log no longer matches `session`.
  async::Async<Session> append(Session session, SessionItem item);
  // The stored session, read under the shared lock.
  async::Async<Session> load(SessionId id);
  // The session as its log holds it now: `session` itself while the log is as this store last
  // left it for that very value (one status query), else the log read again. A session without
  // a log yet is returned as it is; one whose log was deleted (with its directory or the whole
  // root) gets a new log holding `session`, so its conversation goes on and is recorded. A user
  // that kept a session while others may have written to the log calls this before its next
  // append, so that the append is not refused as stale.
  async::Async<Session> refresh(Session session);

  // Claims.
  async::Async<SessionClaim> claim(SessionId id) const;
  async::Async<void> accept_claim(SessionId id, std::string token) const;
  async::Async<void> settle_claim(SessionId id) const;

  // Listings and titles.
  async::Async<std::vector<SessionId>> list() const;
  async::Async<bool> only_claimed(SessionId id) const;
  // One row per session folder, newest log first; the other entries of the sessions folder (a
  // file, FIFO, socket or device, a link of any kind) are passed over and named, so nothing there
  // leads a read out of the store. A session whose log or title cannot be read (refused for want
  // of rights, not a regular file, too large, a blank title) keeps its row, which says so. Only a
  // sessions folder that cannot be listed fails the listing. A cancelled task ends it.
  async::Async<SessionListings> listings() const;
  std::string title_path(const SessionId& id) const;
  // The session's title; none without a title file. A title file that cannot be read, or that is
  // blank or not UTF-8, fails in one line naming it (SessionStoreError).
  async::Async<std::optional<std::string>> title(SessionId id) const;

  // Copies `source` up to the end of a finished turn into the new session `target`.
  async::Async<Session> fork(SessionId source, SessionId target, std::optional<int32_t> through,
                             std::string system_prompt);
  // Records a summary of from..to as the session's next event.
  async::Async<Session> compact(Session session, std::string summary, int32_t from_sequence,
                                int32_t to_sequence);
  // Stores a completed prediction made from `session`, while the stored session is still that
  // one and ended with a finished turn; otherwise drops it silently.
  async::Async<void> save_prediction(Session session,
                                     halyard_protocol::PredictionRecord record) const;

  // Side files.
  async::Async<std::string> scratch_dir(SessionId id) const;
  std::string job_logs_dir(const SessionId& id) const;
  std::string inbox_path(const SessionId& id) const;
  std::string prediction_path(const SessionId& id) const;
  std::string report_file(const SessionId& id) const;
  async::Async<void> save_report(SessionId id, Json value) const;
};

// The 64 lower-case hexadecimal digits of the SHA-256 of the token's bytes.
std::string token_digest(std::string_view token);

// Reads at most 51 lines of the log (the header, unparsed, and 50 more) for the text of the
// first user item; "" when there is none or a line does not read.
async::Async<std::string> first_prompt_in_log(std::string path);

// Makes sure something exists at the path, creating missing directories (0755); a directory
// that another task or process creates meanwhile counts as success.
async::Async<void> ensure_dir_exists(std::string path, int32_t retries = 4);
async::Async<void> ensure_session_dir(const SessionStore& store, SessionId id);
// Makes the session root when it is missing; a root named ".halyard" gets a ".gitignore" naming
// the program's own entries when it has none. Together with the ignore file of each session
// directory, no session file shows in the project's git while the project's files in the root
// still do. Every writer under a root passes here, or through the store's operations that do the
// same. A root that cannot hold sessions fails with SessionStoreError, one line naming it and
// the reason.
async::Async<void> prepare_session_root(std::string root);

// Writes "<path>.tmp" with data-synchronized writes, renames it over the path, then syncs the
// directories in order, each best effort.
async::Async<void> write_text_atomic(std::string path, std::string text,
                                     std::vector<std::string> dirs_to_sync);
// Fsyncs a directory; every failure is ignored.
async::Async<void> sync_dir_best_effort(std::string path);
// Writes the session's newest event: one appended line, or the whole log when `rewrite` is set
// or there is no log yet. The caller holds the session's exclusive lock.
async::Async<void> persist_event(const SessionStore& store, Session session, SessionEvent event,
                                 bool rewrite);

std::optional<FileFingerprint> file_fingerprint_now(const std::string& path);
async::Async<std::optional<FileFingerprint>> file_fingerprint(std::string path);
async::Async<void> record_mark(SessionStore& store, Session session);
// Whether the log must be written whole (it lacks its last line feed, or it is gone); raises
// StaleSessionError when it no longer matches the session.
async::Async<bool> ensure_session_is_current(const SessionStore& store, Session session);

namespace internal {

struct Gate;

// The in-process gate of one lock path, held by one task; released on destruction.
struct GateHold {
  std::shared_ptr<Gate> gate;
  GateHold() = default;
  GateHold(GateHold&& other) noexcept : gate(std::move(other.gate)) {}
  GateHold& operator=(GateHold&& other) noexcept {
    release();
    gate = std::move(other.gate);
    return *this;
  }
  ~GateHold() { release(); }
  void release() noexcept;
};

struct StoreLock;

// A granted session lock: the in-process mutex of the lock path, the lock file and its lock.
// Released (lock, file, mutex) by release() or the destructor.
class HeldLock {
 public:
  HeldLock();
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock();
  void release() noexcept;

  // Waits for the in-process mutex, then opens the lock file (created, 0644) and takes its lock.
  // The lock file is a write in the session directory, so the root and the directory are kept
  // out of git first.
  static async::Async<HeldLock> acquire(std::string root, std::string lock_path, bool exclusive);

 private:
  GateHold gate_;
  std::unique_ptr<StoreLock> lock_;
};

}  // namespace internal

// Runs the body under the session's lock, shared or exclusive; the lock file is created when
// missing (the session directory must exist).
template <class F>
auto with_session_lock(const SessionStore& store, SessionId id, bool exclusive, F body)
    -> decltype(body()) {
  std::string path = store.lock_path(id);
  internal::HeldLock lock =
      co_await internal::HeldLock::acquire(store.root, std::move(path), exclusive);
  if constexpr (std::is_void_v<decltype(body().await_resume())>) {
    co_await body();
  } else {
    auto result = co_await body();
    co_return result;
  }
}

// Whether the session's folder is there. An entry of that name that is no session folder (a
// file, a link of any kind) fails in one line naming it (SessionStoreError), so neither a resume
// nor a write goes through it.
async::Async<bool> session_dir_exists(const SessionStore& store, SessionId id);
// Whether the session's log is there; a folder on its way that cannot be searched fails in one
// line (StoreAccessError), and so does a session folder that is none (as above).
async::Async<bool> session_log_exists(const SessionStore& store, SessionId id);

// The same, but only when the session directory exists; otherwise the body runs unlocked and
// nothing is created.
template <class F>
auto with_existing_session_lock(const SessionStore& store, SessionId id, bool exclusive, F body)
    -> decltype(body()) {
  SessionId probe = id;
  const bool present = co_await session_dir_exists(store, std::move(probe));
  internal::HeldLock lock;
  if (present) {
    std::string path = store.lock_path(id);
    lock = co_await internal::HeldLock::acquire(store.root, std::move(path), exclusive);
  }
  if constexpr (std::is_void_v<decltype(body().await_resume())>) {
    co_await body();
  } else {
    auto result = co_await body();
    co_return result;
  }
}

}  // namespace agent_session::store

/*
 * Keeps sessions on disk as one log file each, with lock, title and other side files beside it.
 * Changes to a log follow one path: enter the gate for the lock path, then in a worker job take
 * the file lock, compare the log with the caller's session, write, and unlock. After a write or a
 * full read, the store keeps a mark, the session value with the log's fingerprint, so that a later
 * append or refresh of that same value can skip reading the log. A log that has vanished is
 * written again whole from the session in memory, while one that differs makes an append fail as
 * stale.
 */
#include "agent_session/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_session/internal/file_jobs.h"
#include "agent_session/log.h"
#include "agent_session/own_rights.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/clock.h"
#include "x/json.h"

namespace agent_session::store {

using async::Async;
using async::os_error::OSError;

// ---- layout and identifiers ----

void validate_session_id(const SessionId& id) {
  // The id becomes a single path component, so anything that could name another place is refused:
  // `.` would be the sessions folder itself and `..` the root. The length limit counts bytes, not
  // characters. session_dir calls this, so the paths built on it refuse a bad id as well.
  const std::string& text = id.value;
  if (text.empty()) throw SessionIdError("session id must not be empty");
  if (text.find_first_of("/\\") != std::string::npos) {
    throw SessionIdError("session id must not contain path separators: " + text);
  }
  if (text.find('\0') != std::string::npos) {
    throw SessionIdError("session id must not contain a NUL character");
  }
  if (text == "." || text == "..") throw SessionIdError("session id must not be `.` or `..`");
  if (text.size() > max_session_id_bytes) {
    throw SessionIdError("session id must be at most " + std::to_string(max_session_id_bytes) +
                         " bytes long, not " + std::to_string(text.size()));
  }
}

std::string session_root_ignore_text() {
  // The leading slash ties each pattern to the folder that holds the ignore file, so entries of
  // the same name deeper down stay visible to git.
  return "# halyard's own files; everything else here stays visible to git\n/.gitignore\n/" +
         std::string(general_child_lock_file_name) + "\n/" + std::string(session_dir_name) + "/\n";
}

bool is_store_entry(std::string_view root, std::string_view place) {
  // Trailing slashes are dropped, so `/r/` and `/r` act alike. A root of `/` is kept by the loop
  // and then turned into an empty prefix, because the next check expects the slash to follow the
  // prefix.
  while (root.size() > 1 && root.ends_with('/'))
    root.remove_suffix(1);
  const std::string_view below = root == "/" ? root.substr(1) : root;
  // Asking for a slash right after the prefix keeps a sibling out: `/r2/x` starts with `/r` but
  // does not lie below it.
  if (!place.starts_with(below) || !place.substr(below.size()).starts_with('/')) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = place.substr(below.size() + 1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    // An empty part from a doubled slash is skipped, so `a//b` splits into a and b.
    if (slash != 0) parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty()) return false;
  // Below the sessions folder the parts are folder, session id, entry. Everything counts as the
  // store's except a session's scratch folder and what lies in it.
  if (parts[0] == session_dir_name) return !(parts.size() >= 3 && parts[2] == scratch_dir_name);
  return parts.size() == 1 && internal::is_own_root(root) &&
         (parts[0] == ignore_file_name || parts[0] == general_child_lock_file_name);
}

std::string session_file_name(const SessionId& id) {
  return "halyard_session-" + id.value + ".jsonl";
}

std::string SessionStore::sessions_dir() const {
  return root + "/" + std::string(session_dir_name);
}

std::string SessionStore::session_dir(const SessionId& id) const {
  validate_session_id(id);
  return sessions_dir() + "/" + id.value;
}

std::vector<std::string> SessionStore::session_dir_chain(const SessionId& id) const {
  // Ordered from the innermost folder outwards. The atomic writes below take this list as their
  // folders to sync.
  return {session_dir(id), sessions_dir(), root};
}

std::string SessionStore::session_file_path(const SessionId& id) const {
  return session_dir(id) + "/" + session_file_name(id);
}

std::string SessionStore::lock_path(const SessionId& id) const {
  return session_dir(id) + "/" + std::string(lock_file_name);
}

std::string SessionStore::title_path(const SessionId& id) const {
  return session_dir(id) + "/" + std::string(title_file_name);
}

std::string SessionStore::job_logs_dir(const SessionId& id) const {
  return session_dir(id) + "/jobs";
}

std::string SessionStore::inbox_path(const SessionId& id) const {
  return session_dir(id) + "/inbox.jsonl";
}

std::string SessionStore::prediction_path(const SessionId& id) const {
  return session_dir(id) + "/prediction.json";
}

std::string SessionStore::report_file(const SessionId& id) const {
  return session_dir(id) + "/report.json";
}

using namespace internal;  // the blocking helpers of the store

// ---- locks ----

namespace internal {

HeldLock::HeldLock() : lock_(std::make_unique<StoreLock>()) {}

HeldLock::~HeldLock() {
  release();
}

HeldLock::HeldLock(HeldLock&& other) noexcept
    : gate_(std::move(other.gate_)), lock_(std::move(other.lock_)) {}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    // What this object holds is given up before the other's lock is taken over; the
    // self-assignment test keeps an object from dropping its own lock.
    release();
    gate_ = std::move(other.gate_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void HeldLock::release() noexcept {
  // The file lock goes first and the gate second, the reverse of the order in acquire. A
  // moved-from object has no lock_, hence the test.
  if (lock_) unlock_and_close(*lock_);
  gate_.release();
}

Async<HeldLock> HeldLock::acquire(std::string root, std::string lock_path, bool exclusive) {
  // The gate is awaited here in the coroutine, before a worker job is started to take the file
  // lock.
  GateHold hold = co_await enter_gate(lock_path);
  HeldLock lock;
  auto job = [&] {
    // The text before the last slash is the folder that holds the lock file.
    keep_out_of_git_now(root, lock_path.substr(0, lock_path.rfind('/')));
    *lock.lock_ = lock_now(lock_path, exclusive);
  };
  co_await run_job(std::move(job), "@fs.File::lock()");
  lock.gate_ = std::move(hold);
  co_return lock;
}

}  // namespace internal

Async<bool> session_dir_exists(const SessionStore& store, SessionId id) {
  // Builds the path first, so a bad id throws before a job is started.
  const std::string dir = store.session_dir(id);
  bool present = false;
  // A folder on the way that cannot be searched is given back where a child's script closed it,
  // and named in one line where it stays so.
  auto job = [&] { present = open_session_folder_if_there_now(dir).fd >= 0; };
  co_await run_job(std::move(job), "@fs.exists()");
  co_return present;
}

Async<bool> session_log_exists(const SessionStore& store, SessionId id) {
  const std::string dir = store.session_dir(id);
  const std::string log = session_file_name(id);
  bool present = false;
  auto job = [&] {
    const Fd folder = open_session_folder_if_there_now(dir);
    // No folder means no log: present stays false and nothing is raised.
    if (folder.fd < 0) return;
    const std::string path = dir + "/" + log;
    struct stat st;
    // give_backs is declared in the loop header so that it lasts across the attempts. A refusal
    // for lack of rights is tried again only while retry() says so; after that it is raised. The
    // link itself is looked at, not its target, so even a dangling link counts as present.
    for (GiveBacks give_backs;;) {
      // Whatever its kind: the read that follows names a log that is no regular file.
      if (::fstatat(folder.fd, async::os_path::encode(log).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
          0) {
        present = true;
        return;
      }
      // Copied at once, since later calls may overwrite errno.
      const int err = errno;
      if (err == ENOENT) return;
      if (err != EACCES) raise_errno(err, "@fs.exists()", path);
      if (give_backs.retry()) continue;
      raise_refused("reach", path, O_RDONLY, err);
    }
  };
  co_await run_job(std::move(job), "@fs.exists()");
  co_return present;
}

Async<bool> SessionStore::exists(SessionId id) const {
  co_return co_await session_dir_exists(*this, std::move(id));
}

// ---- durable writes ----

Async<void> ensure_dir_exists(std::string path, int32_t retries) {
  // The job refers to parameters and locals by reference. They live in this coroutine's frame,
  // which is suspended at the co_await while the job runs; the other jobs here rely on the same
  // thing.
  auto job = [&] { ensure_dir_exists_now(path, retries); };
  co_await run_job(std::move(job), "@fs.mkdir()");
}

Async<void> ensure_session_dir(const SessionStore& store, SessionId id) {
  std::string dir = store.session_dir(id);
  auto job = [&] { ensure_session_dir_now(store.root, dir); };
  co_await run_job(std::move(job), "@fs.mkdir()");
}

Async<void> prepare_session_root(std::string root) {
  auto job = [&] { prepare_session_root_now(root); };
  co_await run_job(std::move(job), "@fs.mkdir()");
}

Async<void> write_text_atomic(std::string path, std::string text,
                              std::vector<std::string> dirs_to_sync) {
  auto job = [&] { write_text_atomic_now(path, text, dirs_to_sync); };
  co_await run_job(std::move(job), "@fs.open()");
}

Async<void> sync_dir_best_effort(std::string path) {
  auto job = [&] { sync_dir_now(path); };
  co_await run_job(std::move(job), "@fs.File::sync()");
}

namespace {

std::optional<FileFingerprint> append_line_now(const std::string& path, const SessionEvent& event) {
  // The line is completed in memory, line feed included, before the file is opened, so a failure
  // while building the text leaves the log untouched.
  std::string line;
  event.write_json(line);
  line += '\n';
  // O_APPEND puts the bytes at the current end of the file, and O_DSYNC makes a write return only
  // once its data has reached the storage.
  Fd file = open_or_raise(path, O_WRONLY | O_APPEND | O_CREAT | O_DSYNC, 0644);
  write_all(file.fd, line, path);
  struct stat st;
  // Asks the open descriptor, not the path, so the fingerprint belongs to the file just written.
  // If that fails the line is still in the log; the caller only loses its shortcut and reads the
  // log next time.
  if (::fstat(file.fd, &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

// Writes the whole log: the session's header and events, then `extra` when given.
std::optional<FileFingerprint> rewrite_log_now(const SessionStore& store, const Session& session,
                                               const SessionEvent* extra) {
  const std::string path = store.session_file_path(session.id());
  std::string text = log::session_file_text(session);
  if (extra) {
    extra->write_json(text);
    text += '\n';
  }
  write_text_atomic_now(path, text, store.session_dir_chain(session.id()));
  return file_fingerprint_now(path);
}

// Appends one line, or writes the whole log; returns the log's fingerprint afterwards.
std::optional<FileFingerprint> persist_now(const SessionStore& store, const Session& session,
                                           const SessionEvent& event, bool rewrite) {
  const std::string path = store.session_file_path(session.id());
  // The rewrite puts down only what the session holds and does not add the event, so callers must
  // pass a session that already contains it.
  if (!rewrite && exists_now(path)) return append_line_now(path, event);
  return rewrite_log_now(store, session, nullptr);
}

// The freshness check against the log on disk. `mark` is the fingerprint this store recorded
// for this very session value, if any. A log that is gone (deleted with its directory or the
// whole root, or by a `git clean`, maybe while a turn waited for the model) is written again
// whole from the session, so the conversation goes on and nothing of it is lost; a log another
// writer made meanwhile is checked as any other.
bool ensure_current_now(const SessionStore& store, const Session& session,
                        const std::optional<FileFingerprint>& mark) {
  // The result says how to write next: false allows appending a line, true asks for the whole log.
  // A log that does not match raises StaleSessionError instead.
  const std::string path = store.session_file_path(session.id());
  if (mark) {
    const std::optional<FileFingerprint> now = file_fingerprint_now(path);
    // An unchanged fingerprint stands for unchanged contents, which saves reading and parsing the
    // log on each append.
    if (now && *now == *mark) return false;
  }
  std::string text;
  try {
    text = read_file_now(path, max_log_bytes);
  } catch (const OSError& error) {
    // Only a missing file leads to a rewrite; any other read error goes to the caller, so an
    // unreadable log is not overwritten.
    if (!error.is_ENOENT()) throw;
    return true;
  }
  log::ParsedSessionFile stored = log::parse_session_file(session.id(), text, path);
  text = std::string();
  const EventLog& mine = session.events();
  const EventLog& theirs = stored.session.events();
  // Events are compared by their written JSON text and not with operator==, so what counts is what
  // the log would hold. The loop stops at the first difference.
  bool same =
      stored.session.system_prompt() == session.system_prompt() && mine.size() == theirs.size();
  std::string a;
  std::string b;
  for (std::size_t i = 0; same && i < mine.size(); ++i) {
    a.clear();
    b.clear();
    mine[i].write_json(a);
    theirs[i].write_json(b);
    same = a == b;
  }
  if (!same) throw StaleSessionError("stale session snapshot for " + session.id().value);
  // The contents match, but an unterminated log must not be extended: a new line would run on from
  // its last one. True has it written again whole.
  return stored.unterminated;
}

std::optional<FileFingerprint> mark_for(const SessionStore& store, const Session& session) {
  auto it = store.marks.find(session.id().value);
  // An equal but separately built session does not count, and there is one mark per id. After A is
  // appended to and gives B, the mark belongs to B; appending to A again finds no mark, reads the
  // log, sees one event more and fails as stale.
  if (it == store.marks.end() || !it->second.session.same_instance(session)) return std::nullopt;
  return it->second.fingerprint;
}

void set_mark(SessionStore& store, const Session& session,
              const std::optional<FileFingerprint>& fingerprint) {
  if (fingerprint) {
    store.marks.insert_or_assign(session.id().value, DurableMark{session, *fingerprint});
  } else {
    // Without a fingerprint an older mark would describe contents that may be gone, so it is
    // removed and the next check reads the log.
    store.marks.erase(session.id().value);
  }
}

}  // namespace

std::optional<FileFingerprint> file_fingerprint_now(const std::string& path) {
  struct stat st;
  // Any failure gives nothing, not just a missing file. Callers take that as "unknown" and fall
  // back to reading.
  if (::stat(async::os_path::encode(path).c_str(), &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

Async<std::optional<FileFingerprint>> file_fingerprint(std::string path) {
  std::optional<FileFingerprint> result;
  auto job = [&] { result = file_fingerprint_now(path); };
  co_await run_job(std::move(job), "@fs.File::size()");
  co_return result;
}

Async<void> record_mark(SessionStore& store, Session session) {
  std::string path = store.session_file_path(session.id());
  std::optional<FileFingerprint> fingerprint = co_await file_fingerprint(std::move(path));
  set_mark(store, session, fingerprint);
}

Async<bool> ensure_session_is_current(const SessionStore& store, Session session) {
  // Looked up before the job starts and handed in as a copy: the marks are read and changed on the
  // coroutine's side, not inside worker jobs.
  const std::optional<FileFingerprint> mark = mark_for(store, session);
  bool rewrite = false;
  auto job = [&] { rewrite = ensure_current_now(store, session, mark); };
  co_await run_job(std::move(job), "@fs.open()");
  co_return rewrite;
}

Async<void> persist_event(const SessionStore& store, Session session, SessionEvent event,
                          bool rewrite) {
  // The fingerprint is dropped, because a const store cannot renew its mark; record_mark does that
  // in a separate step.
  auto job = [&] { persist_now(store, session, event, rewrite); };
  co_await run_job(std::move(job), "@fs.open()");
}

namespace {

// One locked append: the item is made by `make_item` after the freshness check. Everything
// between the lock's open and its release runs in one worker job.
template <class MakeItem>
Async<Session> append_locked(SessionStore& store, Session session, MakeItem make_item) {
  const std::string dir = store.session_dir(session.id());
  const std::string lock_path = store.lock_path(session.id());
  const std::optional<FileFingerprint> mark = mark_for(store, session);
  GateHold hold = co_await enter_gate(lock_path);
  std::optional<SessionEvent> event;
  std::optional<FileFingerprint> fingerprint;
  auto job = [&] {
    ensure_session_dir_now(store.root, dir);
    StoreLock lock = lock_now(lock_path, true);
    // Done with the lock held, so that another writer taking the same lock cannot change the log
    // between this check and the write.
    const bool rewrite = ensure_current_now(store, session, mark);
    // Made only after the check passed: a stale session fails before the item is consumed, and an
    // item that cannot be made throws before anything is written.
    SessionItem item = make_item();
    const int64_t now = platform::clock::wall_ms();
    SessionEvent made(session.next_sequence(), std::move(item), now);
    const std::string path = store.session_file_path(session.id());
    // Looks again, as the file may have gone since the check. The rewrite is given the new event
    // separately because session does not contain it yet.
    if (!rewrite && exists_now(path)) {
      fingerprint = append_line_now(path, made);
    } else {
      fingerprint = rewrite_log_now(store, session, &made);
    }
    unlock_and_close(lock);
    event = std::move(made);
  };
  co_await run_job(std::move(job), "@fs.open()");
  hold.release();
  // The value in memory moves on only after the write succeeded. append picks the same number that
  // the written event got, and the stamp survives the trip through double exactly for values up to
  // 2^53.
  Session next = session.append(std::move(event->item), static_cast<int64_t>(event->ts));
  // The mark goes to the new value, the one the log now matches, and replaces the mark of the
  // value before it.
  set_mark(store, next, fingerprint);
  co_return next;
}

}  // namespace

Async<Session> SessionStore::append(Session session, SessionItem item) {
  // The item is moved out, so this may run only once, and append_locked calls it once. The
  // referenced item lives in this frame until the awaited append is done.
  auto make_item = [&item]() -> SessionItem { return std::move(item); };
  co_return co_await append_locked(*this, std::move(session), make_item);
}

Async<Session> SessionStore::load(SessionId id) {
  const std::string dir = session_dir(id);
  const std::string lock_path = this->lock_path(id);
  GateHold hold = co_await enter_gate(lock_path);
  std::optional<log::ParsedSessionFile> parsed;
  std::optional<FileFingerprint> fingerprint;
  auto job = [&] {
    // The log is read from the folder opened here, no link followed; a missing folder is the
    // missing log (ENOENT), and no lock file is made for it.
    const Fd folder = open_session_folder_now(dir);
    keep_out_of_git_now(root, dir);
    // A shared lock is enough for reading; the writers in this code pass true for an exclusive
    // one.
    StoreLock lock = lock_now(lock_path, false);
    const std::string path = session_file_path(id);
    std::string text =
        read_store_file_or_raise(folder.fd, session_file_name(id), path, max_log_bytes);
    parsed = log::parse_session_file(id, text, path);
    // Taken under the lock, so it describes the text just read. An unterminated log gets no mark,
    // so the next append reads it again and learns that it needs a rewrite.
    if (!parsed->unterminated) fingerprint = file_fingerprint_now(path);
    unlock_and_close(lock);
  };
  co_await run_job(std::move(job), "@fs.open()");
  hold.release();
  if (!parsed->unterminated) set_mark(*this, parsed->session, fingerprint);
  co_return std::move(parsed->session);
}

namespace {

// Writes the log of a session whose files were deleted under it (its directory, the root, a
// `git clean`) whole from the session, under the exclusive lock, and gives the session that the
// log then holds: a log another writer made meanwhile wins, as it does for an append.
Async<Session> rewrite_vanished_log(SessionStore& store, Session session) {
  const std::string dir = store.session_dir(session.id());
  const std::string lock_path = store.lock_path(session.id());
  const std::string path = store.session_file_path(session.id());
  GateHold hold = co_await enter_gate(lock_path);
  std::optional<log::ParsedSessionFile> found;
  std::optional<FileFingerprint> fingerprint;
  auto job = [&] {
    ensure_session_dir_now(store.root, dir);
    StoreLock lock = lock_now(lock_path, true);
    // Checked again under the lock, because another writer may have made the log since the caller
    // found it missing. That log is then read and returned, and the session passed in is not
    // written.
    if (exists_now(path)) {
      std::string text = read_file_now(path, max_log_bytes);
      found = log::parse_session_file(session.id(), text, path);
      if (!found->unterminated) fingerprint = file_fingerprint_now(path);
    } else {
      fingerprint = rewrite_log_now(store, session, nullptr);
    }
    unlock_and_close(lock);
  };
  co_await run_job(std::move(job), "@fs.open()");
  hold.release();
  if (found) {
    if (!found->unterminated) set_mark(store, found->session, fingerprint);
    co_return std::move(found->session);
  }
  set_mark(store, session, fingerprint);
  co_return session;
}

}  // namespace

Async<Session> SessionStore::refresh(Session session) {
  if (const std::optional<FileFingerprint> mark = mark_for(*this, session)) {
    std::optional<FileFingerprint> now = co_await file_fingerprint(session_file_path(session.id()));
    // Nothing changed since the mark was set, so the same value goes back without taking the lock
    // or reading the log.
    if (now && *now == *mark) co_return session;
  }
  std::optional<Session> stored;
  try {
    SessionId id = session.id();
    stored = co_await load(std::move(id));
  } catch (const OSError& error) {
    // A missing log only leaves stored empty. The rewrite has to wait until after the handler,
    // since C++ does not allow co_await inside a catch block.
    if (!error.is_ENOENT()) throw;
  }
  if (stored) co_return std::move(*stored);
  // A session without events has nothing to restore, so no log is created for it.
  if (session.last_sequence() == 0) co_return session;
  co_return co_await rewrite_vanished_log(*this, std::move(session));
}

// ---- fork ----

Async<Session> SessionStore::fork(SessionId source, SessionId target,
                                  std::optional<int32_t> through, std::string system_prompt) {
  SessionId loading = source;
  Session loaded = co_await load(std::move(loading));
  // Runs before anything is made for the target, so a turn that cannot be forked leaves no folder
  // behind. The source's lock is already released, so the two sessions are not locked at the same
  // time.
  Session forked = loaded.fork(target, std::move(system_prompt), through);
  SessionId titled = source;
  std::optional<std::string> title = co_await this->title(std::move(titled));
  const std::string dir = session_dir(target);
  const std::string log_path = session_file_path(target);
  const std::string title_file = title_path(target);
  const std::vector<std::string> chain = session_dir_chain(target);
  const std::string lock_path = this->lock_path(target);
  auto make_dir = [&] {
    ensure_session_root_now(root);
    try {
      // Creating the folder is the first test for a free id: a folder that is already there raises
      // EEXIST, which becomes the store's own error.
      mkdir_recursive(dir, 0755);
    } catch (const OSError& error) {
      if (error.is_EEXIST()) throw SessionStoreError("session " + target.value + " already exists");
      throw;
    }
    keep_session_dir_out_of_git_now(dir);
  };
  co_await run_job(std::move(make_dir), "@fs.mkdir()");
  GateHold hold = co_await enter_gate(lock_path);
  std::optional<FileFingerprint> fingerprint;
  auto job = [&] {
    StoreLock lock = lock_now(lock_path, true);
    // Between making the folder and getting the lock another process could have written a log
    // here, so this is tested once more.
    if (exists_now(log_path))
      throw SessionStoreError("session " + target.value + " already exists");
    // The title goes first and the log last, so once the log is there its title is in place too.
    if (title) write_text_atomic_now(title_file, *title, chain);
    write_text_atomic_now(log_path, log::session_file_text(forked), chain);
    fingerprint = file_fingerprint_now(log_path);
    unlock_and_close(lock);
  };
  co_await run_job(std::move(job), "@fs.open()");
  hold.release();
  set_mark(*this, forked, fingerprint);
  co_return forked;
}

// ---- compaction and prediction ----

Async<Session> SessionStore::compact(Session session, std::string summary, int32_t from_sequence,
                                     int32_t to_sequence) {
  auto make_item = [&]() -> SessionItem {
    // Called by append_locked after the freshness check, so the range is tested against a session
    // known to match the log. A refused range throws before anything is written.
    return session.summary_item(std::move(summary), from_sequence, to_sequence);
  };
  // append_locked gets its own copy, because make_item still needs session in this frame later on.
  Session current = session;
  co_return co_await append_locked(*this, std::move(current), make_item);
}

Async<void> SessionStore::save_prediction(Session session,
                                          halyard_protocol::PredictionRecord record) const {
  // A record for another sequence or without a completed outcome is the caller's mistake and
  // throws. A log that has meanwhile moved on is no error: the body below then returns without
  // writing.
  if (record.source_sequence != session.last_sequence() ||
      !std::holds_alternative<halyard_protocol::PredictionOutcome::Completed>(
          record.outcome.value)) {
    throw SessionStoreError("expected a completed prediction for the source session");
  }
  std::string text = x::json::to_string(record.to_json());
  auto body = [&]() -> Async<void> {
    std::optional<log::ParsedSessionFile> stored;
    auto read = [&] {
      const std::string path = session_file_path(session.id());
      std::string bytes = read_file_now(path, max_log_bytes);
      stored = log::parse_session_file(session.id(), bytes, path);
    };
    co_await run_job(std::move(read), "@fs.open()");
    // The prediction is kept only if the stored log still equals this session and ends with a
    // finished turn; a trailing notice is enough to have it dropped.
    if (!(stored->session == session) || session.events().empty()) co_return;
    const TurnTerminal* last = session.events().back().item.if_terminal();
    if (!last || last->kind != TurnTerminal::Kind::Finished) co_return;
    std::string path = prediction_path(session.id());
    std::vector<std::string> chain = session_dir_chain(session.id());
    co_await write_text_atomic(std::move(path), std::move(text), std::move(chain));
  };
  SessionId id = session.id();
  // body is a coroutine lambda that uses its captures after each suspension, so it must outlive
  // the call; awaiting right here ensures that.
  co_await with_existing_session_lock(*this, std::move(id), true, body);
}

// ---- side files ----

Async<std::string> SessionStore::scratch_dir(SessionId id) const {
  std::string scratch = session_dir(id) + "/" + std::string(scratch_dir_name);
  std::string current = ".";
  std::string here = co_await async::fs::realpath(std::move(current));
  co_return ::internal::workspace_path::resolve(here, scratch);
}

Async<void> SessionStore::save_report(SessionId id, Json value) const {
  // Paths are built before the write starts, so a bad id throws without leaving a file.
  std::string path = report_file(id);
  std::vector<std::string> chain = session_dir_chain(id);
  std::string text = x::json::to_string(value);
  co_await write_text_atomic(std::move(path), std::move(text), std::move(chain));
}

}  // namespace agent_session::store

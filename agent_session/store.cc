#include "agent_session/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "agent_session/log.h"
#include "async/fs.h"
#include "async/internal/blocking.h"
#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/os_path.h"
#include "async/mutex.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/clock.h"
#include "platform/entropy.h"
#include "platform/rename.h"
#include "x/crypto.h"
#include "x/json.h"
#include "x/utf.h"

namespace agent_session::store {

using async::Async;
using async::internal::os_path::path_context;
using async::os_error::OSError;
namespace native = async::internal::event_loop::native;

// ---- layout and identifiers ----

void validate_session_id(const SessionId& id) {
  const std::string& text = id.value;
  if (text.empty()) throw SessionIdError("session id must not be empty");
  if (text.find_first_of("/\\") != std::string::npos) {
    throw SessionIdError("session id must not contain path separators: " + text);
  }
  if (text.find('\0') != std::string::npos) {
    throw SessionIdError("session id must not contain a NUL character");
  }
  if (text == "." || text == "..") throw SessionIdError("session id must not be `.` or `..`");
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

namespace {

// ---- blocking file operations, run inside worker jobs ----

// A cancelled lock wait inside a job; becomes the task's cancellation.
struct LockWaitCancelled {};

[[noreturn]] void raise_errno(int err, std::string_view context, std::string_view path) {
  throw OSError(err, path_context(context, path));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Fd open_or_raise(const std::string& path, int flags, mode_t mode = 0644) {
  for (;;) {
    const int fd = ::open(async::internal::os_path::encode(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) raise_errno(errno, "@fs.open()", path);
  }
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, "@fs.write()", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool exists_now(const std::string& path) {
  struct stat st;
  if (::stat(async::internal::os_path::encode(path).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  raise_errno(errno, "@fs.exists()", path);
}

// mkdir -p: each missing component with `mode`; an existing final directory is EEXIST.
void mkdir_recursive(const std::string& path, mode_t mode) {
  const std::string encoded = async::internal::os_path::encode(path);
  if (::mkdir(encoded.c_str(), mode) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      try {
        mkdir_recursive(path.substr(0, slash), mode);
      } catch (const OSError& error) {
        if (!error.is_EEXIST()) throw;
      }
      if (::mkdir(encoded.c_str(), mode) == 0) return;
      err = errno;
    }
  }
  raise_errno(err, "@fs.mkdir()", path);
}

void ensure_dir_exists_now(const std::string& path, int32_t retries) {
  for (;;) {
    if (exists_now(path)) return;
    try {
      mkdir_recursive(path, 0755);
      return;
    } catch (const OSError& error) {
      if (error.is_EEXIST() && retries >= 1) {
        --retries;
        continue;
      }
      if (exists_now(path)) return;
      throw;
    }
  }
}

void sync_dir_now(const std::string& path) {
  const int fd =
      ::open(async::internal::os_path::encode(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_text_atomic_now(const std::string& path, std::string_view text,
                           const std::vector<std::string>& dirs_to_sync) {
  const std::string temporary = path + ".tmp";
  {
    // One data-synchronized write of the whole text.
    Fd file = open_or_raise(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC, 0644);
    write_all(file.fd, text, temporary);
  }
  if (platform::rename_path(async::internal::os_path::encode(temporary).c_str(),
                            async::internal::os_path::encode(path).c_str(), true) != 0) {
    throw OSError(errno, async::internal::os_path::rename_context("@fs.rename()", temporary, path));
  }
  for (const std::string& dir : dirs_to_sync)
    sync_dir_now(dir);
}

FileFingerprint fingerprint_of(const struct stat& st) {
  return FileFingerprint{
      static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
      static_cast<int32_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
      static_cast<int32_t>(st.st_ctim.tv_nsec), static_cast<uint64_t>(st.st_dev),
      static_cast<uint64_t>(st.st_ino)};
}

std::string read_file_now(const std::string& path) {
  Fd file = open_or_raise(path, O_RDONLY);
  struct stat st;
  std::string text;
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, "@fs.read()", path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Opens (creating) and flocks the lock file; the wait is the job's only cancellable part.
Fd lock_now(const std::string& lock_path, bool exclusive) {
  Fd file = open_or_raise(lock_path, O_RDWR | O_CREAT, 0644);
  native::Worker* worker = native::get_current_worker();
  for (;;) {
    if (native::enter_cancellable_region(worker)) throw LockWaitCancelled{};
    const int result = ::flock(file.fd, exclusive ? LOCK_EX : LOCK_SH);
    const int err = errno;
    native::leave_cancellable_region(worker);
    if (result == 0) return file;
    if (err != EINTR) raise_errno(err, "@fs.File::lock()", lock_path);
  }
}

void unlock_and_close(Fd& file) {
  if (file.fd >= 0) ::flock(file.fd, LOCK_UN);
  file.reset();
}

// ---- worker jobs ----

template <class F>
struct JobBox {
  F call;
  std::exception_ptr error;
};

template <class F>
int32_t run_job_box(JobBox<F>& job, int32_t* err) {
  try {
    job.call();
  } catch (const LockWaitCancelled&) {
    *err = EINTR;
    return -1;
  } catch (...) {
    job.error = std::current_exception();
  }
  return 0;
}

// Runs `call` on a worker thread; its exceptions reach the caller. Only a lock wait inside it
// can be cut short by cancellation.
template <class F>
Async<void> run_job(F call, std::string_view context) {
  using Box = JobBox<F>;
  Box* job = native::make_typed_job<Box, run_job_box<F>>(Box{std::move(call), {}});
  async::internal::event_loop::blocking_detail::FreeJob release{job};
  co_await async::internal::event_loop::perform_job_in_worker(job, context, true);
  if (job->error) std::rethrow_exception(job->error);
}

// ---- in-process gates in front of the file locks ----

struct Gate {
  std::string key;
  async::Mutex mutex;
  ~Gate();
};

std::unordered_map<std::string, std::weak_ptr<Gate>>& gates() {
  static auto* table = new std::unordered_map<std::string, std::weak_ptr<Gate>>();
  return *table;
}

Gate::~Gate() {
  auto& table = gates();
  auto it = table.find(key);
  if (it != table.end() && it->second.expired()) table.erase(it);
}

std::shared_ptr<Gate> gate_for(const std::string& lock_path) {
  auto& table = gates();
  if (auto it = table.find(lock_path); it != table.end()) {
    if (std::shared_ptr<Gate> gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<Gate>();
  gate->key = lock_path;
  table[lock_path] = gate;
  return gate;
}

// The gate's mutex held by one task; released on destruction.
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
  void release() noexcept {
    if (gate) gate->mutex.release();
    gate.reset();
  }
};

Async<GateHold> enter_gate(const std::string& lock_path) {
  std::shared_ptr<Gate> gate = gate_for(lock_path);
  co_await gate->mutex.acquire();
  GateHold hold;
  hold.gate = std::move(gate);
  co_return hold;
}

}  // namespace

// ---- locks ----

namespace internal {

HeldLock::HeldLock(HeldLock&& other) noexcept
    : gate_(std::move(other.gate_)), fd_(std::exchange(other.fd_, -1)) {}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldLock::release() noexcept {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  if (gate_) static_cast<Gate*>(gate_.get())->mutex.release();
  gate_.reset();
}

Async<HeldLock> HeldLock::acquire(std::string lock_path, bool exclusive) {
  GateHold hold = co_await enter_gate(lock_path);
  Fd file;
  auto job = [&] { file = lock_now(lock_path, exclusive); };
  co_await run_job(std::move(job), "@fs.File::lock()");
  HeldLock lock;
  lock.fd_ = std::exchange(file.fd, -1);
  lock.gate_ = std::static_pointer_cast<void>(std::exchange(hold.gate, nullptr));
  co_return lock;
}

}  // namespace internal

Async<bool> session_dir_exists(const SessionStore& store, SessionId id) {
  std::string dir = store.session_dir(id);
  co_return co_await async::fs::exists(std::move(dir));
}

Async<bool> SessionStore::exists(SessionId id) const {
  std::string dir = session_dir(id);
  co_return co_await async::fs::exists(std::move(dir));
}

// ---- durable writes ----

Async<void> ensure_dir_exists(std::string path, int32_t retries) {
  auto job = [&] { ensure_dir_exists_now(path, retries); };
  co_await run_job(std::move(job), "@fs.mkdir()");
}

Async<void> ensure_session_dir(const SessionStore& store, SessionId id) {
  std::string dir = store.session_dir(id);
  co_await ensure_dir_exists(std::move(dir));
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
  std::string line;
  event.write_json(line);
  line += '\n';
  Fd file = open_or_raise(path, O_WRONLY | O_APPEND | O_CREAT | O_DSYNC, 0644);
  write_all(file.fd, line, path);
  struct stat st;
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
  if (!rewrite && exists_now(path)) return append_line_now(path, event);
  return rewrite_log_now(store, session, nullptr);
}

// The freshness check against the log on disk. `mark` is the fingerprint this store recorded
// for this very session value, if any.
bool ensure_current_now(const SessionStore& store, const Session& session,
                        const std::optional<FileFingerprint>& mark) {
  const std::string path = store.session_file_path(session.id());
  if (mark) {
    const std::optional<FileFingerprint> now = file_fingerprint_now(path);
    if (now && *now == *mark) return false;
  }
  std::string text;
  try {
    text = read_file_now(path);
  } catch (const OSError& error) {
    if (!error.is_ENOENT()) throw;
    if (session.last_sequence() == 0) return false;
    throw StaleSessionError("stale session snapshot for " + session.id().value +
                            ": no durable session file, in-memory last sequence " +
                            std::to_string(session.last_sequence()));
  }
  log::ParsedSessionFile stored = log::parse_session_file(session.id(), text);
  text = std::string();
  const EventLog& mine = session.events();
  const EventLog& theirs = stored.session.events();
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
  return stored.unterminated;
}

std::optional<FileFingerprint> mark_for(const SessionStore& store, const Session& session) {
  auto it = store.marks.find(session.id().value);
  if (it == store.marks.end() || !it->second.session.same_instance(session)) return std::nullopt;
  return it->second.fingerprint;
}

void set_mark(SessionStore& store, const Session& session,
              const std::optional<FileFingerprint>& fingerprint) {
  if (fingerprint) {
    store.marks.insert_or_assign(session.id().value, DurableMark{session, *fingerprint});
  } else {
    store.marks.erase(session.id().value);
  }
}

}  // namespace

std::optional<FileFingerprint> file_fingerprint_now(const std::string& path) {
  struct stat st;
  if (::stat(async::internal::os_path::encode(path).c_str(), &st) != 0) return std::nullopt;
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
  const std::optional<FileFingerprint> mark = mark_for(store, session);
  bool rewrite = false;
  auto job = [&] { rewrite = ensure_current_now(store, session, mark); };
  co_await run_job(std::move(job), "@fs.open()");
  co_return rewrite;
}

Async<void> persist_event(const SessionStore& store, Session session, SessionEvent event,
                          bool rewrite) {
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
    ensure_dir_exists_now(dir, 4);
    Fd lock = lock_now(lock_path, true);
    const bool rewrite = ensure_current_now(store, session, mark);
    SessionItem item = make_item();
    const int64_t now = platform::clock::wall_ms();
    SessionEvent made(session.next_sequence(), std::move(item), now);
    const std::string path = store.session_file_path(session.id());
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
  Session next = session.append(std::move(event->item), static_cast<int64_t>(event->ts));
  set_mark(store, next, fingerprint);
  co_return next;
}

}  // namespace

Async<Session> SessionStore::append(Session session, SessionItem item) {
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
    Fd lock;
    if (exists_now(dir)) lock = lock_now(lock_path, false);
    const std::string path = session_file_path(id);
    std::string text = read_file_now(path);
    parsed = log::parse_session_file(id, text);
    if (!parsed->unterminated) fingerprint = file_fingerprint_now(path);
    unlock_and_close(lock);
  };
  co_await run_job(std::move(job), "@fs.open()");
  hold.release();
  if (!parsed->unterminated) set_mark(*this, parsed->session, fingerprint);
  co_return std::move(parsed->session);
}

// ---- claims ----

std::string token_digest(std::string_view token) {
  return x::crypto::bytes_to_hex_string(x::crypto::sha256(token));
}

Async<SessionClaim> SessionStore::claim(SessionId id) const {
  const std::string dir = session_dir(id);
  std::string sessions = sessions_dir();
  co_await ensure_dir_exists(std::move(sessions));
  SessionClaim outcome;
  auto job = [&] {
    if (::mkdir(async::internal::os_path::encode(dir).c_str(), 0755) != 0) {
      if (errno == EEXIST) {
        outcome.value = SessionClaim::Taken{};
        return;
      }
      raise_errno(errno, "@fs.mkdir()", dir);
    }
    uint8_t bytes[16];
    if (platform::secure_random(bytes, sizeof bytes) != 0) {
      throw SessionStoreError("claiming session " + id.value + ": no secure randomness available");
    }
    std::string token = x::crypto::bytes_to_hex_string(std::span<const uint8_t>(bytes, 16));
    std::string text = R"({"sha256":")" + token_digest(token) + "\"}";
    const std::string path = dir + "/" + std::string(claim_file_name);
    {
      Fd file = open_or_raise(path, O_WRONLY | O_CREAT | O_EXCL | O_DSYNC, 0600);
      write_all(file.fd, text, path);
    }
    for (const std::string& sync : session_dir_chain(id))
      sync_dir_now(sync);
    outcome.value = SessionClaim::Claimed{std::move(token)};
  };
  co_await run_job(std::move(job), "@fs.mkdir()");
  co_return outcome;
}

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  DIR* handle = ::opendir(async::internal::os_path::encode(dir).c_str());
  if (!handle) raise_errno(errno, "@fs.readdir()", dir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(handle);
  return names;
}

}  // namespace

Async<void> SessionStore::accept_claim(SessionId id, std::string token) const {
  const std::string dir = session_dir(id);
  auto job = [&] {
    std::vector<std::string> names;
    try {
      names = names_in(dir);
    } catch (const OSError& error) {
      if (error.is_ENOENT()) {
        throw SessionStoreError("session " + id.value + " was not claimed: it does not exist");
      }
      throw;
    }
    const std::string no_claim = "session " + id.value + " holds no claim; it was accepted already";
    if (std::find(names.begin(), names.end(), claim_file_name) == names.end()) {
      throw SessionStoreError(no_claim);
    }
    for (const std::string& name : names) {
      if (name != claim_file_name && name != lock_file_name) {
        throw SessionStoreError("session " + id.value + " already has records of its own");
      }
    }
    const std::string path = dir + "/" + std::string(claim_file_name);
    Json value;
    try {
      std::string text = read_file_now(path);
      if (const x::utf::Result check = x::utf::validate_utf8(text); !check.ok) {
        throw x::utf::InvalidUtf8(check.position);
      }
      value = x::json::parse(text, 1024);
    } catch (const std::exception& error) {
      throw SessionStoreError("session " + id.value + ": unreadable claim file: " + error.what());
    }
    const Json* digest = value.find("sha256");
    if (!digest || !digest->is_string() || digest->as_string() != token_digest(token)) {
      throw SessionStoreError("session " + id.value + " was claimed for another run");
    }
    const std::string accepted = dir + "/" + std::string(accepted_claim_file_name);
    if (platform::rename_path(async::internal::os_path::encode(path).c_str(),
                              async::internal::os_path::encode(accepted).c_str(), false) != 0) {
      const int err = errno;
      if (err == ENOENT || err == EEXIST) throw SessionStoreError(no_claim);
      throw OSError(err, async::internal::os_path::rename_context("@fs.rename()", path, accepted));
    }
    sync_dir_now(dir);
  };
  co_await run_job(std::move(job), "@fs.rename()");
}

Async<void> SessionStore::settle_claim(SessionId id) const {
  std::string path = session_dir(id) + "/" + std::string(accepted_claim_file_name);
  try {
    co_await async::fs::remove(std::move(path));
  } catch (const OSError& error) {
    if (!error.is_ENOENT()) throw;
  }
}

// ---- listings and titles ----

int stamped_newest_first(const StampedListing& a, const StampedListing& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds ? -1 : 1;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds ? -1 : 1;
  return 0;
}

Async<std::vector<SessionId>> SessionStore::list() const {
  std::vector<std::string> names;
  try {
    std::string dir = sessions_dir();
    names = co_await async::fs::readdir(std::move(dir), true, false, true);
  } catch (const OSError& error) {
    if (!error.is_ENOENT()) throw;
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
  }
  bool claim = false;
  for (const std::string& name : names) {
    if (name == claim_file_name || name == accepted_claim_file_name) {
      claim = true;
    } else if (name != lock_file_name) {
      return false;
    }
  }
  return claim;
}

std::string_view trim_blank(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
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
  const std::string_view title = trim_blank(text);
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

std::string first_prompt_now(const std::string& path) {
  const int fd = ::open(async::internal::os_path::encode(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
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
      struct stat st;
      if (::stat(async::internal::os_path::encode(path).c_str(), &st) == 0) {
        std::string prompt = first_prompt_now(path);
        std::optional<std::string> title = title_now(title_path(id));
        stamped.push_back(StampedListing{
            SessionListing{std::move(id), static_cast<int64_t>(st.st_mtim.tv_sec),
                           std::move(prompt), std::move(title)},
            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)});
        continue;
      }
      if (errno == ENOENT && only_claimed_now(*this, id)) continue;
      std::optional<std::string> title = title_now(title_path(id));
      unstamped.push_back(SessionListing{std::move(id), std::nullopt, {}, std::move(title)});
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

// ---- fork ----

Async<Session> SessionStore::fork(SessionId source, SessionId target,
                                  std::optional<int32_t> through, std::string system_prompt) {
  SessionId loading = source;
  Session loaded = co_await load(std::move(loading));
  Session forked = loaded.fork(target, std::move(system_prompt), through);
  SessionId titled = source;
  std::optional<std::string> title = co_await this->title(std::move(titled));
  const std::string dir = session_dir(target);
  const std::string log_path = session_file_path(target);
  const std::string title_file = title_path(target);
  const std::vector<std::string> chain = session_dir_chain(target);
  const std::string lock_path = this->lock_path(target);
  auto make_dir = [&] {
    try {
      mkdir_recursive(dir, 0755);
    } catch (const OSError& error) {
      if (error.is_EEXIST()) throw SessionStoreError("session " + target.value + " already exists");
      throw;
    }
  };
  co_await run_job(std::move(make_dir), "@fs.mkdir()");
  GateHold hold = co_await enter_gate(lock_path);
  std::optional<FileFingerprint> fingerprint;
  auto job = [&] {
    Fd lock = lock_now(lock_path, true);
    if (exists_now(log_path))
      throw SessionStoreError("session " + target.value + " already exists");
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
    return session.summary_item(std::move(summary), from_sequence, to_sequence);
  };
  Session current = session;
  co_return co_await append_locked(*this, std::move(current), make_item);
}

Async<void> SessionStore::save_prediction(Session session,
                                          halyard_protocol::PredictionRecord record) const {
  if (record.source_sequence != session.last_sequence() ||
      !std::holds_alternative<halyard_protocol::PredictionOutcome::Completed>(
          record.outcome.value)) {
    throw SessionStoreError("expected a completed prediction for the source session");
  }
  std::string text = x::json::to_string(record.to_json());
  auto body = [&]() -> Async<void> {
    std::optional<log::ParsedSessionFile> stored;
    auto read = [&] {
      std::string bytes = read_file_now(session_file_path(session.id()));
      stored = log::parse_session_file(session.id(), bytes);
    };
    co_await run_job(std::move(read), "@fs.open()");
    if (!(stored->session == session) || session.events().empty()) co_return;
    const TurnTerminal* last = session.events().back().item.if_terminal();
    if (!last || last->kind != TurnTerminal::Kind::Finished) co_return;
    std::string path = prediction_path(session.id());
    std::vector<std::string> chain = session_dir_chain(session.id());
    co_await write_text_atomic(std::move(path), std::move(text), std::move(chain));
  };
  SessionId id = session.id();
  co_await with_existing_session_lock(*this, std::move(id), true, body);
}

// ---- side files ----

Async<std::string> SessionStore::scratch_dir(SessionId id) const {
  std::string scratch = session_dir(id) + "/scratch";
  std::string current = ".";
  std::string here = co_await async::fs::realpath(std::move(current));
  co_return ::internal::workspace_path::resolve(here, scratch);
}

Async<void> SessionStore::save_report(SessionId id, Json value) const {
  std::string path = report_file(id);
  std::vector<std::string> chain = session_dir_chain(id);
  std::string text = x::json::to_string(value);
  co_await write_text_atomic(std::move(path), std::move(text), std::move(chain));
}

}  // namespace agent_session::store

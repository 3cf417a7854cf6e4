/*
 * Builds files, directories and path operations as coroutines over the event loop's primitives,
 * adding the decisions those leave open: how to size a read, how to poll for a lock, which error
 * numbers have a fallback and how names are ordered. An open gives a raw descriptor that is
 * wrapped in a shared handle, whose kind and positions then steer the File methods. Context
 * strings go down with the calls so that a failure names its operation. Scope objects close
 * descriptors, so an exception or a cancellation raised at an await still releases them.
 */
#include "async/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "async/internal/blocking.h"
#include "async/internal/coroutine.h"
#include "async/internal/env_util.h"
#include "async/internal/event_loop.h"
#include "async/internal/fs_jobs.h"
#include "async/internal/handle_ops.h"
#include "async/internal/os_path.h"
#include "async/internal/os_string.h"
#include "async/os_error.h"
#include "platform/dir.h"
#include "platform/regular_file.h"
#include "platform/stat.h"
#include "x/failure.h"

namespace async::fs {

namespace el = internal::event_loop;
using internal::fd_util::invalid_fd;
using os_error::OSError;

FileKind from_fd_util_file_kind(internal::fd_util::FileKind kind) {
  if (kind == internal::fd_util::FileKind::Console) return FileKind::CharDevice;
  // No cast is needed because both names denote the same enum; every tag but Console passes
  // through unchanged.
  return kind;
}

// ---- File ----

Async<int32_t> File::_direct_read(char* dest, int32_t max_len) {
  co_return co_await el::handle_read(*handle_, dest, max_len, "@fs.File::read()");
}

Async<int32_t> File::write_once(const char* src, int32_t len) {
  co_return co_await el::handle_write(*handle_, src, len, "@fs.File::write()");
}

// Reads what the size promises in one call, then probes for one more byte to prove the end. With
// size 100 and read position 40 it asks for 60 bytes; a probe that answers 0 ends the work there.
Async<std::string> File::read_all() {
  constexpr int32_t general_chunk = 4096;
  if (handle_->kind != internal::fd_util::FileKind::Regular) {
    co_return co_await io::read_all(*this, {}, general_chunk);
  }
  std::optional<int64_t> size;
  try {
    size = co_await el::file_size(handle_->fd, "@fs.File::size()");
  } catch (const std::exception&) {
    // A size that cannot be learnt only means the general read.
  }
  if (!size) co_return co_await io::read_all(*this, {}, general_chunk);
  const int64_t remaining = *size - handle_->read_position;
  // A size with nothing left proves little: files under /proc, for example, report 0 yet have
  // contents, so the general read decides. The upper bound keeps the cast to int32_t below in
  // range.
  if (remaining < 1 || remaining > std::numeric_limits<int32_t>::max() - 1) {
    co_return co_await io::read_all(*this, {}, general_chunk);
  }
  std::string main(static_cast<size_t>(remaining), '\0');
  const int32_t n = co_await read(main.data(), static_cast<int32_t>(remaining));
  if (n == 0) co_return std::string();
  // The size may be out of date by now and a read may come back short, so only a read of 0 bytes
  // shows the end.
  char probe = 0;
  const int32_t m = co_await read(&probe, 1);
  if (m == 0) {
    // The string was filled with zeros up to the expected size; a file that shrank must not leave
    // them in the result.
    main.resize(static_cast<size_t>(n));
    co_return main;
  }
  // Bytes already taken cannot be read again, so both pieces are handed on as the start of the
  // result. The views point into this frame, which stays alive while the await below runs.
  const std::string_view prefix[] = {std::string_view(main.data(), static_cast<size_t>(n)),
                                     std::string_view(&probe, 1)};
  co_return co_await io::read_all(*this, prefix, 65536);
}

Async<int32_t> File::read_at(char* dest, int64_t position, int32_t len) {
  co_return co_await el::read_at(handle_->fd, dest, len, position, "@fs.File::read_at()");
}

Async<void> File::write_at(std::string_view bytes, int64_t position) {
  // A write position of -1 is set by the open functions for append mode. Linux puts even a
  // positioned write at the end of a file opened with O_APPEND, so the offset could not be
  // honoured.
  if (handle_->write_position < 0) {
    throw x::Failure(
        "`write_at` is not supported on non-regular file or file opened in append mode");
  }
  // The length travels as an int32_t; a longer view is refused whole rather than cut by the cast
  // below.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw OSError(EINVAL, "@fs.File::write_at()");
  }
  co_await el::write_at(handle_->fd, bytes.data(), static_cast<int32_t>(bytes.size()), position,
                        "@fs.File::write_at()");
}

Async<std::string> File::read_exactly_at(int32_t len, int64_t position) {
  std::string out(static_cast<size_t>(len), '\0');
  // An empty request succeeds without touching the file, even when the position lies past its end.
  if (len == 0) co_return out;
  int32_t n =
      co_await el::read_at(handle_->fd, out.data(), len, position, "@fs.File::read_exactly_at()");
  // Fewer bytes than asked for count as the end of the file; the partial text is dropped.
  if (n < len) throw io::ReaderClosed{};
  co_return out;
}

Async<int64_t> File::size() {
  co_return co_await el::file_size(handle_->fd, "@fs.File::size()");
}
Async<FileTime> File::mtime() {
  co_return co_await el::mtime(handle_->fd, "@fs.File::mtime()");
}
Async<FileTime> File::ctime() {
  co_return co_await el::ctime(handle_->fd, "@fs.File::ctime()");
}
FileKind File::kind() const {
  return from_fd_util_file_kind(handle_->kind);
}
int32_t File::fd() const {
  return handle_->fd;
}

Async<void> File::sync(bool) {
  co_await el::fsync(handle_->fd, "@fs.File::sync()");
}

Async<void> File::lock(bool exclusive) {
  co_await el::lock(handle_->fd, exclusive, "@fs.File::lock()");
}

bool File::try_lock(bool exclusive) {
  // LOCK_NB makes the call return at once instead of waiting for the holder, which is why this can
  // be a plain function and not a coroutine.
  if (::flock(handle_->fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK || err == 0) return false;
  throw OSError(err, "@fs.File::try_lock()");
}

namespace {

// Asks `try_once` again on the loop's timers, at pauses of 2 ms doubling to 100 ms, for at most
// `wait_ms`; false when the time ran out or cancellation was asked for.
template <class TryOnce>
Async<bool> ask_within(TryOnce try_once, int64_t wait_ms) {
  constexpr int64_t first_pause_ms = 2;
  constexpr int64_t longest_pause_ms = 100;
  const int64_t deadline = el::monotonic_now() + wait_ms;
  // The first try comes before any check of the time, so a wait of 0 still asks once. With 10 ms
  // and ideal timers the tries fall at 0, 2, 6 and 10 ms: the third pause would be 8 but only 4
  // are left.
  for (int64_t pause = first_pause_ms; !try_once(); pause = std::min(pause * 2, longest_pause_ms)) {
    const int64_t left = deadline - el::monotonic_now();
    if (left <= 0 || internal::coroutine::cancellation_requested()) co_return false;
    co_await el::sleep(static_cast<int32_t>(std::min(pause, left)));
  }
  co_return true;
}

}  // namespace

Async<bool> File::lock_within(bool exclusive, int64_t wait_ms) {
  // The lambda holds `this`, so the File must neither move nor be destroyed until the await ends.
  co_return co_await ask_within([this, exclusive] { return try_lock(exclusive); }, wait_ms);
}

bool File::try_lock_state(bool exclusive) {
  if (platform::state_locks::try_lock(handle_->fd, exclusive, state_lock_) == 0) return true;
  const int err = errno;
  if (err == EWOULDBLOCK) return false;
  throw OSError(err, "@fs.File::try_lock()");
}

Async<bool> File::lock_state_within(bool exclusive, int64_t wait_ms) {
  co_return co_await ask_within([this, exclusive] { return try_lock_state(exclusive); }, wait_ms);
}

void File::unlock() {
  // Both kinds are released without a record of which was taken: unlocking a file that holds no
  // flock does no harm.
  state_lock_.release();
  ::flock(handle_->fd, LOCK_UN);
}

void File::close() {
  // The state lock goes first, while the descriptor it was taken through is still open.
  state_lock_.release();
  // The handle is null in a File that was moved from, so closing such a File does nothing here.
  if (handle_) el::handle_close(*handle_);
}

// ---- opening and whole files ----

Async<File> open(std::string path, Mode mode, SyncMode sync, bool append, CreateMode create,
                 int32_t permission) {
  // The enums travel as plain numbers, so the order of their members in the header is part of the
  // contract with open_raw.
  el::OpenedFile opened =
      co_await el::open_raw(path, static_cast<int32_t>(mode), static_cast<int32_t>(create), append,
                            static_cast<int32_t>(sync), permission, "@fs.open()");
  const bool watch = internal::fd_util::can_poll(opened.kind);
  Handle handle = el::handle_from_fd(opened.fd, opened.kind, watch, mode == Mode::ReadOnly);
  // Marks the handle as having no write position of its own; write_at tests for this.
  if (append) handle->write_position = -1;
  co_return File(std::move(handle));
}

Async<std::optional<File>> open_regular(std::string path, Mode mode, bool append, CreateMode create,
                                        int32_t permission) {
  // Both tables are indexed by the enum values and must follow the order of Mode and CreateMode.
  // WriteOnly with CreateOrTruncate, for example, picks O_WRONLY and O_CREAT | O_TRUNC.
  static constexpr int access_flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  static constexpr int creation_flags[] = {0, O_TRUNC, O_CREAT, O_CREAT | O_TRUNC,
                                           O_CREAT | O_EXCL};
  const int flags = access_flags[static_cast<int>(mode)] |
                    creation_flags[static_cast<int>(create)] | (append ? O_APPEND : 0) |
                    O_NOFOLLOW | O_NOCTTY;
  const std::string bytes = internal::os_path::encode(path);
  // Declared outside the try so that the handler can still see a descriptor which the job
  // delivered before the wait was cancelled.
  int opened = -1;
  try {
    co_await el::run_blocking(
        [&bytes, flags, permission, &opened]() -> int64_t {
          platform::RegularFile found;
          opened = platform::open_regular_file(bytes.c_str(), flags, permission, found);
          // Only -1 reports a failure through errno. A file of another kind counts as success here
          // and is told apart after the await.
          return opened == -1 ? -1 : 0;
        },
        internal::os_path::path_context("@fs.open()", path));
  } catch (...) {
    // The open runs to its end even when the caller is cancelled meanwhile.
    if (opened >= 0) ::close(opened);
    throw;
  }
  if (opened == platform::open_not_regular) co_return std::nullopt;
  // Not watched, since a regular file has no readiness to wait for.
  Handle handle = el::handle_from_fd(opened, FileKind::Regular, false, mode == Mode::ReadOnly);
  if (append) handle->write_position = -1;
  co_return File(std::move(handle));
}

namespace {

// Closes the file when the scope ends, however it ends.
struct CloseOnExit {
  File& file;
  ~CloseOnExit() { file.close(); }
};

}  // namespace

Async<std::string> read_file(std::string path, bool sync_timestamp) {
  File file =
      co_await open(path, Mode::ReadOnly, SyncMode::NoSync, false, CreateMode::OpenExisting, 0644);
  // Declared after the file and so destroyed before it, while the reference is still valid.
  CloseOnExit closer{file};
  std::string contents = co_await file.read_all();
  if (sync_timestamp) co_await el::fsync(file.fd(), "@fs.read_file(sync_timestamp=true)");
  co_return contents;
}

Async<void> write_file(std::string path, io::Data data, CreateMode create, int32_t permission,
                       SyncMode sync, bool append) {
  File file = co_await open(path, Mode::WriteOnly, sync, append, create, permission);
  CloseOnExit closer{file};
  co_await file.write(std::move(data));
}

// ---- path operations ----

Async<bool> exists(std::string path) {
  try {
    co_await el::access(path, 0, "@fs.exists()");
  } catch (const OSError& e) {
    // Only ENOENT means no. Other errors, such as EACCES on a folder along the way, leave the
    // question open and are raised.
    if (e.error_number != ENOENT) throw;
    co_return false;
  }
  co_return true;
}

Async<FileKind> kind(std::string path, bool follow_symlink) {
  co_return from_fd_util_file_kind(
      co_await el::file_kind_by_path(path, invalid_fd, follow_symlink, "@fs.kind()"));
}

Async<void> remove(std::string path) {
  co_await el::remove(path, "@fs.remove()");
}

Async<void> rename(std::string from, std::string to, bool replace) {
  co_await el::rename(from, to, replace, "@fs.rename()");
}

Async<std::string> realpath(std::string path) {
  co_return co_await el::realpath(path, "@fs.realpath()");
}

Async<void> chmod(std::string path, int32_t mode) {
  co_await el::chmod(path, mode, "@fs.chmod()");
}

Async<FileTime> mtime(std::string path, bool follow_symlink) {
  co_return co_await el::mtime_by_path(path, follow_symlink, "@fs.mtime()");
}

// ---- directories ----

namespace {

// An open directory read in batches; closed by its destructor.
class Directory {
 public:
  // Takes ownership of the descriptor; copying is deleted so that it is closed once.
  explicit Directory(int32_t fd) : fd_(fd), batch_(std::make_unique<char[]>(batch_size)) {}
  Directory(const Directory&) = delete;
  ~Directory() {
    if (fd_ >= 0) ::close(fd_);
  }

  int32_t fd() const { return fd_; }

  // The next entry, or nullopt at the end.
  Async<std::optional<platform::DirEntry>> next(std::string_view context) {
    platform::DirEntry entry;
    while (true) {
      // A new batch is read only when the current one is used up.
      if (!ended_ && offset_ >= filled_) {
        filled_ = co_await el::read_dir_batch(fd_, batch_.get(), batch_size, false, context);
        offset_ = 0;
        // An empty batch is the end. The flag stays set, so later calls answer nullopt without
        // reading again.
        ended_ = filled_ == 0;
      }
      if (ended_) co_return std::nullopt;
      // Relies on next_dir_entry to move the offset on; when the rest of the batch holds no entry,
      // the loop goes round to fetch the next one.
      if (platform::next_dir_entry(batch_.get(), filled_, offset_, entry)) co_return entry;
    }
  }

 private:
  static constexpr int32_t batch_size = platform::dir_batch_size;
  int32_t fd_;
  std::unique_ptr<char[]> batch_;
  int32_t filled_ = 0;
  int32_t offset_ = 0;
  bool ended_ = false;
};

Async<std::unique_ptr<Directory>> opendir(std::string_view path, std::string_view context) {
  // The zeros stand for ReadOnly, OpenExisting and NoSync; the permission does not matter because
  // nothing is created.
  el::OpenedFile opened = co_await el::open_raw(path, 0, 0, false, 0, 0, context);
  // Wrapped before the kind is checked, so that the throw below closes the descriptor.
  auto dir = std::make_unique<Directory>(opened.fd);
  if (opened.kind != internal::fd_util::FileKind::Directory) {
    throw OSError(os_error::errno_ENOTDIR, internal::os_path::path_context(context, path));
  }
  co_return dir;
}

// The UTF-16 code units of valid UTF-8 text.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, and each following byte adds six bits. E2 82 AC has
    // length 3 and builds 2, then 0x82, then 0x20AC.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // The bound on the text size keeps a sequence cut off at the end from reading past it.
    for (int k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// A shorter name first; names of equal length by their UTF-16 code units.
bool shorter_first(const std::u16string& a, const std::u16string& b) {
  // Length counts code units, not bytes: "z" comes before "ab", and a two-byte "é" counts as one.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

Async<std::vector<std::string>> readdir(std::string path, bool include_hidden, bool include_special,
                                        bool sort) {
  constexpr std::string_view context = "@fs.readdir()";
  std::unique_ptr<Directory> dir = co_await opendir(path, context);
  std::vector<std::string> names;
  while (true) {
    std::optional<platform::DirEntry> entry = co_await dir->next(context);
    if (!entry) break;
    // This also drops "." and "..", so include_special matters only together with include_hidden.
    if (!include_hidden && entry->name.starts_with('.')) continue;
    if (!include_special && (entry->name == "." || entry->name == "..")) continue;
    names.push_back(internal::os_string::sanitize_utf8(entry->name));
  }
  if (sort) {
    // The keys are built once per name instead of at each comparison of the sort.
    std::vector<std::pair<std::u16string, std::string>> keyed;
    keyed.reserve(names.size());
    // The move is only a cast until emplace_back builds the pair, by which time utf16_units has
    // already read the name.
    for (std::string& name : names)
      keyed.emplace_back(utf16_units(name), std::move(name));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return shorter_first(a.first, b.first); });
    for (size_t i = 0; i < keyed.size(); ++i)
      names[i] = std::move(keyed[i].second);
  }
  co_return names;
}

// Tries the creation first and looks into the cause only when it fails, so the common case costs
// one call.
Async<void> mkdir(std::string path, int32_t permission, bool recursive, bool exist_ok) {
  std::optional<OSError> failure;
  try {
    co_await el::mkdir(path, permission, "@fs.mkdir()");
    co_return;
  } catch (const OSError& e) {
    failure = e;
  }
  // EEXIST does not say what is there. Only a directory, or a link to one, satisfies exist_ok; a
  // plain file still raises the first error.
  if (exist_ok && failure->error_number == EEXIST) {
    bool is_dir = false;
    try {
      is_dir = co_await kind(path, true) == FileKind::Directory;
    } catch (const std::exception&) {
      // Only the EEXIST of the creation is reported.
    }
    if (is_dir) co_return;
    throw *failure;
  }
  // A missing parent is created first, by recursion. For "a/b/c" with nothing present the calls go
  // down to "a", then make "a/b" and "a/b/c" on the way back.
  if (recursive && failure->error_number == ENOENT) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) throw *failure;
    std::string parent = path.substr(0, slash);
    // Repeated slashes are dropped too, so "a//b" yields the parent "a".
    while (!parent.empty() && parent.back() == '/')
      parent.pop_back();
    // The parent may exist by now through someone else's work, hence exist_ok is true whatever the
    // caller chose.
    co_await mkdir(std::move(parent), permission, true, true);
    // Not recursive this time: if the parent vanishes again, the error is raised instead of
    // starting over.
    co_await mkdir(path, permission, false, exist_ok);
    co_return;
  }
  throw *failure;
}

Async<void> rmdir(std::string path, bool recursive) {
  if (!recursive) {
    co_await el::rmdir(path, "@fs.rmdir()");
    co_return;
  }
  co_await el::remove_tree(path, "@fs.rmdir()");
}

namespace {

// Needs n from 1 to 31, since a shift by 32 is undefined for a 32-bit value.
uint32_t rotate_left(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

// The 32-bit mixing of short inputs over the random number and the time.
uint32_t tmpdir_hash(uint32_t seed, uint64_t random, uint64_t time) {
  constexpr uint32_t p2 = 0x85EBCA77u, p3 = 0xC2B2AE3Du, p4 = 0x27D4EB2Fu, p5 = 0x165667B1u;
  uint32_t acc = seed + p5;
  for (uint64_t number : {random, time}) {
    acc += 8;
    for (uint32_t w : {static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32)}) {
      acc = rotate_left(acc + w * p3, 17) * p4;
    }
  }
  // The shifts carry high bits down and the multiplications carry low bits up, so close inputs,
  // such as two successive times, give unlike results.
  acc ^= acc >> 15;
  acc *= p2;
  acc ^= acc >> 13;
  acc *= p3;
  acc ^= acc >> 16;
  return acc;
}

struct TmpdirSeed {
  std::mt19937_64 generator{std::random_device{}()};
  uint32_t hash_seed = static_cast<uint32_t>(std::random_device{}());
};

TmpdirSeed& tmpdir_seed() {
  // Built on first use and kept for the life of the process, so successive calls draw on from one
  // random sequence.
  static TmpdirSeed seed;
  return seed;
}

}  // namespace

Async<std::string> tmpdir(std::string prefix) {
  constexpr int32_t bound = std::numeric_limits<int32_t>::max();
  TmpdirSeed& seed = tmpdir_seed();
  for (int32_t attempt = 0; attempt < bound; ++attempt) {
    const uint32_t h =
        tmpdir_hash(seed.hash_seed, seed.generator(), static_cast<uint64_t>(el::now()));
    // A 32-bit value has at most eight hex digits, so the buffer has room for them and the
    // terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", h);
    std::string name = "/tmp/" + std::string(prefix) + "." +
                       std::to_string(internal::env_util::current_process) + "." + hex;
    try {
      // The creation itself is the test for a free name: mkdir fails with EEXIST when the name is
      // taken, leaving no gap between checking and creating.
      co_await el::mkdir(name, 0700, "@fs.tmpdir()");
      co_return name;
    } catch (const OSError& e) {
      // Only a taken name is worth another try; any other error would most likely repeat and is
      // raised at once.
      if (e.error_number != EEXIST) throw;
    }
  }
  throw x::Failure("failed to create tmp directory: too many attempts");
}

}  // namespace async::fs

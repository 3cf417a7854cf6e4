#include "internal/halyard/run/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "agent_session/store.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/stdio.h"
#include "cli/cli.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/setup/salt.h"
#include "internal/halyard/setup/session.h"
#include "internal/halyard/setup/system_prompt.h"
#include "internal/halyard/setup/workspace_root.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/rename.h"
#include "platform/standard_streams.h"
#include "platform/write.h"
#include "x/failure.h"
#include "x/path.h"
#include "x/words.h"

namespace internal::halyard::run {

namespace {

using agent_session::TurnTerminal;
using halyard_protocol::RunStatus;

int32_t saturating_add(int32_t a, int32_t b) {
  int64_t sum = int64_t(a) + int64_t(b);
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(sum);
}

std::string error_text(const std::exception& failure) {
  return failure.what();
}

// The last component of a POSIX path ("" for a path ending in "/").
std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates `name` (relative to `dir_fd`) exclusively, writes `text` into it with data-synchronised
// writes and closes it. A write or close that fails removes the file again, so a failed write
// (a full file system, a quota) leaves nothing behind; a creation that fails touches nothing, as
// the name may be someone else's. -1 with errno.
int64_t write_new_file(int dir_fd, const std::string& name, const std::string& text) {
  int fd = ::openat(dir_fd, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  int answer = platform::write_all(fd, text);
  int saved = errno;
  if (::close(fd) != 0 && answer == 0) {
    answer = -1;
    saved = errno;
  }
  if (answer != 0) ::unlinkat(dir_fd, name.c_str(), 0);
  errno = saved;
  return answer;
}

// Writes `text` to a new file `temp_name` in the directory `dir`, then renames it to
// `target_name` there without replacing anything. -1 with errno: EEXIST from the creation means
// the temporary name is taken (the caller tries another); a failed rename removes the file.
struct RootedWrite {
  int32_t stage = 0;  // 1: creating and writing the temporary file, 2: renaming
};

int64_t write_beneath(const std::string& dir, const std::string& temp_name,
                      const std::string& target_name, const std::string& text,
                      RootedWrite& progress) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  progress.stage = 1;
  int answer = write_new_file(dir_fd, temp_name, text);
  if (answer == 0) {
    progress.stage = 2;
    answer = platform::rename_at(dir_fd, temp_name.c_str(), dir_fd, target_name.c_str(), false);
    if (answer != 0) {
      int saved = errno;
      ::unlinkat(dir_fd, temp_name.c_str(), 0);
      errno = saved;
    }
  }
  int saved = errno;
  ::close(dir_fd);
  errno = saved;
  return answer;
}

// How the result reaches what is at its path.
enum class ResultTarget {
  Absent,       // nothing there: a new file
  Replaceable,  // a regular file or a link: replaced by the rename
  InPlace,      // a FIFO or character device, itself or behind a link: written into as it is
  Stream,       // the run's own standard output or error: written through its descriptor
  Refused,      // a directory, socket or block device: never touched
};

struct TargetFound {
  ResultTarget target = ResultTarget::Absent;
  mode_t mode = 0;       // what is there, behind a link when it leads somewhere
  int32_t stream = -1;   // Stream: the descriptor
  bool regular = false;  // the path leads to a regular file, `device` and `inode` its identity
  dev_t device = 0;
  ino_t inode = 0;
  std::string canonical_dir;   // the path's directory with links resolved; empty if it has none
  std::string canonical_path;  // the path itself with links resolved, when it leads somewhere
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Looks at `path` without changing anything. -1 with errno for a failure other than a missing
// path.
int64_t look_at(const std::string& path, TargetFound& found) {
  const std::string parent = x::path::Path::dirname(path);
  const std::string dir = parent.empty() ? std::string(".") : parent;
  if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
    found.canonical_dir = resolved;
    ::free(resolved);
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return -1;
  }
  struct stat leads {};
  const bool followed = ::stat(path.c_str(), &leads) == 0;
  if (followed) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      found.canonical_path = resolved;
      ::free(resolved);
    }
    found.regular = S_ISREG(leads.st_mode);
    found.device = leads.st_dev;
    found.inode = leads.st_ino;
    // /dev/stdout, /dev/fd/2 or any other name of the run's own output: the line goes after
    // what the run wrote there, through the descriptor, which needs no permission to reopen.
    for (int32_t fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat stream {};
      if (::fstat(fd, &stream) == 0 && same_file(stream, leads)) {
        found.target = ResultTarget::Stream;
        found.stream = fd;
        found.mode = leads.st_mode;
        return 0;
      }
    }
    if (S_ISFIFO(leads.st_mode) || S_ISCHR(leads.st_mode)) {
      found.target = ResultTarget::InPlace;
      found.mode = leads.st_mode;
      return 0;
    }
  }
  // A link is replaced like a file unless it leads to a FIFO, a device or a stream, which the
  // user named to receive the result; a dangling one is only a name.
  found.mode = own.st_mode;
  found.target = S_ISREG(own.st_mode) || S_ISLNK(own.st_mode) ? ResultTarget::Replaceable
                                                              : ResultTarget::Refused;
  return 0;
}

async::Async<TargetFound> result_target(const std::string& path) {
  auto found = std::make_shared<TargetFound>();
  auto look_job = [path, found]() -> int64_t { return look_at(path, *found); };
  std::string context = "@fs.kind()";
  co_await async::run_blocking(std::move(look_job), std::move(context));
  co_return *found;
}

// /dev and /proc hold the machine's devices and the links to every process's streams: a result
// there goes only into a stream, never into a file made, removed or replaced there.
std::optional<std::string> system_tree(const TargetFound& found) {
  if (found.target != ResultTarget::Absent && found.target != ResultTarget::Replaceable) {
    return std::nullopt;
  }
  for (std::string tree : {"/dev", "/proc"}) {
    const std::string& dir = found.canonical_dir;
    if (dir == tree || dir.starts_with(tree + "/")) return tree;
  }
  return std::nullopt;
}

std::string refusal(const std::string& path, const TargetFound& found) {
  if (std::optional<std::string> tree = system_tree(found)) {
    return "--result-file " + path + " lies under " + *tree +
           ", where only a FIFO, a character device or one of the run's standard streams takes "
           "the result";
  }
  if (S_ISDIR(found.mode)) return "--result-file is a directory: " + path;
  std::string what = S_ISSOCK(found.mode)  ? "a socket"
                     : S_ISBLK(found.mode) ? "a block device"
                                           : "of an unknown kind";
  return "--result-file " + path + " is " + what +
         ": name a regular file, a FIFO or a character device";
}

bool refused(const TargetFound& found) {
  return found.target == ResultTarget::Refused || system_tree(found);
}

std::string write_failure(const std::string& path, int32_t error_number) {
  if (error_number == ENOENT) {
    std::string dir = x::path::Path::dirname(path);
    return "--result-file " + path + " cannot be written: its directory " +
           (dir.empty() ? std::string(".") : dir) + " no longer exists";
  }
  return "--result-file " + path +
         " cannot be written: " + async::os_error::errno_to_string(error_number);
}

// Opens the FIFO or device at `path` for writing, without creating or truncating anything, and
// writes `text` into it. -1 with errno; `changed` when the node found is no longer a FIFO or a
// device (it was swapped after the look).
struct InPlaceWrite {
  bool changed = false;
};

int64_t write_into_node(const std::string& path, const std::string& text, InPlaceWrite& outcome) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat seen {};
  int answer = ::fstat(fd, &seen);
  if (answer == 0 && !S_ISFIFO(seen.st_mode) && !S_ISCHR(seen.st_mode)) {
    outcome.changed = true;
  } else if (answer == 0) {
    answer = platform::write_all(fd, text);
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return outcome.changed ? 0 : answer;
}

async::Async<void> write_in_place(const std::string& path, const std::string& text) {
  auto outcome = std::make_shared<InPlaceWrite>();
  auto write_job = [path, text, outcome]() -> int64_t {
    return write_into_node(path, text, *outcome);
  };
  // Interruptible: a FIFO holds the open until a reader comes, and a signal must still end the
  // run.
  std::string context = "@fs.write_file()";
  co_await async::run_blocking(std::move(write_job), std::move(context), true);
  if (outcome->changed) {
    throw x::Failure("--result-file " + path + " changed during the run and was left alone");
  }
}

// Renames `from` to `to` when nothing is at `to` or a regular file or a link is; `blocked` when
// something else is there now (it appeared during the run), which is left as it is.
struct GuardedRename {
  bool blocked = false;
};

int64_t rename_over_file(const std::string& from, const std::string& to, GuardedRename& outcome) {
  if (platform::rename_path(from.c_str(), to.c_str(), false) == 0) return 0;
  // EINVAL: a file system without the no-replace rename; the look below stands in for it.
  if (errno != EEXIST && errno != EINVAL) return -1;
  struct stat seen {};
  if (::lstat(to.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
    outcome.blocked = true;
    return 0;
  }
  return platform::rename_path(from.c_str(), to.c_str(), true);
}

async::Async<void> remove_leftover(std::string temp) {
  try {
    co_await async::fs::remove(std::move(temp));
  } catch (const async::os_error::OSError&) {
    // A leftover temporary file does not change the outcome, which is already decided.
  }
}

async::Async<void> write_by_rename(const std::string& path, const std::string& text) {
  std::string salt = co_await setup::random_salt();
  std::string temp = path + "." + salt + ".tmp";
  auto write_job = [temp, text]() -> int64_t { return write_new_file(AT_FDCWD, temp, text); };
  std::string write_context = "@fs.write_file()";
  co_await async::run_blocking(std::move(write_job), std::move(write_context));
  auto outcome = std::make_shared<GuardedRename>();
  int32_t rename_error = 0;
  try {
    auto rename_job = [temp, path, outcome]() -> int64_t {
      return rename_over_file(temp, path, *outcome);
    };
    std::string context = "@fs.rename()";
    co_await async::run_blocking(std::move(rename_job), std::move(context));
  } catch (const async::os_error::OSError& error) {
    rename_error = error.error_number;
  }
  if (rename_error == 0 && !outcome->blocked) co_return;
  std::string leftover = temp;
  co_await remove_leftover(std::move(leftover));
  if (rename_error != 0) throw async::os_error::OSError(rename_error, "@fs.rename()");
  // A FIFO or device made at the path during the run takes the result as one found before it.
  TargetFound found = co_await result_target(path);
  if (found.target != ResultTarget::InPlace) throw x::Failure(refusal(path, found));
  co_await write_in_place(path, text);
}

// Through the stream the answer went to: it waits for room on a descriptor its parent left
// non-blocking, where a plain write would stop part-way with EAGAIN and cut the line.
async::Async<void> write_to_stream(int32_t fd, const std::string& text) {
  async::stdio::Output& stream = fd == STDERR_FILENO ? async::stdio::stderr : async::stdio::stdout;
  co_await stream.write(std::string_view(text));
}

// Under a result root the file goes into the canonical directory the checks resolved, so a
// directory swapped for a link afterwards cannot redirect it; the temporary name of a crashed
// writer is skipped by trying a fresh salt.
async::Async<void> write_under_root(const std::string& path, const std::string& text) {
  std::string dir = x::path::Path::dirname(path);
  if (dir.empty()) dir = std::string(".");
  std::string canonical_dir = co_await async::fs::realpath(std::move(dir));
  std::string target = base_name(path);
  constexpr int32_t attempts = 8;
  for (int32_t attempt = 1;; ++attempt) {
    std::string salt = co_await setup::random_salt();
    std::string temp = target + "." + salt + ".tmp";
    auto progress = std::make_shared<RootedWrite>();
    int32_t error_number = 0;
    try {
      auto write_job = [canonical_dir, temp, target, text, progress]() -> int64_t {
        return write_beneath(canonical_dir, temp, target, text, *progress);
      };
      std::string context = "@fs.write_file()";
      co_await async::run_blocking(std::move(write_job), std::move(context));
    } catch (const async::os_error::OSError& error) {
      error_number = error.error_number;
      if (!(progress->stage == 1 && error.is_EEXIST() && attempt < attempts)) throw;
    }
    if (error_number == 0) co_return;
  }
}

// Refuses a result file whose directory could not take it.
async::Async<void> check_result_directory(std::string path) {
  std::string dir = x::path::Path::dirname(path);
  if (dir.empty()) dir = std::string(".");
  int32_t error_number = 0;
  bool writing_checked = false;
  try {
    std::string probed = dir;
    async::FileKind kind = co_await async::fs::kind(std::move(probed), true);
    if (kind != async::FileKind::Directory) {
      error_number = ENOTDIR;
    } else {
      auto writable = [dir]() -> int64_t { return ::access(dir.c_str(), W_OK | X_OK); };
      std::string context = "@fs.access()";
      writing_checked = true;
      co_await async::run_blocking(std::move(writable), std::move(context));
    }
  } catch (const async::os_error::OSError& error) {
    error_number = error.error_number;
  }
  if (error_number == 0) co_return;
  if (error_number == ENOENT) throw x::Failure("--result-file's directory does not exist: " + dir);
  if (error_number == ENOTDIR) {
    throw x::Failure("--result-file's directory is not a directory: " + dir);
  }
  if (writing_checked && (error_number == EACCES || error_number == EROFS)) {
    throw x::Failure("--result-file's directory is not writable: " + dir);
  }
  throw x::Failure("--result-file's directory " + dir +
                   " cannot be used: " + async::os_error::errno_to_string(error_number));
}

// A file the run reads: what a refusal calls it, and its path.
struct NamedInput {
  std::string what;
  std::string path;
};

// The files of the durable session the run resumes in `root`: its log, lock, claim and side
// files; none for a new session, a one-shot run or an id the run will refuse.
async::Async<std::vector<NamedInput>> session_inputs(const cli::Matches& matches,
                                                     std::string root) {
  std::vector<NamedInput> files;
  const std::string id(cli::trim(matches.first("session").value_or("")));
  if (id.empty() || matches.flag("no-session")) co_return files;
  agent_session::store::SessionStore store(std::move(root));
  std::string dir;
  try {
    dir = store.session_dir(agent_session::SessionId(id));
  } catch (const agent_session::store::SessionIdError&) {
    co_return files;
  }
  std::vector<std::string> names;
  try {
    std::string listed = dir;
    names = co_await async::fs::readdir(std::move(listed), true, false, false);
  } catch (const async::os_error::OSError&) {
    // No such session yet: nothing of it is read.
  }
  for (const std::string& name : names)
    files.push_back({"session " + id, dir + "/" + name});
  co_return files;
}

// Refuses a result that would overwrite what the run reads: a file of the session store (the logs
// of this run's session and of every other), a file the run reads (a prompt file, AGENTS.md, a
// skill, its session's files, under any name), or its standard input.
void refuse_inputs(const std::string& path, const TargetFound& found, const RunInputs& inputs) {
  // The name the result takes, and what a link there leads to: a link into the store is refused
  // like the file it names.
  const std::string own_place =
      found.canonical_dir.empty() ? std::string() : found.canonical_dir + "/" + base_name(path);
  for (const std::string& root : inputs.session_roots) {
    for (const std::string* place : {&own_place, &found.canonical_path}) {
      if (!place->empty() && agent_session::store::is_store_entry(root, *place)) {
        throw x::Failure("--result-file " + path + " would write inside the session root " + root);
      }
    }
  }
  if (!found.regular) return;
  for (const RunInputs::File& file : inputs.files) {
    if (file.device == found.device && file.inode == found.inode) {
      throw x::Failure("--result-file " + path + " would overwrite the run's " + file.what);
    }
  }
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) &&
      input.st_dev == found.device && input.st_ino == found.inode) {
    throw x::Failure("--result-file " + path + " would overwrite the run's standard input");
  }
}

// A path whose last component is empty, "." or "..", which only a directory can answer to, is
// refused when nothing is there to say "is a directory": the rename could never make it a file.
void refuse_directory_name(const std::string& path, const TargetFound& found) {
  if (S_ISDIR(found.mode)) return;
  for (std::string_view ending : {"/", "/.", "/.."}) {
    if (path.ends_with(ending)) {
      throw x::Failure("--result-file " + path + " ends in \"" + std::string(ending) +
                       "\": name a file");
    }
  }
}

// A stream closed when the run started is /dev/null to it now: a result sent there by the
// stream's name would be lost without a word.
async::Async<void> refuse_closed_stream(const std::string& path) {
  bool any_closed = false;
  for (int32_t fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    any_closed = any_closed || platform::standard_stream_was_closed(fd);
  }
  if (!any_closed) co_return;
  auto named = std::make_shared<int32_t>(-1);
  auto look_job = [path, named]() -> int64_t {
    *named = platform::descriptor_named_by(path.c_str());
    return 0;
  };
  std::string context = "@fs.readlink()";
  co_await async::run_blocking(std::move(look_job), std::move(context));
  if (!platform::standard_stream_was_closed(*named)) co_return;
  const char* stream = *named == STDIN_FILENO    ? "standard input"
                       : *named == STDOUT_FILENO ? "standard output"
                                                 : "standard error";
  throw x::Failure("--result-file " + path + " names the run's " + stream +
                   ", which was closed when it started");
}

}  // namespace

agent_session::Session TurnRecord::record(agent_session::Session value) {
  session = value;
  return value;
}

TurnRecord::Append TurnRecord::keeping_answer(Append append) {
  return [this, append = std::move(append)](
             agent_session::Session current,
             agent_session::SessionItem item) -> async::Async<agent_session::Session> {
    std::optional<std::string> answer;
    if (const agent_session::AssistantMessage* reply = item.if_assistant()) {
      if (reply->tool_calls.empty()) answer = reply->content;
    } else if (const TurnTerminal* terminal = item.if_terminal()) {
      if (terminal->kind == TurnTerminal::Kind::Finished) answer = terminal->message;
    }
    std::optional<agent_session::Session> stored;
    try {
      stored = co_await append(std::move(current), std::move(item));
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      if (answer) unrecorded_answer = answer;
      throw;
    }
    if (answer) unrecorded_answer.reset();
    co_return std::move(*stored);
  };
}

RunStatus TurnRecord::status(const std::optional<std::string>& failure, bool stdin_closed,
                             const OutputOf& output_of) const {
  if (session) {
    if (std::optional<TurnTerminal> terminal = session->last_terminal()) {
      switch (terminal->kind) {
        case TurnTerminal::Kind::Finished:
          if (failure) return RunStatus{RunStatus::Failed{*failure}};
          if (std::optional<x::json::Json> output = output_of(terminal->message)) {
            return RunStatus{RunStatus::Completed{std::move(*output)}};
          }
          return RunStatus{RunStatus::NoReport{}};
        case TurnTerminal::Kind::ContextYield:
          return RunStatus{RunStatus::ContextYield{terminal->message}};
        case TurnTerminal::Kind::Aborted:
          return RunStatus{RunStatus::Aborted{terminal->message}};
        case TurnTerminal::Kind::Interrupted:
          return RunStatus{RunStatus::Interrupted{terminal->message}};
        case TurnTerminal::Kind::MaxStepsExhausted:
          return RunStatus{RunStatus::MaxStepsExhausted{}};
        case TurnTerminal::Kind::Failed:
          return RunStatus{RunStatus::Failed{terminal->message}};
      }
    }
  }
  if (failure) return RunStatus{RunStatus::Failed{*failure}};
  if (stdin_closed) {
    return RunStatus{RunStatus::Interrupted{"stdin closed before the run finished"}};
  }
  return RunStatus{RunStatus::Failed{"the turn recorded no terminal"}};
}

std::optional<std::pair<halyard_protocol::Usage, int32_t>> TurnRecord::accounting() const {
  if (!session) return std::nullopt;
  halyard_protocol::Usage usage;
  int32_t steps = 0;
  for (const agent_session::SessionEvent& event : session->events()) {
    if (event.sequence <= base_sequence) continue;
    const agent_session::AssistantMessage* assistant = event.item.if_assistant();
    if (assistant == nullptr || assistant->replayed()) continue;
    steps = saturating_add(steps, 1);
    if (!assistant->usage) continue;
    const agent_session::TokenUsage& counts = *assistant->usage;
    usage.prompt_tokens = saturating_add(usage.prompt_tokens, counts.prompt_tokens);
    usage.completion_tokens = saturating_add(usage.completion_tokens, counts.completion_tokens);
    usage.total_tokens = saturating_add(usage.total_tokens, counts.total_tokens);
    usage.prompt_cache_hit_tokens =
        saturating_add(usage.prompt_cache_hit_tokens, counts.prompt_cache_hit_tokens);
    usage.prompt_cache_miss_tokens =
        saturating_add(usage.prompt_cache_miss_tokens, counts.prompt_cache_miss_tokens);
  }
  return std::pair{usage, steps};
}

std::optional<std::string> result_file_path(const cli::Matches& matches) {
  std::optional<std::string> value = matches.first("result-file");
  if (!value) return std::nullopt;
  if (cli::is_blank(*value)) throw x::Failure("--result-file needs a path");
  return value;
}

async::Async<std::optional<std::string>> check_result_root(const cli::Matches& matches,
                                                           std::optional<std::string> result_file) {
  std::optional<std::string> root_value = matches.first("result-root");
  if (!root_value) co_return std::nullopt;
  if (cli::is_blank(*root_value)) throw x::Failure("--result-root needs a directory");
  std::string root;
  std::string failure;
  try {
    std::string value = *root_value;
    root = co_await async::fs::realpath(std::move(value));
  } catch (const async::os_error::OSError& error) {
    failure = error_text(error);
  }
  if (!failure.empty()) throw x::Failure("--result-root is not a directory: " + failure);
  if (!result_file) co_return root;

  std::string dir = x::path::Path::dirname(*result_file);
  if (dir.empty()) dir = std::string(".");
  std::string canonical_dir;
  try {
    std::string resolving = dir;
    canonical_dir = co_await async::fs::realpath(std::move(resolving));
  } catch (const async::os_error::OSError& error) {
    failure = error_text(error);
  }
  if (!failure.empty()) throw x::Failure("--result-file's directory does not exist: " + failure);
  // Paths here are POSIX: "\" is an ordinary character of a name, so only "/" separates.
  bool inside =
      canonical_dir == root || canonical_dir.starts_with(root.ends_with('/') ? root : root + "/");
  if (!inside) throw x::Failure("--result-file must be inside --result-root " + root);
  std::string probe = *result_file;
  bool taken = co_await async::fs::exists(std::move(probe));
  if (taken) {
    throw x::Failure("--result-file must name a new file: " + *result_file + " already exists");
  }
  co_return root;
}

std::optional<std::string> incomplete_reason(const RunStatus& status) {
  return std::visit(
      [](const auto& value) -> std::optional<std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, RunStatus::Completed>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, RunStatus::NoReport>) {
          return "the run finished without submitting its report";
        } else if constexpr (std::is_same_v<T, RunStatus::ContextYield>) {
          return "the turn reached the model's context window and was checkpointed before the "
                 "task was done";
        } else if constexpr (std::is_same_v<T, RunStatus::MaxStepsExhausted>) {
          return "max steps exhausted";
        } else if constexpr (std::is_same_v<T, RunStatus::Aborted>) {
          return "aborted: " + value.reason;
        } else if constexpr (std::is_same_v<T, RunStatus::Interrupted>) {
          return "interrupted: " + value.reason;
        } else {
          return value.reason;
        }
      },
      status.value);
}

async::Async<void> write_result_file(std::string path, halyard_protocol::RunResult result,
                                     std::optional<std::string> result_root) {
  std::string text = x::json::to_string(result.to_json()) + "\n";
  int32_t error_number = 0;
  try {
    if (result_root) {
      co_await write_under_root(path, text);
      co_return;
    }
    TargetFound found = co_await result_target(path);
    if (refused(found)) throw x::Failure(refusal(path, found));
    if (found.target == ResultTarget::Stream) {
      co_await write_to_stream(found.stream, text);
      co_return;
    }
    if (found.target == ResultTarget::InPlace) {
      co_await write_in_place(path, text);
      co_return;
    }
    co_await write_by_rename(path, text);
    co_return;
  } catch (const async::os_error::OSError& error) {
    error_number = error.error_number;
  }
  throw x::Failure(write_failure(path, error_number));
}

async::Async<RunInputs> run_inputs(const cli::Matches& matches) {
  // The workspace as the run resolves it, which the options' relative paths are taken against.
  std::string dir =
      setup::trim_trailing_path_separators(cli::trim(matches.first("dir").value_or(".")));
  std::string workspace = dir.empty() ? std::string(".") : dir;
  try {
    std::string resolving = workspace;
    workspace = co_await async::fs::realpath(std::move(resolving));
  } catch (const async::os_error::OSError&) {
    // Not there yet: the run makes it, and nothing in it is read.
  }
  std::vector<NamedInput> named;
  for (const char* option : {"system-prompt-file", "system-prompt-addendum-file"}) {
    std::optional<std::string> value = matches.first(option);
    if (value && !value->empty()) {
      named.push_back({"--" + std::string(option), workspace_path::resolve(workspace, *value)});
    }
  }
  // Read as given, against the process's directory.
  for (std::string& config : options::mcp_config_paths(matches)) {
    named.push_back({"--mcp-config", std::move(config)});
  }
  // A new session of the general agent reads the project's instructions and the skills; a
  // preset kind reads neither. A request on standard input may yet name the general agent.
  std::optional<std::string> kind = matches.first("kind");
  if (!kind || *kind == "general") {
    named.push_back({"AGENTS.md", setup::agents_file(workspace)});
    // A delegated run ignores the skills directory it would inherit.
    std::string global_skills_dir = matches.flag("cancel-on-stdin-eof")
                                        ? std::string()
                                        : matches.first("global-skills-dir").value_or("");
    std::vector<std::string> skills =
        co_await setup::skill_files(std::move(global_skills_dir), workspace);
    for (std::string& skill : skills)
      named.push_back({"skill file", std::move(skill)});
  }
  std::vector<std::string> roots = {
      workspace_path::join_child(workspace, std::string(agent_session::store::default_root_name))};
  std::optional<std::string> session_root = matches.first("session-root");
  if (session_root && !cli::is_blank(*session_root)) {
    std::string root = setup::session_root(session_root, workspace);
    std::vector<NamedInput> session_files = co_await session_inputs(matches, root);
    named.insert(named.end(), session_files.begin(), session_files.end());
    roots.push_back(std::move(root));
  }

  auto inputs = std::make_shared<RunInputs>();
  auto look_job = [inputs, named, roots]() -> int64_t {
    for (const NamedInput& input : named) {
      struct stat seen {};
      if (::stat(input.path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) {
        inputs->files.push_back(RunInputs::File{input.what, seen.st_dev, seen.st_ino});
      }
    }
    for (const std::string& root : roots) {
      char* resolved = ::realpath(root.c_str(), nullptr);
      if (resolved == nullptr) continue;
      std::string canonical = resolved;
      ::free(resolved);
      if (std::find(inputs->session_roots.begin(), inputs->session_roots.end(), canonical) ==
          inputs->session_roots.end()) {
        inputs->session_roots.push_back(std::move(canonical));
      }
    }
    return 0;
  };
  std::string context = "@fs.kind()";
  co_await async::run_blocking(std::move(look_job), std::move(context));
  co_return *inputs;
}

async::Async<void> prepare_result_file(std::string path, RunInputs inputs, bool clear_stale) {
  co_await refuse_closed_stream(path);
  TargetFound found;
  int32_t error_number = 0;
  try {
    found = co_await result_target(path);
  } catch (const async::os_error::OSError& error) {
    error_number = error.error_number;
  }
  if (error_number != 0) {
    // A directory that cannot take the file explains the failure best.
    co_await check_result_directory(path);
    throw x::Failure("--result-file " + path +
                     " cannot be used: " + async::os_error::errno_to_string(error_number));
  }
  if (refused(found)) throw x::Failure(refusal(path, found));
  refuse_directory_name(path, found);
  if (found.target == ResultTarget::Stream || found.target == ResultTarget::InPlace) co_return;
  refuse_inputs(path, found, inputs);
  co_await check_result_directory(path);
  if (!clear_stale || found.target != ResultTarget::Replaceable) co_return;
  try {
    auto unlink_file = [path]() -> int64_t { return ::unlink(path.c_str()); };
    std::string context = "@fs.remove()";
    co_await async::run_blocking(std::move(unlink_file), std::move(context));
  } catch (const async::os_error::OSError& error) {
    error_number = error.error_number;
  }
  if (error_number == 0 || error_number == ENOENT) co_return;
  throw x::Failure("--result-file " + path +
                   " cannot be replaced: " + async::os_error::errno_to_string(error_number));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return x::words::in_words(cli::failure_message(error.what()));
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace internal::halyard::run

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/git_config.h"
#include "agent_subtask/internal/shared.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/timeout.h"
#include "platform/bounded_read.h"
#include "platform/refusal.h"
#include "platform/regular_file.h"
#include "platform/state_record.h"
#include "x/text.h"
#include "x/utf.h"

// The environment of this process, which the user's git is asked in.
extern char** environ;

namespace agent_subtask {

namespace internal {

RepoLock::~RepoLock() {
  if (file_) {
    file_->unlock();
    file_->close();
  }
  mutex_.release();
}

async::Async<Result<std::unique_ptr<RepoLock>>> lock_repository(std::string common_dir,
                                                                int32_t wait_ms) {
  async::Mutex& mutex = repo_mutex(common_dir);
  co_await mutex.acquire();
  auto held = std::make_unique<RepoLock>(mutex);
  const std::string directory = common_dir + "/halyard";
  const std::string path = directory + "/lock";
  std::string failure;
  try {
    co_await async::fs::mkdir(directory, 0755, true, true);
    // Children are kept out of every registry a run of the user's locks.
    co_await async::run_blocking(
        [&directory]() -> int64_t {
          platform::record_state_place(directory);
          return 0;
        },
        "@fs.write()");
    std::optional<async::fs::File> opened = co_await async::fs::open_regular(
        path, async::fs::Mode::ReadWrite, false, async::fs::CreateMode::CreateIfMissing, 0644);
    if (!opened)
      co_return Err{"could not lock the repository: " + printable_path(path) +
                    " is not a regular file"};
    async::fs::File file = std::move(*opened);
    // The lock is out of every script's reach, but another halyard process may keep it through a
    // long capture, so the wait has a bound. A clean-up shielded from cancellation (a settling
    // child's capture) gives up at once too: the process is ending, and the lock may never come.
    const bool locked = co_await file.lock_state_within(true, wait_ms);
    if (!locked) {
      failure =
          async::cancellation_requested()
              ? "another process held " + printable_path(path) + " when the wait was cancelled"
              : "another process has held " + printable_path(path) + " for " +
                    std::to_string(wait_ms / 1000) + " s";
    }
    if (failure.empty()) {
      held->hold_file(std::move(file));
    } else {
      file.close();
    }
  } catch (const async::Cancelled&) {
    throw;
  } catch (const async::os_error::OSError& error) {
    // A registry closed to its owner (where a child's script could chmod it) is named with what
    // refuses it, in one line.
    if (error.error_number == EACCES || error.error_number == EPERM) {
      const std::string cause = platform::refusal_cause(path, O_RDWR | O_CREAT, error.error_number);
      failure = "cannot write " + printable_path(path) + " (" +
                async::os_error::errno_to_string(error.error_number) + ")" +
                (cause.empty() ? "" : ": " + cause);
    } else {
      failure = error.what();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return Err{"could not lock the repository: " + failure};
  co_return std::move(held);
}

std::string printable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const auto* end = p + path.size();
  while (p < end) {
    const int length = x::utf::sequence_length(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
      continue;
    }
    constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[*p >> 4];
    out += hex[*p & 0xf];
    ++p;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace internal

namespace {

// Which of the user's own configuration files a git of ours reads besides the repository's.
enum class UsersConfiguration {
  None,
  Global,  // the user's global file(s), not the system's
  All,
};

// Only PATH and HOME (and, where the user's configuration is read, XDG_CONFIG_HOME, which says
// where it lies) reach git from this program's environment: locale settings and git's own
// redirections (GIT_DIR, GIT_INDEX_FILE, ...) must never steer it. Unless asked for, no global
// or system configuration is read (a worker may have written ~/.gitconfig), and every program
// that configuration could name is switched off.
async::process::Env git_environment(const GitPlace& place, UsersConfiguration users) {
  async::process::Env env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  if (const char* value = std::getenv("XDG_CONFIG_HOME");
      value != nullptr && users != UsersConfiguration::None) {
    env.emplace_back("XDG_CONFIG_HOME", value);
  }
  if (users != UsersConfiguration::All) {
    env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    env.emplace_back("GIT_ATTR_NOSYSTEM", "1");
  }
  if (users == UsersConfiguration::None) env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  // An empty list of allowed transports outranks every configuration: no git of ours reaches a
  // remote, so a promisor remote's lazy fetch of a missing object starts no upload-pack or ssh
  // command, whatever its configuration names.
  env.emplace_back("GIT_ALLOW_PROTOCOL", "");
  if (!place.git_dir.empty()) {
    env.emplace_back("GIT_DIR", place.git_dir);
    env.emplace_back("GIT_COMMON_DIR", place.common_dir);
    env.emplace_back("GIT_WORK_TREE", place.directory);
  }
  if (!place.index_file.empty()) env.emplace_back("GIT_INDEX_FILE", place.index_file);
  std::vector<ConfigSetting> settings = programs_off();
  settings.insert(settings.end(), place.settings.begin(), place.settings.end());
  add_to_environment(settings, env);
  return env;
}

async::Async<std::vector<ConfigSetting>> users_safe_directories();

// Runs git with `options`, bounded by `timeout_ms`.
async::Async<GitResult> collect_git(std::vector<std::string> args,
                                    async::process::SpawnOptions options, int32_t timeout_ms,
                                    bool utf8_only, std::string input_path) {
  // A time-out stops what git started too (the checkout run by `worktree add`).
  options.process_group = true;
  std::optional<async::process::CollectedBoth> collected;
  bool timed_out = false;
  std::string spawn_failure;
  try {
    if (!input_path.empty()) {
      options.stdin = co_await async::process::redirect_from_file(std::move(input_path));
    }
    auto body = [&]() { return async::process::collect_output("git", args, options); };
    auto finished = co_await async::with_timeout_opt(timeout_ms, body);
    if (finished) {
      collected = std::move(*finished);
    } else {
      timed_out = true;
    }
  } catch (const std::exception& error) {
    spawn_failure = error.what();
  }
  if (timed_out) {
    const std::string said = "git timed out after " + std::to_string(timeout_ms) + "ms";
    co_return GitResult{-1, said, said};
  }
  if (!collected) {
    const std::string said = "git spawn failed: " + spawn_failure;
    co_return GitResult{-1, said, said};
  }
  if (utf8_only) {
    const x::utf::Result valid = x::utf::validate_utf8(collected->stdout);
    if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  }
  co_return GitResult{collected->exit_code, std::move(collected->stdout),
                      internal::printable_path(collected->stderr)};
}

async::Async<GitResult> run_git(std::vector<std::string> args, GitPlace place, int32_t timeout_ms,
                                bool utf8_only, UsersConfiguration users = UsersConfiguration::None,
                                std::string input_path = {}) {
  // A git that reads the user's global and system configuration trusts what they trust already.
  if (users != UsersConfiguration::All) {
    std::vector<ConfigSetting> trusted = co_await users_safe_directories();
    place.settings.insert(place.settings.end(), trusted.begin(), trusted.end());
  }
  async::process::SpawnOptions options;
  options.env = git_environment(place, users);
  options.inherit_env = false;
  options.cwd = std::move(place.directory);
  co_return co_await collect_git(std::move(args), std::move(options), timeout_ms, utf8_only,
                                 std::move(input_path));
}

// This program's environment as the user's own git meets it outside any repository: the
// variables that say where the user's configuration lies (HOME, XDG_CONFIG_HOME,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM) and the settings of the command
// line (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT and its pairs) stay; every other variable of
// git's goes (GIT_CONFIG, which only `git config` reads, among them), and GIT_DIR names no
// repository, so that no repository's own configuration is read wherever git starts.
async::process::Env users_environment_outside_repositories() {
  async::process::Env env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (name.starts_with("GIT_") && !name.starts_with("GIT_CONFIG_")) continue;
    env.emplace_back(std::string(name), std::string(text.substr(equals + 1)));
  }
  env.emplace_back("GIT_DIR", "/dev/null");
  return env;
}

// The values of safe.directory the user's git honours, in the order it reads them, as settings
// for our git: it then trusts a repository owned by another user (a project of uid 1000 worked
// on as root in a container) exactly when the user's git does, and reads nothing else of that
// configuration. The user's git is asked, so that its own rules hold (includes, the XDG file read
// beside ~/.gitconfig, GIT_CONFIG_NOSYSTEM read as a boolean); git takes the setting only from
// the system and global files and the command line, so no other scope lends trust.
async::Async<std::vector<ConfigSetting>> read_users_safe_directories() {
  std::vector<std::string> lookup{"config", "--show-scope", "--includes",
                                  "-z",     "--get-all",    "safe.directory"};
  async::process::SpawnOptions options;
  options.env = users_environment_outside_repositories();
  options.inherit_env = false;
  options.cwd = "/";
  const GitResult found =
      co_await collect_git(std::move(lookup), std::move(options), git_timeout_ms, false, {});
  std::vector<ConfigSetting> trusted;
  // Exit 1 is "no such key"; a configuration the user's git cannot read lends no trust either.
  if (found.exit_code != 0) co_return trusted;
  // Each value comes as its scope and itself, each ended by a NUL.
  const std::vector<std::string_view> fields = internal::split(found.output, '\0');
  for (std::size_t at = 0; at + 1 < fields.size(); at += 2) {
    const std::string_view scope = fields[at];
    if (scope == "system" || scope == "global" || scope == "command")
      trusted.push_back({"safe.directory", std::string(fields[at + 1])});
  }
  co_return trusted;
}

std::optional<std::vector<ConfigSetting>>& known_safe_directories() {
  static std::optional<std::vector<ConfigSetting>> known;
  return known;
}

// What the user's git trusted when it was last asked; asked on first use.
async::Async<std::vector<ConfigSetting>> users_safe_directories() {
  if (!known_safe_directories()) {
    std::vector<ConfigSetting> read = co_await read_users_safe_directories();
    known_safe_directories() = std::move(read);
  }
  co_return *known_safe_directories();
}

}  // namespace

namespace internal {

async::Async<void> refresh_users_trust() {
  std::vector<ConfigSetting> read = co_await read_users_safe_directories();
  known_safe_directories() = std::move(read);
}

}  // namespace internal

namespace {

// The committer's identity per common directory, as the user's configuration gave it when the
// latest subtask was provisioned, before its worker ran; only the keys found are kept.
std::map<std::string, std::vector<ConfigSetting>>& identities() {
  static std::map<std::string, std::vector<ConfigSetting>> known;
  return known;
}

}  // namespace

namespace internal {

async::Async<void> remember_identity(const Geometry& geometry) {
  // Reading values starts no program, so this one run may see the user's global configuration.
  std::vector<std::string> lookup{"config", "-z", "--get-regexp", "^user\\.(name|email)$"};
  const GitResult found = co_await run_git(std::move(lookup), GitPlace::at(geometry.toplevel),
                                           git_timeout_ms, false, UsersConfiguration::All);
  std::vector<ConfigSetting> identity;
  if (found.exit_code == 0) {
    for (std::string_view item : split(found.output, '\0')) {
      const std::size_t newline = item.find('\n');
      if (newline == std::string_view::npos || !x::utf::is_valid_utf8(item)) continue;
      identity.push_back(
          {std::string(item.substr(0, newline)), std::string(item.substr(newline + 1))});
    }
  }
  identities().insert_or_assign(geometry.common_dir, std::move(identity));
}

std::vector<ConfigSetting> identity_settings(const std::string& common_dir) {
  std::vector<ConfigSetting> settings;
  auto known = identities().find(common_dir);
  if (known != identities().end()) settings = known->second;
  // Without an identity git refuses every commit-tree; a missing key gets a fixed one.
  for (const ConfigSetting& fallback :
       {ConfigSetting{"user.name", "halyard"}, ConfigSetting{"user.email", "halyard@localhost"}}) {
    const bool present = std::any_of(settings.begin(), settings.end(), [&](const auto& setting) {
      return setting.key == fallback.key && !x::text::trim(setting.value).empty();
    });
    if (!present) settings.push_back(fallback);
  }
  return settings;
}

}  // namespace internal

async::Async<GitResult> git_run(std::vector<std::string> args, std::string cwd,
                                int32_t timeout_ms) {
  return run_git(std::move(args), GitPlace::at(std::move(cwd)), timeout_ms, true);
}

async::Async<GitResult> git_run(std::vector<std::string> args, GitPlace place, int32_t timeout_ms) {
  return run_git(std::move(args), std::move(place), timeout_ms, true);
}

async::Async<GitResult> git_list(std::vector<std::string> args, GitPlace place,
                                 int32_t timeout_ms) {
  return run_git(std::move(args), std::move(place), timeout_ms, false);
}

async::Async<GitResult> git_list_fed(std::vector<std::string> args, GitPlace place,
                                     std::string input_path, int32_t timeout_ms) {
  return run_git(std::move(args), std::move(place), timeout_ms, false, UsersConfiguration::None,
                 std::move(input_path));
}

async::Async<Result<std::string>> git_require(std::vector<std::string> args, std::string cwd,
                                              int32_t timeout_ms) {
  return git_require(std::move(args), GitPlace::at(std::move(cwd)), timeout_ms);
}

async::Async<Result<std::string>> git_require(std::vector<std::string> args, GitPlace place,
                                              int32_t timeout_ms) {
  GitResult result = co_await git_run(args, std::move(place), timeout_ms);
  if (result.exit_code == 0) co_return std::move(result.output);
  co_return Err{"git " + internal::join(args, " ") + " failed (exit " +
                std::to_string(result.exit_code) + "): " + std::string(result.said())};
}

GitPlace worker_place(const Geometry& geometry, const SubtaskEntry& entry) {
  // The admin directory must be one of the repository's own; anything else in a record (or an
  // empty one, while provisioning) gives way to the name git derives from the checkout's.
  const std::string admin_root = geometry.common_dir + "/worktrees/";
  std::string admin = entry.worker_admin_dir;
  const bool ours = admin.size() > admin_root.size() && admin.starts_with(admin_root) &&
                    admin.find('/', admin_root.size()) == std::string::npos;
  if (!ours) admin = admin_root + entry.name + "--" + entry.nonce;
  return GitPlace{entry.worker_root, std::move(admin), geometry.common_dir, {}, {}};
}

namespace {

constexpr int64_t max_head_bytes = 4096;

std::string own_git_dir(const std::string& common_dir, const SubtaskEntry& entry) {
  return common_dir + "/halyard/git-dirs/" + entry.name + "--" + entry.nonce;
}

// A file of the kept index's directory: the index itself or the shared index it names.
std::string kept_file(const std::string& common_dir, const SubtaskEntry& entry,
                      std::string_view name) {
  return internal::kept_index_dir(common_dir, entry) + "/" + std::string(name);
}

// Bounds of what capture reads of the worker's admin directory; an index holds about a hundred
// bytes per tracked file.
constexpr int64_t max_index_bytes = int64_t{1} << 30;

// Why a bounded read or copy of an admin file answered `answer` (errno `error_number`).
std::string refusal_of(int answer, int error_number, int64_t max_bytes) {
  if (answer == -1 && error_number == ELOOP) return "it is a symbolic link";
  if (answer == platform::open_not_regular) return "it is not a regular file";
  if (answer == platform::read_too_large) {
    return "it is larger than " + std::to_string(max_bytes) + " bytes";
  }
  return async::os_error::OSError(error_number, "@fs.read_file()").what();
}

// The worker's HEAD as bytes, or why it cannot be taken: it must be a small regular file named
// directly, so a link, a FIFO or a huge file planted there is refused without being followed,
// waited on or read whole.
async::Async<Result<std::string>> read_worker_head(std::string path) {
  struct Read {
    std::string path;
    std::string bytes;
    int answer = 0;
    int error_number = 0;
  } read{std::move(path), {}, 0, 0};
  co_await async::run_blocking(
      [&read]() -> int64_t {
        read.answer = platform::read_bounded_file(read.path.c_str(), max_head_bytes, read.bytes);
        read.error_number = read.answer == -1 ? errno : 0;
        return 0;
      },
      "@fs.read_file()");
  if (read.answer != 0) {
    co_return Err{"worktree HEAD cannot be read: " +
                  refusal_of(read.answer, read.error_number, max_head_bytes)};
  }
  co_return std::move(read.bytes);
}

// Copies one file of the worker's admin directory into our own as platform::copy_bounded_file
// does; nothing there is no copy. Answers why the file cannot be taken, if it cannot.
async::Async<std::optional<std::string>> copy_admin_file(std::string from, std::string to,
                                                         int64_t max_bytes) {
  int answer = 0;
  int error_number = 0;
  co_await async::run_blocking(
      [&]() -> int64_t {
        answer = platform::copy_bounded_file(from.c_str(), to.c_str(), max_bytes);
        error_number = answer == -1 ? errno : 0;
        return 0;
      },
      "@fs.copy_file()");
  if (answer == 0 || (answer == -1 && error_number == ENOENT)) co_return std::nullopt;
  co_return refusal_of(answer, error_number, max_bytes);
}

uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the entry of an index of `version` that starts at `at` ends; none when it runs past
// `end`. `hash_bytes` is the length of an object name.
std::optional<std::size_t> index_entry_end(std::string_view bytes, std::size_t at, std::size_t end,
                                           uint32_t version, std::size_t hash_bytes) {
  // Ten 32-bit stat and mode fields, the object name and 16 bits of flags.
  std::size_t name_at = at + 40 + hash_bytes + 2;
  if (name_at > end) return std::nullopt;
  const unsigned flags = (static_cast<unsigned char>(bytes[name_at - 2]) << 8) |
                         static_cast<unsigned char>(bytes[name_at - 1]);
  if (version >= 3 && (flags & 0x4000) != 0) name_at += 2;
  if (name_at > end) return std::nullopt;
  if (version == 4) {
    // The length of the prefix shared with the previous name (a varint), then the rest of the
    // name up to a NUL.
    while (name_at < end && (static_cast<unsigned char>(bytes[name_at]) & 0x80) != 0)
      ++name_at;
    const std::size_t nul = bytes.find('\0', name_at + 1);
    if (nul == std::string_view::npos || nul >= end) return std::nullopt;
    return nul + 1;
  }
  std::size_t name_length = flags & 0xfff;
  if (name_length == 0xfff) {
    const std::size_t nul = bytes.find('\0', name_at);
    if (nul == std::string_view::npos || nul >= end) return std::nullopt;
    name_length = nul - name_at;
  }
  // The name and one to eight NULs, so that the entry's length is a multiple of eight.
  const std::size_t entry_end = at + ((name_at - at + name_length + 8) & ~std::size_t{7});
  if (entry_end > end) return std::nullopt;
  return entry_end;
}

}  // namespace

namespace internal {

std::optional<IndexShape> index_shape(std::string_view index, std::size_t hash_bytes) {
  constexpr std::size_t header_bytes = 12;
  if (index.size() < header_bytes + hash_bytes || !index.starts_with("DIRC")) return std::nullopt;
  const uint32_t version = big_endian_32(index, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::size_t end = index.size() - hash_bytes;
  std::size_t at = header_bytes;
  for (uint32_t left = big_endian_32(index, 8); left > 0; --left) {
    const std::optional<std::size_t> next = index_entry_end(index, at, end, version, hash_bytes);
    if (!next) return std::nullopt;
    at = *next;
  }
  IndexShape shape;
  // The extensions: a four-byte signature, a 32-bit size, then that many bytes.
  while (end - at >= 8) {
    const std::string_view signature = index.substr(at, 4);
    const std::size_t size = big_endian_32(index, at + 4);
    at += 8;
    if (size > end - at) return std::nullopt;
    if (signature == "link") {
      if (size < hash_bytes) return std::nullopt;
      std::string name = "sharedindex.";
      bool null_name = true;
      constexpr char hex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < hash_bytes; ++i) {
        const auto byte = static_cast<unsigned char>(index[at + i]);
        null_name = null_name && byte == 0;
        name += hex[byte >> 4];
        name += hex[byte & 0xf];
      }
      // A split index whose base is the null name stands alone.
      if (!null_name) shape.shared_index = std::move(name);
    }
    at += size;
  }
  // Git writes the checksum right after the last extension: a file cut short, or one with
  // bytes added, ends elsewhere (git itself would read such a file without a word).
  if (at != end) return std::nullopt;
  return shape;
}

}  // namespace internal

namespace {

// Copies the index `<from_dir>/<from_name>` to `<to_dir>/<to_name>`, and the shared index that a
// split one names into `to_dir` under its own name: each a regular file named directly, no
// larger than max_index_bytes, that parses whole (index_shape). Answers why the index cannot be
// taken ("there is none" when it is missing); nothing of a refused copy is left in `to_dir`.
async::Async<std::optional<std::string>> copy_index(std::string from_dir, std::string from_name,
                                                    std::string to_dir, std::string to_name,
                                                    std::size_t hash_bytes) {
  std::optional<std::string> refusal;
  std::vector<std::string> made;
  co_await async::run_blocking(
      [&]() -> int64_t {
        const std::string copy = to_dir + "/" + to_name;
        // Copied first, then read: the original may change while it is looked at.
        const int answer = platform::copy_bounded_file((from_dir + "/" + from_name).c_str(),
                                                       copy.c_str(), max_index_bytes);
        if (answer != 0) {
          const int error_number = answer == -1 ? errno : 0;
          refusal = answer == -1 && error_number == ENOENT
                        ? "there is none"
                        : refusal_of(answer, error_number, max_index_bytes);
          return 0;
        }
        made.push_back(copy);
        std::string bytes;
        std::optional<internal::IndexShape> shape;
        if (platform::read_bounded_file(copy.c_str(), max_index_bytes, bytes) == 0) {
          shape = internal::index_shape(bytes, hash_bytes);
        }
        if (!shape) {
          refusal = "it is not a whole index";
          return 0;
        }
        if (!shape->shared_index) return 0;
        const std::string& name = *shape->shared_index;
        const std::string shared = to_dir + "/" + name;
        const int shared_answer = platform::copy_bounded_file((from_dir + "/" + name).c_str(),
                                                              shared.c_str(), max_index_bytes);
        if (shared_answer != 0) {
          const int error_number = shared_answer == -1 ? errno : 0;
          refusal = "its shared index " + name +
                    " cannot be read: " + refusal_of(shared_answer, error_number, max_index_bytes);
          return 0;
        }
        made.push_back(shared);
        if (platform::read_bounded_file(shared.c_str(), max_index_bytes, bytes) != 0 ||
            !internal::index_shape(bytes, hash_bytes)) {
          refusal = "its shared index " + name + " is not a whole index";
        }
        return 0;
      },
      "@fs.copy_file()");
  if (refusal) {
    for (const std::string& path : made) {
      try {
        co_await async::fs::remove(path);
      } catch (const std::exception&) {
        // The directory is ours and made afresh before its next use.
      }
    }
  }
  co_return refusal;
}

// The paths of the index `index_file` (a copy of our own, read through `place`) that git leaves
// out of the checkout (their skip-worktree bit set), sparse directories expanded; none when git
// cannot read it.
async::Async<std::vector<std::string>> skip_worktree_paths(GitPlace place, std::string index_file) {
  place.index_file = std::move(index_file);
  std::vector<std::string> tagged{"ls-files", "-z", "-t", "--cached"};
  const GitResult listed = co_await git_list(std::move(tagged), std::move(place));
  std::vector<std::string> skipped;
  if (listed.exit_code != 0) co_return skipped;
  // "<tag> <path>" for each entry, "S" for one left out.
  for (std::string_view item : internal::split(listed.output, '\0')) {
    if (item.starts_with("S ")) skipped.emplace_back(item.substr(2));
  }
  std::sort(skipped.begin(), skipped.end());
  co_return skipped;
}

// Builds the index of the capture's git directory `place` from the pinned commit, then leaves
// out of the checkout what the worker's admin index `<admin>/index` leaves out. A sparse
// checkout has its files outside the sparse set missing from disk: without the bits they read
// as deleted. Nothing else is taken from the admin index (no entry, object or file time), and a
// bit only for a path of the pinned commit: a worker that could write that index can at worst
// hide a change of its own, or have files missing from its checkout read as deleted (and
// refused as out of its scope, or deleted where it may delete them anyway).
async::Async<Result<std::monostate>> rebuild_index(GitPlace place, std::string admin,
                                                   std::string pinned, std::size_t hash_bytes) {
  // The index goes back to the admin directory after staging: whole, as capture writes it.
  place.settings.push_back(ConfigSetting{"core.splitIndex", "false"});
  const std::string admin_copy = place.git_dir + "/admin-index";
  const std::optional<std::string> unusable =
      co_await copy_index(admin, "index", place.git_dir, "admin-index", hash_bytes);
  std::vector<std::string> skipped;
  if (!unusable) skipped = co_await skip_worktree_paths(place, admin_copy);
  std::vector<std::string> read_tree{"read-tree", "--end-of-options", std::move(pinned)};
  Result<std::string> built = co_await git_require(std::move(read_tree), place);
  if (Err* failed = std::get_if<Err>(&built)) co_return std::move(*failed);
  if (skipped.empty()) co_return std::monostate{};
  std::vector<std::string> list{"ls-files", "-z", "--cached"};
  const GitResult listed = co_await git_list(std::move(list), place);
  if (listed.exit_code != 0) {
    co_return Err{"git ls-files failed: " + internal::printable_path(x::text::trim(listed.said()))};
  }
  std::string marked;
  for (std::string_view path : internal::split(listed.output, '\0')) {
    if (!path.empty() && std::binary_search(skipped.begin(), skipped.end(), path)) {
      marked.append(path);
      marked.push_back('\0');
    }
  }
  if (marked.empty()) co_return std::monostate{};
  const std::string input = place.git_dir + "/skip-worktree";
  std::string failure;
  try {
    co_await async::fs::write_file(input, std::move(marked), async::fs::CreateMode::CreateNew, 0600,
                                   async::fs::SyncMode::NoSync);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return Err{"could not list the paths left out: " + failure};
  std::vector<std::string> mark{"update-index", "--skip-worktree", "-z", "--stdin"};
  const GitResult updated = co_await git_list_fed(std::move(mark), std::move(place), input);
  if (updated.exit_code != 0) {
    co_return Err{"git update-index --skip-worktree failed: " +
                  internal::printable_path(x::text::trim(updated.said()))};
  }
  co_return std::monostate{};
}

}  // namespace

namespace internal {

std::string kept_index_dir(const std::string& common_dir, const SubtaskEntry& entry) {
  return common_dir + "/halyard/indexes/" + entry.name + "--" + entry.nonce;
}

async::Async<void> keep_index(const Geometry& geometry, const SubtaskEntry& entry) {
  const std::string kept = kept_index_dir(geometry.common_dir, entry);
  const std::string admin = worker_place(geometry, entry).git_dir;
  try {
    co_await async::fs::rmdir(kept, true);
  } catch (const std::exception&) {
    // Nothing there is the ordinary case.
  }
  try {
    co_await async::fs::mkdir(kept, 0700, true, false);
  } catch (const std::exception&) {
    // Without a kept index the capture builds one from the pinned commit.
    co_return;
  }
  co_await copy_index(admin, "index", kept, "index", entry.base_oid.size() / 2);
}

async::Async<Result<GitPlace>> take_worker_place(const Geometry& geometry,
                                                 const SubtaskEntry& entry) {
  GitPlace worker = worker_place(geometry, entry);
  Result<std::string> head = co_await read_worker_head(worker.git_dir + "/HEAD");
  if (Err* refused = std::get_if<Err>(&head)) co_return std::move(*refused);
  const std::string own = own_git_dir(geometry.common_dir, entry);
  std::string failure;
  try {
    co_await drop_worker_place(geometry.common_dir, entry);
    co_await async::fs::mkdir(own, 0700, true, false);
    // The directory lives for one capture only: nothing in it needs to reach the disk.
    co_await async::fs::write_file(own + "/HEAD", std::move(std::get<std::string>(head)),
                                   async::fs::CreateMode::CreateNew, 0600,
                                   async::fs::SyncMode::NoSync);
    co_await async::fs::write_file(own + "/commondir", geometry.common_dir + "\n",
                                   async::fs::CreateMode::CreateNew, 0600,
                                   async::fs::SyncMode::NoSync);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty())
    co_return Err{"could not prepare the git directory of the capture: " + failure};
  // Git works on a copy of the index we kept, never on the admin directory's: whatever is put
  // there (a link to the user's index, garbage, a huge sparse file, entries naming files outside
  // the checkout) neither takes a write of git's elsewhere nor is read as entries.
  const std::string kept = kept_index_dir(geometry.common_dir, entry);
  const std::size_t hash_bytes = entry.base_oid.size() / 2;
  GitPlace place{worker.directory, own, worker.common_dir, {}, {}};
  const std::optional<std::string> refused =
      co_await copy_index(kept, "index", own, "index", hash_bytes);
  if (refused) {
    // Removed, unreadable, or never kept (a subtask of an older build): git builds one anew.
    const std::string pinned = entry.commit_oid.value_or(entry.base_oid);
    Result<std::monostate> built =
        co_await rebuild_index(place, worker.git_dir, pinned, hash_bytes);
    if (Err* failed = std::get_if<Err>(&built)) co_return std::move(*failed);
  }
  co_return place;
}

async::Async<void> hand_back_index(const Geometry& geometry, const SubtaskEntry& entry) {
  const std::string staged = own_git_dir(geometry.common_dir, entry) + "/index";
  // The next capture starts from what was staged.
  const std::string next = kept_file(geometry.common_dir, entry, "index.new");
  try {
    co_await async::fs::remove(next);
  } catch (const std::exception&) {
    // Nothing there is the ordinary case.
  }
  const std::optional<std::string> refused =
      co_await copy_admin_file(staged, next, max_index_bytes);
  try {
    if (!refused)
      co_await async::fs::rename(next, kept_file(geometry.common_dir, entry, "index"), true);
  } catch (const std::exception&) {
    // The next capture then works from the older index, with more files to compare.
  }
  try {
    co_await async::fs::rename(staged, worker_place(geometry, entry).git_dir + "/index", true);
  } catch (const std::exception&) {
    // The worker's checkout only loses what was staged; the commit is made.
  }
}

async::Async<void> drop_worker_place(std::string common_dir, SubtaskEntry entry) {
  try {
    co_await async::fs::rmdir(own_git_dir(common_dir, entry), true);
  } catch (const std::exception&) {
    // Nothing there is the ordinary case; what is left is replaced by the next capture.
  }
}

}  // namespace internal

namespace {

// A global excludes file holds a few lines per editor or system: this is far beyond any.
constexpr int64_t max_excludes_bytes = int64_t{1} << 22;

// Where git looks for the user's excludes when no configuration names a file.
std::optional<std::string> default_excludes_file() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && *config_home != '\0') {
    return std::string(config_home) + "/git/ignore";
  }
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.config/git/ignore";
  return std::nullopt;
}

// Which excludes file the user's git would read in the checkout of `place`.
struct ExcludesSource {
  bool named_by_repository = false;  // git at `place` reads it already
  std::optional<std::string> users_file;
};

// One reading of the configuration, the user's global file(s) included: the value of
// core.excludesFile with its scope, "~" expanded. Of the user's configuration only that value is
// taken; a relative one (resolved from wherever git runs, which for the capture is the worker's
// checkout) is not.
async::Async<ExcludesSource> excludes_source(GitPlace place) {
  std::vector<std::string> lookup{"config", "-z",        "--show-scope",
                                  "--path", "--get-all", "core.excludesFile"};
  const GitResult found =
      co_await run_git(std::move(lookup), place, git_timeout_ms, false, UsersConfiguration::Global);
  ExcludesSource source;
  // Exit 1 is "no such key"; any other failure is a configuration the user's git fails on too.
  if (found.exit_code == 1) source.users_file = default_excludes_file();
  if (found.exit_code == 0) {
    // "<scope>\0<value>\0" for each value, in the order git reads them: the last one holds.
    const std::vector<std::string_view> pieces = internal::split(found.output, '\0');
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
      if (pieces[i] != "global") {
        source.named_by_repository = true;
        co_return source;
      }
      source.users_file = std::string(pieces[i + 1]);
    }
  }
  if (source.users_file && !source.users_file->starts_with('/')) source.users_file.reset();
  co_return source;
}

}  // namespace

namespace internal {

async::Async<GitPlace> with_users_excludes(GitPlace place) {
  const ExcludesSource source = co_await excludes_source(place);
  if (source.named_by_repository) co_return place;
  std::optional<std::string> patterns;
  if (source.users_file) {
    // Links are followed, as git follows them; what is read is a regular file of bounded size,
    // never a FIFO or device that would hold the capture.
    const std::string real = co_await canonical(*source.users_file);
    patterns = co_await read_small_file(real, max_excludes_bytes);
  }
  // Always a file of ours, empty when there is nothing to take: git reads no default in its
  // stead.
  const std::string copy = place.git_dir + "/excludes";
  std::string failure;
  try {
    co_await async::fs::write_file(copy, patterns.value_or(""), async::fs::CreateMode::CreateNew,
                                   0600, async::fs::SyncMode::NoSync);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) place.settings.push_back(ConfigSetting{"core.excludesFile", copy});
  co_return place;
}

}  // namespace internal

std::string kept_index_path(const Geometry& geometry, const SubtaskEntry& entry) {
  return internal::kept_index_dir(geometry.common_dir, entry) + "/index";
}

async::Async<GitPlace> with_drivers_off(GitPlace place) {
  std::vector<std::string> list{"config", "-z", "--name-only", "--get-regexp",
                                std::string(driver_key_pattern)};
  // Exit 1 is "no such key"; any other failure leaves only the fixed settings, and the git
  // commands that follow fail on the same configuration anyway.
  const GitResult listed = co_await git_list(std::move(list), place);
  std::vector<std::string> keys;
  if (listed.exit_code == 0) {
    for (std::string_view key : internal::split(listed.output, '\0')) {
      if (!key.empty()) keys.emplace_back(key);
    }
  }
  place.settings = drivers_off(keys);
  co_return place;
}

async::Mutex& repo_mutex(const std::string& key) {
  // Entries are never removed, so a reference handed out stays valid for the process's life.
  static std::map<std::string, std::unique_ptr<async::Mutex>> repo_mutexes;
  std::unique_ptr<async::Mutex>& slot = repo_mutexes[key];
  if (!slot) slot = std::make_unique<async::Mutex>();
  return *slot;
}

}  // namespace agent_subtask

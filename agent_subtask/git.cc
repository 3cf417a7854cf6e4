#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/process.h"
#include "async/timeout.h"
#include "x/utf.h"

namespace agent_subtask {

namespace internal {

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

// Only PATH and HOME reach git: locale settings and git's own redirections (GIT_DIR,
// GIT_INDEX_FILE, ...) of this program's environment must never steer it.
async::process::Env git_environment() {
  async::process::Env env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  }
  return env;
}

}  // namespace

async::Async<GitResult> git_run(std::vector<std::string> args, std::string cwd,
                                int32_t timeout_ms) {
  async::process::SpawnOptions options;
  options.env = git_environment();
  options.inherit_env = false;
  options.cwd = std::move(cwd);
  // A time-out stops what git started too (hooks, the checkout run by `worktree add`).
  options.process_group = true;
  std::optional<async::process::Collected> collected;
  bool timed_out = false;
  std::string spawn_failure;
  try {
    auto body = [&]() { return async::process::collect_output_merged("git", args, options); };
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
    co_return GitResult{-1, "git timed out after " + std::to_string(timeout_ms) + "ms"};
  }
  if (!collected) co_return GitResult{-1, "git spawn failed: " + spawn_failure};
  const x::utf::Result valid = x::utf::validate_utf8(collected->stdout);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  co_return GitResult{collected->exit_code, std::move(collected->stdout)};
}

async::Async<Result<std::string>> git_require(std::vector<std::string> args, std::string cwd,
                                              int32_t timeout_ms) {
  GitResult result = co_await git_run(args, std::move(cwd), timeout_ms);
  if (result.exit_code == 0) co_return std::move(result.output);
  co_return Err{"git " + internal::join(args, " ") + " failed (exit " +
                std::to_string(result.exit_code) + "): " + result.output};
}

async::Mutex& repo_mutex(const std::string& key) {
  // Entries are never removed, so a reference handed out stays valid for the process's life.
  static std::map<std::string, std::unique_ptr<async::Mutex>> repo_mutexes;
  std::unique_ptr<async::Mutex>& slot = repo_mutexes[key];
  if (!slot) slot = std::make_unique<async::Mutex>();
  return *slot;
}

}  // namespace agent_subtask

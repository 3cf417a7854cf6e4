/*
 * Asks git for the commit at HEAD, then for the working tree's status, and words both as one
 * notice. Each question goes through run_capture, whose empty result leaves the caller to decide
 * what a missing answer means.
 */
#include "internal/halyard/setup/goal_baseline.h"

#include "agent_session/goal.h"
#include "async/process.h"
#include "async/timeout.h"
#include "cli/cli.h"
#include "x/utf.h"

namespace internal::halyard::setup {

async::Async<std::optional<std::string>> run_capture(std::string program,
                                                     std::vector<std::string> args,
                                                     std::string cwd) {
  std::optional<async::process::CollectedBoth> collected;
  try {
    // Standard error is collected and dropped: outside a checkout git explains itself there,
    // and that is no message of ours.
    auto run = [&]() -> async::Async<async::process::CollectedBoth> {
      async::process::SpawnOptions options;
      options.cwd = cwd;
      return async::process::collect_output(program, args, std::move(options));
    };
    // A run that passes 2000 ms leaves `collected` empty, the same as one that threw.
    auto finished = co_await async::with_timeout_opt(2000, run);
    if (finished) collected = std::move(*finished);
  } catch (const std::exception&) {
    // Not started, or failed while running: no output.
  }
  if (!collected || collected->exit_code != 0) co_return std::nullopt;
  // Checked outside the try block, so undecodable output reaches the caller as an exception
  // instead of passing for no output.
  const x::utf::Result valid = x::utf::validate_utf8(collected->stdout);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  co_return std::move(collected->stdout);
}

async::Async<std::string> capture_goal_baseline(std::string root) {
  std::vector<std::string> rev_parse{"rev-parse", "HEAD"};
  std::optional<std::string> head = co_await run_capture("git", std::move(rev_parse), root);
  // Trimming drops git's trailing newline; a failed run and blank output both become an empty
  // commit.
  const std::string commit(cli::trim(head.value_or(std::string())));
  if (commit.empty()) co_return std::string("[goal baseline] unavailable");
  std::vector<std::string> porcelain{"status", "--porcelain"};
  std::optional<std::string> status = co_await run_capture("git", std::move(porcelain), root);
  const bool dirty = !status || !cli::trim(*status).empty();
  co_return agent_session::goal_baseline_notice(commit, dirty);
}

}  // namespace internal::halyard::setup

/*
 * Decides where sessions are stored, which id a run uses and whether it continues a stored session
 * or starts a new one. resolved_session_id() takes the given id or builds one from the clock and a
 * salt, and load_or_new_session() then loads that id's log or assembles a fresh prompt. Child
 * sessions are numbered from the ids already in the store, through child_session_ordinal().
 */
#include "internal/halyard/setup/session.h"

#include <algorithm>

#include "async/os_error.h"
#include "cli/cli.h"
#include "internal/halyard/setup/error.h"
#include "internal/halyard/setup/salt.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/clock.h"

namespace internal::halyard::setup {

using agent_session::Session;
using agent_session::SessionId;
using agent_session::store::SessionStore;

std::string session_root(const std::optional<std::string>& value, std::string_view base) {
  if (!value) throw SetupError("missing parsed argument: session-root");
  const std::string_view trimmed = cli::trim(*value);
  if (trimmed.empty()) throw SetupError("--session-root must not be empty");
  // With base "/w", " .halyard " becomes "/w/.halyard", while an absolute path stands as given.
  return workspace_path::resolve(base, trimmed);
}

async::Async<std::optional<SessionId>> resolved_session_id(std::optional<std::string> session,
                                                           bool no_session) {
  // A blank value counts as not given, so it neither contradicts --no-session nor becomes an id.
  const std::string given(cli::trim(session.value_or(std::string())));
  if (!given.empty() && no_session) {
    throw SetupError("--no-session contradicts --session; pick one behavior");
  }
  if (!given.empty()) {
    // Checked here, before the run announces the session, so a bad id is the run's one line.
    SessionId id(given);
    agent_session::store::validate_session_id(id);
    co_return id;
  }
  if (no_session) co_return std::nullopt;
  co_return co_await generated_session_id();
}

async::Async<SessionId> generated_session_id() {
  const int64_t now_ms = platform::clock::wall_ms();
  std::string salt = co_await random_salt();
  co_return run_session_id(now_ms, salt);
}

SessionId run_session_id(int64_t now_ms, std::string_view salt) {
  return SessionId::generated("cli", now_ms, salt);
}

async::Async<Session> load_or_new_session(SessionStore& store, SessionId id,
                                          SystemPromptOptions options, std::string root) {
  // A root that cannot hold the session is the run's one line now, naming it, rather than a
  // failed system call at the first append.
  std::string session_root = store.root;
  co_await agent_session::store::prepare_session_root(std::move(session_root));
  const bool stored = co_await store.exists(id);
  if (stored) {
    // A directory made only by a claim, or one that vanished meanwhile, has no log: that is a
    // new session.
    try {
      co_return co_await store.load(id);
    } catch (const async::os_error::OSError& error) {
      // Only a missing file leads on to a new session. Other errors are passed on, so a log that
      // exists but cannot be read is not taken for an absent one.
      if (!error.is_ENOENT()) throw;
    }
  }
  std::string scratch = co_await store.scratch_dir(id);
  std::string prompt =
      co_await configured_system_prompt(std::move(options), std::move(root), std::move(scratch));
  co_return Session(std::move(id), std::move(prompt));
}

std::optional<int32_t> child_session_ordinal(std::string_view id, std::string_view parent) {
  if (!id.starts_with(parent) || !id.substr(parent.size()).starts_with("-sr-")) {
    return std::nullopt;
  }
  const std::string_view digits = id.substr(parent.size() + 4);
  // At most nine digits, so the largest value, 999999999, fits in int32_t and the sum below cannot
  // overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int32_t ordinal = 0;
  for (char c : digits) {
    // This also refuses grandchildren: for parent "p", "p-sr-1-sr-2" leaves "1-sr-2", which stops
    // at the hyphen.
    if (c < '0' || c > '9') return std::nullopt;
    ordinal = ordinal * 10 + (c - '0');
  }
  return ordinal;
}

async::Async<int32_t> first_free_child_ordinal(SessionStore& store, SessionId parent) {
  std::vector<SessionId> ids = co_await store.list();
  int32_t largest = 0;
  for (const SessionId& id : ids) {
    if (std::optional<int32_t> ordinal = child_session_ordinal(id.str(), parent.str())) {
      largest = std::max(largest, *ordinal);
    }
  }
  // Gaps are not filled: stored ordinals 1 and 7 give 8, and no children give 1.
  co_return largest + 1;
}

}  // namespace internal::halyard::setup

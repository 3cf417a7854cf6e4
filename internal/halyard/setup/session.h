// Where a run's durable sessions live, which session it works on, and the session value it
// continues from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_session/session.h"
#include "agent_session/store.h"
#include "async/async.h"
#include "internal/halyard/setup/system_prompt.h"

namespace internal::halyard::setup {

// The store root: the first value of "session-root" (none when it has none) resolved against
// `base` (the workspace root for run and serve, the --dir directory for `sessions`).
std::string session_root(const std::optional<std::string>& value, std::string_view base);
// The trimmed --session value, a generated id, or none for a run without a durable session.
async::Async<std::optional<agent_session::SessionId>> resolved_session_id(
    std::optional<std::string> session, bool no_session);
// "cli-<yyyymmdd>-<hhmmss>-<mmm>-<salt>" from the clock and a fresh salt.
async::Async<agent_session::SessionId> generated_session_id();
// The id of a run started at `now_ms` (UTC) with `salt`; no "-<salt>" when the salt is empty.
agent_session::SessionId run_session_id(int64_t now_ms, std::string_view salt);
// The stored session when its directory holds a log; otherwise a new, unsaved session whose
// system prompt is assembled now (with the session's scratch directory). The store's root is
// prepared first (made, kept out of git, checked writable).
async::Async<agent_session::Session> load_or_new_session(agent_session::store::SessionStore& store,
                                                         agent_session::SessionId id,
                                                         SystemPromptOptions options,
                                                         std::string root);
// One more than the largest ordinal of the parent's stored child sessions, or 1.
async::Async<int32_t> first_free_child_ordinal(agent_session::store::SessionStore& store,
                                               agent_session::SessionId parent);
// n when `id` is "<parent>-sr-<n>" with 1 to 9 decimal digits.
std::optional<int32_t> child_session_ordinal(std::string_view id, std::string_view parent);

}  // namespace internal::halyard::setup

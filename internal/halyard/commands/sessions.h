// `halyard sessions list|show|compact|fork`: the durable sessions under the session root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_session/store.h"
#include "async/async.h"
#include "cli/parser.h"
#include "x/json.h"

namespace internal::halyard::commands {

enum class SessionListFormat { Text, Json };

// Routes to the four subcommands; without one, fails with the usage line.
async::Async<void> run_sessions_command(const cli::Matches& matches);

// The id positional trimmed; fails when it is missing or blank.
agent_session::SessionId sessions_target_id(const cli::Matches& matches);
SessionListFormat session_list_format(const cli::Matches& matches);
// "<id>\t<updated>\t<title>".
std::string format_session_listing(const agent_session::store::SessionListing& listing);
// "YYYY-MM-DD hh:mm" in UTC, "-" outside the calendar.
std::string format_utc_minute(int64_t seconds);
// The first line of a prompt, "$ <command>" for a user shell command block.
std::string session_title(std::string_view first_prompt);
async::Async<std::optional<int64_t>> session_listing_updated_at_ms(
    const agent_session::store::SessionStore& store,
    const agent_session::store::SessionListing& listing);
async::Async<x::json::Json> session_list_json(const agent_session::store::SessionStore& store);
// `integer` read from a trimmed text: "<label> is required" when blank.
int32_t required_positive_int(std::string_view text, std::string_view label);

// The subcommands after the common preamble, over a store and the workspace root; each returns
// the text to print. A listing names on standard error, one line each, the sessions it could not
// read whole, and lists them with the rest. The router passes the run environment's system-prompt
// assembly and session-id generator to fork.
using PromptForScratch = std::function<async::Async<std::string>(std::string scratch_dir)>;
using NewSessionId = std::function<async::Async<agent_session::SessionId>()>;
async::Async<std::string> sessions_list_in(agent_session::store::SessionStore& store,
                                           const cli::Matches& matches);
async::Async<std::string> sessions_show_in(agent_session::store::SessionStore& store,
                                           const cli::Matches& matches);
async::Async<std::string> sessions_compact_in(agent_session::store::SessionStore& store,
                                              std::string workspace_root,
                                              const cli::Matches& matches);
async::Async<std::string> sessions_fork_in(agent_session::store::SessionStore& store,
                                           const cli::Matches& matches, PromptForScratch prompt,
                                           NewSessionId new_id);

}  // namespace internal::halyard::commands

// The rules of a delegated run, one that a parent started with --cancel-on-stdin-eof: only the
// options its parent's launch grants, and none of the settings it would inherit.
#pragma once

#include <array>
#include <string_view>

#include "cli/parser.h"

namespace internal::halyard::run {

inline constexpr std::array<std::string_view, 18> delegated_options = {
    "input-format",   "cancel-on-stdin-eof",
    "kind",           "result-file",
    "result-root",    "dir",
    "session",        "session-root",
    "no-session",     "model",
    "api-url",        "api-key",
    "thinking",       "max-steps",
    "retry-attempts", "retry-backoff-ms",
    "approval",       "claim"};
inline constexpr std::array<std::string_view, 4> delegated_ignored_settings = {
    "mcp-config", "system-prompt-file", "system-prompt-addendum-file", "global-skills-dir"};

// Refuses an option given on the command line that the table does not hold, then blanks the
// inherited settings a delegated run ignores (announcing the MCP one).
void restrict_delegated_run(cli::Matches& matches);

}  // namespace internal::halyard::run

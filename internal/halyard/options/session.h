// Checks and effects on the parsed command line shared by `run` and `serve`.
#pragma once

#include "cli/parser.h"

namespace internal::halyard::options {

// Writes the retry settings to HALYARD_RETRY_ATTEMPTS and HALYARD_RETRY_BACKOFF_MS in decimal so
// that child processes inherit them; an absent value leaves its variable alone. Raises an
// invalid value before anything is written.
void export_retry_overrides(const cli::Matches& matches);

// Raises "--no-session contradicts --session; pick one behavior" when both are given.
void reject_session_contradiction(const cli::Matches& matches);

}  // namespace internal::halyard::options

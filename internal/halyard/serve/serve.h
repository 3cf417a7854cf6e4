// `halyard serve`: one long-lived agent session driven by a front end. Commands arrive as JSON
// Lines on standard input, every event leaves as one JSON line on standard output.
//
// Usage (from the command-line dispatch):
//   co_await internal::halyard::serve::run_serve_command(matches);
//
// The serve is durable with a non-blank --session (every recorded item goes to the session
// store) and ephemeral otherwise (an in-memory session "serve" with a temporary scratch
// directory that is removed at the end).
#pragma once

#include <string>

#include "async/async.h"
#include "cli/parser.h"
#include "internal/halyard/serve/loop.h"

namespace internal::halyard::serve {

// The whole subcommand: checks, then the serve inside the JSON-Lines event drain. Raises the
// first failure of the checks or the set-up; a serve whose input ended returns normally.
async::Async<void> run_serve_command(cli::Matches matches);

// The body inside the drain, from the prompt files to the end of the serve loop, with the
// settings read from the command line and the prepared workspace root.
async::Async<void> run_serve(cli::Matches& matches, ServeSettings settings);

}  // namespace internal::halyard::serve

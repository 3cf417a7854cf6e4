// The command reader: standard input's JSON lines become Command steps of the serve loop.
#pragma once

#include <cstdint>
#include <string>

#include "async/async.h"
#include "async/io.h"
#include "internal/halyard/serve/loop.h"

namespace internal::halyard::serve {

// The command_error text of a line longer than jsonl::max_line_bytes.
std::string oversized_line_error(int64_t bytes);

// Reads `input` to its end, posting one Command step per decoded line and InputClosed last; a
// line that is not a command costs only that line (command_error). A reading failure is
// reported as command_error "command stream: <error>" and ends the input. Raises only
// cancellation.
async::Async<void> read_commands(async::io::Reader& input, ServeLoop& loop);
// read_commands of the process's standard input. One that was closed when the process started
// (and reads as /dev/null since) is reported as command_error "command stream: standard input
// was closed when the serve started", then InputClosed.
async::Async<void> read_standard_input(ServeLoop& loop);

}  // namespace internal::halyard::serve

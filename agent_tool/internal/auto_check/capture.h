// Running one toolchain command: a child with a closed standard input whose standard output and
// error share one pipe, read as UTF-8 text up to a cap counted in code points. A run cut at the
// cap is never waited for: the child (and its process group) is killed when the run ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/io.h"

namespace agent_tool::internal::auto_check {

using async::Async;

struct ProcessOutput {
  // Absent exactly when `truncated`: a cut run is never waited for.
  std::optional<int32_t> exit_code;
  std::string output;
  bool truncated = false;
};

// How long each toolchain command may run. Tests shorten them; nothing else changes them.
struct ToolchainDeadlines {
  int32_t check_ms = 30000;
  int32_t syntax_check_ms = 10000;
};
ToolchainDeadlines& toolchain_deadlines();

// Environment variables that never reach a toolchain child: the model providers' keys
// (script_env::is_provider_key).
bool is_withheld_variable(std::string_view name);

Async<ProcessOutput> collect_process_output(std::string program, std::vector<std::string> args,
                                            std::string cwd, int64_t max_chars);

// Reads until end of input or until more than `max_chars` characters were decoded; the text
// (at most `max_chars` characters) and whether it was cut. Awaited in place.
Async<std::pair<std::string, bool>> read_output_prefix(async::io::Reader& reader,
                                                       int64_t max_chars);

// The complete UTF-8 sequences of `bytes` as text (ill-formed ones as U+FFFD) and the
// unfinished sequence held back at the end.
std::pair<std::string, std::string> decode_complete_chars(std::string_view bytes);

// Length (0 to 3) of an unfinished UTF-8 sequence at the end of `bytes`.
size_t incomplete_tail_length(std::string_view bytes);

// The first `count` code points of well-formed text.
std::string text_prefix_by_chars(std::string_view text, int64_t count);

}  // namespace agent_tool::internal::auto_check

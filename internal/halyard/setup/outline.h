// The workspace directory outline of the system prompt: an indented list of directories (no
// files), a few levels deep and cut after a number of lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/async.h"

namespace internal::halyard::setup {

// The outline of `root` down to `depth_limit` levels and at most `line_limit` lines, followed by
// "\n  …" when the limit was reached; none when no directory was listed. Raises only
// cancellation.
async::Async<std::optional<std::string>> dir_outline(std::string root, int32_t depth_limit,
                                                     int32_t line_limit);
// Appends the lines of `dir`'s subdirectories (and theirs, depth first) to `lines`.
async::Async<void> collect_dirs(std::string dir, int32_t depth, int32_t depth_limit,
                                int32_t line_limit, std::vector<std::string>& lines);

// Hidden directories, "node_modules", "_build" and "target" are never listed.
bool skip_outline_dir(std::string_view name);
// The first 64 code points, controls below U+0020 and U+007F as "?", then "…" when longer.
std::string sanitize_name(std::string_view name);

}  // namespace internal::halyard::setup

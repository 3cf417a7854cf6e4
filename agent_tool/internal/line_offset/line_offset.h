// Line numbers to byte offsets. A line ends at a line feed only; lines are numbered from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agent_tool::internal::line_offset {

// Where the line starts: 0 for a line below 2, the text's length past the last line.
size_t line_start_offset(std::string_view text, int64_t line);
// Just past the line's own line feed; the text's length for the last line without one, for a
// line past the end and for a line below 1.
size_t line_end_offset(std::string_view text, int64_t line);
// The number of line feeds in the text.
size_t count_line_feeds(std::string_view text);

}  // namespace agent_tool::internal::line_offset

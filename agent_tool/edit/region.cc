/*
 * Turns line numbers into text ranges and back for the edit code, and words the failures and
 * excerpts that describe those ranges. Lines count from 1 throughout, and the excerpt depends on
 * total_line_count to tell real lines from those past the end.
 */
#include "agent_tool/edit/region.h"

#include <algorithm>

#include "agent_tool/internal/line_offset/line_offset.h"

namespace agent_tool::edit {

namespace lo = agent_tool::internal::line_offset;

ToolAction failure(const std::string& path, const std::string& message, const std::string& brief,
                   const std::string& outcome) {
  return respond("error editing " + path + ": " + message, {}, true, brief,
                 Json::object({{"outcome", outcome}, {"path", path}}));
}

Region select_edit_region(std::string_view text, const EditInput& input) {
  // Capping the start first keeps the clamp bounds in order. A start past the end thus gives an
  // empty region with the whole text before it.
  const size_t start = std::min(lo::line_start_offset(text, input.start_line), text.size());
  size_t end = input.end_line ? lo::line_end_offset(text, *input.end_line) : text.size();
  end = std::clamp(end, start, text.size());
  return Region{text.substr(0, start), text.substr(start, end - start)};
}

std::string range_detail(const EditInput& input) {
  if (!input.end_line) return " from line " + std::to_string(input.start_line);
  return " in line range " + std::to_string(input.start_line) + "-" +
         std::to_string(*input.end_line);
}

std::string old_string_context(std::string_view content, int64_t start_line,
                               std::optional<int64_t> end_line) {
  std::string out = "\n\n─── file context ───────────────────────────────\n```\n";
  const int64_t total = total_line_count(content);
  // Without an end line the window closes two lines after start_line, though each row from
  // start_line on is marked.
  const int64_t anchor = end_line.value_or(start_line);
  const int64_t first = std::max<int64_t>(start_line - 2, 1);
  const int64_t last = std::min(anchor + 2, total + 2);
  for (int64_t line = first; line <= last; ++line) {
    const bool inside = line >= start_line && (!end_line || line <= *end_line);
    const size_t from = lo::line_start_offset(content, line);
    size_t to = lo::line_end_offset(content, line);
    // Rows beyond the last line are printed with a number but no text.
    if (line > total) to = from;
    std::string_view text = content.substr(from, to - from);
    if (text.ends_with('\n')) text.remove_suffix(1);
    out += inside ? " >" : "  ";
    out += ' ';
    out += std::to_string(line);
    out += " | ";
    out += text;
    out += '\n';
  }
  out += "```\n";
  return out;
}

int64_t line_number_at_offset(std::string_view text, int64_t offset) {
  if (offset < 0) return 1;
  const size_t end = std::min(static_cast<size_t>(offset), text.size());
  return 1 + static_cast<int64_t>(lo::count_line_feeds(text.substr(0, end)));
}

int64_t total_line_count(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(lo::count_line_feeds(text)) + (text.ends_with('\n') ? 0 : 1);
}

int64_t inserted_line_span(std::string_view text) {
  return total_line_count(text);
}

}  // namespace agent_tool::edit

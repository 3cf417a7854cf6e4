// What the parts of the edit tool share: its error answer, the line region an edit searches,
// the wording of that region, the file-context excerpt, and the line counters. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_tool/agent_tool.h"
#include "agent_tool/edit/internal/decode/decode.h"

namespace agent_tool::edit {

using internal::decode::EditInput;

// "error editing <path>: <message>", data {"outcome", "path"}.
ToolAction failure(const std::string& path, const std::string& message, const std::string& brief,
                   const std::string& outcome);

struct Region {
  std::string_view before;
  std::string_view region;
};

// Lines start_line to end_line (or to the end) of the text, the last line's LF included.
Region select_edit_region(std::string_view text, const EditInput& input);
std::string range_detail(const EditInput& input);
std::string old_string_context(std::string_view content, int64_t start_line,
                               std::optional<int64_t> end_line);
int64_t line_number_at_offset(std::string_view text, int64_t offset);
int64_t total_line_count(std::string_view text);
int64_t inserted_line_span(std::string_view text);

}  // namespace agent_tool::edit

// Parse errors shown with numbered lines of the content that was gated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_tool/internal/auto_check/parse_gate.h"

namespace agent_tool::internal::auto_check {

// One entry for each of the first five errors: the head line, then the checker's context
// (indented) or numbered lines of the content.
std::vector<std::string> format_parse_gate_errors(std::string_view path, std::string_view content,
                                                  const std::vector<ParseGateError>& errors);
std::string excerpt_for_loc(const std::vector<std::string>& lines, std::string_view loc);
// (start line, end line) of "12", "12:5", "12:5-14:2", "12-14"...; none when it has no line.
std::optional<std::pair<int32_t, int32_t>> loc_line_span(std::string_view loc);
std::string indent_context(std::string_view context);
std::vector<std::string> split_owned(std::string_view text, std::string_view separator);

}  // namespace agent_tool::internal::auto_check

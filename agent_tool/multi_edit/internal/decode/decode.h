// The arguments of one multi_edit call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x/json.h"

namespace agent_tool::multi_edit::internal::decode {

struct MultiEditItem {
  std::string file;
  std::string old_string;
  std::string new_string;
  // Counted from 1; the decoder refuses anything lower.
  int32_t start_line = 1;
  // Empty when no end was given; otherwise at least start_line.
  std::optional<int32_t> end_line;
};

struct MultiEditArgs {
  // The inline edits at first; execute_with_workspace appends those loaded from edits_file.
  std::vector<MultiEditItem> edits;
  std::optional<std::string> edits_file;
  // Empty means not given, and multi_edit_files then uses 10. A stored 0 is a real threshold, so
  // test for presence, not for zero.
  std::optional<int32_t> revert_if_error_delta_greater_or_equal;
  bool revert_on_parse_errors = true;
  // Passed on empty when not given; no default number is filled in.
  std::optional<int32_t> revert_if_warning_delta_greater_or_equal;
};

// Each raises a failure whose message names what is wrong.
MultiEditArgs decode_args(const x::json::Json& arguments);
std::vector<MultiEditItem> decode_edit_array(const x::json::Array& values);
MultiEditItem decode_edit_item(const x::json::Json& value, size_t index);
std::string missing_field(const x::json::Object& object, std::string_view key,
                          std::string_view prefix);
int32_t positive_int_of_number(std::string_view key, std::string_view prefix, double x);
std::optional<int32_t> optional_threshold(const x::json::Object& arguments, std::string_view key);

}  // namespace agent_tool::multi_edit::internal::decode

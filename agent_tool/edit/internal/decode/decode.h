// The decoded arguments of one edit call, with every failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "x/json.h"

namespace agent_tool::edit::internal::decode {

struct EditInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  bool replace_all_preview = false;
  int32_t start_line = 1;
  std::optional<int32_t> end_line;
  bool revert_on_parse_errors = true;
  std::optional<int32_t> revert_if_error_delta_greater_or_equal;
  std::optional<int32_t> revert_if_warning_delta_greater_or_equal;
};

// Each raises agent_tool::Failure whose message begins "arguments.<key>", or "object
// arguments" for arguments that are not an object.
EditInput decode(const x::json::Json& arguments);
EditInput parse_fields(const x::json::Object& arguments);

std::string required_string(const x::json::Object& arguments, std::string_view key);
bool optional_bool(const x::json::Object& arguments, std::string_view key, bool fallback);
int32_t required_positive_int(const x::json::Object& arguments, std::string_view key);
std::optional<int32_t> optional_positive_int_option(const x::json::Object& arguments,
                                                    std::string_view key);
std::optional<int32_t> optional_threshold(const x::json::Object& arguments, std::string_view key);
int32_t positive_int(std::string_view key, double number);

}  // namespace agent_tool::edit::internal::decode

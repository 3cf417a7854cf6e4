/*
 * Turns the JSON arguments of an edit into an EditInput and fails at the first field that does not
 * fit. Small typed readers each fetch one key, check its kind and range, and report a mismatch
 * through refuse. parse_fields calls them in a fixed order and then checks the line range as a
 * whole. For optional fields, null counts the same as a missing key.
 */
#include "agent_tool/edit/internal/decode/decode.h"

#include <cmath>

#include "agent_tool/agent_tool.h"

namespace agent_tool::edit::internal::decode {

using x::json::Json;
using x::json::Object;

namespace {

// The second part continues the key as a phrase, as in "arguments.start_line to be an integer".
// Since this never returns, callers can dereference the checked value right after it.
[[noreturn]] void refuse(std::string_view key, std::string_view what) {
  fail("arguments." + std::string(key) + std::string(what));
}

// Truncated toward zero and saturated to 32 bits; none unless that equals the number exactly.
std::optional<int32_t> exact_int(double number) {
  double clamped = std::trunc(number);
  if (std::isnan(number)) clamped = 0;
  // Clamping comes before the cast because converting an out-of-range double to int32_t is
  // undefined behaviour.
  if (clamped >= 2147483647.0) clamped = 2147483647.0;
  if (clamped <= -2147483648.0) clamped = -2147483648.0;
  const auto converted = static_cast<int32_t>(clamped);
  // The comparison with the original rejects whatever was altered above: 3.5 became 3, 3e9 became
  // 2147483647, and NaN became 0 but equals nothing. 3.0 passes as 3.
  if (static_cast<double>(converted) != number) return std::nullopt;
  return converted;
}

// Merges a missing key and an explicit null into one null pointer, so callers need a single test
// for absence.
const Json* member(const Object& arguments, std::string_view key) {
  const Json* value = arguments.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

// An empty string is accepted; a missing key, null or another type is refused.
std::string required_string(const Object& arguments, std::string_view key) {
  const Json* value = arguments.find(key);
  if (value == nullptr || !value->is_string()) refuse(key, "");
  return *value->if_string();
}

bool optional_bool(const Object& arguments, std::string_view key, bool fallback) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return fallback;
  if (!value->is_bool()) refuse(key, " to be a boolean");
  return *value->if_bool();
}

// Shared by the required and the optional reader, so both apply the same limits: whole, within 32
// bits and at least 1.
int32_t positive_int(std::string_view key, double number) {
  const std::optional<int32_t> value = exact_int(number);
  if (!value) refuse(key, " to be an integer");
  if (*value < 1) refuse(key, " to be a positive integer");
  return *value;
}

int32_t required_positive_int(const Object& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_number()) refuse(key, " to be an integer");
  return positive_int(key, value->as_double());
}

std::optional<int32_t> optional_positive_int_option(const Object& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) refuse(key, " to be an integer");
  return positive_int(key, value->as_double());
}

// Zero is allowed here, unlike in positive_int. A wrong type, a fraction and a negative number all
// end in the same message.
std::optional<int32_t> optional_threshold(const Object& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::nullopt;
  std::optional<int32_t> number;
  if (value->is_number()) number = exact_int(value->as_double());
  if (!number || *number < 0) refuse(key, " to be a non-negative integer");
  return number;
}

// The order of the reads decides which problem is reported when several fields are wrong.
EditInput parse_fields(const Object& arguments) {
  EditInput input;
  input.path = agent_tool::path_argument(required_string(arguments, "path"), "arguments.path");
  input.old_string = required_string(arguments, "old_string");
  input.new_string = required_string(arguments, "new_string");
  input.replace_all = optional_bool(arguments, "replace_all", false);
  input.replace_all_preview = optional_bool(arguments, "replace_all_preview", false);
  input.start_line = required_positive_int(arguments, "start_line");
  input.end_line = optional_positive_int_option(arguments, "end_line");
  // The parse gate is on unless the arguments turn it off, whereas the other two flags default to
  // false.
  input.revert_on_parse_errors = optional_bool(arguments, "revert_on_parse_errors", true);
  input.revert_if_error_delta_greater_or_equal =
      optional_threshold(arguments, "revert_if_error_delta_greater_or_equal");
  input.revert_if_warning_delta_greater_or_equal =
      optional_threshold(arguments, "revert_if_warning_delta_greater_or_equal");
  // Runs after both lines are known to be positive. Equal values are valid, so 5 to 5 names a
  // single line.
  if (input.end_line && *input.end_line < input.start_line)
    fail("arguments.end_line to be greater than or equal to arguments.start_line");
  return input;
}

EditInput decode(const Json& arguments) {
  const Object* object = arguments.if_object();
  if (object == nullptr) fail("object arguments");
  return parse_fields(*object);
}

}  // namespace agent_tool::edit::internal::decode

/*
 * Turns the JSON arguments of a multi_edit call into typed values and stops at the first thing
 * that does not fit. decode_args reads the top-level members and hands an inline array to
 * decode_edit_array, which decodes its elements one by one through decode_edit_item; an array
 * parsed from an edits file enters at decode_edit_array. Failures are phrases such as
 * "arguments.edits[2] to be an object", which callers put after "multi_edit requires". The checks
 * rely on agent_tool::fail not returning, because the tested value is used straight afterwards.
 */
#include "agent_tool/multi_edit/internal/decode/decode.h"

#include <algorithm>
#include <cmath>

#include "agent_tool/agent_tool.h"
#include "x/utf.h"

namespace agent_tool::multi_edit::internal::decode {

namespace {

using x::json::Json;

// Casting NaN or an out-of-range double to int32_t is undefined in C++, so those are mapped to 0
// or the nearest limit first. The cast drops fractions (3.7 gives 3); callers compare the result
// with the input to notice.
int32_t saturate(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// The caller must have tested is_number() first; the result of if_number() is dereferenced
// unchecked.
double number_value(const Json& value) {
  return value.if_number()->value;
}

// An explicit null counts as a member left out, so "end_line": null means no end line.
bool absent(const Json* value) {
  return value == nullptr || value->is_null();
}

// An empty string passes, which old_string needs in order to ask for an insertion.
std::string required_string(const x::json::Object& object, std::string_view key,
                            const std::string& prefix) {
  const Json* value = object.find(key);
  if (absent(value)) agent_tool::fail(missing_field(object, key, prefix));
  if (!value->is_string()) agent_tool::fail(prefix + "." + std::string(key) + " to be a string");
  return *value->if_string();
}

}  // namespace

std::string missing_field(const x::json::Object& object, std::string_view key,
                          std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& member : object)
    keys.push_back(member.key);
  // Shorter keys come first, so "file" precedes "end_line"; equal lengths are ordered by their
  // UTF-16 form. The message therefore does not depend on member order in the input.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    size_t la = x::utf::utf16_length(a), lb = x::utf::utf16_length(b);
    if (la != lb) return la < lb;
    return x::utf::to_utf16(a) < x::utf::to_utf16(b);
  });
  std::string joined;
  for (const std::string& each : keys) {
    if (!joined.empty()) joined += ", ";
    joined += each;
  }
  return std::string(prefix) + " to include " + std::string(key) + " (present keys: " + joined +
         ")";
}

int32_t positive_int_of_number(std::string_view key, std::string_view prefix, double x) {
  int32_t n = saturate(x);
  // 2.5 becomes 2 and 3e9 becomes 2147483647, so both differ from x and are refused; NaN compares
  // unequal to anything.
  if (static_cast<double>(n) != x)
    agent_tool::fail(std::string(prefix) + "." + std::string(key) + " to be an integer");
  if (n < 1)
    agent_tool::fail(std::string(prefix) + "." + std::string(key) + " to be a positive integer");
  return n;
}

std::optional<int32_t> optional_threshold(const x::json::Object& arguments, std::string_view key) {
  const Json* value = arguments.find(key);
  if (absent(value)) return std::nullopt;
  if (value->is_number()) {
    double x = number_value(*value);
    int32_t n = saturate(x);
    // 0 is a valid threshold, distinct from an absent one. -1, 1.5 and 5e9 fail here and share the
    // message below with non-numbers.
    if (n >= 0 && static_cast<double>(n) == x) return n;
  }
  agent_tool::fail("arguments." + std::string(key) + " to be a non-negative integer");
}

MultiEditItem decode_edit_item(const Json& value, size_t index) {
  const std::string prefix = "arguments.edits[" + std::to_string(index) + "]";
  const auto* object = value.if_object();
  if (object == nullptr) agent_tool::fail(prefix + " to be an object");
  MultiEditItem item;
  item.file = agent_tool::path_argument(required_string(*object, "file", prefix), prefix + ".file");
  item.old_string = required_string(*object, "old_string", prefix);
  item.new_string = required_string(*object, "new_string", prefix);
  const Json* start = object->find("start_line");
  if (absent(start)) agent_tool::fail(missing_field(*object, "start_line", prefix));
  if (!start->is_number()) agent_tool::fail(prefix + ".start_line to be an integer");
  item.start_line = positive_int_of_number("start_line", prefix, number_value(*start));
  const Json* end = object->find("end_line");
  if (!absent(end)) {
    if (!end->is_number()) agent_tool::fail(prefix + ".end_line to be an integer");
    item.end_line = positive_int_of_number("end_line", prefix, number_value(*end));
    // Equal lines are allowed: 12 to 12 bounds the search to one line.
    if (*item.end_line < item.start_line)
      agent_tool::fail(prefix + ".end_line to be greater than or equal to " + prefix +
                       ".start_line");
  }
  return item;
}

std::vector<MultiEditItem> decode_edit_array(const x::json::Array& values) {
  std::vector<MultiEditItem> items;
  items.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    items.push_back(decode_edit_item(values[i], i));
  return items;
}

MultiEditArgs decode_args(const Json& arguments) {
  const auto* object = arguments.if_object();
  if (object == nullptr) agent_tool::fail("object arguments");
  MultiEditArgs args;
  const Json* edits = object->find("edits");
  // Neither edits nor edits_file is demanded here; execute_with_workspace refuses a call whose
  // combined list is empty.
  if (!absent(edits)) {
    if (!edits->is_array()) agent_tool::fail("arguments.edits to be an array of edit objects");
    args.edits = decode_edit_array(*edits->if_array());
  }
  const Json* file = object->find("edits_file");
  if (!absent(file)) {
    if (!file->is_string()) agent_tool::fail("arguments.edits_file to be a string path");
    args.edits_file = agent_tool::path_argument(*file->if_string(), "arguments.edits_file");
  }
  args.revert_if_error_delta_greater_or_equal =
      optional_threshold(*object, "revert_if_error_delta_greater_or_equal");
  const Json* parse = object->find("revert_on_parse_errors");
  if (!absent(parse)) {
    if (!parse->is_bool()) agent_tool::fail("arguments.revert_on_parse_errors to be a boolean");
    args.revert_on_parse_errors = *parse->if_bool();
  }
  args.revert_if_warning_delta_greater_or_equal =
      optional_threshold(*object, "revert_if_warning_delta_greater_or_equal");
  return args;
}

}  // namespace agent_tool::multi_edit::internal::decode

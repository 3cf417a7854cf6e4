/*
 * Pins down the argument decoding, region selection, line counting, excerpt layout and answer
 * records of the edit tool. The decoding tests start from one valid argument object and change
 * single keys, so a failure points at the key that was changed. Texts and serialized records are
 * compared whole, which means that spacing, wording and key order are part of what is checked.
 */
#include "agent_tool/edit/region.h"

#include <gtest/gtest.h>

#include "agent_tool/edit/record.h"
#include "agent_tool/internal/error.h"

namespace agent_tool::edit {
namespace {

using internal::decode::decode;

// Gives the failure text, or an empty string when decoding succeeds, so a case that wrongly
// decodes shows up as a mismatch with its expected message.
std::string decode_error(const Json& arguments) {
  try {
    decode(arguments);
  } catch (const std::exception& error) {
    return agent_tool::internal::error::failure_message(one_line(error));
  }
  return "";
}

// A complete valid call. An extra member replaces the base key of the same name or is added, but a
// key cannot be removed this way.
Json args(std::initializer_list<x::json::Member> extra) {
  x::json::Object object{
      {"path", "a.bdl"}, {"old_string", "x"}, {"new_string", "y"}, {"start_line", 1}};
  for (const auto& member : extra)
    object.set(member.key, member.value);
  return Json(std::move(object));
}

TEST(EditArguments, Defaults) {
  const EditInput input = decode(args({}));
  EXPECT_EQ(input.path, "a.bdl");
  EXPECT_FALSE(input.replace_all);
  EXPECT_FALSE(input.replace_all_preview);
  EXPECT_FALSE(input.end_line);
  EXPECT_TRUE(input.revert_on_parse_errors);
  EXPECT_FALSE(input.revert_if_error_delta_greater_or_equal);
  EXPECT_FALSE(input.revert_if_warning_delta_greater_or_equal);
  // A number written as a double is accepted while it has no fraction; 2.5 is refused in the
  // failure table below.
  EXPECT_EQ(decode(args({{"start_line", 3.0}})).start_line, 3);
  // Equal start and end lines form a valid one-line range.
  EXPECT_EQ(decode(args({{"end_line", 1}})).end_line, 1);
  // Null counts as absent here, so the default of true stands.
  EXPECT_TRUE(decode(args({{"revert_on_parse_errors", nullptr}})).revert_on_parse_errors);
  // Zero is a real threshold and must stay distinct from an unset one.
  EXPECT_EQ(decode(args({{"revert_if_error_delta_greater_or_equal", 0}}))
                .revert_if_error_delta_greater_or_equal,
            0);
  EXPECT_FALSE(decode(args({{"revert_if_warning_delta_greater_or_equal", nullptr}}))
                   .revert_if_warning_delta_greater_or_equal);
  EXPECT_TRUE(decode(args({{"replace_all", true}})).replace_all);
  // Empty strings pass decoding, which shows that it requires the keys as strings without judging
  // their content.
  EXPECT_EQ(decode(args({{"path", ""}, {"old_string", ""}})).path, "");
}

TEST(EditArguments, FailureTexts) {
  // The wording separates wrong kinds from wrong ranges: 0 is an integer but not positive, while
  // 3e9 exceeds the int32_t maximum of 2147483647 and is reported as not an integer. The string
  // "false" and the number 1 are not converted to booleans.
  struct Case {
    Json arguments;
    std::string message;
  } cases[] = {
      {Json::array({}), "object arguments"},
      {Json("x"), "object arguments"},
      {args({{"path", nullptr}}), "arguments.path"},
      {args({{"new_string", 3}}), "arguments.new_string"},
      {args({{"start_line", 0}}), "arguments.start_line to be a positive integer"},
      {args({{"start_line", "2"}}), "arguments.start_line to be an integer"},
      {args({{"start_line", 2.5}}), "arguments.start_line to be an integer"},
      {args({{"start_line", 3e9}}), "arguments.start_line to be an integer"},
      {args({{"end_line", -1}}), "arguments.end_line to be a positive integer"},
      {args({{"end_line", "x"}}), "arguments.end_line to be an integer"},
      {args({{"start_line", 5}, {"end_line", 4}}),
       "arguments.end_line to be greater than or equal to arguments.start_line"},
      {args({{"revert_if_error_delta_greater_or_equal", -1}}),
       "arguments.revert_if_error_delta_greater_or_equal to be a non-negative integer"},
      {args({{"revert_if_warning_delta_greater_or_equal", 0.5}}),
       "arguments.revert_if_warning_delta_greater_or_equal to be a non-negative integer"},
      {args({{"revert_on_parse_errors", "false"}}),
       "arguments.revert_on_parse_errors to be a boolean"},
      {args({{"replace_all_preview", 1}}), "arguments.replace_all_preview to be a boolean"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_error(c.arguments), c.message);
  // Every member decodes before the range check: a missing path is named first.
  x::json::Object object = args({{"start_line", 5}, {"end_line", 4}}).as_object();
  // The path has to be erased from a finished object, leaving two faults at once to show which is
  // reported first.
  object.erase("path");
  EXPECT_EQ(decode_error(Json(std::move(object))), "arguments.path");
}

TEST(EditRegions, RegionDetailAndCounters) {
  EditInput input;
  input.start_line = 2;
  input.end_line = 2;
  const Region region = select_edit_region("a\nb\nc", input);
  EXPECT_EQ(region.before, "a\n");
  EXPECT_EQ(region.region, "b\n");
  // Without an end line the region runs to the end of the text, which here has no final LF.
  input.end_line.reset();
  EXPECT_EQ(select_edit_region("a\nb\nc", input).region, "b\nc");
  input.start_line = 9;
  EXPECT_EQ(select_edit_region("a\nb\nc", input).region, "");
  input.start_line = 5;
  EXPECT_EQ(range_detail(input), " from line 5");
  input.end_line = 8;
  EXPECT_EQ(range_detail(input), " in line range 5-8");
  EXPECT_EQ(total_line_count(""), 0);
  EXPECT_EQ(total_line_count("a"), 1);
  EXPECT_EQ(total_line_count("a\n"), 1);
  EXPECT_EQ(total_line_count("a\nb"), 2);
  EXPECT_EQ(line_number_at_offset("a\nb\n", -1), 1);
  EXPECT_EQ(line_number_at_offset("a\nb\n", 2), 2);
  EXPECT_EQ(line_number_at_offset("a\nb\n", 99), 3);
}

TEST(EditRegions, FileContextExcerpt) {
  const std::string head = "\n\n─── file context ───────────────────────────────\n```\n";
  // The window is 1 to 5 for a three-line text, so rows 4 and 5 are empty; they are marked because
  // the range has no end.
  EXPECT_EQ(old_string_context("one\ntwo\nthree\n", 3, std::nullopt),
            head + "   1 | one\n   2 | two\n > 3 | three\n > 4 | \n > 5 | \n```\n");
  EXPECT_EQ(old_string_context("one\ntwo\nthree\n", 1, std::nullopt),
            head + " > 1 | one\n > 2 | two\n > 3 | three\n```\n");
  // With an end line only row 1 is marked, and row 3 is the empty one past the end. The CR stays
  // in the shown text because only the LF is removed.
  EXPECT_EQ(old_string_context("a\r\nb\r\n", 1, 1),
            head + " > 1 | a\r\n   2 | b\r\n   3 | \n```\n");
  EXPECT_EQ(old_string_context("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 100, std::nullopt),
            head + "```\n");
}

TEST(EditRegions, FailureAnswerAndRecord) {
  const ToolAction action = failure("/w/a.bdl", "old_string not found", "edit a.bdl", "not_found");
  const ToolOutput& output = *action.if_output();
  EXPECT_EQ(output.text, "error editing /w/a.bdl: old_string not found");
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.brief, "edit a.bdl");
  // Serialized text is compared, so the order of the keys matters too.
  EXPECT_EQ(x::json::to_string(*output.data), R"({"outcome":"not_found","path":"/w/a.bdl"})");
  EXPECT_EQ(x::json::to_string(edit_data("applied", "p", {2, 3}, {})),
            R"({"outcome":"applied","path":"p","lines":{"start":2,"end":3}})");
  EXPECT_EQ(exited_without_diagnostics(2, ""), "exited 2 without diagnostics: ");
  EXPECT_EQ(exited_without_diagnostics(-1, "M"), "exited -1 without diagnostics: M");
}

}  // namespace
}  // namespace agent_tool::edit

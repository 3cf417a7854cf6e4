/*
 * Counts the parse errors of the would-be content and of the current content, and turns an
 * increase into a refusal. Both texts arrive as strings and no step here writes to the file. The
 * coroutine parse_gate_rejection drives the flow: it picks the paths to parse under, compares the
 * counts and, on the first increase, hands over to refusal. That helper pairs the long text from
 * edit_reject_report with a short brief and structured data.
 */
#include "agent_tool/edit/gate.h"

#include "agent_tool/edit/record.h"
#include "agent_tool/internal/auto_check/parse_excerpt.h"

namespace agent_tool::edit {

namespace ac = agent_tool::internal::auto_check;

namespace {

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

ToolAction refusal(const std::string& path, const std::string& would_be,
                   const ac::ParseGateResult& after, int64_t introduced, int64_t current) {
  std::string brief = "edit rejected (";
  // A truncated result holds only part of the errors, so the difference is a lower bound and is
  // marked as such.
  if (after.truncated) brief += "≥";
  brief += std::to_string(introduced) + " parse error(s))";
  x::json::Array listed;
  // The cap of 20 applies to this structured list only; the introduced count still covers the
  // whole of after.errors.
  for (size_t i = 0; i < after.errors.size() && i < 20; ++i)
    listed.push_back(
        Json::object({{"loc", after.errors[i].loc}, {"message", after.errors[i].message}}));
  Json data = Json::object({{"outcome", "rejected"},
                            {"path", path},
                            {"introduced", introduced},
                            {"parse_errors", Json(std::move(listed))}});
  return respond(edit_reject_report(path, would_be, after, introduced, current), {}, true,
                 std::move(brief), std::move(data));
}

}  // namespace

std::string edit_reject_report(const std::string& path, const std::string& would_be,
                               const ac::ParseGateResult& result, int64_t introduced,
                               int64_t current_count) {
  const std::string count = (result.truncated ? "at least " : "") + std::to_string(introduced);
  std::string text = "rejected: the edit would introduce " + count + " new parse error(s) in " +
                     path + ", so the file was NOT modified.";
  // The gate compares totals and does not match errors one by one, so the reader must be told that
  // an excerpt may show an old error.
  if (current_count >= 1)
    text += " (the file already has " + std::to_string(current_count) +
            " parse error(s); only counts are compared, so the excerpts below may include "
            "pre-existing errors, not only the newly introduced ones)";
  const std::vector<std::string> entries =
      ac::format_parse_gate_errors(path, would_be, result.errors);
  if (!entries.empty())
    text += "\nfirst " + std::to_string(entries.size()) +
            " parse error(s), excerpted from the WOULD-BE content (not what is on disk):\n" +
            join(entries, "\n");
  // The advice depends on how many errors were added. With 1 before and 3 after, introduced is 2
  // and a corrected string is suggested; with 1 before and 5 after it is 4, which points to broken
  // structure and smaller edits.
  if (introduced < 3)
    text +=
        "\nre-issue the edit with a corrected new_string (check delimiters against the excerpt "
        "above).";
  else
    text += "\n" + count +
            " new parse errors usually means the replacement would break the file's structure "
            "(an unbalanced brace, a misplaced insertion, or non-Brindle text). Do not re-issue "
            "the same edit: split it into smaller pieces — multi_edit applies several small "
            "line-anchored edits in one validated call — and check after each step.";
  text +=
      "\n(To intentionally produce content that does not parse, e.g. a fixture, pass "
      "revert_on_parse_errors=false.)";
  return text;
}

// The strings are taken by value so that the coroutine owns them across its suspensions.
async::Async<std::optional<ToolAction>> parse_gate_rejection(std::string path,
                                                             std::string current_content,
                                                             std::string new_content,
                                                             bool revert_on_parse_errors) {
  if (!revert_on_parse_errors) co_return std::nullopt;
  // The copy is moved into the call, because path is still needed for the gate paths and for the
  // refusal text.
  std::string requested = path;
  const std::string resolved = co_await resolved_target(std::move(requested));
  for (const std::string& gated : ac::gate_paths(path, resolved)) {
    std::string after_path = gated;
    std::string after_text = new_content;
    const std::optional<ac::ParseGateResult> after =
        co_await ac::content_parse_errors(std::move(after_path), std::move(after_text));
    // No result, or a clean parse, cannot count against the edit, and leaving here also saves
    // parsing the current content.
    if (!after || after->errors.empty()) continue;
    std::string before_path = gated;
    std::string before_text = current_content;
    const std::optional<ac::ParseGateResult> before =
        co_await ac::content_parse_errors(std::move(before_path), std::move(before_text));
    // A truncated baseline has an unknown total, so subtracting it could overstate the increase;
    // such a path never causes a refusal.
    if (!before || before->truncated) continue;
    const int64_t introduced =
        static_cast<int64_t>(after->errors.size()) - static_cast<int64_t>(before->errors.size());
    // Equal or lower counts pass: 2 errors replaced by 2 different ones give 0, and the edit
    // proceeds.
    if (introduced >= 1)
      co_return refusal(path, new_content, *after, introduced,
                        static_cast<int64_t>(before->errors.size()));
  }
  co_return std::nullopt;
}

}  // namespace agent_tool::edit

/*
 * Refuses a batch whose planned contents would add parse errors, working from the old and new text
 * held in each PreparedWrite. For each file it parses the new text, then the old text, and
 * compares the error counts. Files that gain errors are collected as FileRejection entries, which
 * feed both the readable report and the structured reply. An empty result means the gate has no
 * objection and the batch may go on.
 */
#include "agent_tool/internal/auto_check/parse_excerpt.h"
#include "agent_tool/internal/auto_check/parse_gate.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "async/fs.h"

namespace agent_tool::multi_edit {

namespace auto_check = agent_tool::internal::auto_check;
using x::json::Json;

namespace {

struct FileRejection {
  std::string path;
  int32_t introduced = 0;
  // True when the parser cut off its list for the new content, which makes introduced a lower
  // bound.
  bool at_least = false;
  std::string text;
  std::vector<auto_check::ParseGateError> errors;
};

// Turns a parser exception into an empty result. The caller then skips that comparison, so a
// failing parser does not block a batch.
async::Async<std::optional<auto_check::ParseGateResult>> parse_or_nothing(std::string path,
                                                                          std::string content) {
  std::optional<auto_check::ParseGateResult> result;
  try {
    result = co_await auto_check::content_parse_errors(std::move(path), std::move(content));
  } catch (const std::exception&) {
    result.reset();
  }
  co_return result;
}

std::string batch_reject_report(const std::vector<FileRejection>& rejections, int32_t total,
                                bool at_least) {
  std::string text = "rejected: the batch would introduce " +
                     std::string(at_least ? "at least " : "") + std::to_string(total) +
                     " new parse error(s) across " + std::to_string(rejections.size()) +
                     " file(s), so NO files were changed.";
  text += "\nexcerpts are from the WOULD-BE content (not what is on disk):\n";
  // Excerpts are shown for the first three files and the rest are only named: with five
  // rejections, three blocks are printed, followed by "2 more file(s)" and two paths.
  for (size_t i = 0; i < rejections.size() && i < 3; ++i) {
    if (i > 0) text += "\n";
    text += rejections[i].text;
  }
  if (rejections.size() > 3) {
    text += "\n\u2026and " + std::to_string(rejections.size() - 3) + " more file(s): ";
    for (size_t i = 3; i < rejections.size(); ++i) {
      if (i > 3) text += ", ";
      text += rejections[i].path;
    }
  }
  text +=
      "\nre-issue with corrected new_strings (check delimiters against the excerpts above), or "
      "split the batch and check after each step.";
  text +=
      "\n(To intentionally produce content that does not parse, e.g. a fixture, pass "
      "revert_on_parse_errors=false.)";
  return text;
}

}  // namespace

async::Async<std::optional<ToolAction>> parse_gate_batch_rejection(
    std::vector<PreparedWrite> writes) {
  std::vector<FileRejection> rejections;
  for (const PreparedWrite& write : writes) {
    std::string resolved = write.path;
    try {
      std::string resolving = write.path;
      resolved = co_await async::fs::realpath(std::move(resolving));
    } catch (const std::exception&) {
    }
    // A file may be checked under more than one path, because the written path and its resolved
    // target can call for different treatment.
    for (const std::string& gate_path : auto_check::gate_paths(write.path, resolved)) {
      auto checking = parse_or_nothing(gate_path, write.content);
      std::optional<auto_check::ParseGateResult> after = co_await std::move(checking);
      // The old text is parsed only when the new text has errors, as a file that parses cleanly
      // has gained none.
      if (!after || after->errors.empty()) continue;
      auto checking_before = parse_or_nothing(gate_path, write.previous);
      std::optional<auto_check::ParseGateResult> before = co_await std::move(checking_before);
      // A cut-off count for the old text would make the difference too large, so without a
      // complete earlier count this path raises no objection.
      if (!before || before->truncated) continue;
      const int32_t introduced =
          static_cast<int32_t>(after->errors.size()) - static_cast<int32_t>(before->errors.size());
      // Only a rise in the count rejects. Going from 2 errors to 5 gives 3 introduced, while 5 to
      // 5 or 5 to 2 passes, so a file that is already broken can still be edited.
      if (introduced <= 0) continue;
      std::string block = write.path + ": would gain " + (after->truncated ? "at least " : "") +
                          std::to_string(introduced) + " new parse error(s)";
      if (!before->errors.empty())
        block += " (already has " + std::to_string(before->errors.size()) +
                 " parse error(s); excerpts may include pre-existing ones)";
      block += ":\n";
      std::vector<std::string> excerpts =
          auto_check::format_parse_gate_errors(write.path, write.content, after->errors);
      for (size_t i = 0; i < excerpts.size(); ++i) {
        if (i > 0) block += "\n";
        block += excerpts[i];
      }
      rejections.push_back(
          FileRejection{write.path, introduced, after->truncated, std::move(block), after->errors});
      // One rejection per file is enough; going on to another gate path could count the same
      // errors twice in the total.
      break;
    }
  }
  if (rejections.empty()) co_return std::nullopt;
  int32_t total = 0;
  bool at_least = false;
  x::json::Array parse_errors;
  for (const FileRejection& rejection : rejections) {
    total += rejection.introduced;
    // A single lower bound makes the batch total a lower bound too.
    at_least = at_least || rejection.at_least;
    x::json::Array errors;
    // Caps the structured list at 20 errors per file; introduced still carries the full
    // difference.
    for (size_t i = 0; i < rejection.errors.size() && i < 20; ++i)
      errors.push_back(Json::object(
          {{"loc", rejection.errors[i].loc}, {"message", rejection.errors[i].message}}));
    parse_errors.push_back(Json::object({{"path", rejection.path},
                                         {"introduced", rejection.introduced},
                                         {"errors", Json(std::move(errors))}}));
  }
  x::json::Object extra{{"introduced", total}, {"parse_errors", Json(std::move(parse_errors))}};
  std::string brief = "multi_edit rejected (" + std::string(at_least ? "\u2265" : "") +
                      std::to_string(total) + " parse error(s))";
  co_return respond(batch_reject_report(rejections, total, at_least), {}, true, std::move(brief),
                    batch_data("rejected", writes, extra));
}

}  // namespace agent_tool::multi_edit

/*
 * Turns resolved edits into byte spans, checks them, splices them into file text and builds the
 * text and JSON that report the outcome. Each function works from its arguments alone, but the
 * results depend on one another. group_contiguous gives one group per path only for lists that
 * check_contiguity accepts. The offsets from validate_edit refer to the content it was given, so
 * apply_plans needs that same content, along with plans in which collect_overlap_failures finds no
 * overlap.
 */
#include <algorithm>

#include "agent_tool/internal/matching/matching.h"
#include "agent_tool/multi_edit/multi_edit.h"

namespace agent_tool::multi_edit {

namespace matching = agent_tool::internal::matching;
using x::json::Json;

// Remembers the path of the current run and the paths of runs already ended. For paths A, A, B, A
// the fourth edit is refused, because A moved to finished when B began. An empty list passes. Runs
// are told apart by path, while the message shows edit.file.
std::optional<std::string> check_contiguity(const std::vector<ResolvedEdit>& edits) {
  std::vector<std::string> finished;
  std::optional<std::string> current;
  for (const ResolvedEdit& edit : edits) {
    if (current && *current == edit.path) continue;
    if (std::find(finished.begin(), finished.end(), edit.path) != finished.end())
      return "error multi_editing: edits for " + edit.file +
             " must be contiguous; it reappears at edit[" + std::to_string(edit.index) +
             "] after another file's edits; list all edits for a file together";
    if (current) finished.push_back(*current);
    current = edit.path;
  }
  return std::nullopt;
}

// Compares each path with the last group only, so A, B, A would give three groups. Edits keep
// their order inside a group, and the group takes its file from its first edit.
std::vector<FileGroup> group_contiguous(const std::vector<ResolvedEdit>& edits) {
  std::vector<FileGroup> groups;
  for (const ResolvedEdit& edit : edits) {
    if (groups.empty() || groups.back().path != edit.path)
      groups.push_back(FileGroup{edit.file, edit.path, {}});
    groups.back().edits.push_back(edit);
  }
  return groups;
}

std::string line_range_label(int32_t start_line, std::optional<int32_t> end_line) {
  if (!end_line) return "from line " + std::to_string(start_line);
  return "line range " + std::to_string(start_line) + "-" + std::to_string(*end_line);
}

namespace {

// The offset just after the count-th "\n", or the length when there are fewer.
size_t after_line_ends(std::string_view text, int64_t count) {
  size_t offset = 0;
  for (int64_t seen = 0; seen < count; ++seen) {
    size_t found = text.find('\n', offset);
    if (found == std::string_view::npos) return text.size();
    offset = found + 1;
  }
  return offset;
}

}  // namespace

std::pair<std::string_view, size_t> select_edit_region(std::string_view text, int32_t start_line,
                                                       std::optional<int32_t> end_line) {
  size_t begin = start_line <= 1 ? 0 : after_line_ends(text, start_line - 1);
  size_t end = end_line ? after_line_ends(text, *end_line) : text.size();
  begin = std::min(begin, text.size());
  // An end line before the start line is raised to begin, which gives an empty region; without
  // that, end - begin would wrap around.
  end = std::clamp(end, begin, text.size());
  return {text.substr(begin, end - begin), begin};
}

// A non-empty old_string is searched for inside the line range, while an empty one plans an
// insertion, a span whose start equals its end. Nothing is changed here.
std::variant<PlannedEdit, EditFailure> validate_edit(std::string_view content,
                                                     const MultiEditItem& item, int32_t index,
                                                     const std::string& file) {
  const std::string label = line_range_label(item.start_line, item.end_line);
  auto failure = [&](std::string message) {
    return EditFailure{file, index, label, std::move(message)};
  };
  if (!item.old_string.empty()) {
    if (item.old_string == item.new_string)
      return failure("old_string and new_string are identical");
    // The search runs on normalized text, so region and match offsets belong to that text until
    // to_input maps them back to content.
    matching::NormalizedContent normalized = matching::normalize_content_for_matching(content);
    const std::string needle = matching::normalize_line_ends(item.old_string);
    auto [region, begin] = select_edit_region(normalized.text(), item.start_line, item.end_line);
    size_t match_start = 0, match_end = 0;
    // An exact match wins, and the quote-normalized search runs only when there is none. find
    // stops at the first occurrence, so reaching a later one takes a narrower line range.
    size_t found = region.find(needle);
    if (found != std::string_view::npos) {
      match_start = found;
      match_end = found + needle.size();
    } else {
      std::optional<matching::Span> span = matching::find_quote_normalized_match(region, needle);
      if (!span) return failure("old_string not found");
      match_start = span->start;
      match_end = span->end;
    }
    return PlannedEdit{index, normalized.to_input(begin + match_start),
                       normalized.to_input(begin + match_end), item.new_string, label};
  }
  if (item.new_string.empty()) return failure("old_string and new_string are both empty");
  size_t at = item.start_line <= 1 ? 0 : after_line_ends(content, item.start_line - 1);
  return PlannedEdit{index, at, at, item.new_string, label};
}

// Orders by start, then end, then index. Comparing ends puts an insertion at 5 ahead of a
// replacement of 5 to 8; the other way round, the overlap check would report the insertion.
int compare_plan_ascending(const PlannedEdit& a, const PlannedEdit& b) {
  if (a.start != b.start) return a.start < b.start ? -1 : 1;
  if (a.end != b.end) return a.end < b.end ? -1 : 1;
  if (a.index != b.index) return a.index < b.index ? -1 : 1;
  return 0;
}

int compare_plan_descending(const PlannedEdit& a, const PlannedEdit& b) {
  return -compare_plan_ascending(a, b);
}

// After sorting, the largest end so far is enough to find overlaps. With spans 0-10, 2-4 and 6-8,
// the second and third are both reported against the first, since 4 does not displace 10. Failures
// are appended in position order, not index order.
void collect_overlap_failures(const std::string& file, const std::vector<PlannedEdit>& plans,
                              std::vector<EditFailure>& failures) {
  std::vector<PlannedEdit> sorted = plans;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PlannedEdit& a, const PlannedEdit& b) {
    return compare_plan_ascending(a, b) < 0;
  });
  // Starting below offset 0 lets the first plan become holder even when it is an insertion at 0.
  // The casts keep the comparisons signed; as an unsigned value -1 would be huge.
  int64_t largest_end = -1;
  int32_t holder = 0;
  for (const PlannedEdit& plan : sorted) {
    // Strictly less, so spans that merely touch pass, such as 0-5 and 5-8, or two insertions at
    // one offset.
    if (static_cast<int64_t>(plan.start) < largest_end)
      failures.push_back(EditFailure{file, plan.index, plan.range,
                                     "replacement overlaps edit[" + std::to_string(holder) + "]"});
    if (static_cast<int64_t>(plan.end) > largest_end) {
      largest_end = static_cast<int64_t>(plan.end);
      holder = plan.index;
    }
  }
}

// Without an index the range is dropped too. With one, the line reads like "a.txt edit[2] line
// range 3-5: old_string not found".
std::string format_failure(const EditFailure& failure) {
  if (!failure.index) return failure.file + ": " + failure.message;
  return failure.file + " edit[" + std::to_string(*failure.index) + "] " + failure.range + ": " +
         failure.message;
}

std::string failure_report(const std::vector<EditFailure>& failures) {
  std::string report = "error multi_editing: " + std::to_string(failures.size()) +
                       " problem(s); no changes applied\n";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) report += "\n";
    report += format_failure(failures[i]);
  }
  return report;
}

// index and range are left out of an entry when they are absent, so a consumer must not count on
// them.
Json failures_data(const std::vector<EditFailure>& failures) {
  x::json::Array list;
  for (const EditFailure& failure : failures) {
    Json entry = Json::object({{"file", failure.file}});
    if (failure.index) entry.if_object()->set("index", *failure.index);
    if (!failure.range.empty()) entry.if_object()->set("range", failure.range);
    entry.if_object()->set("message", failure.message);
    list.push_back(std::move(entry));
  }
  return Json::object({{"outcome", "failed"}, {"failures", Json(std::move(list))}});
}

Json string_array(const std::vector<std::string>& values) {
  x::json::Array list;
  for (const std::string& value : values)
    list.emplace_back(value);
  return Json(std::move(list));
}

// Copies the gap before each span, then its replacement, and moves past the span. For "abcdef"
// with 1-2 replaced by "X" and "YY" inserted at 4, the pieces are "a", "X", "cd", "YY", "ef".
// Overlapping plans would make start - at wrap around, so they must be ruled out beforehand.
std::string apply_plans(std::string_view content, const std::vector<PlannedEdit>& plans) {
  std::vector<const PlannedEdit*> order;
  for (const PlannedEdit& plan : plans)
    order.push_back(&plan);
  std::stable_sort(order.begin(), order.end(), [](const PlannedEdit* a, const PlannedEdit* b) {
    return compare_plan_ascending(*a, *b) < 0;
  });
  // Ascending, built forward in one pass: the same text as splicing in descending order.
  std::string out;
  // An upper bound, since the replaced bytes are not subtracted; it spares out from reallocating
  // while it grows.
  size_t grown = content.size();
  for (const PlannedEdit* plan : order)
    grown += plan->new_string.size();
  out.reserve(grown);
  size_t at = 0;
  for (const PlannedEdit* plan : order) {
    out.append(content.substr(at, plan->start - at));
    out += plan->new_string;
    at = plan->end;
  }
  out.append(content.substr(at));
  return out;
}

int32_t total_edit_count(const std::vector<PreparedWrite>& writes) {
  int32_t total = 0;
  for (const PreparedWrite& write : writes)
    total += write.edits;
  return total;
}

std::string success_summary(const std::vector<PreparedWrite>& writes) {
  std::string text = "ok: applied " + std::to_string(total_edit_count(writes)) +
                     " edit(s) across " + std::to_string(writes.size()) + " file(s)\n";
  for (size_t i = 0; i < writes.size(); ++i) {
    if (i > 0) text += "\n";
    // Falls back to the path when no name was recorded for the write.
    const std::string& named = writes[i].named.empty() ? writes[i].path : writes[i].named;
    text += named + ": " + std::to_string(writes[i].edits) + " edit(s)";
  }
  return text;
}

std::string success_brief(const std::vector<PreparedWrite>& writes) {
  const std::string total = std::to_string(total_edit_count(writes));
  if (writes.size() == 1)
    return "multi_edit " + brief_basename(writes[0].path) + " (" + total + "\u00d7)";
  return "multi_edit " + std::to_string(writes.size()) + " files (" + total + "\u00d7)";
}

// Each files entry has its own edit count, while edit_count is their sum. The members of extra are
// set last, on the same top-level object.
Json batch_data(std::string_view outcome, const std::vector<PreparedWrite>& writes,
                const x::json::Object& extra) {
  x::json::Array files;
  for (const PreparedWrite& write : writes)
    files.push_back(Json::object({{"path", write.path}, {"edits", write.edits}}));
  Json data = Json::object({{"outcome", std::string(outcome)},
                            {"files", Json(std::move(files))},
                            {"edit_count", total_edit_count(writes)}});
  for (const auto& member : extra)
    data.if_object()->set(member.key, member.value);
  return data;
}

}  // namespace agent_tool::multi_edit

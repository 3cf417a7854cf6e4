/*
 * Decides whether an edit is kept or reverted by comparing the check results from before and after
 * it. The signed change in the counts makes the decision, while the lists of new and removed sites
 * only explain it. One JSON record is built up along the way and goes to whichever ending is
 * taken: the keep callback, or revert_edit with the reasons and details.
 */
#include "agent_tool/edit/guarded.h"

#include "agent_tool/internal/diagnostic_guard/comparability.h"

namespace agent_tool::edit {

namespace ac = agent_tool::internal::auto_check;
namespace dg = agent_tool::internal::diagnostic_guard;

namespace {

// Taking the smaller of count and size keeps the end iterator inside the vector when there are
// fewer sites than asked for.
std::vector<ac::ErrorSite> first(const std::vector<ac::ErrorSite>& sites, size_t count) {
  return {sites.begin(), sites.begin() + static_cast<ptrdiff_t>(std::min(count, sites.size()))};
}

Json site_array(const std::vector<ac::ErrorSite>& sites) {
  x::json::Array array;
  for (const ac::ErrorSite& site : sites)
    array.push_back(site.to_json());
  return Json(std::move(array));
}

}  // namespace

async::Async<ToolAction> guarded_outcome(std::string path, std::string target,
                                         std::string old_content, std::string new_content,
                                         Lines lines, std::string brief, Thresholds thresholds,
                                         ac::CheckErrors baseline, ac::CheckErrors after,
                                         KeepStep keep, std::optional<WriteScope> scope) {
  // The argument order sets the meaning: baseline first gives the sites that appeared, and the
  // swapped calls below give those that went away.
  const auto new_errors = ac::new_sites(baseline.errors, after.errors);
  const auto new_warnings = ac::new_sites(baseline.warnings, after.warnings);
  const auto removed_errors = ac::new_sites(after.errors, baseline.errors);
  const auto removed_warnings = ac::new_sites(after.warnings, baseline.warnings);
  // If either check was truncated, the site lists were compared on partial data, and the record
  // says so through this flag.
  const bool complete = !baseline.truncated && !after.truncated;
  // Both counts are cast before subtracting so that an improvement comes out negative: 5 before
  // and 3 after give -2.
  const int64_t error_delta =
      static_cast<int64_t>(after.error_count) - static_cast<int64_t>(baseline.error_count);
  const int64_t warning_delta =
      static_cast<int64_t>(after.warning_count) - static_cast<int64_t>(baseline.warning_count);

  x::json::Object record{
      {"check", after.summary_json()},
      {"baseline", Json::object({{"error_count", baseline.error_count},
                                 {"warning_count", baseline.warning_count}})},
      {"introduced_count",
       Json::object({{"errors", new_errors.size()}, {"warnings", new_warnings.size()}})},
      {"removed_count",
       Json::object({{"errors", removed_errors.size()}, {"warnings", removed_warnings.size()}})},
      {"reach_caveat", baseline.error_count >= 1},
  };
  std::string baseline_note;
  if (baseline.error_count >= 1)
    baseline_note = "\nnote: the baseline already had " + std::to_string(baseline.error_count) +
                    " error(s); errors can change which packages tarn check reaches. Fixes may "
                    "expose existing diagnostics, and new errors may hide them; a lower count "
                    "does not prove no new problems.";

  // The pair holds the error threshold first and the warning threshold second; both have the same
  // type, so a swap would still compile.
  const auto [error_threshold, warning_threshold] = thresholds;
  // An unset threshold never triggers. A threshold of 0 triggers even on an unchanged count, since
  // 0 >= 0, but not on a drop to -1.
  const bool error_reached = error_threshold && error_delta >= *error_threshold;
  const bool warning_reached = warning_threshold && warning_delta >= *warning_threshold;
  // The edit stays unless at least one threshold is reached; the record is moved away here, so
  // nothing after this return may depend on it.
  if (!error_reached && !warning_reached)
    co_return keep(check_report(after) + baseline_note, std::move(record));

  // Only the kind that reached its threshold is listed; the other list stays empty, and its new
  // sites show up solely in the omitted count.
  const std::vector<ac::ErrorSite> listed_errors =
      error_reached ? first(new_errors, 20) : std::vector<ac::ErrorSite>{};
  const std::vector<ac::ErrorSite> listed_warnings =
      warning_reached ? first(new_warnings, 20) : std::vector<ac::ErrorSite>{};
  std::string reasons;
  if (error_reached)
    reasons = "the error count changed by " + std::to_string(error_delta) +
              " (>= revert_if_error_delta_greater_or_equal=" + std::to_string(*error_threshold) +
              ")";
  if (warning_reached) {
    if (!reasons.empty()) reasons += " and ";
    reasons +=
        "the warning count changed by " + std::to_string(warning_delta) +
        " (>= revert_if_warning_delta_greater_or_equal=" + std::to_string(*warning_threshold) + ")";
  }
  std::string sites;
  for (const ac::ErrorSite& site : listed_errors) {
    sites += "\nerror: ";
    sites += site.line();
  }
  for (const ac::ErrorSite& site : listed_warnings) {
    sites += "\nwarning: ";
    sites += site.line();
  }

  std::string advice;
  if (error_reached) {
    std::string requested = path;
    const std::vector<std::string> projects = co_await check_projects(std::move(requested));
    // Without any project, the edited path itself serves as the anchor.
    std::string anchor = projects.empty() ? path : projects.front();
    // Copies are moved into the call so that the caller's results stay intact in this frame.
    std::optional<ac::CheckErrors> before = baseline;
    ac::CheckErrors after_copy = after;
    std::vector<std::string> edited{path};
    dg::Comparability comparability = co_await dg::gather_comparability(
        std::move(anchor), std::move(before), std::move(after_copy), std::move(edited));
    // Only the front project anchored the gathering, so with two projects the package graph is
    // marked absent before feedback and advice are derived.
    if (projects.size() == 2) comparability.has_package_graph = false;
    const Json feedback = comparability.feedback(static_cast<int32_t>(error_delta));
    // The feedback keys are merged into the top level of the record; a feedback value that is not
    // an object adds nothing.
    if (const x::json::Object* keys = feedback.if_object())
      for (const x::json::Member& member : keys->members())
        record.set(member.key, member.value);
    advice = "\n";
    advice += dg::comparability_advice(comparability, static_cast<int32_t>(error_delta));
  }
  // When both thresholds are reached, this key names the errors alone, while the reasons text
  // mentions both.
  record.set("reason", error_reached ? "error_delta" : "warning_delta");
  // Omitted counts are new sites minus listed ones: 27 new errors with 20 listed leave 7 omitted.
  record.set("introduced",
             Json::object({{"errors", site_array(listed_errors)},
                           {"warnings", site_array(listed_warnings)},
                           {"complete", complete},
                           {"errors_omitted", new_errors.size() - listed_errors.size()},
                           {"warnings_omitted", new_warnings.size() - listed_warnings.size()}}));
  std::string detail = sites + baseline_note + advice;
  co_return co_await revert_edit(std::move(path), std::move(target), std::move(old_content),
                                 std::move(new_content), lines, std::move(brief), std::move(record),
                                 std::move(reasons), std::move(detail), std::move(scope));
}

}  // namespace agent_tool::edit

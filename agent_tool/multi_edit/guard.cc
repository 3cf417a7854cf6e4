/*
 * Decides whether a batch that has already been written stays on disk. revert_guarded_response
 * measures the projects again, compares the result with the baseline passed in, and either keeps
 * the batch or rolls it back through restore_files. The order of its tests matters: a failed
 * measurement or build plan comes first, then a repaired plan, then the error threshold, then the
 * warning threshold, and the first that applies decides the reply. Each reply pairs readable text
 * with structured data built by batch_data, and rollback replies also list the files that could
 * not be restored.
 */
#include "agent_tool/internal/tool_file/tool_file.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "async/fs.h"
#include "async/os_error.h"

namespace agent_tool::multi_edit {

namespace auto_check = agent_tool::internal::auto_check;
namespace diagnostic_guard = agent_tool::internal::diagnostic_guard;
using x::json::Json;

namespace {

std::string edits_phrase(const std::vector<PreparedWrite>& writes) {
  return "reverted: applied " + std::to_string(total_edit_count(writes)) + " edit(s) across " +
         std::to_string(writes.size()) + " file(s), but ";
}

// Begins with a closing parenthesis because both callers leave one open in front of the threshold
// they quote.
std::string rollback_phrase(const std::vector<PreparedWrite>& writes) {
  return "); all " + std::to_string(writes.size()) +
         " file(s) were rolled back to their pre-batch contents.";
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text;
}

}  // namespace

// Reports how many distinct changes there are on each side, which the plain count difference
// hides: two sites gone and two new ones give a difference of 0 but counts of 2 and 2.
Json delta_json(const SiteDelta& introduced, const SiteDelta& removed) {
  return Json::object(
      {{"introduced_count", Json::object({{"errors", introduced.errors.size()},
                                          {"warnings", introduced.warnings.size()}})},
       {"removed_count",
        Json::object({{"errors", removed.errors.size()}, {"warnings", removed.warnings.size()}})}});
}

Json baseline_json(const CheckErrors& errors) {
  return Json::object(
      {{"error_count", errors.error_count}, {"warning_count", errors.warning_count}});
}

// Returns an empty string when nothing failed, so callers can append the result unconditionally.
std::string restore_note(const std::vector<std::string>& failures) {
  if (failures.empty()) return "";
  std::string paths;
  for (const std::string& path : failures) {
    if (!paths.empty()) paths += ", ";
    paths += path;
  }
  return "\nWARNING: could not restore " + std::to_string(failures.size()) + " file(s): " + paths +
         " \u2014 inspect them manually.";
}

// Tries each file independently and returns the paths that were not put back, so one failure does
// not stop the rest from being restored.
async::Async<std::vector<std::string>> restore_files(std::vector<PreparedWrite> writes,
                                                     std::optional<WriteScope> scope) {
  std::vector<std::string> failures;
  for (const PreparedWrite& write : writes) {
    // The scope is asked again before the file is even read; a denied path is reported as a
    // failure and left untouched.
    if (scope) {
      std::string checked = write.path;
      std::optional<std::string> denied = co_await scope->deny_reason(std::move(checked));
      if (denied) {
        failures.push_back(write.path);
        continue;
      }
    }
    // Only a file that still holds what the batch wrote (or is gone) is written back; a change
    // made by someone else since is kept and reported. A file that holds its earlier text
    // already (a write that failed before it changed anything) needs nothing.
    bool ours = false;
    try {
      std::string reading = write.path;
      std::string current = co_await agent_tool::internal::tool_file::read(std::move(reading));
      // Tested before the comparison with content, so a file already holding its earlier text is
      // neither rewritten nor reported.
      if (current == write.previous) continue;
      ours = current == write.content;
    } catch (const async::os_error::OSError& error) {
      // A missing file counts as the batch's own and is written back. Any other read error leaves
      // its contents unknown, so the file is reported and not overwritten.
      ours = error.is_ENOENT();
    }
    if (!ours) {
      failures.push_back(write.path);
      continue;
    }
    try {
      std::string target = write.path;
      std::string previous = write.previous;
      co_await write_scope::write_in_scope(scope, std::move(target), std::move(previous));
    } catch (const std::exception&) {
      failures.push_back(write.path);
    }
  }
  co_return failures;
}

// Words the reply for a batch that stays. With no errors left it reports ok; otherwise it shows
// the change against the threshold, for example a change of 1 < 3, and appends the first errors if
// there are any. The change can be negative when the batch removed errors.
std::string keep_response(const std::string& summary, const CheckErrors& after,
                          int32_t error_threshold, int32_t error_delta) {
  if (after.error_count == 0)
    return summary + "\ntarn check: ok \u2014 0 errors, " + std::to_string(after.warning_count) +
           " warning(s)";
  std::string text =
      summary + "\ntarn check: applied with " + std::to_string(after.error_count) +
      " error(s) kept (error count change " + std::to_string(error_delta) +
      " < revert_if_error_delta_greater_or_equal=" + std::to_string(error_threshold) + "), " +
      std::to_string(after.warning_count) + " warning(s)";
  std::vector<std::string> first = after.first_errors();
  if (!first.empty()) {
    text += '\n';
    text += joined_lines(first);
  }
  return text;
}

namespace {

// Rolls back when the result of the batch could not be judged. The reason is placed in the middle
// of a sentence, so it must read as a clause without a final full stop.
async::Async<ToolAction> reverted_unverified(std::vector<PreparedWrite> writes, std::string reason,
                                             std::optional<WriteScope> scope) {
  auto restoring = restore_files(writes, std::move(scope));
  std::vector<std::string> failures = co_await std::move(restoring);
  std::string text =
      "reverted: " + reason + " (diagnostic guard), so all " + std::to_string(writes.size()) +
      " file(s) were rolled back to their pre-batch contents." + restore_note(failures);
  x::json::Object extra{{"reason", "unverified"}, {"restore_failures", string_array(failures)}};
  co_return respond(std::move(text), {}, true, "multi_edit reverted (unverified)",
                    batch_data("reverted", writes, extra));
}

}  // namespace

// Expects the batch to be on disk already and baseline to come from the same projects before it
// was written. projects must not be empty, because its first entry is read when the error
// threshold is reached. An absent warning_threshold turns the warning test off.
async::Async<ToolAction> revert_guarded_response(std::vector<std::string> projects,
                                                 std::vector<PreparedWrite> writes,
                                                 int32_t error_threshold, BatchBaseline baseline,
                                                 std::optional<int32_t> warning_threshold,
                                                 std::optional<WriteScope> scope) {
  auto measuring = measure_baseline(projects);
  Measurement measured = co_await std::move(measuring);
  // The string alternative means the second run gave nothing to compare, so the batch is undone
  // instead of being kept unverified.
  if (auto* reason = std::get_if<std::string>(&measured)) {
    auto reverting = reverted_unverified(writes, *reason, scope);
    co_return co_await std::move(reverting);
  }
  BatchBaseline after = std::get<BatchBaseline>(std::move(measured));
  // Tested before baseline.plan_failure, so a batch that leaves an already failing plan broken is
  // rolled back as well.
  if (after.plan_failure) {
    auto reverting =
        reverted_unverified(writes,
                            "the build plan fails after the batch (" + *after.plan_failure +
                                "); repair the build plan first, before any other edit",
                            scope);
    co_return co_await std::move(reverting);
  }
  // The plan failed before and works now. The old counts came from a failed run, so neither
  // threshold is applied and the batch is kept.
  if (baseline.plan_failure) {
    std::string text = success_summary(writes) +
                       "\ntarn check: the build plan is computable again (before this batch: " +
                       *baseline.plan_failure + "); " + std::to_string(after.all.error_count) +
                       " error(s), " + std::to_string(after.all.warning_count) +
                       " warning(s) \u2014 the guards had no baseline to compare against";
    x::json::Object extra{{"check", after.first.to_json()}, {"plan_repaired", true}};
    co_return respond(std::move(text), {}, false, success_brief(writes),
                      batch_data("applied", writes, extra));
  }
  SiteDelta introduced{auto_check::new_sites(baseline.all.errors, after.all.errors),
                       auto_check::new_sites(baseline.all.warnings, after.all.warnings)};
  // The same comparison with its arguments swapped: sites in the baseline that are absent
  // afterwards are the removed ones.
  SiteDelta removed{auto_check::new_sites(after.all.errors, baseline.all.errors),
                    auto_check::new_sites(after.all.warnings, baseline.all.warnings)};
  Json delta = delta_json(introduced, removed);
  // The thresholds use net counts, not the site lists above. Going from 3 errors to 5 gives 2,
  // which reverts at a threshold of 2 and is kept at 3.
  const int32_t error_delta = after.all.error_count - baseline.all.error_count;
  const int32_t warning_delta = after.all.warning_count - baseline.all.warning_count;

  if (error_delta >= error_threshold) {
    std::vector<std::string> edited;
    for (const PreparedWrite& write : writes)
      edited.push_back(write.path);
    // Runs before restore_files, while the edited files still hold the batch's contents.
    auto gathering = diagnostic_guard::gather_comparability(projects.front(), baseline.all,
                                                            after.all, std::move(edited));
    diagnostic_guard::Comparability comparability = co_await std::move(gathering);
    // Only the first project was passed to the gathering step, so its package graph cannot speak
    // for a batch that spans several.
    if (projects.size() >= 2) comparability.has_package_graph = false;
    // From here on the reply describes diagnostics of contents that have been rolled back; after
    // was measured earlier and is not refreshed.
    auto restoring = restore_files(writes, scope);
    std::vector<std::string> failures = co_await std::move(restoring);
    std::string text = edits_phrase(writes) + "tarn check then reported " +
                       std::to_string(after.all.error_count) + " error(s) (" +
                       std::to_string(error_delta) +
                       " error count change >= revert_if_error_delta_greater_or_equal=" +
                       std::to_string(error_threshold) + rollback_phrase(writes);
    std::vector<std::string> first = after.all.first_errors();
    if (!first.empty())
      text += "\nfirst " + std::to_string(first.size()) + " error(s):\n" + joined_lines(first);
    text += restore_note(failures);
    text += "\n" + diagnostic_guard::comparability_advice(comparability, error_delta);
    x::json::Object extra{{"reason", "error_delta"},
                          {"check", after.all.to_json()},
                          {"introduced_errors", error_delta},
                          {"threshold", error_threshold},
                          {"restore_failures", string_array(failures)}};
    // delta_json always builds an object, so the pointer is not null. This adds introduced_count
    // and removed_count beside the net change.
    for (const auto& member : *delta.if_object())
      extra.set(member.key, member.value);
    Json feedback = comparability.feedback(error_delta);
    for (const auto& member : *feedback.if_object())
      extra.set(member.key, member.value);
    co_return respond(std::move(text), {}, true,
                      "multi_edit reverted (" + std::to_string(error_delta) + " new error(s))",
                      batch_data("reverted", writes, extra));
  }

  // Reached only when the error change stayed below its threshold. A threshold of 0 reverts even
  // when the warning count is unchanged, since 0 >= 0.
  if (warning_threshold && warning_delta >= *warning_threshold) {
    auto restoring = restore_files(writes, scope);
    std::vector<std::string> failures = co_await std::move(restoring);
    std::string text =
        edits_phrase(writes) + "the warning count changed by " + std::to_string(warning_delta) +
        " (>= revert_if_warning_delta_greater_or_equal=" + std::to_string(*warning_threshold) +
        rollback_phrase(writes) + "\nintroduced:\n";
    x::json::Array listed;
    // The text and the structured list share this cap of 20; with 23 introduced warnings, 20 are
    // listed and the text adds "3 more".
    for (size_t i = 0; i < introduced.warnings.size() && i < 20; ++i) {
      if (i > 0) text += "\n";
      text += introduced.warnings[i].line();
      listed.push_back(introduced.warnings[i].to_json());
    }
    if (introduced.warnings.size() > 20)
      text += "\n\u2026 " + std::to_string(introduced.warnings.size() - 20) + " more";
    // With errors in the baseline, a rise in warnings may only mean that more packages were
    // reached, so the reply says so and sets reach_caveat.
    if (baseline.all.error_count >= 1)
      text += "\nnote: the baseline already had " + std::to_string(baseline.all.error_count) +
              " error(s); tarn skips the dependents of a failing package, so a batch that lets "
              "the build reach further can surface warnings that were always there.";
    text += restore_note(failures);
    // check and baseline cover the first project, with paths as reported; check_all and
    // baseline_all cover the merged projects.
    x::json::Object extra{{"reason", "warning_delta"},
                          {"check", after.first.to_json()},
                          {"check_all", after.all.to_json()},
                          {"baseline", baseline_json(baseline.first)},
                          {"baseline_all", baseline_json(baseline.all)},
                          {"introduced_count", *delta.if_object()->find("introduced_count")},
                          {"removed_count", *delta.if_object()->find("removed_count")},
                          {"reach_caveat", baseline.all.error_count >= 1},
                          {"introduced", Json::object({{"errors", Json::array()},
                                                       {"warnings", Json(std::move(listed))},
                                                       {"complete", true}})},
                          {"restore_failures", string_array(failures)}};
    co_return respond(std::move(text), {}, true,
                      "multi_edit reverted (warning delta " + std::to_string(warning_delta) + ")",
                      batch_data("reverted", writes, extra));
  }

  // Neither threshold was reached, so the files stay as written. The verdict uses the merged
  // totals, not those of the first project alone.
  std::string text =
      keep_response(success_summary(writes), after.all, error_threshold, error_delta);
  if (projects.size() >= 2)
    text += "\nall " + std::to_string(projects.size()) +
            " project(s): " + std::to_string(after.all.error_count) + " error(s), " +
            std::to_string(after.all.warning_count) + " warning(s)";
  if (baseline.all.error_count >= 1)
    text +=
        "\nnote: errors can change which packages tarn check reaches; a lower count does not "
        "prove no new problems.";
  x::json::Object extra{{"check", after.first.to_json()},
                        {"threshold", error_threshold},
                        {"error_delta", error_delta},
                        {"baseline", baseline_json(baseline.first)}};
  for (const auto& member : *delta.if_object())
    extra.set(member.key, member.value);
  // With a single project the merged counts equal those of the first, so the combined fields are
  // added only from two projects up.
  if (projects.size() >= 2) {
    extra.set("check_all", after.all.to_json());
    extra.set("baseline_all", baseline_json(baseline.all));
  }
  co_return respond(std::move(text), {}, false, success_brief(writes),
                    batch_data("applied", writes, extra));
}

}  // namespace agent_tool::multi_edit

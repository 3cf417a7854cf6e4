/*
 * Decides whether the new errors seen after a batch of edits were caused by it or merely became
 * visible because of it. gather_comparability finds the project, its package graph and the edited
 * files; comparability then sorts the errors that were not in the baseline by where they sit
 * relative to the edited packages. Comparability::verdict reduces those buckets to one of five
 * verdicts, and feedback and comparability_advice render it as JSON and as text.
 */
#include "agent_tool/internal/diagnostic_guard/comparability.h"

#include <algorithm>
#include <unordered_set>

#include "agent_tool/internal/auto_check/check.h"

namespace agent_tool::internal::diagnostic_guard {

namespace {

using auto_check::CheckErrors;
using auto_check::ErrorSite;
using auto_check::PackageGraph;
using x::json::Json;

// Shared by the over-match and inconclusive advice, so it must read well both on its own line and
// after a semicolon.
constexpr const char* kNarrower =
    "re-issue with more precise old_strings (include the receiver) and/or smaller batches so a "
    "replacement cannot stray onto unintended sites.";

void add_unique(std::vector<int32_t>& list, int32_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool contains(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Json string_array(const std::vector<std::string>& texts) {
  x::json::Array array;
  for (const std::string& text : texts)
    array.emplace_back(text);
  return Json(std::move(array));
}

// With 5 baseline errors and 2 still present this says 2 of 5 remain; with none left it says all 5
// are gone.
std::string baseline_phrase(const Comparability& c) {
  if (!c.baseline_error_count) return "no pre-batch baseline";
  if (c.baseline_remaining == 0)
    return "all " + std::to_string(*c.baseline_error_count) + " pre-batch error(s) are gone";
  return std::to_string(c.baseline_remaining) + " of " + std::to_string(*c.baseline_error_count) +
         " pre-batch error(s) remain (the batch fixed the rest)";
}

}  // namespace

std::string Verdict::name() const {
  // Indexed by the variant's alternative, so the order here must match the alternatives in
  // Verdict; the switch in comparability_advice relies on the same numbering.
  static constexpr const char* names[] = {"over_match", "breakage", "inconclusive",
                                          "certified_reach", "plausible_reach"};
  return names[value.index()];
}

// An error after the batch lands in at most one bucket, tested in this order: in the baseline,
// without a path, in an edited file, then by package. Without a graph the last step is skipped and
// the error is not counted; has_package_graph records that gap for verdict().
Comparability comparability(const std::optional<CheckErrors>& before, const CheckErrors& after,
                            const std::vector<EditedTarget>& targets,
                            const std::optional<std::string>& project_dir,
                            const std::optional<PackageGraph>& graph) {
  Comparability result;
  std::unordered_set<std::string> baseline;
  if (before)
    for (const ErrorSite& site : before->errors)
      baseline.insert(site.identity());
  for (const EditedTarget& target : targets) {
    const std::string_view base = base_name(target.path);
    if (base == "tarn.mod" || base == "tarn.work") result.edits_module_manifest = true;
  }
  std::vector<int32_t> edited;
  if (graph) {
    for (const EditedTarget& target : targets) {
      // A target with no build aliases is passed over and does not count as lying outside the
      // packages.
      if (target.build_aliases.empty()) continue;
      bool placed = false;
      // Aliases of one file may resolve to different packages and each is recorded; the file
      // counts as outside only if none resolves.
      for (const std::string& alias : target.build_aliases) {
        if (std::optional<int32_t> package = graph->package_of(alias)) {
          add_unique(edited, *package);
          placed = true;
        }
      }
      if (!placed) ++result.outside_packages;
    }
  }
  // Packages that were edited and already had an error before the batch. This is a subset of
  // edited, which the branch order further down depends on.
  std::vector<int32_t> fixed;
  if (before && graph) {
    for (const ErrorSite& site : before->errors) {
      if (!site.path) continue;
      std::optional<int32_t> package = graph->package_of(absolutize(*site.path, project_dir));
      if (package && contains(edited, *package)) add_unique(fixed, *package);
    }
  }
  for (const ErrorSite& site : after.errors) {
    if (baseline.contains(site.identity())) {
      ++result.baseline_remaining;
      continue;
    }
    if (!site.path) {
      ++result.unplaced;
      continue;
    }
    // Tested before the graph is needed, so over-match evidence is collected even without a
    // package graph.
    const bool in_edited = std::any_of(targets.begin(), targets.end(), [&](const EditedTarget& t) {
      return in_edited_file(*site.path, t.aliases);
    });
    if (in_edited) {
      result.new_in_edited.push_back(site.line());
      continue;
    }
    if (!graph) continue;
    // A new error inside an edited package is breaking if that package had no error in the
    // baseline, and is grouped with the ambiguous dependents if it had.
    std::optional<int32_t> package = graph->package_of(absolutize(*site.path, project_dir));
    if (!package) {
      ++result.unplaced;
    } else if (contains(edited, *package)) {
      (contains(fixed, *package) ? result.new_in_dependents : result.new_breaking)
          .push_back(site.line());
    } else if (graph->depends_on(*package, fixed)) {
      // This test precedes the one for edited because fixed is contained in it. A dependent of a
      // fixed package may have been skipped before the batch, so its error is ambiguous; the other
      // order would call it breakage.
      result.new_in_dependents.push_back(site.line());
    } else if (graph->depends_on(*package, edited)) {
      result.new_breaking.push_back(site.line());
    } else {
      ++result.new_independent;
    }
  }
  // A cut in either list makes the comparison unreliable: an error missing from the baseline would
  // look new.
  result.truncated = after.truncated || (before && before->truncated);
  if (before) result.baseline_error_count = before->error_count;
  result.has_package_graph = graph.has_value();
  return result;
}

// The order matters. New errors in edited files or breaking ones decide at once, even with a
// truncated list or no baseline. The gaps in the evidence tested next must then be ruled out
// before a reach verdict, since those two verdicts offer the caller a higher threshold.
Verdict Comparability::verdict() const {
  if (!new_in_edited.empty()) return {Verdict::over_match{}};
  if (!new_breaking.empty()) return {Verdict::breakage{}};
  if (!baseline_error_count)
    return {
        Verdict::inconclusive{"the pre-batch check could not run, so every post-batch error "
                              "was counted as introduced"}};
  if (*baseline_error_count == 0)
    return {
        Verdict::inconclusive{"the tree checked clean before this batch, so every "
                              "post-batch error is attributable to it"}};
  if (truncated)
    return {Verdict::inconclusive{
        "check output was truncated, so the error identities are incomplete"}};
  if (!has_package_graph)
    return {
        Verdict::inconclusive{"tarn could not report the package graph, so new errors "
                              "outside the edited files cannot be attributed"}};
  if (edits_module_manifest)
    return {
        Verdict::inconclusive{"the batch edits a module manifest (tarn.mod/tarn.work), which "
                              "can change what every package sees"}};
  if (outside_packages >= 1)
    return {Verdict::inconclusive{std::to_string(outside_packages) +
                                  " edited file(s) lie outside every package of the checked "
                                  "project, so the check never covered them"}};
  if (unplaced >= 1)
    return {Verdict::inconclusive{std::to_string(unplaced) +
                                  " new error(s) could not be placed in any package"}};
  // New errors that get this far sit in independent packages or in the ambiguous group; having
  // none of the second kind gives certified_reach.
  if (new_in_dependents.empty()) return {Verdict::certified_reach{}};
  return {Verdict::plausible_reach{}};
}

Json Comparability::feedback(int32_t error_delta) const {
  const Verdict v = verdict();
  Json json = Json::object();
  json["verdict"] = v.name();
  json["new_in_edited"] = string_array(new_in_edited);
  json["new_breaking"] = string_array(new_breaking);
  json["new_in_dependents"] = string_array(new_in_dependents);
  json["new_independent"] = new_independent;
  if (auto* inconclusive = std::get_if<Verdict::inconclusive>(&v.value))
    json["verdict_reason"] = inconclusive->reason;
  if (baseline_error_count) json["baseline_error_count"] = *baseline_error_count;
  // Offered for the two reach verdicts alone. Widening to 64 bits keeps the + 1 from overflowing
  // when the delta is the largest int32_t.
  if (std::holds_alternative<Verdict::certified_reach>(v.value) ||
      std::holds_alternative<Verdict::plausible_reach>(v.value))
    json["reissue_with"] = static_cast<int64_t>(error_delta) + 1;
  return json;
}

// The threshold reverts at greater or equal, so delta + 1 is the smallest value that lets the same
// delta through: 7 gives 8.
std::string reissue_advice(int32_t error_delta) {
  return "Re-issue the batch UNCHANGED with revert_if_error_delta_greater_or_equal=" +
         std::to_string(static_cast<int64_t>(error_delta) + 1) +
         "; it will then be kept and the remaining errors reported.";
}

// Begins with a newline so that it can follow a colon. Eight lines show as five and then a note of
// 3 more.
std::string site_list(const std::vector<std::string>& lines) {
  std::string text = "\n";
  const size_t shown = std::min<size_t>(5, lines.size());
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  if (lines.size() > 5) text += "\n\u2026 " + std::to_string(lines.size() - 5) + " more";
  return text;
}

std::string comparability_advice(const Comparability& c, int32_t error_delta) {
  std::string text = "comparability: " + baseline_phrase(c);
  const Verdict v = c.verdict();
  switch (v.value.index()) {
    case 0:
      text += "; " + std::to_string(c.new_in_edited.size()) +
              " new error(s) sit in files this batch edited (over-match evidence):" +
              site_list(c.new_in_edited) + "\n" + kNarrower;
      break;
    case 1:
      text += "; " + std::to_string(c.new_breaking.size()) +
              " new error(s) are in code that compiled cleanly before this batch and depends on "
              "(or shares a package with) what it edited, so the batch caused them \u2014 a "
              "changed signature or type?" +
              site_list(c.new_breaking) +
              "\nfix the batch rather than raising revert_if_error_delta_greater_or_equal.";
      break;
    case 2:
      text += "; inconclusive \u2014 " + std::get<Verdict::inconclusive>(v.value).reason +
              ". The count comparison cannot be trusted either way, so the batch stays "
              "reverted; " +
              kNarrower;
      break;
    case 3:
      // new_independent is the full count of new errors here, because verdict() has ruled out
      // edited, breaking, unplaced and dependent ones.
      text += ", and none of the " + std::to_string(c.new_independent) +
              " new error(s) can be caused by this batch: per tarn's package graph they are in "
              "packages that depend on nothing it edited, and none is in an edited file. tarn "
              "check skips the dependents of a failing package, so the pre-batch run stopped "
              "short of them and this delta is a measurement artifact, not breakage. " +
              reissue_advice(error_delta);
      break;
    default:
      text += "; no new error is in an edited file; " + std::to_string(c.new_independent) +
              " new error(s) are in packages independent of everything edited (cannot be caused "
              "by the batch); " +
              std::to_string(c.new_in_dependents.size()) +
              " are in packages that depend on a package this batch FIXED \u2014 tarn had "
              "skipped those packages while their dependency was broken, so each is either a "
              "pre-existing error surfacing or a caller broken by a changed signature/type in "
              "the fix, and the tool cannot tell which:" +
              site_list(c.new_in_dependents) +
              "\nVerify those sites are the pre-existing class you are fixing (not callers of "
              "something this batch changed). If so: " +
              reissue_advice(error_delta) + " If not, fix the batch.";
      break;
  }
  return text;
}

// With no project directory the graph stays empty, so unless there is direct evidence against the
// batch the verdict can be no better than inconclusive.
Async<Comparability> gather_comparability(std::string anchor_path,
                                          std::optional<CheckErrors> before, CheckErrors after,
                                          std::vector<std::string> edited_paths) {
  std::optional<std::string> directory =
      co_await auto_check::tarn_check_cwd(std::move(anchor_path));
  std::optional<PackageGraph> graph;
  if (directory) {
    // Copied because the directory is needed again in the comparability call below.
    std::string project = *directory;
    graph = co_await auto_check::package_graph(std::move(project));
  }
  std::vector<EditedTarget> targets = co_await edited_targets(std::move(edited_paths));
  co_return comparability(before, after, targets, directory, graph);
}

}  // namespace agent_tool::internal::diagnostic_guard

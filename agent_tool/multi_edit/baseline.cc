/*
 * Measures the diagnostics of the projects that a batch of writes touches, in a form that lets two
 * runs be compared. batch_projects reduces the written files to one representative file path per
 * project; measure_baseline takes that list, checks the projects one after another and merges the
 * results. The resulting Measurement holds either the combined diagnostics or a string saying why
 * no comparison is possible.
 */
#include <set>

#include "agent_tool/internal/auto_check/check.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "async/fs.h"

namespace agent_tool::multi_edit {

namespace auto_check = agent_tool::internal::auto_check;

namespace {

// Falls back to the path as given when it cannot be resolved, for example because the file does
// not exist yet, so callers always get a usable key.
async::Async<std::string> real_or_self(std::string path) {
  std::string resolved = path;
  try {
    resolved = co_await async::fs::realpath(std::move(path));
  } catch (const std::exception&) {
  }
  co_return resolved;
}

// Makes a relative site path absolute: src/a in directory /w/p becomes /w/p/src/a. Sites without a
// path, rooted paths and drive paths are returned unchanged.
ErrorSite placed(const ErrorSite& site, const std::string& directory) {
  if (!site.path) return site;
  const std::string& path = *site.path;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return site;
  // A drive prefix ("C:"); a first character outside ASCII never is one.
  if (path.size() >= 2 && static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':') return site;
  ErrorSite copy = site;
  copy.path = directory + "/" + path;
  return copy;
}

}  // namespace

async::Async<std::vector<std::string>> batch_projects(std::vector<PreparedWrite> writes) {
  std::vector<std::string> projects;
  std::set<std::string> keys;
  auto consider = [&](std::string path) -> async::Async<void> {
    std::string looked_up = path;
    std::optional<std::string> directory =
        co_await auto_check::tarn_check_cwd(std::move(looked_up));
    if (!directory) co_return;
    std::string key = co_await real_or_self(*directory);
    // The set is keyed on the resolved project directory, so two files of one project, or two
    // spellings of its directory, add one entry. What is stored is the file path, from which the
    // directory is looked up again later.
    if (keys.insert(key).second) projects.push_back(std::move(path));
  };
  for (const PreparedWrite& write : writes) {
    auto first = consider(write.path);
    co_await std::move(first);
    std::string resolved = co_await real_or_self(write.path);
    // A symlinked file can belong to a different project than its target, so both locations are
    // considered.
    if (resolved != write.path) {
      auto second = consider(std::move(resolved));
      co_await std::move(second);
    }
  }
  co_return projects;
}

// Two projects may each report the same relative path, so paths are qualified before merging.
// Counts and the truncated flag carry over as they are.
async::Async<CheckErrors> qualified(std::string project, CheckErrors errors) {
  std::optional<std::string> directory = co_await auto_check::tarn_check_cwd(std::move(project));
  if (!directory) co_return errors;
  CheckErrors copy;
  copy.error_count = errors.error_count;
  copy.warning_count = errors.warning_count;
  copy.truncated = errors.truncated;
  for (const ErrorSite& site : errors.errors)
    copy.errors.push_back(placed(site, *directory));
  for (const ErrorSite& site : errors.warnings)
    copy.warnings.push_back(placed(site, *directory));
  co_return copy;
}

async::Async<Measurement> measure_baseline(std::vector<std::string> projects) {
  std::optional<CheckErrors> first;
  std::optional<CheckErrors> all;
  std::optional<std::string> plan_failure;
  for (const std::string& project : projects) {
    std::string checked = project;
    auto_check::CheckOutcome outcome = co_await auto_check::check(std::move(checked));
    CheckErrors errors;
    // One project that cannot be measured ends the whole measurement, since totals that leave it
    // out could not be compared with another run.
    if (std::holds_alternative<auto_check::CheckOutcome::NoProject>(outcome.value))
      co_return Measurement{std::string("a checked project is no longer available")};
    if (auto* unavailable = std::get_if<auto_check::CheckOutcome::Unavailable>(&outcome.value))
      co_return Measurement{unavailable->reason};
    if (auto* completed = std::get_if<auto_check::CheckOutcome::Completed>(&outcome.value)) {
      if (completed->errors.truncated)
        co_return Measurement{std::string(
            "tarn check hid some diagnostic sites behind its diagnostic limit, so the guard "
            "cannot compare the two runs")};
      errors = completed->errors;
    } else {
      auto& failed = std::get<auto_check::CheckOutcome::Failed>(outcome.value);
      plan_failure = "tarn check exited " + std::to_string(failed.exit_code) +
                     " without diagnostics: " + failed.message;
      errors = failed.errors;
    }
    // Must come before the move below. first keeps the first project's diagnostics with their
    // paths as reported, while all holds the qualified sites of the projects together.
    if (!first) first = errors;
    auto qualifying = qualified(project, std::move(errors));
    CheckErrors placed_errors = co_await std::move(qualifying);
    all = all ? all->merged(placed_errors) : placed_errors;
  }
  co_return Measurement{
      BatchBaseline{first.value_or(CheckErrors{}), all.value_or(CheckErrors{}), plan_failure}};
}

}  // namespace agent_tool::multi_edit

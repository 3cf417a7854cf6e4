/*
 * Builds the data record and check wording for an edit's answer, and works out which projects an
 * edited path belongs to. resolved_target is the shared base: check_projects uses it to follow the
 * file and to compare project directories, and project_roots uses it to give each directory in its
 * real form.
 */
#include "agent_tool/edit/record.h"

#include "agent_tool/internal/auto_check/check.h"
#include "async/fs.h"

namespace agent_tool::edit {

namespace ac = agent_tool::internal::auto_check;

Json edit_data(const std::string& outcome, const std::string& path, Lines lines,
               const x::json::Object& extra) {
  x::json::Object data{{"outcome", outcome},
                       {"path", path},
                       {"lines", Json::object({{"start", lines.first}, {"end", lines.second}})}};
  for (const x::json::Member& member : extra.members())
    data.set(member.key, member.value);
  return Json(std::move(data));
}

// With errors, the listed error lines follow and warnings are only counted; without errors, the
// first warning is quoted. The number shown is error_count, not the number of lines listed.
std::string check_report(const ac::CheckErrors& errors) {
  const std::string warnings = std::to_string(errors.warning_count) + " warning(s)";
  if (errors.error_count != 0) {
    std::string text =
        "tarn check: " + std::to_string(errors.error_count) + " error(s), " + warnings;
    for (const std::string& line : errors.first_errors())
      text += "\n" + line;
    return text;
  }
  std::string text = "tarn check: ok — 0 errors, " + warnings;
  if (!errors.warnings.empty()) text += "\nfirst warning: " + errors.warnings.front().line();
  return text;
}

std::string exited_without_diagnostics(int64_t exit_status, const std::string& message) {
  return "exited " + std::to_string(exit_status) + " without diagnostics: " + message;
}

async::Async<std::string> resolved_target(std::string path) {
  try {
    // A copy is moved into the call because the handler still has to return `path`.
    std::string given = path;
    co_return co_await async::fs::realpath(std::move(given));
  } catch (const std::exception&) {
    co_return path;
  }
}

async::Async<std::vector<std::string>> check_projects(std::string path) {
  std::string requested = path;
  const std::string target = co_await resolved_target(std::move(requested));
  std::string named = path;
  const std::optional<std::string> d1 = co_await ac::tarn_check_cwd(std::move(named));
  std::string written = target;
  const std::optional<std::string> d2 = co_await ac::tarn_check_cwd(std::move(written));
  std::vector<std::string> paths;
  // The resolved file comes first whenever it lies in a project; the path as given is added only
  // if it brings in a different one.
  if (d2) paths.push_back(target);
  if (d1) {
    if (!d2) {
      paths.push_back(path);
    } else {
      // Directories are compared in resolved form, so two spellings of one project count once. A
      // link in project A to a file in project B gives both paths, target first; an ordinary file
      // gives just the target.
      std::string first = *d1;
      const std::string r1 = co_await resolved_target(std::move(first));
      std::string second = *d2;
      const std::string r2 = co_await resolved_target(std::move(second));
      if (r1 != r2) paths.push_back(path);
    }
  }
  co_return paths;
}

async::Async<std::vector<std::optional<std::string>>> project_roots(
    std::vector<std::string> paths) {
  std::vector<std::optional<std::string>> roots;
  for (const std::string& entry : paths) {
    std::string named = entry;
    std::optional<std::string> dir = co_await ac::tarn_check_cwd(std::move(named));
    if (!dir) {
      // The empty slot keeps the result the same length and order as `paths`, so entries can be
      // matched by index.
      roots.emplace_back();
      continue;
    }
    std::string found = std::move(*dir);
    roots.emplace_back(co_await resolved_target(std::move(found)));
  }
  co_return roots;
}

}  // namespace agent_tool::edit

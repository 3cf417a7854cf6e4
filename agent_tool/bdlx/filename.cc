/*
 * Turns script names into embedded text or into paths. The embedded scripts sit in one table that
 * both the name listing and the lookup read. A filename starting with @ belongs to a namespace:
 * bundled_source finds its text or raises a Failure, and resolve_filename refuses it. Other names
 * yield nothing from bundled_source and become paths in resolve_filename, so a caller that accepts
 * both kinds has to try bundled_source first.
 */
#include "agent_tool/bdlx/filename.h"

#include <cstddef>
#include <utility>

#include "agent_tool/agent_tool.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::bdlx {

namespace internal {
// Declares the bytes and the length of one embedded script. The definitions must carry these names
// in this namespace or the program does not link. The length is separate, so nothing here depends
// on a closing NUL.
#define HALYARD_WORKFLOW(symbol)      \
  extern const char symbol##_bytes[]; \
  extern const std::size_t symbol##_size;
HALYARD_WORKFLOW(workflow_read)
HALYARD_WORKFLOW(workflow_rg)
HALYARD_WORKFLOW(workflow_check)
HALYARD_WORKFLOW(workflow_test)
HALYARD_WORKFLOW(workflow_check_test)
HALYARD_WORKFLOW(workflow_info_fmt)
HALYARD_WORKFLOW(workflow_check_json)
HALYARD_WORKFLOW(workflow_ci_watch)
HALYARD_WORKFLOW(workflow_fix_deprecations)
HALYARD_WORKFLOW(workflow_review)
HALYARD_WORKFLOW(workflow_change_review)
HALYARD_WORKFLOW(workflow_repo_map)
#undef HALYARD_WORKFLOW
}  // namespace internal

namespace {

using Table = std::vector<std::pair<std::string_view, std::string_view>>;

// Built on the first call, so it does not depend on the order in which static objects of other
// files are set up. The views point into arrays that last as long as the program, so callers may
// keep them.
const Table& table() {
  using namespace internal;
  static const Table workflows = {
      {"read.bdlx", {workflow_read_bytes, workflow_read_size}},
      {"rg.bdlx", {workflow_rg_bytes, workflow_rg_size}},
      {"check.bdlx", {workflow_check_bytes, workflow_check_size}},
      {"test.bdlx", {workflow_test_bytes, workflow_test_size}},
      {"check-test.bdlx", {workflow_check_test_bytes, workflow_check_test_size}},
      {"info-fmt.bdlx", {workflow_info_fmt_bytes, workflow_info_fmt_size}},
      {"check-json.bdlx", {workflow_check_json_bytes, workflow_check_json_size}},
      {"ci-watch.bdlx", {workflow_ci_watch_bytes, workflow_ci_watch_size}},
      {"fix-deprecations.bdlx", {workflow_fix_deprecations_bytes, workflow_fix_deprecations_size}},
      {"review.bdlx", {workflow_review_bytes, workflow_review_size}},
      {"change-review.bdlx", {workflow_change_review_bytes, workflow_change_review_size}},
      {"repo-map.bdlx", {workflow_repo_map_bytes, workflow_repo_map_size}},
  };
  return workflows;
}

}  // namespace

// Written by hand, so a script added to the table or renamed there needs the same change here. It
// starts with a space because it is joined straight after the full stop of a message.
const std::string_view bundled_workflow_hint =
    " Bundled workflows: @builtin/read.bdlx, @builtin/rg.bdlx (ripgrep search), "
    "@builtin/check.bdlx, @builtin/test.bdlx, @builtin/check-test.bdlx, @builtin/info-fmt.bdlx, "
    "@builtin/check-json.bdlx, @builtin/ci-watch.bdlx (GitHub CI status), "
    "@builtin/fix-deprecations.bdlx (ptc=true; one guarded edit per deprecation site). Agent "
    "workflows (they start subagents): @builtin/review.bdlx (independent worktree audit; "
    "criteria in args), @builtin/change-review.bdlx, @builtin/repo-map.bdlx. Ordinary filenames "
    "select workspace files.";

std::vector<std::string_view> bundled_workflow_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, text] : table())
    names.push_back(name);
  return names;
}

// Compares the whole name, letter case and extension included; an empty name matches no entry.
std::optional<std::string_view> bundled_workflow(std::string_view name) {
  for (const auto& [entry, text] : table()) {
    if (entry == name) return text;
  }
  return std::nullopt;
}

std::optional<std::string> bundled_source(std::string_view filename) {
  // No value means an ordinary filename, not an error.
  if (!filename.starts_with("@")) return std::nullopt;
  constexpr std::string_view kNamespace = "@builtin/";
  const std::string name(filename);
  // fail does not return, here and below: the code after it relies on the prefix being present and
  // on text holding a value. The advice to write ./ works because the name then no longer starts
  // with @.
  if (!filename.starts_with(kNamespace)) {
    fail("unknown script namespace in " + name + ". Only @builtin/ is supported. Use ./" + name +
         " for a literal workspace path");
  }
  const auto text = bundled_workflow(filename.substr(kNamespace.size()));
  if (!text) fail("no bundled workflow named " + name + "." + std::string(bundled_workflow_hint));
  return std::string(*text);
}

// Refuses @builtin/ names that are in the table as well, because such a name stands for embedded
// text and not for a workspace file.
std::string resolve_filename(std::string_view workspace_root, std::string_view filename) {
  if (filename.starts_with("@")) {
    const std::string name(filename);
    fail(name + " is a namespaced script and is read-only. Use ./" + name +
         " for a literal workspace path");
  }
  return ::internal::workspace_path::resolve(workspace_root, filename);
}

}  // namespace agent_tool::bdlx

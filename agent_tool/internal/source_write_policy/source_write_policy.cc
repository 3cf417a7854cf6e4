/*
 * Decides whether a workspace path names protected source. is_protected_workspace_source_path asks
 * three questions in turn: is the path under the root, is it outside a "_build" or ".tarnhub"
 * directory, and does its name match a source ending or a manifest. Paths are normalized before
 * they are compared.
 */
#include "agent_tool/internal/source_write_policy/source_write_policy.h"

#include "agent_tool/internal/manifest_path/manifest_path.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/path.h"

namespace agent_tool::internal::source_write_policy {

namespace workspace_path = ::internal::workspace_path;

const std::vector<std::string>& protected_manifest_names() {
  static const std::vector<std::string> names{"tarn.mod", "tarn.pkg", "tarn.work", "tarn.mod.json",
                                              "tarn.pkg.json"};
  return names;
}

std::string workspace_compare_path(std::string_view path) {
  return workspace_path::strip_trailing_slash(manifest_path::normalized(path));
}

bool is_protected_source_path(std::string_view path) {
  const std::string text = manifest_path::normalized(path);
  if (text.ends_with(".bdl.md") || text.ends_with(".bdl") || text.ends_with(".bdli")) return true;
  for (const std::string& name : protected_manifest_names())
    if (manifest_path::names_file(text, name)) return true;
  return false;
}

bool is_tarn_managed_workspace_path(std::string_view root, std::string_view path) {
  const std::string r = workspace_compare_path(root);
  const std::string p = workspace_compare_path(path);
  // The root itself is not managed. Leaving here also means that p is longer than r, so the prefix
  // removal below stays in range.
  if (p == r || !workspace_path::is_under_workspace_root(r, p)) return false;
  std::string_view relative(p);
  // "/" already ends in the separator, so one character goes; for "/w" and "/w/a/_build/x" three
  // go, leaving "a/_build/x".
  relative.remove_prefix(r == "/" ? 1 : r.size() + 1);
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // On the last component slash is npos; npos - start still reaches past the end, and substr
    // cuts it to what is left.
    const std::string_view component = relative.substr(start, slash - start);
    if (component == "_build" || component == ".tarnhub") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_protected_workspace_source_path(std::string_view root, std::string_view path) {
  const std::string r = workspace_path::strip_trailing_slash(x::path::Path::normalize(root));
  const std::string p = x::path::Path::normalize(path);
  if (!workspace_path::is_under_workspace_root(r, p)) return false;
  if (is_tarn_managed_workspace_path(r, p)) return false;
  return is_protected_source_path(p);
}

}  // namespace agent_tool::internal::source_write_policy

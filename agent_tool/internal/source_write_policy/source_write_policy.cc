#include "agent_tool/internal/source_write_policy/source_write_policy.h"

#include "internal/workspace_path/workspace_path.h"
#include "x/path.h"

namespace agent_tool::internal::source_write_policy {

namespace workspace_path = ::internal::workspace_path;

std::string workspace_compare_path(std::string_view path) {
  return workspace_path::workspace_compare_path(path);
}

bool is_protected_source_path(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string_view p = slashed;
  for (std::string_view suffix : {".bdl.md", ".bdl", ".bdli"}) {
    if (p.ends_with(suffix)) return true;
  }
  for (std::string_view name : protected_manifest_names) {
    if (p == name) return true;
    if (p.size() > name.size() && p.ends_with(name) && p[p.size() - name.size() - 1] == '/')
      return true;
  }
  return false;
}

bool is_tarn_managed_workspace_path(std::string_view root, std::string_view path) {
  const std::string r = workspace_compare_path(root);
  const std::string p = workspace_compare_path(path);
  if (p == r || !workspace_path::is_under_workspace_root(r, p)) return false;
  std::string_view rest = p;
  rest.remove_prefix(r == "/" ? 1 : r.size() + 1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == "_build" || component == ".tarnhub") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

bool is_protected_workspace_source_path(std::string_view root, std::string_view path) {
  const std::string r = workspace_path::strip_trailing_slash(x::path::Path::normalize(root));
  const std::string p = x::path::Path::normalize(path);
  if (!workspace_path::is_under_workspace_root(r, p)) return false;
  if (is_tarn_managed_workspace_path(r, p)) return false;
  return is_protected_source_path(p);
}

}  // namespace agent_tool::internal::source_write_policy

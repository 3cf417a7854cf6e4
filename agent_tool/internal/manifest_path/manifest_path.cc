/*
 * Judges a path by its spelling alone, without touching the file system: separators are unified in
 * a copy, which is then compared with a whole file name or a suffix.
 */
#include "agent_tool/internal/manifest_path/manifest_path.h"

#include <algorithm>

namespace agent_tool::internal::manifest_path {

std::string normalized(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool names_file(std::string_view path, std::string_view name) {
  const std::string text = normalized(path);
  if (text == name) return true;
  // The strict size test keeps the index from wrapping below zero. For "x/tarn.mod" it is 10 - 8 -
  // 1 = 1, the slash.
  return text.size() > name.size() && text.ends_with(name) &&
         text[text.size() - name.size() - 1] == '/';
}

bool is_generated_bdli_path(std::string_view path) {
  return normalized(path).ends_with(".generated.bdli");
}
bool is_tarn_mod_json_path(std::string_view path) {
  return names_file(path, "tarn.mod.json");
}
bool is_tarn_mod_path(std::string_view path) {
  return names_file(path, "tarn.mod");
}
bool is_tarn_pkg_path(std::string_view path) {
  return names_file(path, "tarn.pkg");
}

}  // namespace agent_tool::internal::manifest_path

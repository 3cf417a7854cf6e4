// Which manifest a path names. Backslashes are read as "/"; names compare case-sensitively.
#pragma once

#include <string>
#include <string_view>

namespace agent_tool::internal::manifest_path {

std::string normalized(std::string_view path);
bool is_generated_bdli_path(std::string_view path);
bool is_tarn_mod_json_path(std::string_view path);
bool is_tarn_mod_path(std::string_view path);
bool is_tarn_pkg_path(std::string_view path);

// The normalised path equals `name` or ends with "/" and `name`.
bool names_file(std::string_view path, std::string_view name);

}  // namespace agent_tool::internal::manifest_path

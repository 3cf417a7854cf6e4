/*
 * Builds the environment a script starts with, minus the provider keys. script_environment walks
 * environ once and applies overrides in place, then appends the overrides that matched nothing,
 * and last drops entries marked with unset_value; is_provider_key filters both passes.
 * remove_provider_keys applies the same test to the live process environment instead of a copy.
 */
#include "agent_tool/internal/script_env/script_env.h"

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace agent_tool::internal::script_env {

bool is_provider_key(std::string_view name) {
  return name == "DEEPSEEK" || name == "KIMI" || name == "GLM" || name == "HALYARD_API_URL" ||
         name.ends_with("_API_KEY");
}

std::span<const std::string_view> git_redirections() {
  static constexpr std::string_view names[] = {
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_COMMON_DIR",
      "GIT_INDEX_FILE",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_GRAFT_FILE",
      "GIT_SHALLOW_FILE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE",
      "GIT_NAMESPACE",
      "GIT_PREFIX",
      "GIT_INTERNAL_SUPER_PREFIX",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
  };
  return names;
}

async::process::Env script_environment(const async::process::Env& overrides) {
  async::process::Env env;
  std::vector<bool> used(overrides.size(), false);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (is_provider_key(name)) continue;
    std::string value(text.substr(equals + 1));
    // There is no break on a match: when the overrides give a name twice the last value wins, and
    // each match is marked used so that the second pass does not handle it again.
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      if (overrides[i].first != name) continue;
      value = overrides[i].second;
      used[i] = true;
    }
    // environ may hold a name twice; the first entry stays and later ones are dropped, so names in
    // env are unique.
    bool seen = false;
    for (const auto& [kept, unused] : env)
      seen = seen || kept == name;
    if (!seen) env.emplace_back(std::string(name), std::move(value));
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    if (used[i] || is_provider_key(overrides[i].first)) continue;
    bool replaced = false;
    for (auto& [name, value] : env) {
      if (name != overrides[i].first) continue;
      value = overrides[i].second;
      replaced = true;
    }
    if (!replaced) env.push_back(overrides[i]);
  }
  // Removal waits for both passes, so an unset_value that matched no variable, and was therefore
  // appended, goes too.
  std::erase_if(env, [](const auto& entry) { return entry.second == unset_value; });
  return env;
}

void remove_provider_keys() {
  // Names are copied out first because unsetenv shifts the array being walked, which could make
  // the loop skip entries.
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (is_provider_key(text.substr(0, equals))) names.emplace_back(text.substr(0, equals));
  }
  for (const std::string& name : names)
    ::unsetenv(name.c_str());
}

}  // namespace agent_tool::internal::script_env

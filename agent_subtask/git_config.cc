/*
 * Builds git settings as key/value pairs, some fixed and some derived from the filter keys the
 * caller found, and flattens them into environment variables. The caller joins both lists first.
 * Nothing here runs git or keeps state.
 */
#include "agent_subtask/git_config.h"

#include <algorithm>

namespace agent_subtask {

std::vector<ConfigSetting> programs_off() {
  return {
      {"core.fsmonitor", "false"},
      // A directory that does not exist holds no hooks.
      {"core.hooksPath", "/dev/null/hooks"},
      {"commit.gpgSign", "false"},
      {"tag.gpgSign", "false"},
      {"submodule.recurse", "false"},
      {"status.submoduleSummary", "false"},
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
      // An empty value clears the list of credential helpers.
      {"credential.helper", ""},
  };
}

bool is_driver_program_key(std::string_view key) {
  if (!key.starts_with("filter.")) return false;
  const std::size_t last_dot = key.rfind('.');
  // Rejects a key without a driver part: in "filter.clean" the last dot is at 6, the length of
  // "filter". A driver name may itself hold dots, as in "filter.a.b.clean".
  if (last_dot <= std::string_view("filter").size()) return false;
  const std::string_view variable = key.substr(last_dot + 1);
  return variable == "clean" || variable == "smudge" || variable == "process";
}

std::vector<ConfigSetting> drivers_off(const std::vector<std::string>& keys) {
  std::vector<ConfigSetting> settings;
  for (const std::string& key : keys) {
    if (!is_driver_program_key(key)) continue;
    settings.push_back({key, ""});
    ConfigSetting optional{key.substr(0, key.rfind('.')) + ".required", "false"};
    // Clean and smudge keys of one driver share a single ".required" entry, so the two keys give
    // three settings.
    if (std::find(settings.begin(), settings.end(), optional) == settings.end()) {
      settings.push_back(std::move(optional));
    }
  }
  return settings;
}

void add_to_environment(const std::vector<ConfigSetting>& settings,
                        std::vector<std::pair<std::string, std::string>>& env) {
  // Numbering restarts at 0 on each call, so a second call on the same env would repeat these
  // names.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].value);
  }
}

}  // namespace agent_subtask

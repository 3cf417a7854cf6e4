#pragma once

// agent_subtask/git_config.h — the git configuration that names a program git may start, and the
// settings that switch each such program off. Any code that runs git on a tree another party
// can write (a worker's checkout, a script's repository) passes these settings, so that no hook,
// file-system monitor, filter or signing program chosen by that party runs with our rights.
//
//   std::vector<ConfigSetting> settings = programs_off();          // the fixed keys
//   GitResult listed = ... `git config -z --name-only --get-regexp` driver_key_pattern ...;
//   append(settings, drivers_off(listed_keys));                      // per-driver keys found
//   add_to_environment(settings, env);    // GIT_CONFIG_COUNT / GIT_CONFIG_KEY_<n> / _VALUE_<n>
//
// The settings travel in the environment rather than as `-c` arguments: a subsection name may
// hold "=", which `-c` cannot carry, and git hands the environment on to the git commands it
// starts itself. Settings given this way take precedence over every configuration file.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_subtask {

struct ConfigSetting {
  std::string key;
  std::string value;
  friend bool operator==(const ConfigSetting&, const ConfigSetting&) = default;
};

// Keys with a fixed name: the file-system monitor, hooks, signing, submodule recursion and
// automatic maintenance, each set to its off value.
std::vector<ConfigSetting> programs_off();

// The extended regular expression, for `git config --get-regexp`, of the per-driver keys whose
// value names a program: filter.<driver>.clean / smudge / process.
inline constexpr std::string_view driver_key_pattern = "^filter\\..*\\.(clean|smudge|process)$";

// Whether a key as git lists it (section and variable in lower case) is such a per-driver key.
bool is_driver_program_key(std::string_view key);

// For every listed per-driver key: its value emptied (git then runs nothing for the driver) and
// the driver marked not required, so that a file that names it is taken as it is.
std::vector<ConfigSetting> drivers_off(const std::vector<std::string>& keys);

// Appends the settings as GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>.
void add_to_environment(const std::vector<ConfigSetting>& settings,
                        std::vector<std::pair<std::string, std::string>>& env);

}  // namespace agent_subtask

// The one environment every script and every program the agent starts for a script begins
// with: the agent's own environment without the model providers' keys. The foreground run, the
// run kept by the job runtime, a background job, the build and the checks of the toolchain all
// take it from here, and the sandbox program drops the same names before it becomes its program.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "async/process.h"

namespace agent_tool::internal::script_env {

// DEEPSEEK, KIMI, GLM, HALYARD_API_URL and every name that ends in "_API_KEY".
bool is_provider_key(std::string_view name);

// The value of an override that removes its variable (no variable's value holds a NUL).
inline const std::string unset_value(1, '\0');

// The variables that point git at another repository, work tree, index, object store or
// configuration than the one it finds from its working directory, or bound where it looks for
// it (those git clears itself when it enters a submodule, and the discovery limits).
std::span<const std::string_view> git_redirections();

// This process's environment in its own order, without the provider keys, with each entry of
// `overrides` replacing the variable of its name in place or, when there is none, added after
// them; one whose value is `unset_value` removes it. A provider key among the overrides is
// dropped too.
async::process::Env script_environment(const async::process::Env& overrides = {});

// Removes every provider key from this process's own environment (the sandbox program calls it
// before it becomes the program it runs).
void remove_provider_keys();

}  // namespace agent_tool::internal::script_env

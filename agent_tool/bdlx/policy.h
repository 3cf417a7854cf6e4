// What a wasm script may do: the programs it may start, the JSON policy handed to tarnrun, and
// the environment variables the script sees.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/json.h"

namespace agent_tool::bdlx {

struct SpawnRule {
  std::string program;
  // The arguments a started program's list must begin with; empty admits any arguments.
  std::vector<std::string> args_prefix;
};

// The allowlist, in the order the policy document and the tool description list it.
const std::vector<SpawnRule>& spawnable_commands();
// (program, note) pairs the tool description prints after a program's line.
const std::vector<std::pair<std::string_view, std::string_view>>& spawn_notes();

// An ordered environment: name and value, in the caller's order.
using Environment = std::vector<std::pair<std::string, std::string>>;

x::json::Json json_strings(const std::vector<std::string>& strings);
// The "set" object: the environment, then WORKFLOW_HOST and HALYARD_PTC unless given or named in
// `from_runner`, then TMPDIR (overwritten in place when the environment held it). A variable
// named in `from_runner` reaches the script from the runner's own environment ("from_host"),
// which no other process of the user can read once the script runs confined: the way for a
// value the policy file, readable by everyone, must not hold (a program's bearer token).
x::json::Json env_set(const std::string& tmp_dir, const Environment& environment,
                      const std::vector<std::string>& from_runner = {});
x::json::Json wasm_policy_document(const std::string& tmp_dir,
                                   const std::vector<std::string>& extra_roots,
                                   const Environment& environment,
                                   const std::vector<std::string>& from_runner = {});

}  // namespace agent_tool::bdlx

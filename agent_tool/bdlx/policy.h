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
// The "set" object: the environment, then WORKFLOW_HOST and HALYARD_PTC unless given, then
// TMPDIR (overwritten in place when the environment held it).
x::json::Json env_set(const std::string& tmp_dir, const Environment& environment);
x::json::Json wasm_policy_document(const std::string& tmp_dir,
                                   const std::vector<std::string>& extra_roots,
                                   const Environment& environment);

}  // namespace agent_tool::bdlx

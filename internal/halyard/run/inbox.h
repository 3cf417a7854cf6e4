// The launching agent's instructions to an explore child, taken from the child's inbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_subrun/inbox.h"

namespace internal::halyard::run {

namespace inbox = agent_subrun::inbox;

inline constexpr std::string_view instruction_preamble =
    "[New instruction from the agent that gave you this task, sent while you work. Follow it: it "
    "refines or redirects the task. Your report is still due through the same submit tool.]\n";

// The id of the session that launched `session_id` ("<parent>-sr-<n>"), or none.
std::optional<std::string> launcher_of(std::string_view session_id);
// The messages from the launcher with a non-blank text, as prompt steer inputs, in order.
std::vector<agent_runtime::SteerInput> launcher_instructions(
    const std::vector<inbox::Message>& messages, const std::optional<std::string>& launcher);
agent_runtime::SteerInput launcher_instruction(const inbox::Message& message);

}  // namespace internal::halyard::run

/*
 * Turns the launcher's messages in a child's inbox into steer inputs for the running agent.
 * launcher_of takes the parent from the child's session id, so "a-sr-2" gives "a", and
 * launcher_instructions keeps only messages from that sender; without a launcher it returns
 * nothing.
 */
#include "internal/halyard/run/inbox.h"

#include "cli/cli.h"
#include "halyard_protocol/content.h"
#include "halyard_protocol/run.h"

namespace internal::halyard::run {

std::optional<std::string> launcher_of(std::string_view session_id) {
  std::optional<std::pair<std::string, int32_t>> split =
      halyard_protocol::split_child_session_id(session_id);
  if (!split) return std::nullopt;
  return split->first;
}

std::vector<agent_runtime::SteerInput> launcher_instructions(
    const std::vector<inbox::Message>& messages, const std::optional<std::string>& launcher) {
  std::vector<agent_runtime::SteerInput> inputs;
  if (!launcher) return inputs;
  for (const inbox::Message& message : messages) {
    // The sender must equal the launcher's id exactly; messages from other sessions are skipped.
    if (message.from != *launcher || cli::is_blank(message.text)) continue;
    inputs.push_back(launcher_instruction(message));
  }
  return inputs;
}

agent_runtime::SteerInput launcher_instruction(const inbox::Message& message) {
  halyard_protocol::Content content{
      {halyard_protocol::ContentPart::text(std::string(instruction_preamble) + message.text)}};
  return agent_runtime::SteerInput::prompt(std::move(content), message.receipt());
}

}  // namespace internal::halyard::run

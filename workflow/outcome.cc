#include "workflow/outcome.h"

namespace workflow {

const AgentAttempt* AgentOutcome::attempt() const {
  if (const auto* completed = std::get_if<Completed>(&value)) return &completed->attempt;
  const auto& stopped = std::get<Stopped>(value);
  return stopped.attempt ? &*stopped.attempt : nullptr;
}

}  // namespace workflow

// The plan's data model and the validation of a plan call's arguments. Every message reads as
// the completion of "plan requires ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tool/agent_tool.h"

namespace agent_tool::plan::steps {

enum class PlanStatus { Pending, InProgress, Completed };
// "pending", "in_progress", "completed".
std::string_view label(PlanStatus status) noexcept;

struct PlanStep {
  std::string title;
  PlanStatus status = PlanStatus::Pending;
};

struct PlanInput {
  std::vector<PlanStep> steps;
};

// Raise a Failure with the message of the first violation.
PlanInput decode(const Json& arguments);
PlanStep decode_step(int64_t index, const Json& value);
std::string normalize_title(int64_t index, std::string_view title);

}  // namespace agent_tool::plan::steps

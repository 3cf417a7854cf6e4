// What the user hears when a child run starts, whichever way it starts (a subagent of the model
// or of a script, the goal audit of the review gate): every child's scripts run with the same
// sandbox, the same record of the user's stores and the same locks, so each says the same lines.
//
//   co_await say_child_start_notices(uncontained);  // before the child runs any script
#pragma once

#include <optional>
#include <string>

#include "async/async.h"

namespace agent_tool::internal::sandbox {

// Says once per process each of: what the sandbox of the child's scripts lacks here, that the way
// to the kept covers of the user's stores cannot be watched, what keeps the stores of the user's
// other runs open to the child (platform/state_record.h), that halyard's locks cannot be kept out
// of the scripts' reach, and `uncontained`, why the child run itself cannot be contained, where
// given.
async::Async<void> say_child_start_notices(std::optional<std::string> uncontained);

}  // namespace agent_tool::internal::sandbox

// The short texts that tell the model how a subagent child ended and where its change stands.
#pragma once

#include <string>

#include "halyard_protocol/job.h"

namespace agent_tool::subagent {

// "reported", "finished without a report", ..., "failed: <reason>".
std::string describe_outcome(const halyard_protocol::SubagentOutcome& outcome);
// One line on the state of a worker's worktree.
std::string brief_worktree(const halyard_protocol::Worktree& worktree);
// A paragraph on a worker's worktree: for a committed change, how to review it, take it and
// delete its branch.
std::string describe_worktree(const halyard_protocol::Worktree& worktree);

}  // namespace agent_tool::subagent

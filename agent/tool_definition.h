// The tool set a turn offers the model: every built-in tool in its fixed order, made with the
// objects the tools of one set share, followed by the host's extra tools.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/subagent/subagent.h"
#include "agent_tool/tools.h"
#include "async/async.h"

namespace agent {

struct ToolSetOptions {
  // Called after each background-job notice has been queued.
  std::function<void()> on_job_notice;
  // The directory under which the job directory is made; without it the job directory is the
  // job scratch directory and job records stay in memory.
  std::optional<std::string> jobs_root;
  std::optional<std::string> scratch_dir;
  // The host's extra tools, in the order it wants them offered.
  std::vector<agent_tool::AgentToolDefinition> extra_tools;
  // With it, the set's job runtime gets a subagent launcher: the model's subagent tools follow
  // finish, and running scripts get their own five.
  std::optional<agent_tool::subagent::Subagents> subagents;
};

// Background work and the deferred clean-ups (the job finalisation and the removal of the job
// directories) belong to the scope's task group and run when it ends. `runtime` must outlive that
// group: a job that ends while the clean-ups stop it still queues its notice there. Raises
// "duplicate tool name: <name>", the job set-up failures, and Cancelled.
async::Async<agent_tool::Tools> build_tools(agent_runtime::AgentRuntime& runtime,
                                            agent_runtime::AgentTaskScope scope,
                                            ToolSetOptions options = {});

}  // namespace agent

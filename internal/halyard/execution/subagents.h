// What a host needs before it can offer the subagent tools: the child command line, the handover
// that carries the API key, the kinds, the launcher's limits and the audit context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_session/session.h"
#include "agent_subagent/launcher.h"
#include "agent_subrun/child_session.h"
#include "agent_tool/subagent/subagent.h"
#include "async/process.h"
#include "deepseek/model.h"
#include "internal/halyard/setup/launch.h"
#include "x/json.h"

namespace internal::halyard::execution {

// "DEEPSEEK", "KIMI" or "GLM": the variable under which a child run takes its key.
std::string provider_key_variable(const deepseek::Model& model);
// The launch prefix, then "run --input-format json --cancel-on-stdin-eof --model <model>" and
// "--api-url <url>" when the base URL is overridden. The key is never on the command line.
std::vector<std::string> child_base_arguments(const setup::WorkflowLaunch& launch,
                                              const deepseek::Model& model,
                                              const std::optional<std::string>& api_url);
// The key every child gets, under the provider's variable, on a descriptor it inherits: never in
// its environment, which other processes of the user can read while it starts.
async::process::Handover child_key_handover(const deepseek::Model& model, std::string chat_api_key);
// Where the launcher keeps the children's result files.
std::string subagent_results_dir(std::string_view scratch_dir);

struct LauncherLimits {
  int32_t live_children = 16;
  int32_t running_workers = 4;
  int32_t stop_grace_ms = 10000;
  int32_t request_write_timeout_ms = 10000;
};

// One kind of child the subagent tools can start (its report check comes with the kind's own
// package).
struct SubagentKindSpec {
  std::string name;
  int32_t max_steps = 0;
  bool takes_instructions = false;
  bool changes_code = false;
};
// explore, review and worker, in that order.
std::vector<SubagentKindSpec> subagent_kind_specs();

// null without a standing goal; {"goal", then "sha" and "dirty" when a baseline was recorded}.
x::json::Json audit_context(const agent_session::Session& session);

// The kinds with their report checks: explore's must decode, review's must pass the audit
// checks, worker's must be a valid worker report.
std::vector<agent_tool::subagent::Kind> subagent_kinds();

// The session's launcher as the subagent tools see it.
std::shared_ptr<agent_tool::subagent::Launcher> tool_launcher(
    std::shared_ptr<agent_subagent::Launcher> launcher);

// What a host with a durable session needs to offer the subagent tools. `spawn` starts the
// launcher's background work in the host's task group; `checkout` is the workspace workers
// fork from; `current_session` gives the session as it stands when the audit context is read.
agent_tool::subagent::Subagents subagents(agent_subagent::Spawner spawn, std::string executable,
                                          deepseek::Model model, std::string api_key,
                                          std::optional<std::string> api_url,
                                          std::optional<std::string> checkout,
                                          agent_subrun::ChildSession child_session,
                                          std::string results_dir,
                                          std::function<agent_session::Session()> current_session);

}  // namespace internal::halyard::execution

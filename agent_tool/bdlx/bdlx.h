// The script tool: the agent's only way to run programs. A call builds a Brindle script (inline,
// a workspace file, a built-in, or source saved first) and runs it, a wasm script under tarnrun
// and its policy document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/bdlx/call_dir.h"
#include "agent_tool/bdlx/description.h"
#include "agent_tool/bdlx/internal/decode/decode.h"
#include "agent_tool/bdlx/spawn_guard.h"
#include "agent_tool/bgjobs/job_runtime.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "agent_tool/ptc/server.h"
#include "agent_tool/write_scope/write_scope.h"

namespace agent_tool::bdlx {

// The values of a worker's sandbox; `submodule_folders` are absolute paths inside the worktree.
struct WorkerSandbox {
  std::vector<std::string> deny_roots;
  std::string worker_root;
  std::string worker_admin_dir;
  // The index halyard keeps for the worktree, which each call's git starts from (the admin
  // directory's own index when empty or unreadable).
  std::string kept_index = {};
  std::vector<std::string> submodule_folders = {};
};

// The trees of the agent's own state that a confined command may not read (session stores, the
// worktree registry), as absolute paths; asked for by each confined command.
struct WithheldTrees {
  // Withheld from the call as it writes: the child's own places.
  std::vector<std::string> trees;
  // Withheld besides `trees` for the child's whole life whatever its calls write (the stores of
  // the user's other runs), sorted: a mount namespace kept across its calls may cover them once.
  // The same list while the record gives the same, so that a call need not compare thousands.
  std::shared_ptr<const std::vector<std::string>> lasting;
};
using StateTrees = std::function<async::Async<WithheldTrees>()>;

// What a tool definition hands every call, in the order of the definition's arguments.
struct BdlxSetup {
  std::string workspace_root;
  bool read_only = false;
  std::shared_ptr<FileStateMap> files = std::make_shared<FileStateMap>();
  std::optional<write_scope::WriteScope> write_scope;
  // With a job runtime, a call's directory goes below the runtime's output directory, which the
  // call learns through `JobRuntime::output_directory`: the runtime makes it first.
  std::shared_ptr<bgjobs::JobRuntime> job_runtime;
  std::optional<std::string> scratch_lab;
  std::optional<WorkerSandbox> worker_sandbox;
  // Withheld from the commands of the worker's and the read-only sandboxes; none when empty.
  StateTrees withheld_state;
  // The mount namespace in which the child's lasting trees are covered once for all its calls;
  // shared by every copy of the setup.
  std::shared_ptr<::agent_tool::internal::sandbox::KeptNamespace> kept_namespace =
      std::make_shared<::agent_tool::internal::sandbox::KeptNamespace>();
  std::int64_t inline_window_ms = kInlineWindowMs;
  std::int64_t foreground_cap_ms = kForegroundCapMs;
  std::int64_t build_deadline_ms = kBuildDeadlineMs;
  std::optional<agent_runtime::ApprovalChannel> approval;
  // The tool set's call endpoint for running scripts and the sinks its programs report to.
  std::optional<ptc::ScriptEndpoint> ptc;
  bool subagents = false;
  // The launchers through which a script under the policy starts git, rg and diff; made on the
  // first such run and shared by every copy of the setup.
  std::shared_ptr<SpawnGuardDirectory> spawn_guard = std::make_shared<SpawnGuardDirectory>();
  // The launcher of git through which a worker's script without the policy starts git.
  std::shared_ptr<SpawnGuardDirectory> worker_git =
      std::make_shared<SpawnGuardDirectory>(LauncherMode::worker_git);
};

// The text for an escalation request that was not approved.
std::string escalation_refused(agent_runtime::ApprovalOutcome outcome);

// One call end to end; `saved` receives the filename of a script this call saved. With a
// program, the script gets its endpoint entry and the call's clean-up closes it, unless the run
// moved to a background job, whose end closes it.
async::Async<ToolAction> execute(const BdlxSetup& setup, internal::decode::BdlxInput input,
                                 std::shared_ptr<std::optional<std::string>> saved,
                                 std::shared_ptr<GenerationCounters> counters,
                                 std::shared_ptr<KeyLocks> locks = std::make_shared<KeyLocks>(),
                                 std::shared_ptr<ptc::Program> program = nullptr);

// The tool record offered to the model.
AgentToolDefinition definition(BdlxSetup setup);

}  // namespace agent_tool::bdlx

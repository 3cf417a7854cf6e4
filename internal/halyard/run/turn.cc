/*
 * Builds everything one agent turn needs and runs the turn inside a single task group. The
 * approval desk and the runtime come first, then the extra tools, the tool set and the turn
 * options, and the turn itself is awaited last. The newest stored session sits in one shared cell:
 * the wrapper around the recorder writes it, and the subagent launcher reads it.
 */
#include "internal/halyard/run/turn.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "agent/tool_definition.h"
#include "agent_runtime/agent_runtime.h"
#include "async/task_group.h"
#include "halyard_protocol/content.h"
#include "internal/halyard/execution/extra_tools.h"
#include "internal/halyard/execution/review_gate.h"
#include "internal/halyard/execution/subagents.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/setup/launch.h"

namespace internal::halyard::run {

namespace {

// Wall-clock milliseconds since the Unix epoch. The value can jump when the system clock is set,
// so it suits a time stamp and not the measuring of elapsed time.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

async::Async<void> run_task_turn(TaskTurn turn) {
  std::shared_ptr<execution::ApprovalDesk> desk =
      co_await execution::ApprovalDesk::create(now_ms());
  std::optional<agent_runtime::ApprovalChannel> channel =
      execution::approval_channel(turn.approval_policy, desk);
  // The runtime outlives the task group: a child job that ends while the group winds down (its
  // jobs are stopped by the group's deferred clean-ups) still queues its notice here.
  agent_runtime::AgentRuntime runtime(turn.workspace_root, std::move(channel));
  // The lambda may hold `turn` and `runtime` by reference because both live in this coroutine's
  // frame, which stays suspended here until the group is done.
  co_await async::with_task_group([&turn,
                                   &runtime](async::TaskGroup<>& group) -> async::Async<void> {
    agent_runtime::AgentTaskScope scope(group);

    // Shared by pointer because the closures below are copied into the tool set and the turn
    // options, and each copy must see the same newest session.
    auto current_session = std::make_shared<agent_session::Session>(turn.session);

    // These are copies, since the key, the folder and the URL are read from `turn` again further
    // down.
    std::string key = turn.api_key;
    std::optional<std::string> working_directory = turn.workspace_root;
    std::vector<std::string> mcp_paths = options::mcp_config_paths(*turn.matches);
    std::optional<std::string> search_key = options::deepseek_api_key(*turn.matches);
    std::optional<std::string> api_url = turn.api_url;
    std::vector<agent_tool::AgentToolDefinition> extra = co_await execution::build_extra_tools(
        group, turn.model, std::move(key), std::move(working_directory), std::move(mcp_paths),
        std::move(search_key), std::move(api_url));

    const bool review_gate = options::review_gate_enabled(*turn.matches);
    std::string executable;
    // The program's own path is looked up just for the two users that take it, subagents and the
    // review gate. With neither, `executable` stays empty and is not read.
    if (turn.child_session || review_gate) {
      std::vector<std::string> arguments = setup::kept_process_arguments();
      executable = co_await setup::self_executable(std::move(arguments));
    }

    agent::ToolSetOptions tool_options;
    tool_options.jobs_root = turn.job_logs_dir;
    tool_options.scratch_dir = turn.scratch_dir;
    tool_options.extra_tools = std::move(extra);
    // Only a durable session can name its children's sessions, so only it starts subagents.
    if (turn.child_session) {
      agent_subagent::Spawner spawn = agent_subagent::group_spawner(group);
      // The last argument is a function and not a session, so a subagent started in the middle of
      // the turn gets the items stored up to then.
      tool_options.subagents = execution::subagents(
          std::move(spawn), executable, turn.model, turn.api_key, turn.api_url, turn.workspace_root,
          *turn.child_session, execution::subagent_results_dir(turn.scratch_dir),
          [current_session] { return *current_session; });
    }
    agent_tool::Tools tools = co_await agent::build_tools(runtime, scope, std::move(tool_options));

    agent::AppendItem recorder = turn.recorder;
    agent::AppendItem append =
        [recorder, current_session](
            agent_session::Session session,
            agent_session::SessionItem item) -> async::Async<agent_session::Session> {
      // The cell is updated after the recorder has succeeded. If the recorder throws, the cell
      // still holds the last session that was stored.
      agent_session::Session stored = co_await recorder(std::move(session), std::move(item));
      *current_session = stored;
      co_return stored;
    };

    agent::TurnOptions turn_options;
    turn_options.max_steps = turn.max_steps.value_or(agent::unbounded_max_steps);
    turn_options.thinking = turn.thinking;
    turn_options.api_url = turn.api_url;
    turn_options.retry_attempts = turn.retry_attempts;
    turn_options.retry_backoff_ms = turn.retry_backoff_ms;
    turn_options.tools = std::move(tools);
    if (review_gate) {
      turn_options.goal_met_gate = execution::build_goal_met_gate(
          executable, turn.model, turn.api_key, turn.api_url, turn.workspace_root,
          turn.review_deadline_ms, turn.child_session);
    }
    halyard_protocol::Content prompt{{halyard_protocol::ContentPart::text(turn.task)}};
    agent_session::Session session = turn.session;
    std::string api_key = turn.api_key;
    co_await agent::run_turn_in_scope(runtime, scope, std::move(api_key), turn.model,
                                      std::move(session), std::move(prompt), std::nullopt,
                                      std::move(append), std::move(turn_options));
  });
}

}  // namespace internal::halyard::run

// The one agent turn of a general run with the services it uses: the approval channel, the
// runtime channels, the extra tools and the tool set, all bound to the run's task group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/turn_loop.h"
#include "agent_session/session.h"
#include "agent_subrun/child_session.h"
#include "async/async.h"
#include "cli/parser.h"
#include "deepseek/model.h"
#include "internal/halyard/execution/approval.h"

namespace internal::halyard::run {

struct TaskTurn {
  const cli::Matches* matches = nullptr;
  agent_session::Session session;
  agent::AppendItem recorder;
  std::string api_key;
  deepseek::Model model = deepseek::Model::DeepSeek(deepseek::DsVariant::Flash);
  std::string task;
  std::optional<int32_t> max_steps;
  deepseek::ThinkingMode thinking = deepseek::ThinkingMode::High;
  std::optional<std::string> api_url;
  std::optional<int32_t> retry_attempts;
  std::optional<int32_t> retry_backoff_ms;
  std::string workspace_root;
  std::optional<int32_t> review_deadline_ms;
  execution::ApprovalPolicy approval_policy = execution::ApprovalPolicy::Never;
  // The claim state a durable session hands to the subagent launcher.
  std::optional<agent_subrun::ChildSession> child_session;
  std::optional<std::string> job_logs_dir;
  std::string scratch_dir;
  bool not_delegated = true;
};

// Runs the turn; what it recorded reaches the caller through its recorder.
async::Async<void> run_task_turn(TaskTurn turn);

}  // namespace internal::halyard::run

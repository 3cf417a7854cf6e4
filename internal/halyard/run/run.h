// `halyard run`: one task from its flags to its answer on standard output, its progress on
// standard error and an optional result file.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "agent_session/session.h"
#include "async/async.h"
#include "cli/parser.h"
#include "internal/halyard/execution/approval.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/run/kinds.h"
#include "internal/halyard/run/request.h"
#include "internal/halyard/run/result.h"
#include "x/json.h"

namespace internal::halyard::run {

// The slots through which the run body reports what happened.
struct RunState {
  TurnRecord turn_record;
  std::exception_ptr failure;
  std::optional<Invocation> invocation;
  std::optional<std::string> request_id;
  std::optional<x::json::Json> preset_report;
  std::optional<x::json::Json> preset_output;
  bool stdin_closed = false;
};

// The whole subcommand: raises the body's failure, "run did not complete: <reason>", a result
// file failure, or cancellation.
async::Async<void> run_task_command(cli::Matches matches);

// The run body: records its failures in `state` and raises only cancellation.
async::Async<void> run_body(cli::Matches& matches, RunState& state);

// What a general run reads from its command line before it makes anything: one refused for its
// claim, its model, its key or its retry settings leaves no workspace folder or session behind.
struct GeneralSettings {
  options::AgentSettings agent;
  std::string api_key;
  options::RetryOverrides retry;
};
GeneralSettings general_settings(const cli::Matches& matches);

// The general agent on one task, in a durable or a one-shot session.
async::Async<void> run_general(cli::Matches& matches, TurnRecord& turn_record,
                               GeneralSettings settings, std::string task,
                               std::optional<int32_t> max_steps, std::string workspace_root,
                               std::optional<int32_t> review_deadline_ms,
                               execution::ApprovalPolicy approval_policy, bool not_delegated);

// One preset kind in a new, claimed or in-memory session.
async::Async<KindOutcome> run_preset(cli::Matches& matches, TurnRecord& turn_record, Kind kind,
                                     std::string kind_name, x::json::Json input,
                                     std::optional<int32_t> max_steps, std::string workspace_root);

// The first --claim value, the empty text included; none without one.
std::optional<std::string> claim_token(const cli::Matches& matches);

}  // namespace internal::halyard::run

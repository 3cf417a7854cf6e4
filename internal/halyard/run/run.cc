#include "internal/halyard/run/run.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "agent_tool/bdlx/leftovers.h"
#include "async/os_error.h"
#include "async/stdio.h"
#include "async/task_group.h"
#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/execution/drain.h"
#include "internal/halyard/execution/text_renderer.h"
#include "internal/halyard/options/session.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/run/delegated.h"
#include "internal/halyard/setup/workspace_root.h"
#include "platform/pid_namespace.h"
#include "platform/process_tree.h"
#include "x/failure.h"

namespace internal::halyard::run {

namespace {

using x::json::Json;

struct Execution {
  cli::Matches* matches;
  RunState* state;
  Invocation* invocation;
  std::string workspace_root;
  // A general run's settings, read before its workspace was prepared.
  std::optional<GeneralSettings> general;
  std::optional<int32_t> review_deadline_ms;
  execution::ApprovalPolicy approval_policy;
  bool delegated;
};

async::Async<void> execute(Execution run) {
  RunState& state = *run.state;
  if (const Profile::Preset* preset =
          std::get_if<Profile::Preset>(&run.invocation->profile.value)) {
    if (!options::mcp_config_paths(*run.matches).empty()) {
      halyard_protocol::emit::emit(
          halyard_protocol::Event::McpConfigIgnored{"presets use their own tools only"});
    }
    std::string name = preset->name;
    Json input = preset->input;
    std::string workspace_root = run.workspace_root;
    KindOutcome outcome =
        co_await run_preset(*run.matches, state.turn_record, preset->kind, std::move(name),
                            std::move(input), run.invocation->max_steps, std::move(workspace_root));
    if (auto* invalid = std::get_if<KindOutcome::Invalid>(&outcome.value)) {
      throw x::Failure(invalid->message);
    }
    if (auto* report = std::get_if<KindOutcome::Report>(&outcome.value)) {
      state.preset_report = std::move(report->report);
    } else if (auto* direct = std::get_if<KindOutcome::Direct>(&outcome.value)) {
      state.preset_output = std::move(direct->output);
    }
    co_return;
  }
  const auto& general = std::get<Profile::General>(run.invocation->profile.value);
  std::optional<int32_t> max_steps = resolved_max_steps(*run.matches, run.invocation->max_steps);
  std::string task = general.task;
  std::string workspace_root = run.workspace_root;
  co_await run_general(*run.matches, state.turn_record, *run.general, std::move(task), max_steps,
                       std::move(workspace_root), run.review_deadline_ms, run.approval_policy,
                       !run.delegated);
}

// Reads standard input to its end, then cancels the run; a read error leaves the run alone.
async::Async<void> watch_stdin(async::Task<void> run_task) {
  try {
    while (true) {
      std::optional<std::string> line = co_await async::stdio::stdin.read_until("\n");
      if (!line) break;
    }
  } catch (const std::exception&) {
    co_return;
  }
  run_task.cancel();
}

async::Async<void> execute_delegated(Execution run) {
  std::exception_ptr kept;
  RunState& state = *run.state;
  co_await async::with_task_group([&](async::TaskGroup<>& group) -> async::Async<void> {
    async::Task<void> task = group.spawn([&run, &kept]() -> async::Async<void> {
      try {
        Execution copy = run;
        co_await execute(std::move(copy));
      } catch (const async::Cancelled&) {
        throw;
      } catch (...) {
        kept = std::current_exception();
      }
    });
    group.spawn_bg([task]() { return watch_stdin(task); }, true, true);
    bool cancelled = false;
    try {
      co_await task.wait();
    } catch (const async::WaitedTaskAlreadyCancelled&) {
      cancelled = true;
    }
    if (cancelled) state.stdin_closed = true;
  });
  if (kept) std::rethrow_exception(kept);
}

async::Async<void> body_steps(cli::Matches& matches, RunState& state) {
  InputMode mode = input_mode(matches);
  bool delegated = mode == InputMode::DelegatedJson;
  if (delegated) restrict_delegated_run(matches);
  options::reject_session_contradiction(matches);
  if (inspect_requested(matches) && matches.flag("no-session")) {
    throw x::Failure("--inspect shows the run's session; it cannot be combined with --no-session");
  }
  execution::ApprovalPolicy policy = execution::approval_policy(
      matches.first("approval"), options::explicitly_provided(matches, "approval"), false,
      delegated);
  std::optional<int32_t> review_deadline_ms = options::review_deadline_ms(matches);
  std::function<void(std::string)> on_request_id = [&state](std::string id) {
    state.request_id = std::move(id);
  };
  Invocation invocation = co_await read_invocation(matches, mode, std::move(on_request_id));
  state.invocation = invocation;
  bool preset = std::holds_alternative<Profile::Preset>(invocation.profile.value);
  if (options::review_gate_enabled(matches) && preset) {
    throw x::Failure("--review-gate applies to general runs, not presets");
  }
  // A run refused for its settings or for want of a key makes nothing: they are read before the
  // workspace folder is made.
  std::optional<GeneralSettings> general;
  if (const auto* chosen = std::get_if<Profile::Preset>(&invocation.profile.value)) {
    if (needs_api_key(chosen->kind, chosen->input)) {
      options::chat_api_key(matches, options::agent_settings(matches).model);
    }
  } else {
    general = general_settings(matches);
  }
  std::optional<std::string> dir_value = matches.first("dir");
  std::string workspace_root = co_await setup::prepare_workspace_root(std::move(dir_value), true);
  std::optional<async::fs::File> lease;
  if (delegated && !preset) {
    std::string lease_root = workspace_root;
    lease = co_await acquire_general_child_lease(std::move(lease_root));
  }
  Execution run{&matches,           &state, &invocation, workspace_root, std::move(general),
                review_deadline_ms, policy, delegated};
  std::exception_ptr failure;
  try {
    if (delegated) {
      co_await execute_delegated(std::move(run));
    } else {
      co_await execute(std::move(run));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (lease) lease->close();
  if (failure) std::rethrow_exception(failure);
}

// A delegated run answers to its parent for every process it starts. Started by its parent in a
// pid namespace of its own, the namespace's init reaps its orphans and its end takes every process
// left in the namespace along. Otherwise what its tools leave behind, detached or not, stays below
// it and is killed when the run ends (short of a SIGKILL), so nothing of a child outlives it or
// holds a lock its parent is about to take. Either way a child's script calls end what their
// scripts left (agent_tool/bdlx/leftovers.h) before they answer.
struct DescendantsEnd {
  bool adopting;
  ~DescendantsEnd() {
    if (adopting) platform::kill_descendants(::getpid());
  }
};

// Whether this run is the program of a namespace's init (halyard-contain), which
// adopts and reaps its orphans; a variable inherited from elsewhere does not make a parent of
// pid 1.
bool contained() {
  return ::getenv(platform::namespace_init_env) != nullptr && ::getppid() == 1;
}

// A failure to print it does not change how the run ends, which its failure already decides.
async::Async<void> print_answer(std::string answer) {
  try {
    co_await async::stdio::stdout.write(std::move(answer));
  } catch (const async::os_error::OSError&) {
  }
}

}  // namespace

std::optional<std::string> claim_token(const cli::Matches& matches) {
  return matches.first("claim");
}

async::Async<void> run_body(cli::Matches& matches, RunState& state) {
  try {
    co_await body_steps(matches, state);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    state.failure = std::current_exception();
  }
}

async::Async<void> run_task_command(cli::Matches matches) {
  const bool delegated = matches.flag("cancel-on-stdin-eof");
  const bool in_own_namespace = contained();
  const DescendantsEnd descendants_end{delegated && !in_own_namespace};
  // Without it the descendants could not be found again once their parent is gone.
  if (descendants_end.adopting) platform::keep_orphaned_descendants();
  if (delegated) {
    agent_tool::bdlx::end_leftovers_after_calls(in_own_namespace
                                                    ? agent_tool::bdlx::Leftovers::rest_of_namespace
                                                    : agent_tool::bdlx::Leftovers::descendants);
  }
  std::optional<std::string> result_file = result_file_path(matches);
  std::optional<std::string> checked_file = result_file;
  std::optional<std::string> result_root =
      co_await check_result_root(matches, std::move(checked_file));
  // A result the run could not write, or that would overwrite what the run reads, is refused
  // before the run, not after it.
  if (result_file) {
    RunInputs inputs = co_await run_inputs(matches);
    std::string target = *result_file;
    co_await prepare_result_file(std::move(target), std::move(inputs), !result_root);
  }

  RunState state;
  std::exception_ptr drain_failure;
  try {
    execution::Body body = [&matches, &state]() { return run_body(matches, state); };
    co_await execution::with_text_output(std::move(body));
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    drain_failure = std::current_exception();
  }
  if (drain_failure && !state.failure) state.failure = drain_failure;
  // The answer the model gave before its turn failed to store it: on standard output as a
  // finished turn's answer, before the failure.
  if (state.failure && state.turn_record.unrecorded_answer) {
    std::string answer = execution::answer_output(*state.turn_record.unrecorded_answer);
    if (!answer.empty()) co_await print_answer(std::move(answer));
  }

  std::optional<std::string> failure;
  if (state.failure) failure = failure_text(state.failure);
  bool preset = state.invocation && state.invocation->kind_name();
  halyard_protocol::RunStatus status;
  if (state.preset_output && !state.failure) {
    status =
        halyard_protocol::RunStatus{halyard_protocol::RunStatus::Completed{*state.preset_output}};
  } else {
    status = state.turn_record.status(failure, state.stdin_closed,
                                      [&](const std::string& answer) -> std::optional<Json> {
                                        if (preset) return state.preset_report;
                                        return Json::object({{"answer", answer}});
                                      });
  }
  if (result_file) {
    halyard_protocol::RunResult result;
    result.request_id = state.request_id;
    if (state.invocation) result.kind = state.invocation->kind_name();
    result.status = status;
    result.session = state.turn_record.session_id;
    if (auto accounting = state.turn_record.accounting()) {
      result.usage = accounting->first;
      result.steps = accounting->second;
    }
    std::string path = *result_file;
    std::optional<std::string> root = result_root;
    co_await write_result_file(std::move(path), std::move(result), std::move(root));
  }
  if (state.failure) std::rethrow_exception(state.failure);
  if (std::optional<std::string> reason = incomplete_reason(status)) {
    throw x::Failure("run did not complete: " + *reason);
  }
}

}  // namespace internal::halyard::run

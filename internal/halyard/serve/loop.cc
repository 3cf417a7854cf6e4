#include "internal/halyard/serve/loop.h"

#include <exception>
#include <utility>

#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"

namespace internal::halyard::serve {

namespace {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

// Every command that changes what the agent works on, a wake and the end of input make a running
// prediction stale; the job and approval commands and the work reports do not.
bool cancels_prediction(const ServeStep& step) {
  if (const auto* command = std::get_if<ServeStep::Command>(&step.value)) {
    return !std::holds_alternative<ServeCommand::JobsSnapshot>(command->command.value) &&
           !std::holds_alternative<ServeCommand::JobStop>(command->command.value) &&
           !std::holds_alternative<ServeCommand::Approval>(command->command.value);
  }
  return std::holds_alternative<ServeStep::Wake>(step.value) ||
         std::holds_alternative<ServeStep::InputClosed>(step.value);
}

bool is_terminal(const halyard_protocol::JobState& state) {
  return std::holds_alternative<halyard_protocol::JobState::Exited>(state.value) ||
         std::holds_alternative<halyard_protocol::JobState::Stopped>(state.value) ||
         std::holds_alternative<halyard_protocol::JobState::Interrupted>(state.value);
}

}  // namespace

ServeLoop::ServeLoop(ServeSettings settings, Session session,
                     std::optional<agent_runtime::ApprovalChannel> approval)
    : settings(std::move(settings)),
      runtime(this->settings.workspace_root, std::move(approval)),
      session(std::move(session)) {}

void ServeLoop::attach(async::TaskGroup<>& group, agent_tool::Tools tools,
                       deepseek::client::Client prediction_client) {
  group_ = &group;
  tools_ = std::move(tools);
  prediction_client_ = std::move(prediction_client);
}

void ServeLoop::post(ServeStep step) {
  try {
    steps.try_put(std::move(step));
  } catch (const std::exception&) {
    // The queue closes only when the serve is over; nobody is left to take the step.
  }
}

async::Async<void> ServeLoop::run() {
  try {
    co_await run_steps();
  } catch (...) {
    cancel_prediction();
    throw;
  }
  cancel_prediction();
}

async::Async<void> ServeLoop::run_steps() {
  while (true) {
    std::optional<ServeStep> step;
    try {
      step = co_await steps.get();
    } catch (const std::exception&) {
      // A closed queue: nothing can arrive any more, as if input had closed with nothing left.
      co_return;
    }
    if (cancels_prediction(*step)) cancel_prediction();
    bool go_on = co_await dispatch(std::move(*step));
    if (!go_on) co_return;
  }
}

async::Async<bool> ServeLoop::dispatch(ServeStep step) {
  if (auto* command = std::get_if<ServeStep::Command>(&step.value)) {
    co_await handle_command(std::move(command->command));
    co_return true;
  }
  if (auto* done = std::get_if<ServeStep::PredictionDone>(&step.value)) {
    co_await handle_prediction_done(std::move(*done));
    co_return true;
  }
  if (auto* done = std::get_if<ServeStep::TurnDone>(&step.value)) {
    co_return co_await after_turn(done->finished);
  }
  if (auto* done = std::get_if<ServeStep::CompactionDone>(&step.value)) {
    co_return co_await after_compaction(std::move(done->session));
  }
  if (std::holds_alternative<ServeStep::Wake>(step.value)) {
    // A running turn reads its steer queue itself.
    if (!active_) co_await drain_idle_steers();
    co_return true;
  }
  input_closed_ = true;
  settings.desk->withdraw_all();
  co_return active_ || !pending_.empty();
}

async::Async<void> ServeLoop::handle_command(ServeCommand command) {
  if (auto* prompt = std::get_if<ServeCommand::Prompt>(&command.value)) {
    if (active_) {
      pending_.push_back(
          {PendingWork::Prompt{std::move(prompt->content), std::move(prompt->submission_id)}});
    } else {
      active_ = ActiveWork{ActiveWork::Kind::Turn, start_turn(std::move(prompt->content),
                                                              std::move(prompt->submission_id))};
    }
  } else if (auto* steer = std::get_if<ServeCommand::Steer>(&command.value)) {
    if (turn_active() || has_pending_prompt(pending_)) {
      runtime.queue_steer(agent_runtime::SteerInput::prompt(std::move(steer->content),
                                                            std::move(steer->submission_id)));
    } else {
      emit(Event::SteerDropped{std::move(steer->content), std::move(steer->submission_id)});
    }
  } else if (std::holds_alternative<ServeCommand::Compact>(command.value)) {
    if (active_) {
      pending_.push_back({PendingWork::Compact{}});
    } else {
      active_ = ActiveWork{ActiveWork::Kind::Compaction, start_compaction(session)};
    }
  } else if (std::holds_alternative<ServeCommand::Cancel>(command.value)) {
    cancel();
  } else if (auto* snapshot = std::get_if<ServeCommand::JobsSnapshot>(&command.value)) {
    jobs_snapshot(*snapshot);
  } else if (auto* stop = std::get_if<ServeCommand::JobStop>(&command.value)) {
    // The loop does not wait for the stop, but the serve does: a stop sent just before the input
    // closes is still answered.
    group_->spawn_bg([this, stop = std::move(*stop)] { return job_stop_task(stop); });
  } else if (auto* goal = std::get_if<ServeCommand::Goal>(&command.value)) {
    co_await handle_goal(std::move(*goal));
  } else if (auto* approval = std::get_if<ServeCommand::Approval>(&command.value)) {
    settings.desk->settle(approval->id, approval->allow);
  }
}

async::Async<bool> ServeLoop::after_turn(bool finished) {
  goal_.hold = false;
  co_await reload_stale_session();
  // Steering the ended turn did not take is applied before pending work starts, so a leftover
  // prompt-steer is dropped rather than handed to the next turn.
  co_await drain_idle_steers();
  active_.reset();
  co_await start_next_pending();
  maybe_promote_goal_auto(false);
  ContinuationFacts facts = continuation_facts(finished);
  if (should_auto_continue(facts)) {
    --goal_.remaining;
    emit(Event::GoalContinue{goal_.remaining});
    auto prompt = halyard_protocol::Content::text_only(std::string(continuation_prompt));
    active_ = ActiveWork{ActiveWork::Kind::Turn, start_turn(std::move(prompt), std::nullopt)};
    co_return true;
  }
  if (goal_budget_exhausted(facts)) {
    goal_.text.reset();
    emit(Event::GoalBudgetExhausted{goal_auto_budget});
  }
  if (active_) co_return true;
  if (pending_.empty() && input_closed_) co_return false;
  if (!finished || !pending_.empty()) co_return true;
  if (ends_with_finished_turn(session)) start_prediction();
  co_return true;
}

async::Async<bool> ServeLoop::after_compaction(Session compacted) {
  session = std::move(compacted);
  co_await reload_stale_session();
  active_.reset();
  // The next pending turn starts first and takes the queued steering itself.
  co_await start_next_pending();
  if (!active_) co_await drain_idle_steers();
  co_return active_ || !pending_.empty() || !input_closed_;
}

void ServeLoop::jobs_snapshot(const ServeCommand::JobsSnapshot& command) const {
  std::vector<halyard_protocol::JobRecord> jobs;
  if (const auto& runtime_of_jobs = tools_->jobs()) jobs = runtime_of_jobs->records();
  emit(Event::JobsSnapshot{command.request_id, std::move(jobs)});
}

async::Async<halyard_protocol::JobStopOutcome> ServeLoop::stop_job(
    const ServeCommand::JobStop& command) {
  using Outcome = halyard_protocol::JobStopOutcome;
  auto jobs = std::dynamic_pointer_cast<agent_tool::bgjobs::BgJobRuntime>(tools_->jobs());
  if (!jobs) co_return Outcome::NotFound;
  if (command.generation != jobs->generation()) co_return Outcome::WrongRuntime;
  if (!jobs->snapshot(command.job_id)) co_return Outcome::NotFound;
  for (const halyard_protocol::JobRecord& record : jobs->records()) {
    if (record.id == command.job_id && is_terminal(record.state)) {
      co_return Outcome::AlreadyTerminal;
    }
  }
  bool known = co_await jobs->stop(command.job_id);
  co_return known ? Outcome::Stopped : Outcome::NotFound;
}

async::Async<void> ServeLoop::job_stop_task(ServeCommand::JobStop command) {
  std::optional<halyard_protocol::JobStopOutcome> outcome;
  std::string failure;
  try {
    outcome = co_await stop_job(command);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!outcome) {
    // A failed stop is the front end's news, not the end of the serve.
    emit(Event::CommandError{"job_stop " + command.request_id + " failed: " + failure});
    co_return;
  }
  emit(Event::JobStopResult{command.request_id, command.generation, command.job_id, *outcome});
}

void ServeLoop::cancel() {
  ++goal_.generation;
  goal_.candidate.reset();
  goal_.text.reset();
  goal_.remaining = 0;
  if (active_) {
    // The work stays active until its task reports its end with its step.
    active_->task.cancel();
  } else {
    remove_next_pending_prompt(pending_);
  }
}

}  // namespace internal::halyard::serve

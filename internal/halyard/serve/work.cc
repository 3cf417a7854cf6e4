// Turns, pending work, idle input, compaction and prediction: the work the loop starts and the
// input it records while no turn runs.
#include <exception>
#include <utility>

#include "agent_session/compact.h"
#include "agent_session/prediction.h"
#include "async/coroutine.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/serve/loop.h"
#include "platform/clock.h"

namespace internal::halyard::serve {

namespace {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

// Runs turns, compactions and predictions as tasks of the loop's group, and records input that
// arrives while no turn runs. start_next_pending takes work from the front of the list until
// something is active; the spawned task later reports back to the loop by posting a ServeStep. The
// tasks and the idle path share the session cell: a durable append writes the log first and the
// cell after it. An append refused as stale sets session_stale_, and reload_stale_session brings
// the cell back in line with the log and clears the flag.
const agent_session::TurnTerminal* last_terminal_item(const Session& session) {
  if (session.events().empty()) return nullptr;
  // Looks at the last event alone, so a notice recorded after a terminal gives null even though
  // the turn before it ended.
  return session.events().back().item.if_terminal();
}

}  // namespace

bool turn_finished(const Session& session) {
  const agent_session::TurnTerminal* terminal = last_terminal_item(session);
  // A context yield counts as finished here, and this answer goes into TurnDone;
  // ends_with_finished_turn below is stricter and takes Finished alone.
  return terminal && (terminal->kind == agent_session::TurnTerminal::Kind::Finished ||
                      terminal->kind == agent_session::TurnTerminal::Kind::ContextYield);
}

bool ends_with_finished_turn(const Session& session) {
  const agent_session::TurnTerminal* terminal = last_terminal_item(session);
  return terminal && terminal->kind == agent_session::TurnTerminal::Kind::Finished;
}

bool has_pending_prompt(const PendingList& pending) {
  for (const PendingWork& work : pending) {
    if (std::holds_alternative<PendingWork::Prompt>(work.value)) return true;
  }
  return false;
}

void remove_next_pending_prompt(PendingList& pending) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (std::holds_alternative<PendingWork::Prompt>(it->value)) {
      // The erase invalidates the iterator, so the function has to return at once; this also
      // limits the removal to the first prompt.
      pending.erase(it);
      return;
    }
  }
}

// ---- turns ----

async::Task<void> ServeLoop::start_turn(halyard_protocol::Content content,
                                        std::optional<std::string> submission_id) {
  // The closure is mutable so that it can move its captures on. turn_task takes them by value, so
  // they live in the coroutine's own frame and do not depend on the closure.
  return group_->spawn(
      [this, content = std::move(content), submission_id = std::move(submission_id)]() mutable {
        return turn_task(std::move(content), std::move(submission_id));
      });
}

async::Async<void> ServeLoop::turn_task(halyard_protocol::Content content,
                                        std::optional<std::string> submission_id) {
  // The turn hands its session and each new item to this callback and gets the grown session back.
  // That is how the cell follows the turn while it runs.
  agent::AppendItem append = [this](Session current, agent_session::SessionItem item) {
    return record_turn_item(std::move(current), std::move(item));
  };
  agent::TurnOptions options;
  // Without a configured limit the turn may take an unbounded number of steps.
  options.max_steps = settings.max_steps.value_or(agent::unbounded_max_steps);
  options.thinking = settings.thinking;
  options.api_url = settings.api_url;
  options.retry_attempts = settings.retry_attempts;
  options.retry_backoff_ms = settings.retry_backoff_ms;
  options.tools = tools_;
  options.goal_met_gate = settings.goal_met_gate;
  std::optional<std::string> failure;
  try {
    // Another process may have written to the session while the serve was idle; the turn goes
    // on from the whole history, and its first append is not refused as stale.
    if (settings.store) session = co_await settings.store->refresh(session);
    co_await agent::run_turn_in_scope(
        runtime, agent_runtime::AgentTaskScope(*group_), settings.api_key, settings.model, session,
        std::move(content), std::move(submission_id), std::move(append), std::move(options));
  } catch (const async::Cancelled&) {
    // A cancelled turn reports an abort, not a failure. The step is posted before the rethrow,
    // because otherwise the loop would not learn that the turn is over; the rethrow then lets the
    // task itself end as cancelled.
    emit(Event::AgentAborted{"interrupted"});
    post({ServeStep::TurnDone{false}});
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    emit(Event::TurnFailed{*failure});
    post({ServeStep::TurnDone{false}});
    co_return;
  }
  // Judged from the cell, which record_turn_item kept up to date, so a turn that returns normally
  // can still report false, for example after running out of steps.
  post({ServeStep::TurnDone{turn_finished(session)}});
}

async::Async<Session> ServeLoop::record_turn_item(Session current,
                                                  agent_session::SessionItem item) {
  if (!settings.store) {
    // Without a store there is nothing to wait for: the cell takes the grown session in one step,
    // and the turn gets a copy of it.
    session = current.append(std::move(item), platform::clock::wall_ms());
    co_return session;
  }
  // The log and the cell move together: a cancel between them would leave the cell behind the
  // log, and every later append would find the session stale.
  co_return co_await async::protect_from_cancel(
      [this, &current, &item] { return append_durably(std::move(current), std::move(item)); });
}

// If the store throws, the cell keeps its old value, so it does not claim an item the log lacks.
// The caller gets the exception in both the stale and the other cases.
async::Async<Session> ServeLoop::append_durably(Session current, agent_session::SessionItem item) {
  std::optional<Session> stored;
  try {
    stored = co_await settings.store->append(std::move(current), std::move(item));
  } catch (const agent_session::store::StaleSessionError&) {
    // The first writer wins and this append is refused; the loop reloads the cell from the log
    // so that the next work goes on from the whole history.
    session_stale_ = true;
    throw;
  }
  // Copy into the cell first, move out second; the other way round the cell would receive a
  // moved-from session.
  session = *stored;
  co_return std::move(*stored);
}

async::Async<void> ServeLoop::reload_stale_session() {
  if (!session_stale_ || !settings.store) co_return;
  std::optional<std::string> failure;
  try {
    // A log deleted under the turn is written again from the cell.
    session = co_await settings.store->refresh(session);
    // Cleared only after the refresh succeeded. If it throws, the flag stays set and a later call
    // tries again, while the failure goes out as an event instead of an exception.
    session_stale_ = false;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) emit(Event::SessionError{"failed to reload the session: " + *failure});
}

async::Async<void> ServeLoop::start_next_pending() {
  // Goal work is applied in place, so the loop goes on until a turn or a compaction is active.
  // With goal, compact, prompt pending and goal work that starts nothing, the goal is applied, the
  // compaction starts and the prompt stays in the list.
  while (!active_ && !pending_.empty()) {
    PendingWork work = std::move(pending_.front());
    // Taken off the list before anything is started or awaited, so work added or removed during
    // the co_await below cannot disturb this item.
    pending_.pop_front();
    if (auto* prompt = std::get_if<PendingWork::Prompt>(&work.value)) {
      active_ = ActiveWork{ActiveWork::Kind::Turn, start_turn(std::move(prompt->content),
                                                              std::move(prompt->submission_id))};
    } else if (std::holds_alternative<PendingWork::Compact>(work.value)) {
      active_ = ActiveWork{ActiveWork::Kind::Compaction, start_compaction(session)};
    } else {
      co_await apply_goal_work(std::get<PendingWork::Goal>(std::move(work.value)));
    }
  }
}

// ---- idle input ----

async::Async<void> ServeLoop::drain_idle_steers() {
  // Lowered before the queue is drained, so that a signal raised during the awaits below is not
  // wiped out.
  runtime.user_input_ready = false;
  for (agent_runtime::SteerInput& input : agent_runtime::drain_queue(runtime.steers)) {
    co_await apply_idle_context_input(std::move(input));
  }
}

async::Async<void> ServeLoop::apply_idle_context_input(agent_runtime::SteerInput input) {
  if (auto* prompt = std::get_if<agent_runtime::SteerInput::Prompt>(&input.value)) {
    // With no turn running there is nothing to steer. The input goes back to the front end with
    // its submission id and is not turned into a prompt.
    emit(Event::SteerDropped{std::move(prompt->content), std::move(prompt->submission_id)});
    co_return;
  }
  std::string text = std::get<agent_runtime::SteerInput::Notice>(std::move(input.value)).text;
  // A baseline is recorded without an event of its own, unlike the plain notices at the end.
  if (is_goal_baseline_notice(text)) {
    agent_session::SessionItem notice{agent_session::RuntimeNotice(std::move(text))};
    co_await append_idle_item(std::move(notice), "goal baseline");
    co_return;
  }
  if (agent_session::goal_marker(text)) {
    bool recorded = co_await append_goal_marker(std::move(text));
    // Promotion depends on the marker being recorded; after a failed append the goal must not
    // start to continue by itself.
    if (recorded) maybe_promote_goal_auto(true);
    co_return;
  }
  // The text is copied here, not moved as above, because the event two lines down still needs it.
  agent_session::SessionItem notice{agent_session::RuntimeNotice(text)};
  bool recorded = co_await append_idle_item(std::move(notice), "background notice");
  if (recorded) emit(Event::BackgroundNotice{std::move(text)});
}

async::Async<bool> ServeLoop::append_idle_item(agent_session::SessionItem item,
                                               std::string_view label) {
  std::optional<std::string> failure;
  // A second attempt only after the log turned out to have moved on: the item then goes on the
  // session as the log now holds it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, or a second attempt that succeeds would still be reported with the
    // first one's error.
    failure.reset();
    try {
      if (settings.store) {
        // The append consumes what it is given, so each attempt gets a copy and the item is still
        // whole for a retry.
        agent_session::SessionItem attempted = item;
        co_await async::protect_from_cancel(
            [this, &attempted] { return append_durably(session, std::move(attempted)); });
      } else {
        session = session.append(std::move(item), platform::clock::wall_ms());
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Success and ordinary failures leave here. A stale refusal goes on to the reload, which
    // stands outside the handler because co_await is not allowed inside a catch block. After a
    // second refusal the cell is reloaded once more before the error is reported.
    if (!failure || !session_stale_) break;
    co_await reload_stale_session();
  }
  if (failure) {
    emit(Event::SessionError{"failed to append " + std::string(label) + ": " + *failure});
    co_return false;
  }
  co_return true;
}

// ---- compaction ----

async::Task<void> ServeLoop::start_compaction(Session target) {
  return group_->spawn(
      [this, target = std::move(target)]() mutable { return compaction_task(std::move(target)); });
}

// Works on its own session and leaves the cell alone. Success posts the compacted session;
// cancellation and failure post the target, so the loop gets a CompactionDone in these cases too.
async::Async<void> ServeLoop::compaction_task(Session target) {
  agent_session::compact::ModelSettings model_settings{settings.api_key, settings.model,
                                                       settings.api_url, settings.retry_attempts,
                                                       settings.retry_backoff_ms};
  std::optional<std::string> failure;
  try {
    // The summary covers what other processes wrote while the serve was idle as well.
    if (settings.store) target = co_await settings.store->refresh(target);
    Session compacted = co_await agent_session::compact::compact_session(settings.store, target,
                                                                         std::move(model_settings));
    post({ServeStep::CompactionDone{std::move(compacted)}});
    co_return;
  } catch (const async::Cancelled&) {
    emit(Event::CompactionFailed{"cancelled"});
    post({ServeStep::CompactionDone{target}});
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
    // The log moved on during the compaction. Raising the flag lets the loop reload the cell, as
    // after a refused append.
    if (dynamic_cast<const agent_session::store::StaleSessionError*>(&error)) session_stale_ = true;
  }
  emit(Event::CompactionFailed{*failure});
  post({ServeStep::CompactionDone{std::move(target)}});
}

// ---- prediction ----

void ServeLoop::start_prediction() {
  // The last sequence names the prediction; handle_prediction_done compares it to recognise
  // results that no longer fit.
  int32_t source_sequence = session.last_sequence();
  async::Task<void> task = group_->spawn(
      [this, source_sequence, source = session]() mutable {
        return prediction_task(source_sequence, std::move(source));
      },
      true);
  prediction_ = Prediction{source_sequence, std::move(task)};
}

async::Async<void> ServeLoop::prediction_task(int32_t source_sequence, Session source) {
  using Outcome = halyard_protocol::PredictionOutcome;
  using Generated = agent_session::prediction::GenerationResult;
  std::optional<Outcome> outcome;
  try {
    Generated result = co_await agent_session::prediction::generate(
        *prediction_client_, std::move(source), tools_->function_tools());
    if (auto* completed = std::get_if<Generated::Completed>(&result.value)) {
      outcome = Outcome{Outcome::Completed{completed->text, completed->usage.prompt_tokens,
                                           completed->usage.completion_tokens}};
    } else {
      // Whatever is not a completed generation becomes Skipped, which the loop later drops without
      // an event.
      outcome = Outcome{Outcome::Skipped{}};
    }
  } catch (const std::exception& error) {
    outcome = Outcome{Outcome::Failed{error.what()}};
  }
  post({ServeStep::PredictionDone{source_sequence, std::move(*outcome)}});
}

void ServeLoop::cancel_prediction() {
  if (!prediction_) return;
  prediction_->task.cancel();
  // With the record gone, a PredictionDone that was already posted finds no prediction and is
  // ignored.
  prediction_.reset();
}

async::Async<void> ServeLoop::handle_prediction_done(ServeStep::PredictionDone done) {
  // A step of a prediction that was replaced or cancelled, or of a session that moved on.
  if (!prediction_ || prediction_->source_sequence != done.source_sequence) co_return;
  prediction_.reset();
  // The second check is against the session itself: a prediction made at sequence 5 is dropped if
  // a notice has since taken the session to 6.
  if (done.source_sequence != session.last_sequence()) co_return;
  if (!std::holds_alternative<halyard_protocol::PredictionOutcome::Completed>(done.outcome.value)) {
    co_return;
  }
  if (settings.store) {
    std::optional<std::string> failure;
    // A named record: GCC 12 destroys an aggregate temporary inside a co_await twice.
    halyard_protocol::PredictionRecord record{done.source_sequence, done.outcome};
    try {
      // Stored before it is announced, so a front end that sees the result can already find it in
      // the store.
      co_await settings.store->save_prediction(session, std::move(record));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      // A completed prediction that could not be stored is announced as failed, under the same
      // source sequence.
      halyard_protocol::PredictionOutcome failed{
          halyard_protocol::PredictionOutcome::Failed{"prediction storage: " + *failure}};
      emit(Event::PredictionResult{done.source_sequence, std::move(failed)});
      co_return;
    }
  }
  emit(Event::PredictionResult{done.source_sequence, std::move(done.outcome)});
}

}  // namespace internal::halyard::serve

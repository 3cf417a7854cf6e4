// Step preparation, steering, runtime notices, the standing goal and the end of a turn.
#include "agent/turn_loop.h"
#include "agent_session/messages.h"
#include "agent_tool/goal/goal.h"
#include "agent_tool/internal/error.h"
#include "halyard_protocol/emit.h"

namespace agent {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

// Whether a plan exists selects the wording: no value asks for a plan if one is worthwhile, while
// a present value is quoted at the end so the model can compare it with the work done.
std::string plan_reminder_text(const std::optional<std::string>& plan) {
  if (!plan) {
    return "[plan reminder]\nThe plan tool has not been used in this turn. If this task takes\n"
           "several distinct steps, record a plan with the plan tool and keep\n"
           "step statuses current. If not, ignore this reminder.";
  }
  return "[plan reminder]\nThe plan tool has not been called in a while. If progress was made,\n"
         "update step statuses; if the plan no longer matches the work,\n"
         "replace it or clear it with steps: []. Current plan:\n" +
         *plan;
}

// Places the goal unchanged between the header and the instructions. When goal_tool is set, a met
// goal is to be recorded through the tool; otherwise the model is told to say so in its answer.
std::string goal_reminder_text(std::string_view goal, bool goal_tool) {
  std::string text = "[goal reminder]\nThe standing goal for this session:\n";
  text += goal;
  text +=
      "\nAssess it briefly at this turn boundary:\n- Fully met? Verify per the goal's own "
      "criteria first, then\n  ";
  text += goal_tool ? "record that by calling the goal tool with status \"met\", then finish"
                    : "finish and say so";
  text +=
      ".\n- Truly cannot proceed \u2014 progress needs user action or an external\n  change "
      "(access, a decision only the user can make, an unrecoverable\n  dependency), or the goal "
      "is superseded? Record that with status\n  \"blocked\" and a reason, then finish; the user "
      "decides what is next.\n  Do NOT block for a problem you can work around yourself (a "
      "failed\n  command, a tool error, a file you can rewrite).\n- Otherwise continue working "
      "toward it. If the current task conflicts\n  with the goal, the current task wins; note "
      "the conflict briefly.";
  return text;
}

// Used when the model tries to finish with a goal still standing. The two versions differ because
// without the goal tool the model can report the state of the goal only in its final answer.
std::string goal_check_text(std::string_view goal, bool goal_tool) {
  std::string text = "[goal check]\nThe standing goal for this session:\n";
  text += goal;
  if (goal_tool) {
    text +=
        "\nYou attempted to finish. If the goal is fully met, record that by\n"
        "calling the goal tool with status \"met\", then finish. If this task\n"
        "is complete but the goal is not, call the goal tool with status\n"
        "\"continuing\" and what remains, then finish (this also clears a prior\n"
        "\"blocked\" status and resumes autonomous continuation). Only if real\n"
        "progress is impossible without user action or an external change, or\n"
        "the goal is superseded, call the goal tool with status \"blocked\" and\n"
        "a reason, then finish \u2014 the user decides what is next; do not block\n"
        "for a problem you can work around yourself. Otherwise continue\n"
        "working toward the goal.";
  } else {
    text +=
        "\nYou attempted to finish. If the goal is fully met, finish again and\n"
        "say so. If this task is complete but the goal is not, finish with a\n"
        "one-line status of what remains. Otherwise continue working toward\n"
        "the goal.";
  }
  return text;
}

std::string goal_decode_failure_message(std::string_view text) {
  return agent_tool::internal::error::failure_message(text);
}

// Turns a decoding exception into the string alternative, so bad arguments reach the model as an
// error result and do not end the turn.
std::variant<agent_tool::goal::GoalStatus, std::string> decode_goal_status(
    const agent_tool::Json& arguments) {
  try {
    return agent_tool::goal::decode_status(arguments);
  } catch (const std::exception& error) {
    return goal_decode_failure_message(agent_tool::one_line(error));
  }
}

// ---- goal cadence ----

GoalCadence::GoalCadence(const Session& session, bool goal_tool) : goal_tool(goal_tool) {
  if (std::optional<agent_session::StandingGoal> standing = session.current_goal()) {
    goal = standing->objective;
    reminder_due = standing->reminder_due;
    blocked = standing->blocked;
  }
}

// Brings the cadence in line with a goal notice that arrived as a steer and is already in the
// session. Text without a goal marker changes nothing.
void GoalCadence::observe_notice(std::string_view text) {
  std::optional<agent_session::GoalMarker> marker = agent_session::goal_marker(text);
  if (!marker) return;
  using Kind = agent_session::GoalMarker::Kind;
  switch (marker->kind) {
    case Kind::Set:
      goal = marker->text;
      reminder_due = false;
      assessed = false;
      // A new goal overrides whatever was still waiting to be written about the old one. A
      // clearing notice left pending here would later be written after the new goal was set.
      tombstone_pending = false;
      pending_marker = {GoalMarkerChange::Unchanged{}};
      blocked = false;
      // A review still waiting belongs to the goal that has just been replaced, so it is dropped
      // along with it.
      pending_review.reset();
      emit(Event::GoalUpdated{marker->text});
      break;
    case Kind::Cleared:
      goal.reset();
      // The arriving notice already records the clearing, so no second one must be written by
      // flush_goal_tombstone.
      tombstone_pending = false;
      pending_marker = {GoalMarkerChange::Unchanged{}};
      blocked = false;
      pending_review.reset();
      emit(Event::GoalUpdated{std::nullopt});
      break;
    case Kind::Blocked:
      blocked = true;
      break;
    case Kind::Unblocked:
      blocked = false;
      break;
  }
}

// Clears the goal in memory at once but only marks the notice as pending; flush_goal_tombstone
// writes it later. A block that was reported but not yet written is dropped, since a met goal
// makes it pointless.
void GoalCadence::record_goal_met() {
  goal.reset();
  pending_marker = {GoalMarkerChange::Unchanged{}};
  tombstone_pending = true;
}

// If the block is already written, an unblock must be written too. If it is only pending, it is
// simply withdrawn: "blocked" followed by "continuing" before a flush leaves no marker at all.
void GoalCadence::record_goal_continuing() {
  assessed = true;
  if (blocked) {
    pending_marker = {GoalMarkerChange::Unblocked{}};
  } else if (std::holds_alternative<GoalMarkerChange::Blocked>(pending_marker.value)) {
    pending_marker = {GoalMarkerChange::Unchanged{}};
  }
}

// Leaves the blocked flag alone, because that flag stands for what has been written;
// flush_goal_tombstone sets it once the notice is in the session.
void GoalCadence::record_goal_blocked(std::string reason) {
  assessed = true;
  pending_marker = {GoalMarkerChange::Blocked{std::move(reason)}};
}

// Decides the reply text first, records it as the tool result, and only then changes the cadence.
// A failed decode or a missing goal is reported as an error and leaves the goal state as it was.
async::Async<ToolCallOutcome> AgentLoop::handle_goal_tool_call(
    Session current, const deepseek::ToolCall& call, const agent_tool::AgentToolCall& parsed) {
  std::variant<agent_tool::goal::GoalStatus, std::string> decoded =
      decode_goal_status(parsed.arguments);
  // Copied because record_goal_met resets the cadence's goal, while the review set up after that
  // still needs the text.
  std::optional<std::string> goal = goal_cadence.goal;
  std::string text;
  bool is_error = true;
  const auto* status = std::get_if<agent_tool::goal::GoalStatus>(&decoded);
  using Status = agent_tool::goal::GoalStatus;
  if (!status) {
    text = "error: " + std::get<std::string>(decoded);
  } else if (!goal) {
    text = "error: no standing goal is set";
  } else {
    is_error = false;
    if (std::holds_alternative<Status::Met>(status->value)) {
      text = "goal recorded as met; the standing goal is now cleared";
    } else if (const auto* continuing = std::get_if<Status::Continuing>(&status->value)) {
      text = "goal status recorded as continuing: " + continuing->remaining;
      // Must be read before record_goal_continuing runs. The flag is true only for a block already
      // written, so a block that is merely pending adds no sentence about resuming.
      if (goal_cadence.blocked)
        text += ". The goal is no longer blocked; auto-continuation resumes";
    } else {
      text = "goal recorded as blocked: " + std::get<Status::Blocked>(status->value).reason +
             ". The goal still stands; auto-continuation is paused for the user";
    }
  }
  // The result is recorded before the goal state changes, so if recording throws, the cadence has
  // not moved ahead of the session.
  current =
      co_await record_tool_result(std::move(current), call.id, parsed.name, text, {}, is_error);
  if (status && goal) {
    if (std::holds_alternative<Status::Met>(status->value)) {
      goal_cadence.record_goal_met();
      // A review is queued only when a gate is set. It keeps the goal text and the baseline,
      // because the standing goal is already gone when run_pending_review picks it up.
      if (goal_met_gate) {
        goal_cadence.pending_review = PendingGoalReview{*goal, current.current_goal_baseline()};
      }
    } else if (std::holds_alternative<Status::Continuing>(status->value)) {
      goal_cadence.record_goal_continuing();
    } else {
      goal_cadence.record_goal_blocked(std::get<Status::Blocked>(status->value).reason);
    }
  }
  log_tool_result(call.id, parsed.name, is_error, text, std::nullopt);
  co_return ToolCallOutcome{ToolCallOutcome::Kind::Recorded, std::move(current)};
}

// Writes the goal changes that the tool call left pending: first a block or unblock, then a
// clearing. Each flag is reset only after its append has returned, so a throwing append leaves the
// change pending for another attempt. With nothing pending, the session comes back unchanged.
async::Async<Session> AgentLoop::flush_goal_tombstone(Session current) {
  if (auto* blocked = std::get_if<GoalMarkerChange::Blocked>(&goal_cadence.pending_marker.value)) {
    // Copied out because the pointer refers into pending_marker, which is overwritten before the
    // reason is used in the event.
    std::string reason = blocked->reason;
    std::string notice = agent_session::goal_blocked_notice(reason);
    current = co_await append_runtime_notice(std::move(current), std::move(notice));
    goal_cadence.pending_marker = {GoalMarkerChange::Unchanged{}};
    // append_runtime_notice does not pass its text through observe_notice, so the flag has to be
    // updated by hand here.
    goal_cadence.blocked = true;
    emit(Event::GoalBlocked{std::move(reason)});
  } else if (std::holds_alternative<GoalMarkerChange::Unblocked>(
                 goal_cadence.pending_marker.value)) {
    // An unblock is written only if a block is still in force; a steer may have lifted it since,
    // and then just the pending marker is reset.
    if (goal_cadence.blocked) {
      std::string notice(agent_session::kGoalUnblockedNotice);
      current = co_await append_runtime_notice(std::move(current), std::move(notice));
      goal_cadence.blocked = false;
      emit(Event::GoalUnblocked{});
    }
    goal_cadence.pending_marker = {GoalMarkerChange::Unchanged{}};
  }
  if (goal_cadence.tombstone_pending) {
    std::string notice(agent_session::kGoalClearedNotice);
    current = co_await append_runtime_notice(std::move(current), std::move(notice));
    goal_cadence.tombstone_pending = false;
    emit(Event::GoalUpdated{std::nullopt});
  }
  co_return current;
}

// Runs the gate for a goal reported as met and hands its verdict, if it gives one, to the model as
// a runtime notice. Without a pending review or a gate nothing is appended.
async::Async<Session> AgentLoop::run_pending_review(Session current) {
  // The review is taken out before the gate runs, so it is not run a second time even if the gate
  // throws.
  std::optional<PendingGoalReview> review =
      std::exchange(goal_cadence.pending_review, std::nullopt);
  if (!review || !goal_met_gate) co_return current;
  std::optional<std::string> notice;
  try {
    auto reviewing = (*goal_met_gate)(review->goal, review->baseline);
    notice = co_await std::move(reviewing);
  } catch (const std::exception& error) {
    // A failing gate does not fail the turn; the model is told that the review was unavailable.
    // The notice is only stored here, because C++ does not allow co_await inside a catch handler.
    notice = "[review] unavailable: " + agent_tool::brief_line(error.what(), 200);
  }
  if (!notice) co_return current;
  co_return co_await append_runtime_notice(std::move(current), std::move(*notice));
}

// ---- steering and notices ----

async::Async<Session> AgentLoop::prepare_step(Session current) {
  // Goal changes from the last step go first, so that in the session they stand before any new
  // goal that the steers below may bring.
  current = co_await flush_goal_tombstone(std::move(current));
  std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
  current = co_await apply_steer_inputs(std::move(current), std::move(steers));
  // Losing the external input does not stop the turn; the model is told about it and asked to
  // carry on.
  if (std::optional<std::string> failure = runtime.take_external_input_failure()) {
    std::string notice = "Messages from other agents can no longer be read (" + *failure +
                         "). Carry on with the task as it stands.";
    current = co_await append_runtime_notice(std::move(current), std::move(notice));
  }
  // Runs after the steers, because a steer that sets or clears a goal also drops the waiting
  // review.
  current = co_await run_pending_review(std::move(current));
  // Checked after the steers for the same reason: a goal set there turns the reminder off, and a
  // cleared one leaves no goal to remind about.
  if (goal_cadence.reminder_due && goal_cadence.goal) {
    std::string text = goal_reminder_text(*goal_cadence.goal, goal_cadence.goal_tool);
    current = co_await append_runtime_notice(std::move(current), text);
    emit(Event::GoalReminder{std::move(text)});
    goal_cadence.record_reminder();
  }
  if (plan_cadence.should_remind()) {
    std::string text = plan_cadence.reminder_text();
    current = co_await append_runtime_notice(std::move(current), text);
    emit(Event::PlanReminder{std::move(text)});
    plan_cadence.record_reminder();
  }
  // Comes after should_remind, so the decision on this step's reminder does not yet count the
  // request about to be made.
  plan_cadence.record_model_request();
  co_return current;
}

// Applies the inputs in the order given. Each one is written to the session before it is added to
// the model's messages, so a failed append leaves no message that the session lacks.
async::Async<Session> AgentLoop::apply_steer_inputs(Session current,
                                                    std::vector<agent_runtime::SteerInput> inputs) {
  for (agent_runtime::SteerInput& input : inputs) {
    if (const auto* prompt = input.if_prompt()) {
      SessionItem item{agent_session::UserMessage(prompt->content, prompt->submission_id)};
      current = co_await append(std::move(current), std::move(item));
      push_user_message(prompt->content);
      emit(Event::SteerApplied{"prompt", prompt->content, prompt->submission_id});
      continue;
    }
    std::string text = input.if_notice()->text;
    SessionItem item{agent_session::RuntimeNotice(text)};
    current = co_await append(std::move(current), std::move(item));
    // A goal baseline is kept in the session only: it is not shown to the model, not announced by
    // an event, and not taken as a goal change.
    if (agent_session::parse_goal_baseline(text)) continue;
    halyard_protocol::Content content = halyard_protocol::Content::text_only(text);
    push_user_message(content);
    emit(Event::SteerApplied{"notice", std::move(content), std::nullopt});
    // Steered notices can carry goal markers from outside this loop, and this call is how the
    // cadence learns of them.
    goal_cadence.observe_notice(text);
  }
  co_return current;
}

// Adds the text to both the session and the model's messages, keeping the two in step. It emits no
// event, so callers that want one emit it themselves.
async::Async<Session> AgentLoop::append_runtime_notice(Session current, std::string text) {
  SessionItem item{agent_session::RuntimeNotice(text)};
  current = co_await append(std::move(current), std::move(item));
  push_user_message(halyard_protocol::Content::text_only(std::move(text)));
  co_return current;
}

// Lists the pending jobs whose ids are not in known_job_ids, for example "job-1: tests", and
// returns nothing when there is no registry or no job is left. It is const and keeps no count, so
// limiting how often the notice appears is up to the caller.
std::optional<std::string> AgentLoop::background_finish_notice() const {
  if (!tools.jobs()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& job : tools.jobs()->pending()) {
    if (std::find(known_job_ids.begin(), known_job_ids.end(), job.id) != known_job_ids.end())
      continue;
    // A job without a description is listed by its command; brief_line gets a limit of 100 so that
    // a long script does not swamp the notice.
    lines.push_back(job.id + ": " +
                    agent_tool::brief_line(job.description.value_or(job.command), 100));
  }
  if (lines.empty()) return std::nullopt;
  std::string text = "Background jobs still need a decision:\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  text +=
      "\nFirst consider useful work on the user's request that can proceed independently of "
      "these jobs, such as reviewing changes, investigating another issue, or preparing the next "
      "step. Keep doing that work in parallel while the jobs run. Call job_wait with job_ids "
      "only when further progress depends on their results and no useful independent work "
      "remains; it pauses this turn until a selected job finishes or user input arrives. If your "
      "work is complete, call finish. Stop unneeded jobs with job_stop.";
  return text;
}

// Closes a turn that is ending early. A null failure means it was cancelled and is recorded as
// interrupted; otherwise the exception's text goes into a failed terminal. Errors derived from
// std::exception are swallowed in both steps.
async::Async<void> AgentLoop::seal_unwinding_turn(std::exception_ptr failure) {
  agent_session::TurnTerminal terminal = agent_session::TurnTerminal::interrupted("cancelled");
  if (failure)
    terminal =
        agent_session::TurnTerminal::failed("agent failed: " + agent_tool::one_line(failure));
  Session current = session;
  try {
    // Pending goal changes are written before the terminal, so they belong to this turn. The
    // session is passed as a copy, which keeps the member usable if the flush throws.
    current = co_await flush_goal_tombstone(session);
  } catch (const std::exception&) {
    current = session;
  }
  try {
    co_await append(std::move(current), std::move(terminal));
  } catch (const std::exception&) {
    // The turn is already failing; a second failure changes nothing for the host.
  }
}

// ---- finishing ----

void AgentLoop::push_finished_message(const std::string& answer) {
  // A blank answer is kept out of the model's messages, though finish_turn still records it in the
  // terminal.
  if (agent_session::is_blank(answer)) return;
  messages.push_back({deepseek::Role::assistant(), deepseek::Content::of_text(answer)});
}

// Adds the check to the conversation and marks it as done in the cadence. The goal is passed by
// value, so the text does not depend on the cadence's own copy.
async::Async<Session> AgentLoop::inject_goal_check(Session current, std::string goal) {
  std::string text = goal_check_text(goal, goal_cadence.goal_tool);
  current = co_await append_runtime_notice(std::move(current), text);
  emit(Event::GoalCheck{std::move(text)});
  goal_cadence.record_finish_check();
  // The check also counts as a plan reminder, though it carries no plan text.
  plan_cadence.record_reminder();
  co_return current;
}

// Ends the turn with the answer unless user input is waiting at the context ceiling. The recorded
// flag says that the assistant message is already in the session; when it is false, the message is
// appended just before the terminal.
async::Async<FinishOutcome> AgentLoop::finish_turn(Session current, std::string answer,
                                                   deepseek::Usage usage, int64_t batch_chars,
                                                   std::optional<std::string> reasoning,
                                                   bool recorded) {
  current = co_await run_pending_review(std::move(current));
  current = co_await flush_goal_tombstone(std::move(current));
  if (at_soft_context_ceiling(usage, batch_chars)) {
    Checkpoint checkpoint = co_await checkpoint_at_ceiling(std::move(current), {});
    current = std::move(checkpoint.session);
    std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
    if (!steers.empty()) {
      // Taken before the answer and the steers are appended, so the context yield gets a boundary
      // that lies ahead of both.
      int32_t to_sequence = current.last_sequence();
      agent_session::AssistantMessage message(answer, {}, reasoning, recorded);
      current = co_await append(std::move(current), std::move(message));
      current = co_await apply_steer_inputs(std::move(current), std::move(steers));
      // Compaction has made room, so the turn goes on with the new input, using messages rebuilt
      // from the session. Without it the turn yields and ends, with the input already recorded.
      if (checkpoint.compacted) {
        rebuild_messages(current);
        co_return FinishOutcome{FinishOutcome::Kind::Continue, std::move(current)};
      }
      current = co_await finish_context_yield(std::move(current), to_sequence, false);
      co_return FinishOutcome{FinishOutcome::Kind::Ended, std::move(current)};
    }
  }
  if (!recorded) {
    SessionItem message{agent_session::AssistantMessage(answer, {}, reasoning)};
    current = co_await append(std::move(current), std::move(message));
  }
  SessionItem terminal{agent_session::TurnTerminal::finished(answer)};
  current = co_await append(std::move(current), std::move(terminal));
  push_finished_message(answer);
  // The answer is moved only here, after the terminal and push_finished_message have both used it.
  emit(Event::AgentFinished{std::move(answer)});
  co_return FinishOutcome{FinishOutcome::Kind::Ended, std::move(current)};
}

// Takes an attempt to finish and keeps the turn going, usually with a goal check. At the ceiling
// this works only if the checkpoint compacted the session; otherwise the turn ends by yielding,
// and no goal check is added.
async::Async<FinishOutcome> AgentLoop::continue_into_goal_check(
    Session current, deepseek::Usage usage, int64_t batch_chars, std::string answer, bool recorded,
    std::optional<std::string> reasoning) {
  current = co_await flush_goal_tombstone(std::move(current));
  bool at_ceiling = at_soft_context_ceiling(usage, batch_chars);
  bool compacted = false;
  if (at_ceiling) {
    Checkpoint checkpoint = co_await checkpoint_at_ceiling(std::move(current), {});
    current = std::move(checkpoint.session);
    compacted = checkpoint.compacted;
  }
  if (at_ceiling && !compacted) {
    // As in finish_turn, the boundary is fixed before the answer, the steers and the review notice
    // are added, so these all fall after it.
    int32_t to_sequence = current.last_sequence();
    if (!recorded) {
      SessionItem message{agent_session::AssistantMessage(answer, {}, reasoning)};
      current = co_await append(std::move(current), std::move(message));
    }
    std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
    current = co_await apply_steer_inputs(std::move(current), std::move(steers));
    current = co_await run_pending_review(std::move(current));
    current = co_await finish_context_yield(std::move(current), to_sequence, false);
    co_return FinishOutcome{FinishOutcome::Kind::Ended, std::move(current)};
  }
  // At the ceiling the answer is appended even when it was recorded before, this time after the
  // checkpoint; the recorded flag is passed along with it. Away from the ceiling, an answer
  // already recorded is not added again.
  if (!recorded || at_ceiling) {
    agent_session::AssistantMessage message(answer, {}, reasoning, recorded);
    current = co_await append(std::move(current), std::move(message));
    messages.push_back({deepseek::Role::assistant(),
                        deepseek::Content::of_text(answer),
                        {},
                        std::move(reasoning)});
  }
  std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
  current = co_await apply_steer_inputs(std::move(current), std::move(steers));
  // Tested after the steers, since they may set or clear the goal. If the model has already
  // reported "continuing" or "blocked", the goal counts as assessed and no check is added.
  if (!goal_cadence.assessed && goal_cadence.goal) {
    current = co_await inject_goal_check(std::move(current), *goal_cadence.goal);
  }
  current = co_await run_pending_review(std::move(current));
  // After a compaction the old message list no longer matches the session. Rebuilding comes last
  // so that it takes in the answer, the steers, the goal check and any review notice.
  if (at_ceiling) rebuild_messages(current);
  co_return FinishOutcome{FinishOutcome::Kind::Continue, std::move(current)};
}

}  // namespace agent

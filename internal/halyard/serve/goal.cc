// The standing goal in serve mode: the "goal" command, goal work deferred in the pending list,
// and the auto-continuation that keeps working toward a goal for up to 20 further turns.
#include <utility>

#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/serve/loop.h"
#include "internal/halyard/setup/goal_baseline.h"

namespace internal::halyard::serve {

namespace {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

constexpr std::string_view unavailable_baseline = "[goal baseline] unavailable";

}  // namespace

const std::string_view continuation_prompt =
    "Continue working toward the standing goal. When it is fully met, record\n"
    "that by calling the goal tool with status \"met\".";

// The sequence is the session's last one when the command arrived, so the marker must be newer.
// With 41 stored, a marker at 42 qualifies; an older goal with the same text at 30 does not.
bool goal_auto_promotable(const std::optional<agent_session::StandingGoal>& goal,
                          std::string_view text, int32_t sequence) {
  return goal && goal->objective == text && sequence < goal->marker_sequence;
}

bool goal_auto_armed(const std::optional<std::string>& armed,
                     const std::optional<std::string>& goal_text) {
  return armed && goal_text && *armed == *goal_text;
}

bool should_auto_continue(const ContinuationFacts& facts) {
  return facts.turn_finished && facts.armed && !facts.held && facts.idle && !facts.input_closed &&
         !facts.blocked && facts.remaining > 0;
}

// Differs from should_auto_continue in the budget test and in ignoring a blocked goal. The two are
// never both true, and a blocked goal with turns remaining satisfies neither.
bool goal_budget_exhausted(const ContinuationFacts& facts) {
  return facts.turn_finished && facts.armed && !facts.held && facts.idle && !facts.input_closed &&
         facts.remaining == 0;
}

bool is_goal_baseline_notice(std::string_view text) {
  return text == unavailable_baseline || agent_session::parse_goal_baseline(text).has_value();
}

// Armed means that the armed text still equals the session's current objective, so a goal replaced
// or cleared in the session stops continuation even while goal_.text is set.
ContinuationFacts ServeLoop::continuation_facts(bool finished) const {
  std::optional<agent_session::StandingGoal> goal = session.current_goal();
  std::optional<std::string> goal_text;
  if (goal) goal_text = goal->objective;
  ContinuationFacts facts;
  facts.turn_finished = finished;
  facts.armed = goal_auto_armed(goal_.text, goal_text);
  facts.held = goal_.hold;
  facts.idle = !active_ && pending_.empty();
  facts.input_closed = input_closed_;
  facts.blocked = goal && goal->blocked;
  facts.remaining = goal_.remaining;
  return facts;
}

// Gives the goal a full budget and uses up the candidate. A false hold leaves an earlier hold in
// place instead of releasing it.
void ServeLoop::arm_goal_auto(std::string text, bool hold) {
  goal_.text = std::move(text);
  goal_.remaining = goal_auto_budget;
  goal_.candidate.reset();
  if (hold) goal_.hold = true;
}

void ServeLoop::maybe_promote_goal_auto(bool hold) {
  if (!goal_.candidate) return;
  // Copies the pair, because arm_goal_auto resets the candidate.
  auto [text, sequence] = *goal_.candidate;
  if (goal_auto_promotable(session.current_goal(), text, sequence)) {
    arm_goal_auto(std::move(text), hold);
  }
}

// The change takes one of three routes: queued behind pending work or a compaction, steered into
// the active turn, or written to the idle session at once. On each route the baseline goes ahead
// of the marker.
async::Async<void> ServeLoop::handle_goal(ServeCommand::Goal command) {
  const bool auto_continue = command.set && command.set->auto_continue;
  goal_.candidate.reset();
  // The sequence is read before the marker is written, so only a marker recorded later can promote
  // this candidate.
  if (auto_continue) goal_.candidate = std::make_pair(command.set->text, session.last_sequence());
  // A goal change disarms continuation until its marker is in the session.
  goal_.text.reset();
  goal_.remaining = 0;
  std::string marker = command.set ? agent_session::goal_set_notice(command.set->text)
                                   : std::string(agent_session::kGoalClearedNotice);
  std::optional<std::string> baseline;
  if (command.set) {
    std::string root = settings.workspace_root;
    baseline = co_await setup::capture_goal_baseline(std::move(root));
  }

  // Checked after the baseline capture, since the coroutine may have been suspended there and the
  // loop's state may have changed meanwhile.
  if (!pending_.empty() || (active_ && active_->kind == ActiveWork::Kind::Compaction)) {
    // Queued work arms through its generation instead of the candidate. If goals are queued as 4
    // and 5, applying 4 arms nothing because the current generation is already 5.
    ++goal_.generation;
    goal_.candidate.reset();
    std::vector<agent_runtime::SteerInput> inputs;
    if (!turn_active() && !has_pending_prompt(pending_)) inputs = take_idle_inputs_before_prompt();
    pending_.push_back({PendingWork::Goal{std::move(marker), std::move(inputs), auto_continue,
                                          goal_.generation, std::move(baseline)}});
    co_return;
  }
  if (turn_active()) {
    // The baseline must not wake a turn that waits for the user; the marker does.
    if (baseline) runtime.queue_steer(agent_runtime::SteerInput::notice(std::move(*baseline)));
    runtime.queue_steer(agent_runtime::SteerInput::notice(std::move(marker)), true);
    co_return;
  }
  co_await append_goal_baseline(std::move(baseline));
  bool recorded = co_await append_goal_marker(std::move(marker));
  if (recorded) maybe_promote_goal_auto(false);
}

// Splits the queued inputs at the first prompt. For notice A, prompt P, notice B it returns A and
// puts P and B back in that order, so context that came before the goal is applied before it.
std::vector<agent_runtime::SteerInput> ServeLoop::take_idle_inputs_before_prompt() {
  std::vector<agent_runtime::SteerInput> taken = runtime.drain_steers();
  std::vector<agent_runtime::SteerInput> before;
  std::size_t i = 0;
  for (; i < taken.size() && !taken[i].if_prompt(); ++i)
    before.push_back(std::move(taken[i]));
  for (; i < taken.size(); ++i)
    runtime.queue_steer(std::move(taken[i]));
  return before;
}

async::Async<void> ServeLoop::apply_goal_work(PendingWork::Goal work) {
  for (agent_runtime::SteerInput& input : work.inputs) {
    co_await apply_idle_context_input(std::move(input));
  }
  co_await append_goal_baseline(std::move(work.baseline));
  // Parsed before the marker string is moved away on the next line.
  std::optional<agent_session::GoalMarker> marker = agent_session::goal_marker(work.marker);
  bool recorded = co_await append_goal_marker(std::move(work.marker));
  // The hold keeps the end of the turn that is already over from starting a continuation.
  if (recorded && work.auto_continue && work.generation == goal_.generation && marker &&
      marker->kind == agent_session::GoalMarker::Kind::Set) {
    arm_goal_auto(marker->text, true);
  }
}

// The append's result is dropped, so a baseline that was not recorded does not keep the marker
// from being tried.
async::Async<void> ServeLoop::append_goal_baseline(std::optional<std::string> baseline) {
  if (!baseline) co_return;
  agent_session::SessionItem notice{agent_session::RuntimeNotice(std::move(*baseline))};
  co_await append_idle_item(std::move(notice), "goal baseline");
}

// Emits GoalUpdated only once the marker is recorded, so listeners are not told of a goal the
// session lacks. The result reports the recording alone, even for text that does not parse as a
// marker.
async::Async<bool> ServeLoop::append_goal_marker(std::string marker) {
  std::optional<agent_session::GoalMarker> kind = agent_session::goal_marker(marker);
  agent_session::SessionItem notice{agent_session::RuntimeNotice(std::move(marker))};
  bool recorded = co_await append_idle_item(std::move(notice), "goal update");
  if (!recorded || !kind) co_return recorded;
  if (kind->kind == agent_session::GoalMarker::Kind::Set) {
    emit(Event::GoalUpdated{kind->text});
  } else if (kind->kind == agent_session::GoalMarker::Kind::Cleared) {
    emit(Event::GoalUpdated{std::nullopt});
  }
  co_return recorded;
}

}  // namespace internal::halyard::serve

// The context ceiling: control calls still run, the rest are closed with a note, the session is
// checkpointed into a summary and the turn yields.
#include "agent/turn_loop.h"
#include "halyard_protocol/emit.h"

namespace agent {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

// Handles the calls from start onward once the context is full. Returns nullopt if none of them is
// a control call; nothing has been recorded by then, but the session passed in was taken by value,
// so a caller that goes on needs its own copy.
async::Async<std::optional<ToolBatchOutcome>> AgentLoop::salvage_control_calls_at_ceiling(
    Session current, const deepseek::ChatResponse& reply, int32_t start, int64_t recorded_chars,
    bool last_step) {
  const std::vector<deepseek::ToolCall>& calls = reply.tool_calls;
  const int32_t count = int32_t(calls.size());
  // A start equal to count is allowed: both loops are then empty and the result is nullopt.
  start = std::clamp(start, 0, count);
  // A name that matches no tool counts as not control, so such a call is closed with the note.
  auto is_control = [&](const deepseek::ToolCall& call) {
    const agent_tool::AgentToolDefinition* tool = tools.find(call.name);
    return tool != nullptr && tool->control;
  };
  // A full pass before the first change, so that the nullopt answer never leaves some calls
  // already closed.
  bool any_control = false;
  for (int32_t i = start; i < count; ++i)
    any_control = any_control || is_control(calls[size_t(i)]);
  if (!any_control) co_return std::nullopt;
  for (int32_t i = start; i < count; ++i) {
    const deepseek::ToolCall& call = calls[size_t(i)];
    // Left empty for calls that must not run: those that are not control calls, and control calls
    // whose arguments cannot be decoded.
    std::optional<agent_tool::AgentToolCall> parsed;
    if (is_control(call)) {
      try {
        parsed.emplace(call);
      } catch (const std::exception&) {
        // Closed with the note below, like every call that does not run here.
      }
    }
    if (!parsed) {
      std::span<const deepseek::ToolCall> one(&call, 1);
      std::string note(ceiling_skip_note);
      current = co_await close_skipped_tool_calls(std::move(current), one, std::move(note));
      continue;
    }
    ToolCallOutcome outcome = co_await execute_tool_call(
        std::move(current), reply, i, call, std::move(*parsed), recorded_chars, last_step, {});
    switch (outcome.kind) {
      case ToolCallOutcome::Kind::Recorded:
        // Must be read before the next line moves the session away. The sum tells the next call
        // how much text this batch has added since the reply's token count was taken.
        recorded_chars += recorded_result_chars(outcome.session);
        current = std::move(outcome.session);
        break;
      // Leaves at once, without a checkpoint here; the calls after this one are not handled by
      // this loop.
      case ToolCallOutcome::Kind::Continue:
        co_return ToolBatchOutcome{ToolBatchOutcome::Kind::Continue, std::move(outcome.session)};
      case ToolCallOutcome::Kind::Ended:
        co_return ToolBatchOutcome{ToolBatchOutcome::Kind::Ended, std::move(outcome.session)};
    }
  }
  // Reached only when no control call ended or continued the turn. Waiting steers are taken now so
  // that they are placed in the session before the summary is.
  std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
  current = co_await yield_at_context_ceiling(std::move(current), std::move(steers));
  co_return ToolBatchOutcome{ToolBatchOutcome::Kind::Ended, std::move(current)};
}

// Gives each skipped call an error result holding the note. A chat request needs an answer for
// every tool call of an assistant message, so they cannot simply be dropped. The note is reused
// for each call and therefore not moved.
async::Async<Session> AgentLoop::close_skipped_tool_calls(Session current,
                                                          std::span<const deepseek::ToolCall> calls,
                                                          std::string note) {
  for (const deepseek::ToolCall& call : calls) {
    current = co_await record_tool_result(std::move(current), call.id, call.name, note, {}, true);
    log_tool_result(call.id, call.name, true, note, std::nullopt);
  }
  co_return current;
}

// Ends the turn at the ceiling. The goal tombstone and the pending review come first, so whatever
// they add falls inside the summarized range; steers are added only after that range has been
// fixed.
async::Async<Session> AgentLoop::yield_at_context_ceiling(
    Session current, std::vector<agent_runtime::SteerInput> steers) {
  current = co_await flush_goal_tombstone(std::move(current));
  current = co_await run_pending_review(std::move(current));
  // Read before the session is moved on and before steers are applied, so the yield event names
  // the same last item as the summary.
  int32_t to_sequence = current.last_sequence();
  Checkpoint checkpoint = co_await checkpoint_at_ceiling(std::move(current), std::move(steers));
  // Picks up steers that arrived while the summary was being written. They go after the summary
  // item and so remain outside what it covers.
  std::vector<agent_runtime::SteerInput> later = co_await runtime.pending_steers();
  current = co_await apply_steer_inputs(std::move(checkpoint.session), std::move(later));
  co_return co_await finish_context_yield(std::move(current), to_sequence, checkpoint.compacted);
}

// Summarizes items 1 to the current last one. A failed summary is not thrown further: the session
// comes back with its steers applied and compacted set to false, and the caller still yields.
async::Async<Checkpoint> AgentLoop::checkpoint_at_ceiling(
    Session current, std::vector<agent_runtime::SteerInput> steers) {
  int32_t to = current.last_sequence();
  // This copy is taken before the steers are applied, so the summary covers exactly 1..to. With a
  // last sequence of 2, a steer becomes item 3 and the summary still says 1..2.
  Session summarized = current;
  current = co_await apply_steer_inputs(std::move(current), std::move(steers));
  emit(Event::AutoCompactionStarted{1, to});
  std::optional<std::string> summary;
  std::string failure;
  // Only the summary request is inside the try. An exception from the append further down goes on
  // to the caller and is not reported as a failed compaction.
  try {
    auto writing = summarize(summary_client, std::move(summarized));
    summary = co_await std::move(writing);
  } catch (const std::exception& error) {
    failure = agent_tool::one_line(error);
  }
  if (!summary) {
    emit(Event::AutoCompactionFailed{std::move(failure)});
    co_return Checkpoint{std::move(current), false};
  }
  // The text is still needed here; it is moved away only into the finished event, after the item
  // has been appended.
  agent_session::SessionSummary item = current.summary_item(*summary, 1, to);
  current = co_await append(std::move(current), std::move(item));
  emit(Event::AutoCompactionFinished{1, to, std::move(*summary)});
  co_return Checkpoint{std::move(current), true};
}

// Appends the terminal before the event goes out. The notice is used twice, so it is moved only
// the second time; its wording depends on whether a summary was written.
async::Async<Session> AgentLoop::finish_context_yield(Session current, int32_t to_sequence,
                                                      bool compacted) {
  std::string notice(compacted ? context_yield_checkpointed : context_yield_uncompacted);
  SessionItem terminal{agent_session::TurnTerminal::context_yield(notice)};
  current = co_await append(std::move(current), std::move(terminal));
  emit(Event::ContextYield{to_sequence, std::move(notice)});
  co_return current;
}

}  // namespace agent

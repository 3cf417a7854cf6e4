// Running the tool calls of one model reply and recording one result per call.
#include "agent/turn_loop.h"

#include "agent_session/messages.h"
#include "agent_tool/plan/plan.h"
#include "async/coroutine.h"
#include "async/task_group.h"
#include "halyard_protocol/emit.h"
#include "x/utf.h"

namespace agent {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

// The note of a call whose tool already ran ahead of the batch when the ceiling closed it.
constexpr std::string_view kCeilingRanNote =
    "skipped: the turn is yielding at the context ceiling; this call already ran ahead of the "
    "batch, but its result was dropped; check its effects after the checkpoint";

// Lengths are counted in UTF-16 units, not bytes. The marker's length comes out of the cap, so the
// clamped text still fits: with a cap of 100 and a marker of 20, the first 80 units are kept. Text
// exactly at the cap is returned unchanged. The subtraction is unsigned, so the marker must not be
// longer than the cap.
std::string clamp_tool_result_content(std::string text) {
  size_t length = x::utf::utf16_length(text);
  if (int64_t(length) <= tool_result_cap) return text;
  size_t keep = size_t(tool_result_cap) - x::utf::utf16_length(tool_result_truncation_marker);
  std::string clamped(x::utf::truncate_utf16(text, keep));
  clamped += tool_result_truncation_marker;
  return clamped;
}

// Reports the result as an event and nothing more; the session item is written by
// record_tool_result.
void log_tool_result(const std::string& tool_call_id, const std::string& tool_name, bool is_error,
                     const std::string& content, const std::optional<std::string>& brief) {
  emit(Event::ToolResult{tool_call_id, tool_name, is_error, content, brief});
}

// Measures the newest event, so it must be called before anything else is appended after the
// result. Gives 0 for an empty session or when the last item is not a tool result. Images are not
// counted.
int64_t recorded_result_chars(const Session& session) {
  const auto& events = session.events();
  if (events.empty()) return 0;
  const agent_session::ToolResult* result = events.back().item.if_tool_result();
  if (!result) return 0;
  return int64_t(x::utf::utf16_length(result->content.text()));
}

void PlanCadence::record_plan_success(const agent_tool::AgentToolCall& call,
                                      const agent_tool::ToolOutput& output) {
  // A failed plan call leaves the count and the stored plan as they were, so a reminder still
  // falls due at the same time.
  if (!enabled || call.name != "plan" || output.is_error) return;
  requests_since_plan = 0;
  // The checklist is built from the call's arguments, not from the tool's output.
  current_plan = agent_tool::plan::reminder_checklist(call.arguments);
}

// Stores one result in two places: as a session item, and as a tool message for the next model
// request. Both carry the same call id and content. The message is added after the append has
// succeeded, so a failed append leaves the message list unchanged.
async::Async<Session> AgentLoop::record_tool_result(Session current, std::string tool_call_id,
                                                    std::string tool_name, std::string text,
                                                    std::vector<halyard_protocol::Image> images,
                                                    bool is_error, std::optional<std::string> brief,
                                                    std::optional<agent_tool::Json> data) {
  halyard_protocol::Content content;
  // The text part comes first and is present even when the text is empty. Clamping here covers
  // callers that pass raw text; text that was clamped before passes through unchanged. Images are
  // not subject to the cap.
  content.parts.push_back(
      halyard_protocol::ContentPart::text(clamp_tool_result_content(std::move(text))));
  for (auto& image : images)
    content.parts.push_back(halyard_protocol::ContentPart::image(std::move(image)));
  // Must be done before content is moved into the session item below.
  std::vector<deepseek::ContentPart> parts = agent_session::to_deepseek_parts(content);
  agent_session::ToolResult result(tool_call_id, std::move(tool_name), std::move(content), is_error,
                                   std::move(brief), std::move(data));
  current = co_await append(std::move(current), std::move(result));
  messages.push_back(
      {deepseek::Role::tool(std::move(tool_call_id)), deepseek::Content{std::move(parts)}});
  co_return current;
}

namespace {

// Whether the session already holds a result for the call, among the items after the newest
// assistant message.
bool has_result_for(const Session& session, const std::string& tool_call_id) {
  const auto& events = session.events();
  // The decrement sits in the condition so that the unsigned index can reach 0 without wrapping;
  // an empty session skips the loop.
  for (size_t i = events.size(); i-- > 0;) {
    const SessionItem& item = events[i].item;
    if (item.if_assistant()) return false;
    if (const auto* result = item.if_tool_result(); result && result->tool_call_id == tool_call_id)
      return true;
  }
  return false;
}

}  // namespace

// Runs one decoded call, or takes over the action it produced when it ran ahead, and lets
// run_tool_action turn that into an outcome. If anything throws, a program that left a trace gets
// an error result that keeps the trace, and the exception then goes on to the caller.
async::Async<ToolCallOutcome> AgentLoop::execute_tool_call(
    Session current, const deepseek::ChatResponse& reply, int32_t index,
    const deepseek::ToolCall& call, agent_tool::AgentToolCall parsed, int64_t recorded_chars,
    bool last_step, std::optional<agent_tool::ToolAction> prefetched) {
  // Without goal_tool set, a call named "goal" takes the ordinary path below.
  if (parsed.name == "goal" && goal_cadence.goal_tool) {
    co_return co_await handle_goal_tool_call(std::move(current), call, parsed);
  }
  // Whatever a script left in the slots before this call is not this call's.
  tools.take_program_trace();
  tools.take_program_output();
  // The exception is held here because C++ does not allow co_await inside a catch handler, and
  // recording the partial result has to await.
  std::exception_ptr failure;
  std::optional<ToolCallOutcome> outcome;
  try {
    agent_tool::ToolAction action;
    if (prefetched) {
      action = std::move(*prefetched);
    } else {
      action = co_await agent_tool::execute_tool_call(parsed, tools);
    }
    // Inside the try block, so a failure while recording or waiting is handled like a failure of
    // the tool. By then current has been moved away, which is why the code below works from
    // session.
    outcome = co_await run_tool_action(std::move(current), reply, index, call, parsed,
                                       recorded_chars, last_step, std::move(action));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    tools.take_program_trace();
    tools.take_program_output();
    co_return std::move(*outcome);
  }
  // A call that left no trace gets no result here; its exception is just passed on.
  std::optional<agent_tool::Json> trace = tools.take_program_trace();
  // The session may have moved on since the call began; a call that already has its result
  // keeps it alone.
  if (trace && !has_result_for(session, call.id)) {
    std::optional<agent_tool::ProgramOutput> output = tools.take_program_output();
    std::string text = "programmatic tool call interrupted or failed";
    std::vector<halyard_protocol::Image> images;
    // Whatever the program had printed follows the fixed text directly, with no separator, and its
    // images go along.
    if (output) {
      text += output->text;
      images = std::move(output->images);
    }
    auto record = [&]() -> async::Async<void> {
      try {
        co_await record_tool_result(session, call.id, parsed.name, std::move(text),
                                    std::move(images), true, std::nullopt, std::move(trace));
      } catch (const std::exception&) {
        // The call's failure is what the caller hears about.
      }
    };
    // The failure may itself be a cancellation. Without this protection the append could be cut
    // short and the trace lost.
    co_await async::protect_from_cancel(record);
  }
  // The output slot may still be full here, as it is read above only when a trace was recorded.
  tools.take_program_trace();
  tools.take_program_output();
  std::rethrow_exception(failure);
}

// Turns an action into a session change and tells the batch loop what to do next. Ordinary output
// is recorded and the batch goes on. Waiting and finishing have their own methods, and an abort
// ends the turn.
async::Async<ToolCallOutcome> AgentLoop::run_tool_action(
    Session current, const deepseek::ChatResponse& reply, int32_t index,
    const deepseek::ToolCall& call, const agent_tool::AgentToolCall& parsed, int64_t recorded_chars,
    bool last_step, agent_tool::ToolAction action) {
  if (agent_tool::ToolOutput* output = action.if_output()) {
    std::string text;
    std::vector<halyard_protocol::Image> images;
    bool is_error = output->is_error;
    // The whole output is replaced, its text included, when the route cannot take images. The
    // model then sees an error instead of a result with its pictures silently missing.
    if (!output->images.empty() && !client.supports_image_input()) {
      text = "error: this model route does not support image tool results";
      is_error = true;
    } else {
      // Clamped before recording so that the event logged below shows the same text as the session
      // item.
      text = clamp_tool_result_content(output->text);
      images = output->images;
    }
    current = co_await record_tool_result(std::move(current), call.id, parsed.name, text,
                                          std::move(images), is_error, output->brief, output->data);
    plan_cadence.record_plan_success(parsed, *output);
    log_tool_result(call.id, parsed.name, is_error, text, output->brief);
    co_return ToolCallOutcome{ToolCallOutcome::Kind::Recorded, std::move(current)};
  }
  // An action that is not an output is taken to be a control; the dereference depends on that.
  agent_tool::ToolControl control = *action.if_control();
  if (auto* wait = std::get_if<agent_tool::ToolControl::WaitJobs>(&control.value)) {
    co_return co_await wait_jobs_call(std::move(current), reply, call, parsed, last_step,
                                      std::move(wait->job_ids));
  }
  if (auto* finish = std::get_if<agent_tool::ToolControl::Finish>(&control.value)) {
    co_return co_await finish_call(std::move(current), reply, index, call, parsed, recorded_chars,
                                   last_step, std::move(finish->answer));
  }
  // Abort is the one kind left after the two checks above. For any other kind std::get would
  // throw.
  std::string reason = std::get<agent_tool::ToolControl::Abort>(control.value).reason;
  // Appended directly, without record_tool_result, so no tool message is queued: the turn ends
  // here and sends no further request.
  agent_session::ToolResult aborted(
      call.id, parsed.name,
      halyard_protocol::Content::text_only(clamp_tool_result_content("aborted: " + reason)), true);
  current = co_await append(std::move(current), std::move(aborted));
  current = co_await flush_goal_tombstone(std::move(current));
  SessionItem terminal{agent_session::TurnTerminal::aborted(reason)};
  // The terminal item goes last, after the call's result and the goal flush, so that it closes the
  // turn in the session.
  current = co_await append(std::move(current), std::move(terminal));
  emit(Event::AgentAborted{reason});
  co_return ToolCallOutcome{ToolCallOutcome::Kind::Ended, std::move(current)};
}

// Waits for background jobs and records the answer as the call's result. A refused or failed wait
// is also recorded, as an error, so the model can react to it in the next step; only cancellation
// leaves by exception.
async::Async<ToolCallOutcome> AgentLoop::wait_jobs_call(
    Session current, const deepseek::ChatResponse& reply, const deepseek::ToolCall& call,
    const agent_tool::AgentToolCall& parsed, bool last_step, std::vector<std::string> job_ids) {
  std::string text;
  // Starts as true so that the refusals and the failed wait need not set it; only a completed wait
  // clears it.
  bool is_error = true;
  if (reply.tool_calls.size() != 1) {
    text = "error: job_wait must be called alone in its tool batch";
  } else if (last_step || at_context_share(reply.usage.total_tokens, 70)) {
    text = "error: cannot wait without budget for another model step";
  } else {
    bool cancelled = false;
    try {
      text = co_await wait_for_jobs(std::move(job_ids));
      is_error = false;
    } catch (const async::Cancelled&) {
      // Just noted here, because the recording below awaits and cannot be done inside the handler.
      cancelled = true;
    } catch (const std::exception& error) {
      text = "error: " + agent_tool::one_line(error);
    }
    if (cancelled) {
      // Separates a cancellation of this task from a Cancelled that came out of the wait for some
      // other reason. A result is written only in the first case, but Cancelled is thrown onward
      // in both.
      if (async::is_being_cancelled()) {
        auto record = [&]() -> async::Async<void> {
          try {
            std::string cancelled_text = "job_wait cancelled";
            co_await record_tool_result(std::move(current), call.id, parsed.name,
                                        std::move(cancelled_text), {}, true);
          } catch (const std::exception&) {
            // The cancellation goes on regardless.
          }
        };
        // This task is already being cancelled, so an unprotected await could stop before the
        // result is stored.
        co_await async::protect_from_cancel(record);
      }
      throw async::Cancelled{};
    }
  }
  current = co_await record_tool_result(std::move(current), call.id, parsed.name, std::move(text),
                                        {}, is_error);
  co_return ToolCallOutcome{ToolCallOutcome::Kind::Recorded, std::move(current)};
}

// Records the finish result, closes the calls after it, and then decides whether the turn may
// really end. Steers that came in meanwhile are looked at first, then an open goal; only when
// neither holds the turn does finish_turn run.
async::Async<ToolCallOutcome> AgentLoop::finish_call(Session current,
                                                     const deepseek::ChatResponse& reply,
                                                     int32_t index, const deepseek::ToolCall& call,
                                                     const agent_tool::AgentToolCall& parsed,
                                                     int64_t recorded_chars, bool last_step,
                                                     std::string answer) {
  std::string finished = "finished: " + answer;
  current =
      co_await record_tool_result(std::move(current), call.id, parsed.name, std::move(finished));
  std::span<const deepseek::ToolCall> rest(reply.tool_calls);
  std::string note(finish_skip_note);
  // Calls after the finish are not run but still get a result each. With three calls and the
  // finish at index 1, the span holds just call 2; when the finish is the last call, the span is
  // empty.
  current = co_await close_skipped_tool_calls(std::move(current), rest.subspan(index + 1),
                                              std::move(note));
  std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
  if (!steers.empty()) {
    // With the context nearly full there is no room to continue, so the steers are handed to the
    // yield instead of being applied.
    if (at_soft_context_ceiling(reply.usage, recorded_chars)) {
      current = co_await yield_at_context_ceiling(std::move(current), std::move(steers));
      co_return ToolCallOutcome{ToolCallOutcome::Kind::Ended, std::move(current)};
    }
    current = co_await apply_steer_inputs(std::move(current), std::move(steers));
    co_return ToolCallOutcome{ToolCallOutcome::Kind::Continue, std::move(current)};
  }
  bool goal_open = goal_cadence.goal && !goal_cadence.assessed;
  // A goal check needs another model step for its reply. On the last step it is skipped and the
  // turn finishes, even if the goal is still open.
  if (!last_step && (goal_open || goal_cadence.pending_review)) {
    FinishOutcome outcome = co_await continue_into_goal_check(
        std::move(current), reply.usage, recorded_chars, std::move(answer), true, std::nullopt);
    co_return std::move(outcome).to_tool_call_outcome();
  }
  FinishOutcome outcome = co_await finish_turn(std::move(current), std::move(answer), reply.usage,
                                               recorded_chars, std::nullopt, true);
  co_return std::move(outcome).to_tool_call_outcome();
}

namespace {

using Run = std::vector<std::pair<int32_t, agent_tool::AgentToolCall>>;

// Runs of two or more consecutive concurrent-capable calls with decodable arguments, up to the
// first control call.
std::vector<Run> concurrent_runs(const agent_tool::Tools& tools,
                                 const deepseek::ChatResponse& reply) {
  // Each entry keeps the call's position in the reply. With calls A, A, B, A, where only A is
  // concurrent, the result is one run of positions 0 and 1; the lone call at 3 is dropped, since
  // running it ahead gains nothing.
  std::vector<Run> runs;
  Run current;
  auto close = [&] {
    if (current.size() >= 2) runs.push_back(std::move(current));
    // Needed in both cases: it drops a run that was too short, and it puts the moved-from vector
    // back into a known empty state.
    current.clear();
  };
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const deepseek::ToolCall& call = reply.tool_calls[i];
    const agent_tool::AgentToolDefinition* tool = tools.find(call.name);
    if (!tool || !tool->concurrent) {
      close();
      // A control call can end the turn or the batch, so nothing behind it may run early. An
      // unknown tool merely splits the run.
      if (tool && tool->control) break;
      continue;
    }
    // The run gathered so far is kept, as close() is called once more after the loop.
    if (tool->control) break;
    try {
      current.emplace_back(int32_t(i), agent_tool::AgentToolCall(call));
    } catch (const std::exception&) {
      // The bad call is left for handle_tool_calls, which decodes it again and records the error.
      close();
    }
  }
  close();
  return runs;
}

async::Async<void> run_ahead(agent_tool::AgentToolCall call, agent_tool::Tools tools,
                             std::optional<agent_tool::ToolAction>* slot) {
  *slot = co_await agent_tool::execute_tool_call(std::move(call), std::move(tools));
}

async::Async<void> spawn_run(async::TaskGroup<void>& group, const Run& run,
                             const agent_tool::Tools& tools,
                             std::vector<std::optional<agent_tool::ToolAction>>& actions) {
  for (const auto& [position, call] : run) {
    // The slots are sized before the group starts and must not be resized while it runs, because
    // the tasks hold pointers into the vector. Each task writes its own slot, so no lock is
    // needed.
    std::optional<agent_tool::ToolAction>* slot = &actions[size_t(position)];
    // The call and the tools are copied into the lambda, and again into run_ahead's by-value
    // parameters, so the running task does not depend on the loop variables.
    group.spawn_bg([call, tools, slot]() { return run_ahead(call, tools, slot); });
  }
  // Only makes this function a coroutine. The tasks may still be running at this point; the
  // enclosing task group is what waits for them.
  co_return;
}

}  // namespace

// Runs the eligible runs one after another, with the calls inside a run in parallel, and returns
// the actions by call position. Nothing is recorded here.
async::Async<std::map<int32_t, agent_tool::ToolAction>> AgentLoop::prefetch_concurrent_results(
    const deepseek::ChatResponse& reply) {
  std::map<int32_t, agent_tool::ToolAction> results;
  std::vector<std::optional<agent_tool::ToolAction>> actions(reply.tool_calls.size());
  for (const Run& run : concurrent_runs(tools, reply)) {
    // Assumes the worst, that every call before the last one returns a result of full cap size.
    // With a cap of 10, last position 3, 50 tokens used and a headroom of 20, the sum is 100; a
    // window of 100 leaves the run out, a window of 101 lets it go ahead.
    int64_t last = run.back().first;
    if (last * tool_result_cap + reply.usage.total_tokens + next_call_headroom_tokens >=
        context_window())
      continue;
    auto body = [&](async::TaskGroup<void>& group) {
      return spawn_run(group, run, tools, actions);
    };
    co_await async::with_task_group<void>(body);
  }
  // Calls that did not run ahead have an empty slot and so no entry in the map.
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i]) results.emplace(int32_t(i), std::move(*actions[i]));
  }
  co_return results;
}

// Records the reply, then walks its calls in order so that results are written in call order, even
// for calls that ran in parallel. Before each call it checks that the context has room; if not,
// the remaining calls are closed with notes.
async::Async<ToolBatchOutcome> AgentLoop::handle_tool_calls(Session current,
                                                            const deepseek::ChatResponse& reply,
                                                            bool last_step) {
  // Must come before any result, because has_result_for searches back only to the newest assistant
  // message.
  current = co_await record_assistant(std::move(current), reply, reply.tool_calls);
  const std::vector<deepseek::ToolCall>& calls = reply.tool_calls;
  const int32_t count = int32_t(calls.size());
  // A run starts when the batch reaches its first call, so no call runs before an earlier call
  // that is not part of the run has run and been recorded.
  std::vector<Run> runs = concurrent_runs(tools, reply);
  size_t next_run = 0;
  std::vector<std::optional<agent_tool::ToolAction>> actions(calls.size());
  std::vector<bool> ran_ahead(calls.size(), false);
  int64_t recorded_chars = 0;
  // The loop has no end condition and leaves through the returns. The end of the batch is tested
  // before the room for a next call, so a batch whose last result fills the context is not treated
  // as having skipped calls.
  for (int32_t position = 0;; ++position) {
    if (position == count) {
      auto kind = at_soft_context_ceiling(reply.usage, recorded_chars)
                      ? ToolBatchOutcome::Kind::AtCeiling
                      : ToolBatchOutcome::Kind::Continue;
      co_return ToolBatchOutcome{kind, std::move(current)};
    }
    if (!next_call_fits(reply.usage, recorded_chars)) {
      // The session is copied here, not moved, because it is still needed below when nothing could
      // be salvaged.
      std::optional<ToolBatchOutcome> salvaged = co_await salvage_control_calls_at_ceiling(
          current, reply, position, recorded_chars, last_step);
      if (salvaged) co_return std::move(*salvaged);
      for (int32_t i = position; i < count; ++i) {
        // Closed one at a time because the note can differ. If calls 0 to 2 ran ahead and the
        // result of call 0 used up the room, calls 1 and 2 are told that they had effects, while
        // call 3 gets the plain skip note.
        std::string note(ran_ahead[size_t(i)] ? kCeilingRanNote : ceiling_skip_note);
        std::span<const deepseek::ToolCall> one(&calls[size_t(i)], 1);
        current = co_await close_skipped_tool_calls(std::move(current), one, std::move(note));
      }
      co_return ToolBatchOutcome{ToolBatchOutcome::Kind::AtCeiling, std::move(current)};
    }
    if (next_run < runs.size() && runs[next_run].front().first == position) {
      // The run is used up even if it turns out not to fit below; its calls are then executed one
      // by one as the loop reaches them.
      const Run& run = runs[next_run++];
      // Positions count from the start of the batch, so the estimate also covers calls ahead of
      // the run. For a run at positions 2 to 4 it allows for four full results.
      int64_t last = run.back().first;
      if (last * tool_result_cap + reply.usage.total_tokens + next_call_headroom_tokens <
          context_window()) {
        auto body = [&](async::TaskGroup<void>& group) {
          return spawn_run(group, run, tools, actions);
        };
        co_await async::with_task_group<void>(body);
        for (const auto& entry : run)
          ran_ahead[size_t(entry.first)] = true;
      }
    }
    const deepseek::ToolCall& call = calls[size_t(position)];
    std::optional<agent_tool::AgentToolCall> parsed;
    std::string decode_error;
    try {
      parsed.emplace(call);
    } catch (const std::exception& error) {
      decode_error = agent_tool::one_line(error);
    }
    if (!parsed) {
      std::string text = "error: " + decode_error;
      // An undecodable call still gets a result, under the name the model gave it, and the batch
      // goes on with the next call.
      current = co_await record_tool_result(std::move(current), call.id, call.name, std::move(text),
                                            {}, true);
      emit(Event::ToolCallDecodeError{call.id, call.name, decode_error});
      continue;
    }
    // The slot is empty unless the call ran ahead; execute_tool_call then runs the tool now.
    ToolCallOutcome outcome =
        co_await execute_tool_call(std::move(current), reply, position, call, std::move(*parsed),
                                   recorded_chars, last_step, std::move(actions[size_t(position)]));
    switch (outcome.kind) {
      case ToolCallOutcome::Kind::Recorded:
        // Read before the session is moved out below. The sum feeds the room checks for the calls
        // that follow.
        recorded_chars += recorded_result_chars(outcome.session);
        current = std::move(outcome.session);
        break;
      // Comes from a finish that was overtaken by a steer or a goal check. finish_call has already
      // closed the later calls, so returning at once leaves none without a result.
      case ToolCallOutcome::Kind::Continue:
        co_return ToolBatchOutcome{ToolBatchOutcome::Kind::Continue, std::move(outcome.session)};
      case ToolCallOutcome::Kind::Ended:
        co_return ToolBatchOutcome{ToolBatchOutcome::Kind::Ended, std::move(outcome.session)};
    }
  }
}

}  // namespace agent

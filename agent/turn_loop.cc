/*
 * Drives a user turn as a loop of model steps. run wraps run_steps and, when a step throws, has
 * the session sealed before the error goes on. Each step prepares the session, calls the model and
 * then branches: a reply without tool calls leads to steering, a job nudge, a goal check or the
 * finish, and one with tool calls leads to the batch or to the context-ceiling path. Two views of
 * the conversation advance side by side: the stored Session, replaced by each append, and
 * messages, the form sent to the model.
 */
#include "agent/turn_loop.h"

#include "agent_session/compact.h"
#include "agent_session/messages.h"
#include "agent_tool/bdlx/ahead.h"
#include "async/coroutine.h"
#include "halyard_protocol/emit.h"

namespace agent {

using halyard_protocol::Event;
using halyard_protocol::emit::emit;

namespace {

std::vector<std::string> job_ids_of(const agent_tool::Tools& tools) {
  std::vector<std::string> ids;
  // A tool set without a job runtime counts as having no jobs.
  if (!tools.jobs()) return ids;
  for (const auto& job : tools.jobs()->list())
    ids.push_back(job.id);
  return ids;
}

// The name alone is not enough: a tool called "goal" that is not a control tool gives false.
bool has_control_goal_tool(const agent_tool::Tools& tools) {
  const agent_tool::AgentToolDefinition* goal = tools.find("goal");
  return goal != nullptr && goal->control;
}

}  // namespace

// Filled by position, so the order must follow the fields of the protocol struct.
halyard_protocol::Usage wire_usage(const deepseek::Usage& usage) {
  return {usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
          usage.prompt_cache_hit_tokens, usage.prompt_cache_miss_tokens};
}

std::optional<std::string> optional_reasoning_content(const deepseek::ChatResponse& reply) {
  if (reply.reasoning_content.empty()) return std::nullopt;
  return reply.reasoning_content;
}

// Empty texts emit nothing, but usage is emitted even for a reply made of tool calls alone. The
// result refers to the argument and must not outlive it.
const deepseek::ChatResponse& log_and_reasoning_content(const deepseek::ChatResponse& reply) {
  if (!reply.reasoning_content.empty()) emit(Event::ReasoningMessage{reply.reasoning_content});
  if (!reply.content.empty()) emit(Event::AssistantMessage{reply.content});
  emit(Event::Usage{wire_usage(reply.usage)});
  return reply;
}

// Members are initialised in the order of their declaration. The encoded messages and the goal
// cadence read the session parameter before the session member moves from it, and this->tools is
// used because the parameter of that name has already been moved from. Reordering the fields could
// break either.
AgentLoop::AgentLoop(agent_runtime::AgentRuntime& runtime, deepseek::client::Client client,
                     deepseek::client::Client summary_client, agent_tool::Tools tools,
                     AppendItem append_item, Session session,
                     std::optional<GoalMetGate> goal_met_gate, Summarizer summarize)
    : runtime(runtime),
      client(std::move(client)),
      summary_client(std::move(summary_client)),
      tools(std::move(tools)),
      known_job_ids(job_ids_of(this->tools)),
      append_item(std::move(append_item)),
      messages(session.chat_messages()),
      tool_forms(this->tools.function_tools()),
      plan_cadence(this->tools.find("plan") != nullptr),
      goal_cadence(session, has_control_goal_tool(this->tools)),
      goal_met_gate(std::move(goal_met_gate)),
      session(std::move(session)),
      summarize(summarize ? std::move(summarize)
                          : Summarizer(agent_session::compact::generate_compaction_summary)) {}

async::Async<Session> AgentLoop::run(Session start, int32_t max_steps) {
  // Gives the sealing step a session even if the first step throws; append keeps it current from
  // then on.
  session = start;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_return co_await run_steps(std::move(start), max_steps);
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // The terminal of an unwinding turn is written even while the turn is being cancelled.
  auto seal = [this, failure] { return seal_unwinding_turn(failure); };
  co_await async::protect_from_cancel(seal);
  // After a cancellation failure is null, which rethrow_exception does not accept, so a new
  // Cancelled is thrown. The sealing step received the same null pointer.
  if (cancelled) throw async::Cancelled{};
  std::rethrow_exception(failure);
}

async::Async<Session> AgentLoop::run_steps(Session current, int32_t max_steps) {
  int32_t step = 0;
  while (true) {
    // Checked before the model is called, so a limit of 0 ends the turn without a request. The
    // goal tombstone is flushed first, which leaves the terminal as the newest item.
    if (step >= max_steps) {
      current = co_await flush_goal_tombstone(std::move(current));
      SessionItem terminal{agent_session::TurnTerminal::max_steps_exhausted()};
      current = co_await append(std::move(current), std::move(terminal));
      emit(Event::MaxStepsExhausted{});
      co_return current;
    }
    current = co_await prepare_step(std::move(current));
    deepseek::ChatResponse reply = co_await chat(step);
    // With max_steps 3, steps 0 and 1 give false and step 2 gives true, as 2 + 1 >= 3.
    bool last_step = int64_t(step) + 1 >= max_steps;
    if (reply.tool_calls.empty()) {
      std::optional<Session> ended =
          co_await reply_without_tool_calls(current, reply, step, max_steps);
      if (ended) co_return std::move(*ended);
      ++step;
      continue;
    }
    // Any tool call restarts the count, so the cap applies only to nudges answered in a row
    // without one.
    background_nudges = 0;
    ToolBatchOutcome outcome{ToolBatchOutcome::Kind::Continue, current};
    // The hard ceiling is 80 percent: in a window of 1000 tokens, 800 used gives 80000 >= 80000
    // and the batch is not run as usual. The reply is recorded with its calls, and if no control
    // call can be salvaged, the calls are closed with a note, because the chat API expects a
    // result for each recorded call.
    if (at_hard_context_ceiling(reply.usage)) {
      current = co_await record_assistant(std::move(current), reply, reply.tool_calls);
      std::optional<ToolBatchOutcome> salvaged =
          co_await salvage_control_calls_at_ceiling(current, reply, 0, 0, last_step);
      if (!salvaged) {
        std::string note(ceiling_skip_note);
        current = co_await close_skipped_tool_calls(std::move(current), reply.tool_calls,
                                                    std::move(note));
        std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
        co_return co_await yield_at_context_ceiling(std::move(current), std::move(steers));
      }
      outcome = std::move(*salvaged);
    } else {
      outcome = co_await handle_tool_calls(std::move(current), reply, last_step);
    }
    switch (outcome.kind) {
      case ToolBatchOutcome::Kind::Continue:
        current = std::move(outcome.session);
        ++step;
        break;
      case ToolBatchOutcome::Kind::Ended:
        co_return std::move(outcome.session);
      case ToolBatchOutcome::Kind::AtCeiling: {
        // Steers still waiting are taken along into the yield, so they are not left in the queue
        // when the turn ends.
        std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
        co_return co_await yield_at_context_ceiling(std::move(outcome.session), std::move(steers));
      }
    }
  }
}

// Steering first, then the background-job nudge, then the goal check or the finish. Gives the
// session to return when the turn ended, or nothing when it goes on with `session`.
async::Async<std::optional<Session>> AgentLoop::reply_without_tool_calls(
    Session& current, const deepseek::ChatResponse& reply, int32_t step, int32_t max_steps) {
  std::vector<agent_runtime::SteerInput> steers = co_await runtime.pending_steers();
  if (!steers.empty()) {
    current = co_await record_assistant(std::move(current), reply);
    // The soft ceiling is 70 percent, so 700 of 1000 tokens is enough. The steers then go into the
    // yield instead of starting another step.
    if (at_soft_context_ceiling(reply.usage)) {
      co_return co_await yield_at_context_ceiling(std::move(current), std::move(steers));
    }
    current = co_await apply_steer_inputs(std::move(current), std::move(steers));
    co_return std::nullopt;
  }
  bool more_steps = int64_t(step) + 1 < max_steps;
  // A model that keeps answering job notices without calling a tool is not nudged forever.
  bool may_nudge = more_steps && background_nudges < max_background_nudges;
  if (may_nudge && !at_soft_context_ceiling(reply.usage) && background_finish_notice()) {
    current = co_await record_assistant(std::move(current), reply);
    // Recording suspends, so the state may have changed since the test above. New steers take
    // precedence, and the notice is asked for again; if it is gone, the turn goes on without
    // counting a nudge.
    steers = co_await runtime.pending_steers();
    if (!steers.empty()) {
      current = co_await apply_steer_inputs(std::move(current), std::move(steers));
    } else if (std::optional<std::string> notice = background_finish_notice()) {
      current = co_await append_runtime_notice(std::move(current), std::move(*notice));
      ++background_nudges;
    }
    co_return std::nullopt;
  }
  std::optional<std::string> reasoning = optional_reasoning_content(reply);
  FinishOutcome outcome{FinishOutcome::Kind::Ended, current};
  // The nudge cap bounds the job notices only: a standing goal is still assessed after it.
  if (more_steps && goal_cadence.goal && !goal_cadence.assessed) {
    // A goal check needs a further step for the model to answer, so it is skipped on the last step
    // and once the goal has been assessed. The 0 is the size of the batch results, of which there
    // are none, and false says that the reply is not recorded yet.
    outcome = co_await continue_into_goal_check(std::move(current), reply.usage, 0, reply.content,
                                                false, std::move(reasoning));
  } else {
    outcome = co_await finish_turn(std::move(current), reply.content, reply.usage, 0,
                                   std::move(reasoning), false);
  }
  // Either call may ask to continue, finish_turn included; the loop then goes on with the session
  // it gave back.
  if (outcome.kind == FinishOutcome::Kind::Ended) co_return std::move(outcome.session);
  current = std::move(outcome.session);
  co_return std::nullopt;
}

async::Async<deepseek::ChatResponse> AgentLoop::chat(int32_t step) {
  // Steps count from 0 inside the loop and from 1 in the event.
  emit(Event::AgentStep{step + 1});
  // Lives in this frame and is passed by pointer, which holds because the call is awaited before
  // the frame ends.
  deepseek::client::StreamHandler handler{
      [](std::string piece) -> async::Async<void> {
        if (!piece.empty()) emit(Event::AssistantDelta{std::move(piece)});
        co_return;
      },
      [](std::string piece) -> async::Async<void> {
        if (!piece.empty()) emit(Event::ReasoningDelta{std::move(piece)});
        co_return;
      },
      [](int32_t attempt, int32_t max_attempts, std::string reason) {
        emit(Event::StreamRetry{attempt, max_attempts, std::move(reason)});
      },
      [] { agent_tool::bdlx::while_model_answers(); },
      [] { agent_tool::bdlx::model_starts_answering(); }};
  deepseek::ChatResponse reply =
      co_await client.chat(messages, tool_forms, std::nullopt, std::nullopt, &handler);
  // Held here until append attaches it to the assistant message that records this reply.
  pending_usage = reply.usage;
  log_and_reasoning_content(reply);
  co_return reply;
}

// Without calls, none are recorded, even if the reply has some. The session is stored first, so if
// that throws, messages does not get an entry that the session lacks.
async::Async<Session> AgentLoop::record_assistant(
    Session current, const deepseek::ChatResponse& reply,
    std::optional<std::vector<deepseek::ToolCall>> calls) {
  std::optional<std::string> reasoning = optional_reasoning_content(reply);
  std::vector<deepseek::ToolCall> recorded =
      calls ? std::move(*calls) : std::vector<deepseek::ToolCall>{};
  agent_session::AssistantMessage message(reply.content, recorded, reasoning);
  current = co_await append(std::move(current), std::move(message));
  messages.push_back({deepseek::Role::assistant(), deepseek::Content::of_text(reply.content),
                      std::move(recorded), std::move(reasoning)});
  co_return current;
}

async::Async<Session> AgentLoop::append(Session current, SessionItem item) {
  if (const auto* assistant = item.if_assistant();
      assistant && pending_usage && !assistant->replayed()) {
    // The exchange clears the pending usage, so one reply's tokens are attached to one message
    // only. Replayed assistant messages leave it pending.
    auto usage =
        agent_session::TokenUsage::from_deepseek(*std::exchange(pending_usage, std::nullopt));
    item = SessionItem(assistant->with_usage(usage));
  }
  auto storing = append_item(std::move(current), std::move(item));
  // The member mirrors the latest stored value, because the callers' own copies are lost when an
  // exception unwinds and sealing needs one.
  session = co_await std::move(storing);
  co_return session;
}

// Changes the model's view only; storing the matching item is left to the caller.
void AgentLoop::push_user_message(const halyard_protocol::Content& content) {
  messages.push_back(
      {deepseek::Role::user(), deepseek::Content{agent_session::to_deepseek_parts(content)}});
}

// Encodes the whole session again instead of adding to the existing view, so whatever messages
// held before is dropped.
void AgentLoop::rebuild_messages(const Session& current) {
  messages = deepseek::EncodedMessages(current.chat_messages());
}

}  // namespace agent

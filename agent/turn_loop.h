// One user turn of the agent, from the stored prompt to a terminal item in the session: model
// steps with streaming, tool-call batches, reminders, steering, goal checks, the context
// ceiling and job waits.
//
// Every operation that records anything takes the current session value and returns the new
// one, and records through AgentLoop::append, the one caller of the host's persistence callback.
// Hosts read how a turn ended from Session::last_terminal of the returned session; when run
// raises, the error is what counts, not the newest terminal.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_session/session.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/goal/goal.h"
#include "agent_tool/tools.h"
#include "async/async.h"
#include "deepseek/chat.h"
#include "deepseek/client.h"
#include "deepseek/response.h"
#include "halyard_protocol/run.h"

namespace agent {

using agent_session::Session;
using agent_session::SessionItem;

// The step budget of a turn whose host sets no limit.
inline constexpr int32_t unbounded_max_steps = 2'147'483'647;

inline constexpr int64_t tool_result_cap = 60'000;
inline constexpr std::string_view tool_result_truncation_marker =
    "\n[truncated: result exceeded the 60000-char cap]";
// The marker states the cap in digits; this keeps the two from drifting apart.
static_assert([] {
  std::string digits;
  for (int64_t n = tool_result_cap; n > 0; n /= 10)
    digits.insert(digits.begin(), char('0' + n % 10));
  return tool_result_truncation_marker.find(digits + "-char cap") != std::string_view::npos;
}());
// The tokens the fit test keeps free below the context window for the next model call; the
// prefetch budget of a concurrent run keeps the same.
inline constexpr int64_t next_call_headroom_tokens = 76'384;
inline constexpr std::string_view ceiling_skip_note =
    "skipped: the turn is yielding at the context ceiling; re-issue after the checkpoint if "
    "still needed";
inline constexpr std::string_view finish_skip_note =
    "skipped: an earlier finish tool call ended the batch before this call ran";
inline constexpr std::string_view context_yield_checkpointed =
    "[context ceiling] This turn reached the model's context window and was checkpointed. The "
    "work is not necessarily complete \u2014 continue it in a new turn, which starts from the "
    "checkpoint summary.";
inline constexpr std::string_view context_yield_uncompacted =
    "[context ceiling] This turn reached the model's context window; the checkpoint attempt "
    "failed, so the turn ended uncompacted. Continue in a new turn \u2014 its pressure retries "
    "the checkpoint.";
// After this many background-job notices in a row answered without a tool call, the turn ends
// as on its last step instead of nudging again.
inline constexpr int32_t max_background_nudges = 3;

// The host's persistence callback: stores one item and returns the new session value.
using AppendItem = std::function<async::Async<Session>(Session, SessionItem)>;
// The host's audit of a goal claimed as met: a notice text for the model, or nothing.
using GoalMetGate = std::function<async::Async<std::optional<std::string>>(
    std::string goal, std::optional<agent_session::GoalBaseline> baseline)>;
// Writes the checkpoint summary of a session with the summary client.
using Summarizer =
    std::function<async::Async<std::string>(const deepseek::client::Client&, Session)>;

// The tool result text capped at 60,000 UTF-16 units, never splitting a surrogate pair.
std::string clamp_tool_result_content(std::string text);
// Emits "tool_result".
void log_tool_result(const std::string& tool_call_id, const std::string& tool_name, bool is_error,
                     const std::string& content, const std::optional<std::string>& brief);
// The UTF-16 length of the tool result the session ends with; 0 for any other last item.
int64_t recorded_result_chars(const Session& session);
halyard_protocol::Usage wire_usage(const deepseek::Usage& usage);
std::optional<std::string> optional_reasoning_content(const deepseek::ChatResponse& reply);
// Emits "reasoning_message", "assistant_message" and "usage" for a reply.
const deepseek::ChatResponse& log_and_reasoning_content(const deepseek::ChatResponse& reply);

std::string plan_reminder_text(const std::optional<std::string>& plan);
std::string goal_reminder_text(std::string_view goal, bool goal_tool);
std::string goal_check_text(std::string_view goal, bool goal_tool);
// The text after the last " FAILED: ", without one closing ")"; the text unchanged without one.
std::string goal_decode_failure_message(std::string_view text);
// The notice queued for the turn when a background job ends.
std::string background_notice_text(const agent_tool::bgjobs::BgJobSnapshot& job);

struct PlanCadence {
  bool enabled = false;
  int32_t requests_since_plan = 0;
  std::optional<std::string> current_plan;
  bool reminded_without_plan = false;

  explicit PlanCadence(bool enabled = false) : enabled(enabled) {}
  void record_model_request() {
    if (enabled) ++requests_since_plan;
  }
  bool should_remind() const {
    return enabled && requests_since_plan >= 50 && (current_plan || !reminded_without_plan);
  }
  void record_reminder() {
    requests_since_plan = 0;
    if (!current_plan) reminded_without_plan = true;
  }
  std::string reminder_text() const { return plan_reminder_text(current_plan); }
  void record_plan_success(const agent_tool::AgentToolCall& call,
                           const agent_tool::ToolOutput& output);
};

struct GoalMarkerChange {
  struct Unchanged {};
  struct Blocked {
    std::string reason;
  };
  struct Unblocked {};
  std::variant<Unchanged, Blocked, Unblocked> value;
};

struct PendingGoalReview {
  std::string goal;
  std::optional<agent_session::GoalBaseline> baseline;
};

struct GoalCadence {
  bool goal_tool = false;
  std::optional<std::string> goal;
  bool reminder_due = false;
  bool assessed = false;
  bool blocked = false;
  GoalMarkerChange pending_marker;
  bool tombstone_pending = false;
  std::optional<PendingGoalReview> pending_review;

  GoalCadence() = default;
  GoalCadence(const Session& session, bool goal_tool);

  void record_reminder() { reminder_due = false; }
  // Follows a goal marker carried by a steer notice; may emit "goal_updated".
  void observe_notice(std::string_view text);
  void record_goal_met();
  void record_goal_continuing();
  void record_goal_blocked(std::string reason);
  void record_finish_check() {
    reminder_due = false;
    assessed = true;
  }
};

// A goal status, or the message of why the arguments are not one.
std::variant<agent_tool::goal::GoalStatus, std::string> decode_goal_status(
    const agent_tool::Json& arguments);

struct ToolCallOutcome {
  enum class Kind { Recorded, Continue, Ended };
  Kind kind;
  Session session;
};

struct FinishOutcome {
  enum class Kind { Ended, Continue };
  Kind kind;
  Session session;

  ToolCallOutcome to_tool_call_outcome() && {
    return {kind == Kind::Ended ? ToolCallOutcome::Kind::Ended : ToolCallOutcome::Kind::Continue,
            std::move(session)};
  }
};

struct ToolBatchOutcome {
  enum class Kind { Continue, Ended, AtCeiling };
  Kind kind;
  Session session;
};

struct Checkpoint {
  Session session;
  bool compacted = false;
};

class AgentLoop {
 public:
  AgentLoop(agent_runtime::AgentRuntime& runtime, deepseek::client::Client client,
            deepseek::client::Client summary_client, agent_tool::Tools tools,
            AppendItem append_item, Session session, std::optional<GoalMetGate> goal_met_gate = {},
            Summarizer summarize = {});

  agent_runtime::AgentRuntime& runtime;
  deepseek::client::Client client;
  deepseek::client::Client summary_client;
  agent_tool::Tools tools;
  std::vector<std::string> known_job_ids;
  AppendItem append_item;
  // The model's view of the session, each message written in request form once.
  deepseek::EncodedMessages messages;
  // The tool list in request form, written once for the tool set.
  deepseek::EncodedTools tool_forms;
  PlanCadence plan_cadence;
  GoalCadence goal_cadence;
  std::optional<GoalMetGate> goal_met_gate;
  Session session;
  std::optional<deepseek::Usage> pending_usage;
  Summarizer summarize;
  // Background-job notices in a row that the model answered without a tool call.
  int32_t background_nudges = 0;

  // Runs the turn; see the file comment for how it ended.
  async::Async<Session> run(Session session, int32_t max_steps);

  int64_t context_window() const { return client.model.context_window(); }
  bool at_context_share(int64_t used, int64_t percent) const {
    return used * 100 >= context_window() * percent;
  }
  bool at_soft_context_ceiling(const deepseek::Usage& usage, int64_t extra = 0) const {
    return at_context_share(int64_t(usage.total_tokens) + extra, 70);
  }
  bool at_hard_context_ceiling(const deepseek::Usage& usage) const {
    return at_context_share(int64_t(usage.total_tokens), 80);
  }
  bool next_call_fits(const deepseek::Usage& usage, int64_t recorded_chars) const {
    return recorded_chars + int64_t(usage.total_tokens) + next_call_headroom_tokens <
           context_window();
  }

  // Model step and recording.
  async::Async<deepseek::ChatResponse> chat(int32_t step);
  async::Async<Session> record_assistant(Session session, const deepseek::ChatResponse& reply,
                                         std::optional<std::vector<deepseek::ToolCall>> calls = {});
  async::Async<Session> append(Session session, SessionItem item);

  // Tool calls.
  async::Async<ToolCallOutcome> execute_tool_call(Session session,
                                                  const deepseek::ChatResponse& reply,
                                                  int32_t index, const deepseek::ToolCall& call,
                                                  agent_tool::AgentToolCall parsed,
                                                  int64_t recorded_chars, bool last_step,
                                                  std::optional<agent_tool::ToolAction> prefetched);
  async::Async<Session> record_tool_result(Session session, std::string tool_call_id,
                                           std::string tool_name, std::string text,
                                           std::vector<halyard_protocol::Image> images = {},
                                           bool is_error = false,
                                           std::optional<std::string> brief = std::nullopt,
                                           std::optional<agent_tool::Json> data = std::nullopt);
  async::Async<ToolBatchOutcome> handle_tool_calls(Session session,
                                                   const deepseek::ChatResponse& reply,
                                                   bool last_step);
  // Runs every run of consecutive concurrent-capable calls that fits the window, one run after
  // another, and gives their actions by call position. The batch itself starts each run only
  // when it reaches the run's first call.
  async::Async<std::map<int32_t, agent_tool::ToolAction>> prefetch_concurrent_results(
      const deepseek::ChatResponse& reply);

  // Step preparation, steering, notices.
  async::Async<Session> prepare_step(Session session);
  async::Async<Session> apply_steer_inputs(Session session,
                                           std::vector<agent_runtime::SteerInput> inputs);
  async::Async<Session> append_runtime_notice(Session session, std::string text);
  std::optional<std::string> background_finish_notice() const;
  async::Async<void> seal_unwinding_turn(std::exception_ptr failure);

  // Goal.
  async::Async<ToolCallOutcome> handle_goal_tool_call(Session session,
                                                      const deepseek::ToolCall& call,
                                                      const agent_tool::AgentToolCall& parsed);
  async::Async<Session> flush_goal_tombstone(Session session);
  async::Async<Session> run_pending_review(Session session);

  // Finishing.
  async::Async<FinishOutcome> finish_turn(Session session, std::string answer,
                                          deepseek::Usage usage, int64_t batch_chars,
                                          std::optional<std::string> reasoning, bool recorded);
  async::Async<FinishOutcome> continue_into_goal_check(Session session, deepseek::Usage usage,
                                                       int64_t batch_chars, std::string answer,
                                                       bool recorded,
                                                       std::optional<std::string> reasoning);
  void push_finished_message(const std::string& answer);
  async::Async<Session> inject_goal_check(Session session, std::string goal);

  // Context ceiling.
  async::Async<std::optional<ToolBatchOutcome>> salvage_control_calls_at_ceiling(
      Session session, const deepseek::ChatResponse& reply, int32_t start, int64_t recorded_chars,
      bool last_step);
  async::Async<Session> close_skipped_tool_calls(Session session,
                                                 std::span<const deepseek::ToolCall> calls,
                                                 std::string note);
  async::Async<Session> yield_at_context_ceiling(Session session,
                                                 std::vector<agent_runtime::SteerInput> steers);
  async::Async<Checkpoint> checkpoint_at_ceiling(Session session,
                                                 std::vector<agent_runtime::SteerInput> steers);
  async::Async<Session> finish_context_yield(Session session, int32_t to_sequence, bool compacted);

  // Job waits: the text recorded as the job_wait result.
  async::Async<std::string> wait_for_jobs(std::vector<std::string> job_ids);

 private:
  async::Async<Session> run_steps(Session session, int32_t max_steps);
  async::Async<std::optional<Session>> reply_without_tool_calls(Session& session,
                                                                const deepseek::ChatResponse& reply,
                                                                int32_t step, int32_t max_steps);
  async::Async<Session> hard_ceiling(Session session, const deepseek::ChatResponse& reply,
                                     bool last_step, bool& ended);
  async::Async<ToolCallOutcome> run_tool_action(Session session,
                                                const deepseek::ChatResponse& reply, int32_t index,
                                                const deepseek::ToolCall& call,
                                                const agent_tool::AgentToolCall& parsed,
                                                int64_t recorded_chars, bool last_step,
                                                agent_tool::ToolAction action);
  async::Async<ToolCallOutcome> finish_call(Session session, const deepseek::ChatResponse& reply,
                                            int32_t index, const deepseek::ToolCall& call,
                                            const agent_tool::AgentToolCall& parsed,
                                            int64_t recorded_chars, bool last_step,
                                            std::string answer);
  async::Async<ToolCallOutcome> wait_jobs_call(Session session, const deepseek::ChatResponse& reply,
                                               const deepseek::ToolCall& call,
                                               const agent_tool::AgentToolCall& parsed,
                                               bool last_step, std::vector<std::string> job_ids);
  void push_user_message(const halyard_protocol::Content& content);
  void rebuild_messages(const Session& session);
};

// Runs one user turn for a host. A failure to assemble the tool set becomes a failed turn
// ("agent setup failed: <error>") and an "agent_setup_failed" event; everything else the turn
// raises reaches the host unchanged.
struct TurnOptions {
  int32_t max_steps = unbounded_max_steps;
  deepseek::ThinkingMode thinking = deepseek::ThinkingMode::Max;
  std::optional<std::string> api_url;
  std::optional<int32_t> retry_attempts;
  std::optional<int32_t> retry_backoff_ms;
  std::optional<agent_tool::Tools> tools;
  std::optional<GoalMetGate> goal_met_gate;
  // The checkpoint summary writer; the session's compaction summary when empty.
  Summarizer summarize;
  // The assembly used when no tool set is given; build_tools when empty.
  std::function<async::Async<agent_tool::Tools>(agent_runtime::AgentRuntime&,
                                                agent_runtime::AgentTaskScope)>
      assemble;
};

async::Async<Session> run_turn_in_scope(agent_runtime::AgentRuntime& runtime,
                                        agent_runtime::AgentTaskScope scope, std::string api_key,
                                        deepseek::Model model, Session session,
                                        halyard_protocol::Content prompt,
                                        std::optional<std::string> submission_id,
                                        AppendItem append_item, TurnOptions options = {});

}  // namespace agent

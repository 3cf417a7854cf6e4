// The serve loop: the one consumer of the serve's step queue and the only code that changes the
// serve's state (the session cell, the pending list, the active work, the prediction slot and
// the goal-auto state). Turns, compactions, predictions and job stops run as tasks of the
// serve's task group and report back with exactly one step each; the loop never waits for
// them, only for its own short operations (idle appends, goal baselines, storing a prediction).
//
// The one exception to "only the loop writes": a running turn replaces the content of the
// session cell, when it starts (with the log as it is then, in a durable serve) and with every
// append. The loop writes the cell only while no turn runs, so the two writers never overlap,
// and a turn posts TurnDone only after its last append.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/turn_loop.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_session/goal.h"
#include "agent_session/session.h"
#include "agent_session/store.h"
#include "agent_tool/tools.h"
#include "async/aqueue.h"
#include "async/async.h"
#include "async/task_group.h"
#include "deepseek/client.h"
#include "deepseek/model.h"
#include "halyard_protocol/content.h"
#include "halyard_protocol/job.h"
#include "internal/halyard/execution/approval.h"
#include "internal/halyard/serve/command.h"

namespace internal::halyard::serve {

using agent_session::Session;

struct ServeStep {
  struct Command {
    ServeCommand command;
  };
  struct PredictionDone {
    int32_t source_sequence = 0;
    halyard_protocol::PredictionOutcome outcome;
  };
  struct TurnDone {
    bool finished = false;
  };
  struct CompactionDone {
    Session session;
  };
  struct Wake {};
  struct InputClosed {};
  std::variant<Command, PredictionDone, TurnDone, CompactionDone, Wake, InputClosed> value;
};

using StepQueue = async::aqueue::Queue<ServeStep>;

// Work accepted while other work was active, started in arrival order.
struct PendingWork {
  struct Prompt {
    halyard_protocol::Content content;
    std::optional<std::string> submission_id;
  };
  struct Compact {};
  struct Goal {
    std::string marker;
    // Idle steering input queued before the goal change, recorded first.
    std::vector<agent_runtime::SteerInput> inputs;
    bool auto_continue = false;
    int64_t generation = 0;
    std::optional<std::string> baseline;
  };
  std::variant<Prompt, Compact, Goal> value;
};

using PendingList = std::deque<PendingWork>;

// The one turn or compaction running on the session.
struct ActiveWork {
  enum class Kind { Turn, Compaction };
  Kind kind;
  async::Task<void> task;
};

// Continuation turns a goal set with auto continuation gets, and the prompt each one starts with.
inline constexpr int32_t goal_auto_budget = 20;
extern const std::string_view continuation_prompt;

struct GoalAutoState {
  std::optional<std::string> text;
  int32_t remaining = 0;
  bool hold = false;
  // A goal set with auto continuation whose marker is not yet in the session, with the session's
  // last sequence when the command arrived.
  std::optional<std::pair<std::string, int32_t>> candidate;
  int64_t generation = 0;
};

// The goal's text equals `text` and its marker is newer than `sequence`.
bool goal_auto_promotable(const std::optional<agent_session::StandingGoal>& goal,
                          std::string_view text, int32_t sequence);
bool goal_auto_armed(const std::optional<std::string>& armed,
                     const std::optional<std::string>& goal_text);
struct ContinuationFacts {
  bool turn_finished = false;
  bool armed = false;
  bool held = false;
  bool idle = false;  // nothing active, nothing pending
  bool input_closed = false;
  bool blocked = false;
  int32_t remaining = 0;
};
bool should_auto_continue(const ContinuationFacts& facts);
// The budget ran out at the end of a finished turn of an armed, unheld, idle, open serve.
bool goal_budget_exhausted(const ContinuationFacts& facts);

// The session's last event is a terminal finished or context_yield.
bool turn_finished(const Session& session);
// The session's last event is a terminal finished (a context_yield gets no prediction).
bool ends_with_finished_turn(const Session& session);
bool has_pending_prompt(const PendingList& pending);
void remove_next_pending_prompt(PendingList& pending);
// A goal-baseline notice, the form without a commit included.
bool is_goal_baseline_notice(std::string_view text);

// What the set-up builds once for the life of the serve.
struct ServeSettings {
  std::string workspace_root;
  deepseek::Model model = deepseek::Model::DeepSeek(deepseek::DsVariant::Flash);
  deepseek::ThinkingMode thinking = deepseek::ThinkingMode::High;
  std::optional<std::string> api_url;
  std::string api_key;
  std::optional<int32_t> retry_attempts;
  std::optional<int32_t> retry_backoff_ms;
  std::optional<int32_t> max_steps;
  std::optional<int32_t> review_deadline_ms;
  // Present in a durable serve.
  std::shared_ptr<agent_session::store::SessionStore> store;
  std::shared_ptr<execution::ApprovalDesk> desk;
  std::optional<agent::GoalMetGate> goal_met_gate;
};

class ServeLoop {
 public:
  ServeLoop(ServeSettings settings, Session session,
            std::optional<agent_runtime::ApprovalChannel> approval);
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Everything the loop's tasks need from the serve's task group; called once inside it before
  // run().
  void attach(async::TaskGroup<>& group, agent_tool::Tools tools,
              deepseek::client::Client prediction_client);
  // Runs until the serve has ended; a running prediction never outlives it.
  async::Async<void> run();
  // Posts a step without waiting; a closed queue loses it.
  void post(ServeStep step);

  ServeSettings settings;
  agent_runtime::AgentRuntime runtime;
  StepQueue steps;
  Session session;  // the session cell

 private:
  struct Prediction {
    int32_t source_sequence = 0;
    async::Task<void> task;
  };

  async::Async<void> run_steps();
  async::Async<bool> dispatch(ServeStep step);
  async::Async<void> handle_command(ServeCommand command);
  async::Async<bool> after_turn(bool finished);
  async::Async<bool> after_compaction(Session compacted);
  bool turn_active() const { return active_ && active_->kind == ActiveWork::Kind::Turn; }

  // Turns and pending work.
  async::Task<void> start_turn(halyard_protocol::Content content,
                               std::optional<std::string> submission_id);
  async::Async<void> turn_task(halyard_protocol::Content content,
                               std::optional<std::string> submission_id);
  async::Async<Session> record_turn_item(Session current, agent_session::SessionItem item);
  async::Async<Session> append_durably(Session current, agent_session::SessionItem item);
  // Loads the session cell again from the log once an append found it stale (another process
  // wrote to the log); called only while no turn runs.
  async::Async<void> reload_stale_session();
  async::Async<void> start_next_pending();

  // Steering and idle input.
  async::Async<void> drain_idle_steers();
  async::Async<void> apply_idle_context_input(agent_runtime::SteerInput input);
  async::Async<bool> append_idle_item(agent_session::SessionItem item, std::string_view label);

  // Goals.
  async::Async<void> handle_goal(ServeCommand::Goal command);
  async::Async<void> apply_goal_work(PendingWork::Goal work);
  std::vector<agent_runtime::SteerInput> take_idle_inputs_before_prompt();
  async::Async<void> append_goal_baseline(std::optional<std::string> baseline);
  async::Async<bool> append_goal_marker(std::string marker);
  void arm_goal_auto(std::string text, bool hold);
  void maybe_promote_goal_auto(bool hold);
  ContinuationFacts continuation_facts(bool finished) const;

  // Compaction and prediction.
  async::Task<void> start_compaction(Session target);
  async::Async<void> compaction_task(Session target);
  void start_prediction();
  async::Async<void> prediction_task(int32_t source_sequence, Session source);
  void cancel_prediction();
  async::Async<void> handle_prediction_done(ServeStep::PredictionDone done);

  // Jobs, approvals, cancel.
  void jobs_snapshot(const ServeCommand::JobsSnapshot& command) const;
  async::Async<void> job_stop_task(ServeCommand::JobStop command);
  async::Async<halyard_protocol::JobStopOutcome> stop_job(const ServeCommand::JobStop& command);
  void cancel();

  async::TaskGroup<>* group_ = nullptr;
  std::optional<agent_tool::Tools> tools_;
  std::optional<deepseek::client::Client> prediction_client_;
  PendingList pending_;
  std::optional<ActiveWork> active_;
  std::optional<Prediction> prediction_;
  bool input_closed_ = false;
  // An append found the session cell behind its log.
  bool session_stale_ = false;
  GoalAutoState goal_;
};

}  // namespace internal::halyard::serve

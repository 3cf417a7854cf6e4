// agent_subagent::Launcher — a session's record of the subagents it starts: its limits, one owner
// per party that starts children (the model, or one running script), starting, messaging,
// closing and recovering children.
//
// Building:  auto launcher = std::make_shared<Launcher>(spawn, jobs, child_session, program,
//                base_args, checkout, env, results_dir);
//            (limits 16 live, 4 workers, stop grace and request write time 10000 ms by default).
//            launcher->key = key_handover(...) (agent_subrun/key_handover.h): every child's
//            provider key, on a descriptor it inherits; `env` holds no key.
//            Owned through a shared_ptr: the hooks of its children's jobs keep it alive.
// Starting:  StartOutcome started = co_await launcher->start(kind, input, label, max_steps,
//                launch, validate, worktree);      // worktree: a worker start
//            Started{job id, child session}, Full (max_live children alive) or Refused{text}.
//            The child is this program's `run --kind <kind>` as a job of `jobs`; its request is
//            written in the background and its end is settled by the job's hooks (settle.h).
// Talking:   SendOutcome sent = co_await launcher->send(job_id, text);
// Owners:    owner(launch) makes or finds the record under "model" or the script's program id;
//            started_by(key), owns(key, job id), pinned(key), co_await close_owner(key).
// Recovery:  std::vector<LeftOver> left = co_await launcher->recover();   // then mark_reported
// Worktrees: nonce_prefix() ties subtask records to this session; worktree_of(entry) is a subtask
//            record as a worker's worktree.
//
// Everything runs on the event-loop thread: the checks and counter changes of one admission
// happen with no wait in between, so two starts never both take the last place.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_session/store.h"
#include "agent_subrun/child_session.h"
#include "agent_subrun/contain.h"
#include "agent_subtask/agent_subtask.h"
#include "async/async.h"
#include "async/process.h"
#include "async/task_group.h"
#include "halyard_protocol/job.h"
#include "x/json.h"

namespace agent_tool::bgjobs {
class BgJobRuntime;
struct JobEnd;
}  // namespace agent_tool::bgjobs

namespace agent_subagent {

inline constexpr int32_t default_max_live = 16;
inline constexpr int32_t default_max_workers = 4;
inline constexpr int32_t default_stop_grace_ms = 10000;
inline constexpr int32_t default_write_timeout_ms = 10000;
// Children one script may start in its life; ended children still count.
inline constexpr int32_t script_start_limit = 64;
// How long an owner stays bound to its children after the last of them ended.
inline constexpr int64_t pin_after_end_ms = 300000;
// The longest instruction a child is sent, in code points.
inline constexpr int32_t max_message_code_points = 8000;

// The owner key of the model's own starts.
inline constexpr std::string_view model_owner = "model";

struct Owner {
  std::vector<std::string> jobs;  // every job the owner started
  std::vector<std::string> live;  // child sessions whose jobs have not ended
  bool ended = false;             // the owner may start nothing more
  int32_t started = 0;
  std::optional<int64_t> last_end_ms;
};

struct Child {
  std::string kind;
  std::string label;
  std::string session;  // "<parent>-sr-<n>", also the run request id
  halyard_protocol::SubagentLaunch launch;
  std::optional<halyard_protocol::SubagentOutcome> outcome = {};
  std::optional<halyard_protocol::SubagentUsage> usage = {};
  std::optional<halyard_protocol::SubagentReport> report = {};
  bool stopping = false;        // the stop function closed the child's standard input
  bool request_failed = false;  // the run request could not be written
  halyard_protocol::SubagentWorkspace workspace = {};

  // The child's status as its job record and snapshot carry it.
  halyard_protocol::SubagentInfo info() const;
};

struct StartOutcome {
  struct Started {
    std::string job_id;
    std::string session;
  };
  struct Full {};
  struct Refused {
    std::string message;
  };
  std::variant<Started, Full, Refused> value;
};

struct SendOutcome {
  struct Delivered {
    std::string receipt;
  };
  struct NotReady {};
  struct Ended {};
  struct Unknown {};
  struct Rejected {
    std::string reason;
  };
  std::variant<Delivered, NotReady, Ended, Unknown, Rejected> value;
};

// The worktree part of a worker start: a start is a worker start exactly when it has one.
struct WorktreeRequest {
  std::string name;
  std::vector<std::string> allowed_paths;
};

// What a report check says of a child's output: the accepted report, or why it was rejected.
struct Rejection {
  std::string text;
};
using CheckedReport = std::variant<x::json::Json, Rejection>;
// The kind's report check, run on the output of a child that completed.
using ReportCheck = std::function<CheckedReport(const x::json::Json& output)>;

// Starts a body in the session's task group without waiting for it and without letting its
// failure cancel the group.
using Spawner = std::function<void(std::function<async::Async<void>()> body)>;

// The spawner over a task group: its bodies run without being waited for, and a failing one does
// not cancel the group. Once the group is over a body is not started (on a group that winds down
// it starts cancelled): what must run when a child or the session ends is lasting work
// (async/lasting.h), never a body of this.
Spawner group_spawner(async::TaskGroup<void>& group);

// A worker worktree left behind by an earlier process of the session, worth telling the model of.
struct LeftOver {
  std::string session;  // the child session id "<parent>-sr-<n>"
  halyard_protocol::Worktree worktree;
};

class Launcher;

// An admitted start's hold on the launcher's counters; each give-back runs at most once.
struct Admission {
  Launcher* launcher = nullptr;
  bool worker = false;
  bool released = false;
  bool slot_taken = false;

  // Gives the live place back.
  void release();
  // A worker's pending place ends: it now holds a worker slot, or its start failed.
  void admitted();
};

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  std::shared_ptr<agent_tool::bgjobs::BgJobRuntime> jobs;
  agent_subrun::ChildSession child_session;
  agent_session::store::SessionStore store;  // on child_session.root: inboxes and reports
  std::string program;
  std::vector<std::string> base_args;
  std::optional<std::string> checkout;     // the parent's workspace; workers fork from it
  std::map<std::string, std::string> env;  // added to every child's environment
  // The provider key each child reads from an inherited descriptor: its environment and command
  // line are readable by other processes of the user while it starts.
  std::optional<async::process::Handover> key;
  std::string results_dir;
  // The helper each child runs under, in a pid namespace of its own (agent_subrun/contain.h):
  // nothing the child starts outlives it, so its end means its whole tree has ended. None where
  // the helper is missing: the child then runs directly.
  std::optional<std::string> container = agent_subrun::containing_program();
  Spawner spawn;
  int32_t max_live = default_max_live;
  int32_t max_workers = default_max_workers;
  int32_t stop_grace_ms = default_stop_grace_ms;
  int32_t write_timeout_ms = default_write_timeout_ms;
  int32_t live = 0;                              // admitted and not yet ended
  std::map<std::string, x::json::Json> reports;  // by child session id
  // By owner key, in the order of first use; a list, so a record's address never moves.
  std::list<std::pair<std::string, Owner>> owners;
  std::vector<std::string> worker_slots;  // child sessions holding a worker slot
  std::vector<std::string> reported;    // child sessions whose worktree the model has been told of
  std::vector<std::string> recovering;  // child sessions a recovery of this process has taken
  int32_t pending_workers = 0;          // admitted worker starts not yet holding a slot

  Launcher(Spawner spawn, std::shared_ptr<agent_tool::bgjobs::BgJobRuntime> jobs,
           agent_subrun::ChildSession child_session, std::string program,
           std::vector<std::string> base_args, std::optional<std::string> checkout,
           std::map<std::string, std::string> env, std::string results_dir,
           int32_t max_live = default_max_live, int32_t max_workers = default_max_workers,
           int32_t stop_grace_ms = default_stop_grace_ms,
           int32_t write_timeout_ms = default_write_timeout_ms);

  // The owner record of the launch's key, made on first use.
  Owner& owner(const halyard_protocol::SubagentLaunch& launch);
  int32_t started_by(std::string_view key) const;
  bool owns(std::string_view key, std::string_view job_id) const;
  std::optional<x::json::Json> report(const std::string& session) const;
  // Marks the child sessions as told of; each is added once.
  void mark_reported(const std::vector<std::string>& sessions);
  // The subagent status on the job's snapshot; none for an unknown job or one that is no
  // subagent.
  std::optional<halyard_protocol::SubagentInfo> subagent(std::string_view job_id) const;

  // The first 8 hex digits of the SHA-256 of the parent session id, and "-": a worker's nonce
  // is this prefix and its claim label, so its child session can be rebuilt from the record.
  std::string nonce_prefix() const;
  // Where the child of a child session writes its result file.
  std::string result_path(std::string_view session) const;

  // Runs the admission checks in order (worker input, worker limit, owner ended, script cap,
  // live limit); the first that applies decides. Otherwise takes a live place (and for a
  // worker a pending place) and returns the hold on them.
  std::variant<Admission, StartOutcome> admit(const halyard_protocol::SubagentLaunch& launch,
                                              const x::json::Json& input, bool worker);

  // Admits, claims the child session, provisions a worker's worktree and starts the child's
  // job; returns once the job runs. The child's run request goes to its standard input in the
  // background. Raises cancellation and what provisioning or a worktree's discard raise, after
  // the counters are given back.
  async::Async<StartOutcome> start(std::string kind, x::json::Json input, std::string label,
                                   int32_t max_steps, halyard_protocol::SubagentLaunch launch,
                                   ReportCheck validate, std::optional<WorktreeRequest> worktree);
  // The worker's worktree forked from the checkout, or why there is none.
  async::Async<agent_subtask::Result<agent_subtask::Provisioned>> provision(
      WorktreeRequest request, agent_subrun::ChildClaim claim);

  // The job's exit hook, first step: records how the child ended (outcome, usage, an accepted
  // report in `reports` and the child session's report.json), then removes the result file.
  // Raises only cancellation.
  async::Async<void> settle(std::shared_ptr<Child> child, agent_tool::bgjobs::JobEnd end,
                            std::string result_path, ReportCheck validate);

  // Appends an instruction to a running child's inbox.
  async::Async<SendOutcome> send(std::string job_id, std::string text);
  // Ends the owner for good and asks each of its running children to stop; does not wait for
  // them to end. Nothing happens for a key without a record.
  async::Async<void> close_owner(std::string key);
  // Whether the owner has children alive or had one end less than five minutes ago.
  bool pinned(std::string_view key) const;

  // Worker worktrees of this session left by an earlier process: captured and handed over,
  // reported when already handed over, or discarded while still provisioning. The caller marks
  // the returned sessions reported once it has told the model.
  async::Async<std::vector<LeftOver>> recover();
  // This session's registry entries, with the child session id each belongs to.
  async::Async<std::vector<std::pair<std::string, agent_subtask::SubtaskEntry>>> entries(
      agent_subtask::Geometry geometry);
};

// The owner key of a launch: "model", or the script's program id whatever its call number.
std::string owner_key(const halyard_protocol::SubagentLaunch& launch);

// A subtask record as the worktree of a worker child.
halyard_protocol::Worktree worktree_of(const agent_subtask::SubtaskEntry& entry);

// A worker child's input: the caller's object with the worktree's keys set in place ("worker_root",
// "worker_admin_dir", "deny_roots", "allowed_paths", "base_oid", "submodule_paths").
x::json::Json worker_input(const x::json::Json& input, const agent_subtask::Provisioned& worktree);

// The change an already handed-over or finished registry entry still stands for, if any.
async::Async<std::optional<halyard_protocol::Worktree>> left_over(
    agent_subtask::Geometry geometry, agent_subtask::SubtaskEntry entry);

}  // namespace agent_subagent

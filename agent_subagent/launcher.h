// agent_subagent::Launcher — a session's record of the subagents it starts: its limits, one owner
// per party that starts children (the model, or one running script), and the checks that admit
// a start.
//
// Building:  Launcher launcher(child_session, program, base_args, checkout, env, results_dir);
//            (limits 16 live, 4 workers, stop grace and request write time 10000 ms by default)
// Admitting: auto admitted = launcher.admit(launch, input, worker);
//            a StartOutcome (Refused or Full) means nothing was admitted; an Admission holds the
//            live slot (and a worker's pending place) until its once-only release() and
//            admitted() give them back.
// Owners:    owner(launch) makes or finds the record under "model" or the script's program id;
//            started_by(key), owns(key, job id).
// Worktrees: nonce_prefix() ties subtask records to this session; worktree_of(entry) is a subtask
//            record as a worker's worktree.
//
// Everything runs on the event-loop thread: the checks and counter changes of one admission
// happen with no wait in between, so two starts never both take the last place.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_subrun/child_session.h"
#include "agent_subtask/agent_subtask.h"
#include "halyard_protocol/job.h"
#include "x/json.h"

namespace agent_subagent {

inline constexpr int32_t default_max_live = 16;
inline constexpr int32_t default_max_workers = 4;
inline constexpr int32_t default_stop_grace_ms = 10000;
inline constexpr int32_t default_write_timeout_ms = 10000;
// Children one script may start in its life; ended children still count.
inline constexpr int32_t script_start_limit = 64;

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

struct Launcher {
  agent_subrun::ChildSession child_session;
  std::string program;
  std::vector<std::string> base_args;
  std::optional<std::string> checkout;     // the parent's workspace; workers fork from it
  std::map<std::string, std::string> env;  // added to every child's environment
  std::string results_dir;
  int32_t max_live = default_max_live;
  int32_t max_workers = default_max_workers;
  int32_t stop_grace_ms = default_stop_grace_ms;
  int32_t write_timeout_ms = default_write_timeout_ms;
  int32_t live = 0;                              // admitted and not yet ended
  std::map<std::string, x::json::Json> reports;  // by child session id
  // By owner key, in the order of first use; a list, so a record's address never moves.
  std::list<std::pair<std::string, Owner>> owners;
  std::vector<std::string> worker_slots;  // child sessions holding a worker slot
  std::vector<std::string> reported;  // child sessions whose worktree the model has been told of
  int32_t pending_workers = 0;        // admitted worker starts not yet holding a slot

  Launcher(agent_subrun::ChildSession child_session, std::string program,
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

  // The first 8 hex digits of the SHA-256 of the parent session id, and "-": a worker's nonce
  // is this prefix and its claim label, so its child session can be rebuilt from the record.
  std::string nonce_prefix() const;

  // Runs the admission checks in order (worker input, worker limit, owner ended, script cap,
  // live limit); the first that applies decides. Otherwise takes a live place (and for a
  // worker a pending place) and returns the hold on them.
  std::variant<Admission, StartOutcome> admit(const halyard_protocol::SubagentLaunch& launch,
                                              const x::json::Json& input, bool worker);
};

// The owner key of a launch: "model", or the script's program id whatever its call number.
std::string owner_key(const halyard_protocol::SubagentLaunch& launch);

// A subtask record as the worktree of a worker child.
halyard_protocol::Worktree worktree_of(const agent_subtask::SubtaskEntry& entry);

}  // namespace agent_subagent

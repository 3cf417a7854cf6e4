/*
 * Keeps the books for starting subagents: who started what, how many are alive, and whether one
 * more may begin. admit checks the limits against the launcher's counters and returns an
 * Admission, through which the places it took are given back. Owner records are found by a key
 * derived from the launch and are made on first use. The remaining functions look up stored
 * records, build names and paths, or translate a subtask record into a worktree.
 */
#include "agent_subagent/launcher.h"

#include <algorithm>

#include "x/crypto.h"

namespace agent_subagent {

namespace {

bool holds(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Looks up without creating a record, so queries about an unknown key leave owners unchanged. The
// pointer stays valid while the list grows.
const Owner* find_owner(const std::list<std::pair<std::string, Owner>>& owners,
                        std::string_view key) {
  for (const auto& [owner_key, owner] : owners) {
    if (owner_key == key) return &owner;
  }
  return nullptr;
}

StartOutcome refused(std::string message) {
  return StartOutcome{StartOutcome::Refused{std::move(message)}};
}

}  // namespace

// The fields are passed by position, so their order has to follow the declaration of SubagentInfo.
halyard_protocol::SubagentInfo Child::info() const {
  return halyard_protocol::SubagentInfo{kind,    label, session, launch,
                                        outcome, usage, report,  workspace};
}

// The flag makes a second call do nothing, but it belongs to this object: releasing a copy as well
// would lower live twice.
void Admission::release() {
  if (released) return;
  released = true;
  --launcher->live;
}

// Touches only the pending count, not live, so a worker start that fails needs both this and
// release.
void Admission::admitted() {
  if (!worker || slot_taken) return;
  slot_taken = true;
  --launcher->pending_workers;
}

// store reads this->child_session because the parameter of the same name has already been moved
// from. That relies on child_session being declared before store, since members are initialised in
// declaration order.
Launcher::Launcher(Spawner spawn, std::shared_ptr<agent_tool::bgjobs::BgJobRuntime> jobs,
                   agent_subrun::ChildSession child_session, std::string program,
                   std::vector<std::string> base_args, std::optional<std::string> checkout,
                   std::map<std::string, std::string> env, std::string results_dir,
                   int32_t max_live, int32_t max_workers, int32_t stop_grace_ms,
                   int32_t write_timeout_ms)
    : jobs(std::move(jobs)),
      child_session(std::move(child_session)),
      store(this->child_session.root),
      program(std::move(program)),
      base_args(std::move(base_args)),
      checkout(std::move(checkout)),
      env(std::move(env)),
      results_dir(std::move(results_dir)),
      spawn(std::move(spawn)),
      max_live(max_live),
      max_workers(max_workers),
      stop_grace_ms(stop_grace_ms),
      write_timeout_ms(write_timeout_ms) {}

Spawner group_spawner(async::TaskGroup<void>& group) {
  // The group is held by reference and must outlive the returned spawner.
  return [&group](std::function<async::Async<void>()> body) {
    // A group that is over and has no child left refuses every spawn: what the session's end
    // still needs runs as lasting work (async/lasting.h), and nothing else is worth starting.
    if (group.state != async::GroupState::Running && group.children.empty()) return;
    group.spawn_coroutine(std::move(body), true, true);
  };
}

std::string owner_key(const halyard_protocol::SubagentLaunch& launch) {
  if (const auto* script = std::get_if<halyard_protocol::SubagentLaunch::Script>(&launch.value)) {
    return script->program;
  }
  return std::string(model_owner);
}

// The returned reference stays valid when more owners are added, because list elements do not
// move.
Owner& Launcher::owner(const halyard_protocol::SubagentLaunch& launch) {
  std::string key = owner_key(launch);
  for (auto& [known, record] : owners) {
    if (known == key) return record;
  }
  return owners.emplace_back(std::move(key), Owner{}).second;
}

int32_t Launcher::started_by(std::string_view key) const {
  const Owner* record = find_owner(owners, key);
  return record ? record->started : 0;
}

bool Launcher::owns(std::string_view key, std::string_view job_id) const {
  const Owner* record = find_owner(owners, key);
  return record && holds(record->jobs, job_id);
}

std::optional<x::json::Json> Launcher::report(const std::string& session) const {
  auto found = reports.find(session);
  if (found == reports.end()) return std::nullopt;
  return found->second;
}

// The check runs against the growing list, so a session repeated within the argument is also added
// once.
void Launcher::mark_reported(const std::vector<std::string>& sessions) {
  for (const std::string& session : sessions) {
    if (!holds(reported, session)) reported.push_back(session);
  }
}

// The hash is 64 hex digits, cut to 8: a parent id of "abc" gives "ba7816bf-".
std::string Launcher::nonce_prefix() const {
  return x::crypto::bytes_to_hex_string(x::crypto::sha256(child_session.parent)).substr(0, 8) + "-";
}

std::string Launcher::result_path(std::string_view session) const {
  return results_dir + "/" + std::string(session) + ".result.json";
}

std::variant<Admission, StartOutcome> Launcher::admit(
    const halyard_protocol::SubagentLaunch& launch, const x::json::Json& input, bool worker) {
  if (worker && !input.is_object()) return refused("a worker's input must be an object");
  // Starts still on their way count as well: with a limit of 4, three held slots and one pending
  // start refuse the next worker. Without the pending part, several starts could pass before the
  // first of them takes its slot.
  if (worker && static_cast<int64_t>(worker_slots.size()) + pending_workers >= max_workers) {
    return refused(std::to_string(max_workers) +
                   " workers are already running; wait for one to end (job_wait) and start this "
                   "one again");
  }
  // This may create the record, even if a later check refuses the start; a refusal above leaves
  // none behind.
  Owner& record = owner(launch);
  if (record.ended) return refused("its owner has ended and can start nothing more");
  bool script = std::holds_alternative<halyard_protocol::SubagentLaunch::Script>(launch.value);
  // Only scripts have this cap. With 64 already counted the next start is refused; started is read
  // here and not raised.
  if (script && record.started >= script_start_limit) {
    return refused("a script may start at most " + std::to_string(script_start_limit) +
                   " subagents");
  }
  if (live >= max_live) return StartOutcome{StartOutcome::Full{}};
  // The counters change only after the last check, so a refused start has nothing to give back.
  // From here the caller must call release, and for a worker admitted as well.
  ++live;
  if (worker) ++pending_workers;
  return Admission{this, worker};
}

halyard_protocol::Worktree worktree_of(const agent_subtask::SubtaskEntry& entry) {
  using State = halyard_protocol::WorktreeState;
  using agent_subtask::SubtaskState;
  // This text stays for integrated and discarded entries, and for committed or conflicted ones
  // that carry no commit id.
  State state{State::Unmergeable{{"the registry records no capture"}}};
  switch (entry.state) {
    case SubtaskState::Provisioning:
    case SubtaskState::Running:
      state.value = State::Working{};
      break;
    case SubtaskState::Captured:
      state.value = State::Unmergeable{entry.defects};
      break;
    case SubtaskState::Committed:
    // A conflicted entry still has its commit, so it is shown as committed just like one without a
    // conflict.
    case SubtaskState::Conflicted:
      if (entry.commit_oid) state.value = State::Committed{*entry.commit_oid};
      break;
    case SubtaskState::NoChanges:
      state.value = State::NoChanges{};
      break;
    case SubtaskState::Integrated:
    case SubtaskState::Discarded:
      break;
  }
  return halyard_protocol::Worktree{entry.name,     entry.worker_root,   entry.branch,
                                    entry.base_oid, entry.allowed_paths, std::move(state)};
}

}  // namespace agent_subagent

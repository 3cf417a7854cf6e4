// Starting a subagent child: admission, claim, a worker's worktree, the job and its hooks.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_session/own_rights.h"
#include "agent_subagent/launcher.h"
#include "agent_subagent/settle.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/lasting.h"
#include "async/process.h"
#include "async/stdio.h"
#include "async/timeout.h"
#include "platform/clock.h"
#include "workflow/spawn/spawn.h"
#include "x/text.h"

namespace agent_subagent {

namespace {

using agent_tool::bgjobs::JobEnd;
using agent_tool::bgjobs::JobStart;

// What one start keeps while it runs and what its job's hooks share afterwards.
struct StartState {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Child> child;
  Admission admission;
  std::string owner_key;
  ReportCheck validate;
  agent_subrun::ChildClaim claim;
  std::optional<agent_subtask::Provisioned> worktree;
  std::string result_path;
  std::optional<async::process::WriteToProcess> input;  // the parent's end of the child's stdin
  bool job_started = false;
  std::string job_id;
  // The modes of the store noted before the child starts, held while it lives: what a script of
  // any child takes meanwhile is given back when the parent's write meets it, and at the end.
  std::shared_ptr<agent_session::store::NotedModes> noted;
  // The child's hold on the note of every session of the store: taken once its request is on its
  // way, given back once its own places are, both beside what the parent does.
  std::optional<agent_session::store::SessionsHold> every_session;

  // Closing twice does nothing, so the stop function and the exit hook may both close it.
  void close_input() {
    if (!input) return;
    input->close();
    input.reset();
  }
};

void erase(std::vector<std::string>& values, const std::string& value) {
  values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

StartOutcome start_refused(std::string message) {
  return StartOutcome{StartOutcome::Refused{std::move(message)}};
}

// The child reads end of input as its cancellation; one that does not end within the grace is
// killed through its process descriptor, with everything it started. A contained child's
// namespace init is the first of those killed, and the kill waits for its end, which comes only
// once every process in the namespace is gone, however they forked. The kill also happens when
// the grace's wait is cancelled: a child left running would keep the provider's key past its
// parent.
async::Async<void> stop_child(std::shared_ptr<StartState> state, async::process::Child process) {
  state->child->stopping = true;
  state->close_input();
  try {
    co_await async::sleep(state->launcher->stop_grace_ms);
  } catch (...) {
    agent_tool::bgjobs::kill_with_descendants(process);
    throw;
  }
  agent_tool::bgjobs::kill_with_descendants(process);
}

async::Async<void> write_request(std::shared_ptr<StartState> state, std::string line) {
  bool failed = false;
  try {
    co_await async::with_timeout(state->launcher->write_timeout_ms, [&]() -> async::Async<void> {
      if (!state->input) throw std::runtime_error("the child's input is closed");
      co_await state->input->write(async::io::Data(std::string_view(line)));
    });
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    failed = true;
  }
  // The child can run no script before it has read its request: the note of the other sessions
  // is taken from now on, while the child starts, and a give-back of an earlier child's waits.
  agent_session::store::child_starting();
  if (state->every_session) {
    async::start_lasting(
        [hold = *state->every_session] { return agent_session::store::note_every_session(hold); });
  }
  if (!failed) co_return;
  Launcher& launcher = *state->launcher;
  if (state->child->stopping || launcher.jobs->stop_requested(state->job_id)) co_return;
  state->child->request_failed = true;
  co_await launcher.jobs->stop(state->job_id);
}

// Says on standard error, one line each, the modes a script took that could not be given back.
async::Async<void> say_kept_modes(std::vector<std::string> kept) {
  for (const std::string& line : kept) {
    const std::string text = x::text::terminal_line("warning", line);
    try {
      co_await async::stdio::stderr.write(std::string_view(text));
    } catch (const async::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // A closed standard error: the next write of the store names what it cannot write.
    }
  }
}

// Gives back the modes a script of the child took from its own and its parent's sessions and
// from the worktree registry, before the parent reads the child's result or captures its change.
async::Async<void> give_back_store_modes(StartState& state) {
  if (state.noted) {
    std::vector<std::string> kept = co_await agent_session::store::give_back_modes(state.noted);
    state.noted.reset();
    co_await say_kept_modes(std::move(kept));
  }
  // The project's other sessions are given back beside what the parent does next: as lasting
  // work, since this runs too when the turn or the serve that started the child is over.
  if (state.every_session) {
    async::start_lasting([hold = *state.every_session]() -> async::Async<void> {
      co_await say_kept_modes(co_await agent_session::store::give_back_every_session(hold));
    });
    state.every_session.reset();
  }
}

async::Async<void> on_exit(std::shared_ptr<StartState> state, JobEnd end) {
  Launcher& launcher = *state->launcher;
  std::exception_ptr failure;
  try {
    co_await give_back_store_modes(*state);
    co_await launcher.settle(state->child, std::move(end), state->result_path, state->validate);
    if (state->worktree) co_await capture(state->child, *state->worktree);
  } catch (...) {
    failure = std::current_exception();
  }
  erase(launcher.worker_slots, state->child->session);
  state->close_input();
  if (failure) std::rethrow_exception(failure);
}

void on_end(const std::shared_ptr<StartState>& state) {
  state->admission.release();
  Owner& owner = state->launcher->owner(state->child->launch);
  erase(owner.live, state->child->session);
  owner.last_end_ms = platform::clock::wall_ms();
}

// A worker's worktree goes again when its start fails; a failed discard is raised.
async::Async<void> abandon(StartState& state) {
  if (!state.worktree) co_return;
  agent_subtask::Result<agent_subtask::SubtaskEntry> dropped =
      co_await agent_subtask::discard(state.worktree->geometry, state.worktree->entry);
  (void)dropped;
}

std::vector<std::string> child_arguments(const Launcher& launcher, const std::string& kind,
                                         const std::string& result_path,
                                         const std::string& session) {
  std::vector<std::string> args = launcher.base_args;
  for (const std::string& word : {std::string("--kind"), kind, std::string("--result-file"),
                                  result_path, std::string("--session"), session,
                                  std::string("--session-root"), launcher.child_session.root}) {
    args.push_back(word);
  }
  return args;
}

JobStart job_of(const std::shared_ptr<StartState>& state, const std::string& kind,
                const std::string& label, std::shared_ptr<async::process::ProcessInput> stdin) {
  const Launcher& launcher = *state->launcher;
  JobStart job;
  job.program = launcher.program;
  job.args = child_arguments(launcher, kind, state->result_path, state->child->session);
  if (launcher.container) {
    job.args = agent_subrun::contained_arguments(job.program, job.args);
    job.program = *launcher.container;
  }
  job.command = "halyard run --kind " + kind + " --session " + state->child->session;
  job.description = label;
  job.cwd = state->worktree ? std::optional<std::string>(state->worktree->entry.worker_root)
                            : launcher.checkout;
  job.stdin = std::move(stdin);
  // The claim token stays off the command line, which every local user can read.
  job.env.emplace_back(agent_subrun::claim_env, state->claim.token);
  job.env.insert(job.env.end(), launcher.env.begin(), launcher.env.end());
  // The provider key is for the child's own model calls: on its own descriptor, which the child
  // closes at once, it stays out of /proc and out of what the child's tools inherit.
  job.handover = launcher.key;
  job.cancel = [state](async::process::Child process) { return stop_child(state, process); };
  job.on_end = [state](JobEnd end) { return on_exit(state, std::move(end)); };
  job.after_end = [state]() { on_end(state); };
  job.subagent = [child = state->child]() { return child->info(); };
  return job;
}

// The steps after the claim; the caller gives the counters back when this raises or refuses.
async::Async<StartOutcome> launch_child(std::shared_ptr<StartState> state, std::string kind,
                                        x::json::Json input, std::string label, int32_t max_steps) {
  Launcher& launcher = *state->launcher;
  const std::string session = state->child->session;
  state->result_path = launcher.result_path(session);

  std::shared_ptr<async::process::ProcessInput> child_end;
  std::optional<std::string> prepare_error;
  try {
    co_await agent_session::store::give_back_while_noted();
    std::string dir = launcher.results_dir;
    co_await async::fs::mkdir(std::move(dir), 0700, true, true);
    // Where the child's scripts can change modes of the project's state, the sessions in play and
    // the worktree registry are noted now, every other session once the child's request is on its
    // way, so that what the scripts take is given back when the child ends.
    const bool reached = co_await agent_tool::internal::sandbox::scripts_reach_store_modes();
    if (reached) {
      agent_session::store::StorePlaces store;
      store.root = launcher.child_session.root;
      store.sessions = {launcher.child_session.parent, session};
      const std::optional<std::string> jobs = co_await launcher.jobs->output_directory();
      if (jobs) store.job_folders = {jobs->substr(jobs->rfind('/') + 1)};
      if (launcher.checkout) store.checkout = *launcher.checkout;
      state->noted = co_await agent_session::store::note_modes(std::move(store));
      state->every_session =
          agent_session::store::hold_every_session(launcher.child_session.root, session);
    }
    auto [read_end, write_end] = async::process::write_to_process();
    child_end = std::move(read_end);
    state->input.emplace(std::move(write_end));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    prepare_error = error.what();
  }
  if (prepare_error) {
    co_await abandon(*state);
    co_return start_refused("could not prepare child " + session + ": " + *prepare_error);
  }

  std::optional<std::string> start_error;
  try {
    state->job_id = co_await launcher.jobs->start(job_of(state, kind, label, std::move(child_end)));
    state->job_started = true;
  } catch (const async::Cancelled&) {
    state->close_input();
    throw;
  } catch (const std::exception& error) {
    start_error = error.what();
  }
  if (start_error) {
    state->close_input();
    co_await abandon(*state);
    co_return start_refused("could not start child " + session + ": " + *start_error);
  }

  if (state->worktree) launcher.mark_reported({session});
  Owner& owner = launcher.owner(state->child->launch);
  ++owner.started;
  owner.jobs.push_back(state->job_id);
  owner.live.push_back(session);
  std::string line =
      x::json::to_string(workflow::spawn::request_line(session, kind, input, max_steps, {})) + "\n";
  launcher.spawn([state, line = std::move(line)]() { return write_request(state, line); });
  co_return StartOutcome{StartOutcome::Started{state->job_id, session}};
}

}  // namespace

async::Async<agent_subtask::Result<agent_subtask::Provisioned>> Launcher::provision(
    WorktreeRequest request, agent_subrun::ChildClaim claim) {
  if (!checkout)
    co_return agent_subtask::Err{"this session has no checkout to fork a worktree from"};
  co_return co_await agent_subtask::provision(*checkout, std::move(request.name),
                                              std::move(request.allowed_paths),
                                              nonce_prefix() + claim.label, child_session.parent);
}

x::json::Json worker_input(const x::json::Json& input, const agent_subtask::Provisioned& worktree) {
  x::json::Json out = input;
  x::json::Json deny = x::json::Json::array();
  for (const std::string& root : worktree.geometry.worker_deny_roots())
    deny.push_back(root);
  x::json::Json allowed = x::json::Json::array();
  for (const std::string& path : worktree.entry.allowed_paths)
    allowed.push_back(path);
  out["worker_root"] = worktree.entry.worker_root;
  out["worker_admin_dir"] = worktree.entry.worker_admin_dir;
  out["deny_roots"] = std::move(deny);
  out["allowed_paths"] = std::move(allowed);
  out["base_oid"] = worktree.entry.base_oid;
  out["kept_index"] = agent_subtask::kept_index_path(worktree.geometry, worktree.entry);
  x::json::Json submodules = x::json::Json::array();
  for (const std::string& path : worktree.submodule_folders)
    submodules.push_back(path);
  out["submodule_paths"] = std::move(submodules);
  return out;
}

async::Async<StartOutcome> Launcher::start(std::string kind, x::json::Json input, std::string label,
                                           int32_t max_steps,
                                           halyard_protocol::SubagentLaunch launch,
                                           ReportCheck validate,
                                           std::optional<WorktreeRequest> worktree) {
  std::variant<Admission, StartOutcome> admission = admit(launch, input, worktree.has_value());
  if (auto* outcome = std::get_if<StartOutcome>(&admission)) co_return std::move(*outcome);

  // A give-back of every session from a child that ended waits until this start is past.
  agent_session::store::child_starting();
  auto state = std::make_shared<StartState>();
  state->launcher = shared_from_this();
  state->admission = std::get<Admission>(admission);
  state->validate = std::move(validate);

  std::optional<std::string> claim_error;
  try {
    state->claim = co_await child_session.claim();
  } catch (const async::Cancelled&) {
    state->admission.admitted();
    state->admission.release();
    throw;
  } catch (const std::exception& error) {
    claim_error = error.what();
  }
  if (claim_error) {
    state->admission.admitted();
    state->admission.release();
    co_return start_refused("could not claim a child session: " + *claim_error);
  }
  const std::string session = state->claim.session;

  if (worktree) {
    worker_slots.push_back(session);
    state->admission.admitted();
    agent_subtask::Result<agent_subtask::Provisioned> made;
    try {
      made = co_await provision(*worktree, state->claim);
    } catch (...) {
      erase(worker_slots, session);
      state->admission.release();
      throw;
    }
    if (auto* error = std::get_if<agent_subtask::Err>(&made)) {
      erase(worker_slots, session);
      state->admission.release();
      co_return start_refused("could not fork a worktree: " + error->message);
    }
    state->worktree = std::move(std::get<agent_subtask::Provisioned>(made));
    input = worker_input(input, *state->worktree);
  }

  halyard_protocol::SubagentWorkspace workspace{halyard_protocol::SubagentWorkspace::InPlace{}};
  if (state->worktree) workspace.value = worktree_of(state->worktree->entry);
  state->child = std::make_shared<Child>(Child{
      kind, label, session, std::move(launch), {}, {}, {}, false, false, std::move(workspace)});
  try {
    StartOutcome outcome = co_await launch_child(state, std::move(kind), std::move(input),
                                                 std::move(label), max_steps);
    if (!state->job_started) {
      erase(worker_slots, session);
      state->admission.release();
    }
    co_return outcome;
  } catch (...) {
    if (!state->job_started) {
      erase(worker_slots, session);
      state->admission.release();
    }
    throw;
  }
}

}  // namespace agent_subagent

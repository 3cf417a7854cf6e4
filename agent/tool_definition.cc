/*
 * Builds the set of tools for a turn and the background-job machinery behind them. build_tools
 * first has set_up_jobs create a temporary scratch directory and a job runtime, and then makes the
 * tools around shared objects: one file-state map, one job runtime, one image flag and two result
 * slots. Running scripts are served a smaller set, the file tools and the host's extras, while the
 * model gets the full list. Where a jobs root is given, a LockCell carries the owner lock from the
 * directory's preparation to its finalisation. Clean-up is registered on the scope's task group as
 * soon as there is something to clean up.
 */
#include "agent/tool_definition.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "agent/turn_loop.h"
#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "agent_tool/bdlx/bdlx.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/bgjobs/job_runtime.h"
#include "agent_tool/edit/edit.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/finish/finish.h"
#include "agent_tool/goal/goal.h"
#include "agent_tool/job_output/job_output.h"
#include "agent_tool/job_stop/job_stop.h"
#include "agent_tool/job_wait/job_wait.h"
#include "agent_tool/multi_edit/multi_edit.h"
#include "agent_tool/plan/plan.h"
#include "agent_tool/ptc/server.h"
#include "agent_tool/read_image/read_image.h"
#include "agent_tool/remove/remove.h"
#include "agent_tool/write/write.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "halyard_protocol/emit.h"
#include "x/failure.h"

namespace agent {
namespace {

using async::protect_from_cancel;

// How long a new job directory's owner lock is waited for.
constexpr int64_t owner_lock_wait_ms = 60'000;

// The owner lock of a prepared job directory, held until the runtime is finalised.
struct LockCell {
  // Empty until prepare_job_directory has taken the lock. finalize_jobs reads an empty cell as "no
  // prepared directory to tidy".
  std::optional<async::fs::File> file;

  // May be called repeatedly: the reset empties the cell, so the explicit close in finalize_jobs
  // and the later one from its guard do not close the file twice.
  void close() {
    if (file) file->close();
    file.reset();
  }
};

// The path is taken by value so that the coroutine owns it while it is suspended.
async::Async<void> remove_tree_quietly(std::string path) {
  try {
    co_await async::fs::rmdir(std::move(path), true);
  } catch (const std::exception&) {
    // A directory that cannot be removed stays behind.
  }
}

// Makes the folder `path` (and its parents where `parents`). A refusal is said in one line with
// the path and what refuses it (a jobs folder its user closed), not as an error number alone.
async::Async<void> make_folder(std::string path, bool parents) {
  // C++ forbids co_await inside a catch handler, so the handler only keeps the error number and
  // the refusal text is built after it.
  int refused = 0;
  try {
    co_await async::fs::mkdir(path, 0700, parents, false);
  } catch (const async::os_error::OSError& error) {
    // Only permission errors are reworded. Others pass through unchanged, above all EEXIST, which
    // make_jobs_root has to recognise.
    if (error.error_number != EACCES && error.error_number != EPERM) throw;
    refused = error.error_number;
  }
  if (refused == 0) co_return;
  std::string line;
  // The returned 0 carries nothing; the text comes back through the captured line.
  co_await async::run_blocking(
      [&]() -> int64_t {
        line = agent_session::store::refusal_line("write", path, O_WRONLY | O_CREAT, refused);
        return 0;
      },
      "@fs.stat()");
  throw agent_session::store::StoreAccessError(line);
}

// Accepts a root that is already there, but only if it is a directory. For a plain file, or when
// the kind check itself fails, directory stays false and the first EEXIST error is thrown again.
async::Async<void> make_jobs_root(std::string root) {
  std::optional<async::os_error::OSError> exists;
  try {
    co_await make_folder(root, true);
  } catch (const async::os_error::OSError& error) {
    if (!error.is_EEXIST()) throw;
    exists = error;
  }
  if (!exists) co_return;
  bool directory = false;
  try {
    directory = co_await async::fs::kind(root, true) == async::fs::FileKind::Directory;
  } catch (const std::exception&) {
  }
  if (!directory) throw *exists;
}

async::Async<std::string> prepare_job_directory(std::string root, std::string directory,
                                                std::shared_ptr<LockCell> lock) {
  co_await make_jobs_root(std::move(root));
  // Stands before the try: if the name is already taken this throws at once, so the removal
  // further down only touches a directory that this call has made.
  co_await make_folder(directory, false);
  std::exception_ptr failure;
  std::optional<async::fs::File> file;
  std::string real;
  try {
    real = co_await async::fs::realpath(directory);
    std::string lock_path = real + "/owner.lock";
    file = co_await async::fs::open(std::move(lock_path), async::fs::Mode::ReadWrite,
                                    async::fs::SyncMode::NoSync, false,
                                    async::fs::CreateMode::CreateNew, 0600);
    // A fresh file; its lock is taken out of every script's reach (platform/state_locks.h).
    const bool locked = co_await file->lock_state_within(true, owner_lock_wait_ms);
    // A false result means the wait ran out; 60000 ms / 1000 gives the 60 s in the message.
    if (!locked) {
      throw x::Failure("another process has held " + real + "/owner.lock for " +
                       std::to_string(owner_lock_wait_ms / 1000) + " s");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // Moving the file into the shared cell keeps the lock held after this coroutine ends. On
    // failure the cell stays empty.
    lock->file = std::move(file);
    co_return real;
  }
  if (file) file->close();
  auto removal = [&] { return remove_tree_quietly(directory); };
  // catch (...) can also hold a cancellation, so the removal is shielded from it. The caller then
  // gets the first failure, since removal errors are swallowed.
  co_await protect_from_cancel(removal);
  std::rethrow_exception(failure);
}

// Ends the jobs, releases the lock and removes the job directory if it was never used. A directory
// with anything besides owner.lock in it is kept.
async::Async<void> finalize_jobs(std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs,
                                 std::shared_ptr<LockCell> lock, std::string directory) {
  // Releases the lock on every way out, including when finalize throws. The raw pointer holds
  // because the lock parameter outlives this local.
  struct CloseAtEnd {
    LockCell* lock;
    ~CloseAtEnd() { lock->close(); }
  } close_at_end{lock.get()};
  co_await jobs->finalize();
  // Listed jobs mean that the directory was used. Without a jobs root the cell is never filled, so
  // this also returns early and leaves the scratch directory to its own deferred removal.
  if (!jobs->list().empty() || !lock->file) co_return;
  lock->close();
  try {
    std::vector<std::string> entries = co_await async::fs::readdir(directory, true, false, false);
    // The plain, non-recursive rmdir is a second check: if another entry appears after the
    // listing, it fails and the directory stays.
    if (entries.size() == 1 && entries[0] == "owner.lock") {
      std::string lock_path = directory + "/owner.lock";
      co_await async::fs::remove(std::move(lock_path));
      co_await async::fs::rmdir(directory, false);
    }
  } catch (const std::exception&) {
    // A job directory that cannot be tidied stays as it is.
  }
}

// "C:\tmp\halyard-jobs-x1" gives "halyard-jobs-x1". A path ending in a separator gives an empty
// string, which set_up_jobs rejects.
std::string last_component(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct JobSetup {
  std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs;
  std::string scratch;
};

async::Async<JobSetup> set_up_jobs(agent_runtime::AgentRuntime& runtime,
                                   agent_runtime::AgentTaskScope scope,
                                   const ToolSetOptions& options) {
  std::string scratch;
  std::string failure;
  try {
    std::string prefix = "halyard-jobs-";
    scratch = co_await async::fs::tmpdir(std::move(prefix));
  } catch (const std::exception& error) {
    failure = agent_tool::one_line(error);
  }
  // An empty scratch stands for a failed tmpdir call, whose one-line error is in failure.
  if (scratch.empty()) {
    agent_tool::fail(
        "cannot create background-job scratch directory; check temporary-directory space and "
        "permissions: " +
        failure);
  }
  // Registered before the remaining set-up, so a later failure still gets the scratch directory
  // removed. The path is captured by copy because this frame is gone by then.
  scope.group->add_defer([scratch]() {
    return protect_from_cancel([scratch] { return remove_tree_quietly(scratch); });
  });
  std::string directory = scratch;
  if (options.jobs_root) {
    // The unique name of the scratch directory is reused under the root: "/tmp/halyard-jobs-x1"
    // with root "/data/jobs" gives "/data/jobs/halyard-jobs-x1".
    std::string name = last_component(scratch);
    if (name.empty()) agent_tool::fail("missing runtime directory name");
    directory = *options.jobs_root + "/" + name;
  }
  auto lock = std::make_shared<LockCell>();
  agent_tool::bgjobs::JobRuntimeSettings settings(scope);
  settings.directory = directory;
  settings.persist_records = options.jobs_root.has_value();
  if (options.jobs_root) {
    // Nothing is created here; the runtime gets the preparation as a callback, so the captures are
    // copies. The lock cell is the same one that the deferred finalisation receives.
    settings.preparation = [root = *options.jobs_root, directory, lock]() {
      return prepare_job_directory(root, directory, lock);
    };
  }
  // The steer notice is queued before the host is told, so a host that reacts at once finds it
  // there. The callback is copied out of options, which is only a reference here, while runtime
  // stays a reference.
  settings.on_finished =
      [&runtime, notify = options.on_job_notice](const agent_tool::bgjobs::BgJobSnapshot& job) {
        runtime.queue_steer(agent_runtime::SteerInput::notice(background_notice_text(job)));
        if (notify) notify();
      };
  settings.on_changed = [](halyard_protocol::JobEventKind kind,
                           const halyard_protocol::JobRecord& record) {
    halyard_protocol::emit::emit(halyard_protocol::Event::JobChanged{kind, record});
  };
  std::shared_ptr<agent_tool::bgjobs::JobRuntime> jobs =
      agent_tool::bgjobs::make_job_runtime(std::move(settings));
  scope.group->add_defer([jobs, lock, directory]() {
    return protect_from_cancel(
        [jobs, lock, directory] { return finalize_jobs(jobs, lock, directory); });
  });
  co_return JobSetup{std::move(jobs), std::move(scratch)};
}

}  // namespace

async::Async<agent_tool::Tools> build_tools(agent_runtime::AgentRuntime& runtime,
                                            agent_runtime::AgentTaskScope scope,
                                            ToolSetOptions options) {
  // One map goes to the file tools, the serialised extras and the script tool, so they work on the
  // same record of file state.
  auto map = std::make_shared<agent_tool::FileStateMap>();
  JobSetup setup = co_await set_up_jobs(runtime, scope, options);
  std::shared_ptr<agent_tool::subagent::Launcher> launcher;
  // The launcher stays null without the subagents option or without a make_launcher in it. Later
  // code tests the launcher, and a non-null one implies that options.subagents is set.
  if (options.subagents && options.subagents->make_launcher) {
    launcher = options.subagents->make_launcher(setup.jobs);
  }
  auto image_cell = std::make_shared<bool>(false);
  const std::string& ws = runtime.workspace;
  using agent_tool::FileStateMap;
  std::vector<agent_tool::AgentToolDefinition> file_tools{
      FileStateMap::serialize(map, agent_tool::read_image::definition(ws)),
      FileStateMap::serialize(map, agent_tool::edit::definition(ws, map)),
      FileStateMap::serialize(map, agent_tool::multi_edit::definition(ws, map)),
      FileStateMap::serialize(
          map, agent_tool::write::definition(ws, map, std::nullopt, runtime.approval)),
      agent_tool::remove::definition(ws, map, std::nullopt, runtime.approval),
  };
  std::vector<agent_tool::AgentToolDefinition> extras;
  // Only extras not marked concurrent are serialised on the map; a concurrent one is passed on as
  // the host gave it.
  for (const auto& tool : options.extra_tools)
    extras.push_back(tool.concurrent ? tool : FileStateMap::serialize(map, tool));
  // Copied rather than moved, because file_tools and extras are used again for the model's list.
  std::vector<agent_tool::AgentToolDefinition> program = file_tools;
  program.insert(program.end(), extras.begin(), extras.end());
  // Scripts cannot reach plan, goal, finish or the job tools through this set, and it carries no
  // job runtime. It shares the image flag with the set returned at the end.
  agent_tool::Tools program_tools(std::move(program), nullptr, {}, {}, image_cell);
  // Both slots go to the script endpoint and to the returned set, which links what a script run
  // leaves there with the loop that reads the set.
  auto trace_slot = std::make_shared<agent_tool::Slot<agent_tool::TraceValue>>();
  auto output_slot = std::make_shared<agent_tool::Slot<agent_tool::ProgramOutput>>();
  // The endpoint through which running scripts call these tools back; it closes itself when the
  // scope's group ends. The script tool registers its programs there with these sinks.
  std::shared_ptr<agent_tool::bgjobs::JobRuntime> job_runtime = setup.jobs;
  // A callback, so the output directory is asked for when it is needed and not before the runtime
  // has prepared it.
  agent_tool::ptc::ImageDirectory image_directory = [job_runtime]() {
    return job_runtime->output_directory();
  };
  agent_tool::Tools served = program_tools;
  std::optional<agent_tool::ptc::BindingFactory> bindings;
  if (launcher) {
    bindings = agent_tool::subagent::program_binding(launcher, setup.jobs, options.subagents->kinds,
                                                     options.subagents->audit_context);
  }
  std::shared_ptr<agent_tool::ptc::Service> endpoint =
      co_await agent_tool::ptc::Service::start_in(*scope.group, std::move(served), 120000, 5000,
                                                  std::move(image_directory), std::move(bindings));
  agent_tool::ptc::ScriptEndpoint scripts =
      agent_tool::ptc::script_endpoint(std::move(endpoint), trace_slot, output_slot);

  std::vector<agent_tool::AgentToolDefinition> list = std::move(file_tools);
  list.push_back(agent_tool::plan::definition());
  list.push_back(agent_tool::goal::definition());
  agent_tool::bdlx::BdlxSetup script_setup;
  script_setup.workspace_root = ws;
  script_setup.files = map;
  if (!setup.scratch.empty()) script_setup.scratch_lab = setup.scratch;
  // The script tool learns the job directory from the runtime, which prepares it first.
  script_setup.job_runtime = setup.jobs;
  script_setup.approval = runtime.approval;
  script_setup.ptc = std::move(scripts);
  script_setup.subagents = launcher != nullptr;
  list.push_back(agent_tool::bdlx::definition(std::move(script_setup)));
  // Stays an empty function without a launcher. Otherwise the lambda's copy keeps the launcher
  // alive as long as the job_output tool.
  agent_tool::job_output::ReportLookup reports;
  if (launcher) {
    reports = [launcher](const std::string& session) { return launcher->report(session); };
  }
  list.push_back(agent_tool::job_output::definition(setup.jobs, std::move(reports)));
  list.push_back(agent_tool::job_stop::definition(setup.jobs));
  list.push_back(agent_tool::job_wait::definition());
  list.push_back(agent_tool::finish::definition());
  if (launcher) {
    list.push_back(agent_tool::subagent::definition(launcher, options.subagents->kinds));
    list.push_back(agent_tool::subagent::send_definition(launcher, options.subagents->kinds));
  }
  list.insert(list.end(), extras.begin(), extras.end());
  // Unlike the scripts' set, this one carries the job runtime, through which AgentLoop lists the
  // jobs.
  co_return agent_tool::Tools(std::move(list), setup.jobs, std::move(trace_slot),
                              std::move(output_slot), std::move(image_cell));
}

}  // namespace agent

// A job as others see it: its published record and its snapshot, the publication with its
// revisions and record files, and the job output directory.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "agent_session/own_rights.h"
#include "agent_session/store.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"

#include <fcntl.h>
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/timeout.h"

namespace agent_tool::bgjobs {

using async::Async;
using halyard_protocol::JobEventKind;
using halyard_protocol::JobState;
using shell_exec::ExecStatus;
using shell_exec::ExecStopCause;

namespace {

// Holds a mutex that is already acquired, so it is declared right after the awaited acquire. Its
// destructor then gives the lock back on a co_return or a throw at any later point.
struct Released {
  async::Mutex& lock;
  ~Released() { lock.release(); }
};

// ": <cause>" of a record that could not be written, where the modes or owners show one.
std::string refusal_text(const std::string& temporary, int32_t err) {
  const std::string cause =
      agent_session::store::refusal_cause(temporary, O_WRONLY | O_CREAT, static_cast<int>(err));
  return cause.empty() ? "" : ": " + cause;
}

// The process can be over before the job's phase has reached Publishing. Until then the final
// state is held back from records and snapshots.
bool done_ending(JobPhase phase) {
  return phase == JobPhase::Publishing || phase == JobPhase::Done;
}

// The first reason that applies to a stopped job.
std::string stop_reason(const BgJob& job) {
  // Several tests can hold at once, so their order decides: a job the user stopped after it was
  // killed at the output cap reports "output_limit". The last reason is what remains when no test
  // applies.
  const shell_exec::ShellExecution& execution = *job.execution;
  if (execution.sink().capture_error()) return "capture_failed";
  if (execution.killed_at_output_cap()) return "output_limit";
  if (execution.killed_at_time_cap()) return "time_limit";
  if (job.user_stop) return "user";
  return "session_ended";
}

JobState record_state(const BgJob& job) {
  const ExecStatus& status = job.execution->status();
  if (!status.is_terminal()) {
    if (job.user_stop) return JobState{JobState::Stopping{}};
    return JobState{JobState::Running{}};
  }
  // A process that ended by itself, even with code 0, shows as Stopping until the ending phase
  // reaches Publishing.
  if (!done_ending(job.phase)) return JobState{JobState::Stopping{}};
  if (const auto* exited = std::get_if<ExecStatus::Exited>(&status.value)) {
    return JobState{JobState::Exited{exited->code}};
  }
  return JobState{JobState::Stopped{stop_reason(job)}};
}

}  // namespace

// A recorded stop cause outranks the exit code: a job killed at its time limit that also has a
// code ends as TimeLimit. A capture error is looked at after the code, so without a stop cause an
// exited job keeps Exited.
JobEnd BgJob::end() const {
  if (const auto& cause = execution->stop_cause()) {
    return std::visit(
        [](const auto& value) -> JobEnd {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, ExecStopCause::Requested>) {
            return JobEnd{JobEnd::Stopped{}};
          } else if constexpr (std::is_same_v<T, ExecStopCause::OutputLimit>) {
            return JobEnd{JobEnd::OutputLimit{}};
          } else if constexpr (std::is_same_v<T, ExecStopCause::TimeLimit>) {
            return JobEnd{JobEnd::TimeLimit{}};
          } else {
            // Takes every remaining alternative and reads its text, so a cause added without a
            // text field fails to compile here.
            return JobEnd{JobEnd::CaptureFailed{value.text}};
          }
        },
        cause->value);
  }
  if (const std::optional<int32_t> code = execution->exit_code()) {
    return JobEnd{JobEnd::Exited{*code, {}}};
  }
  if (const auto& error = execution->sink().capture_error()) {
    return JobEnd{JobEnd::CaptureFailed{*error}};
  }
  return JobEnd{JobEnd::Stopped{}};
}

BgJobStatus bg_status(const ExecStatus& status) {
  if (const auto* exited = std::get_if<ExecStatus::Exited>(&status.value)) {
    return BgJobStatus{BgJobStatus::Exited{exited->code}};
  }
  if (std::holds_alternative<ExecStatus::Stopped>(status.value)) {
    return BgJobStatus{BgJobStatus::Ended{}};
  }
  // Whatever is neither Exited nor Stopped counts as running.
  return BgJobStatus{BgJobStatus::Running{}};
}

BgJobSnapshot BgJob::to_snapshot(bool persistent) const {
  const shell_exec::ShellExecution& run = *execution;
  const shell_exec::ShellOutputSink& sink = run.sink();
  BgJobSnapshot out;
  // These three members are callables and run anew for each snapshot; an unset one leaves its
  // field empty.
  if (image_output) out.image_output = image_output();
  if (data) out.data = data();
  if (subagent) out.subagent = subagent();
  out.cleanup_error = cleanup_error;
  out.id = id;
  out.command = command;
  out.description = description;
  // Reports Running until the phase reaches Publishing, whereas the exit code below is read
  // straight from the run. A snapshot can therefore hold exit code 0 and still be Running.
  out.status = done_ending(phase) ? bg_status(run.status()) : BgJobStatus{BgJobStatus::Running{}};
  out.head = sink.head();
  out.spill_path = run.spill_path();
  out.output_persistent = persistent;
  out.output_error = sink.capture_error();
  out.output_truncated = sink.truncated();
  out.over_inline_cap = run.over_inline_cap();
  out.total_chars = sink.total_chars();
  out.exit_code = run.exit_code();
  out.invalid_utf8 = sink.invalid_utf8();
  out.sandbox = sandbox;
  out.output_rewrites = output_rewrites;
  out.policy_confined = policy_confined;
  out.killed_at_output_cap = run.killed_at_output_cap();
  out.killed_at_time_cap = run.killed_at_time_cap();
  return out;
}

halyard_protocol::JobRecord BgJob::record(const BgJobRuntime& runtime) const {
  const shell_exec::ShellExecution& run = *execution;
  const shell_exec::ShellOutputSink& sink = run.sink();
  halyard_protocol::JobRecord out;
  out.generation = runtime.generation();
  out.id = id;
  // Revision and persistence error are copied as they stand, so publish_record settles both before
  // it takes the record.
  out.revision = revision;
  out.command = command;
  out.description = description;
  out.cwd = run.cwd();
  out.state = record_state(*this);
  out.started_at_ms = run.started_at_ms();
  out.backgrounded_at_ms = backgrounded_at_ms;
  out.finished_at_ms = run.finished_at_ms();
  out.last_output_at_ms = sink.last_output_at_ms();
  // The record carries the bare file name without its directory, and none before output has
  // spilled.
  if (sink.spilled() && sink.spill_path()) out.output_file = artifact_basename(*sink.spill_path());
  out.output_persistent = runtime.persistent();
  out.output_bytes = run.output_bytes();
  out.output_chars = sink.total_chars();
  out.output_truncated = sink.truncated();
  out.invalid_utf8 = sink.invalid_utf8();
  out.output_error = sink.capture_error();
  out.persistence_error = persistence_error;
  out.cleanup_error = cleanup_error;
  if (data) out.data = data();
  if (subagent) out.subagent = subagent();
  return out;
}

// Started and Updated may take five seconds to write. Other kinds have no deadline, so a slow disk
// delays them instead of costing the record.
std::optional<int32_t> persistence_deadline_ms(JobEventKind kind) {
  if (kind == JobEventKind::Started || kind == JobEventKind::Updated) return 5'000;
  return std::nullopt;
}

// Backslashes count as separators too: "C:\jobs\a.txt" gives "a.txt". A path ending in a separator
// gives an empty string.
std::string artifact_basename(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

Async<void> sync_job_directories(std::string directory) {
  // Syncing a directory makes the names in it durable, and the two levels above cover folders that
  // were newly made. For "/s/jobs/g" these are "/s/jobs/g", "/s/jobs" and "/s". A failure at one
  // level does not keep the next from being tried.
  const std::string paths[] = {directory, directory + "/..", directory + "/../.."};
  for (const std::string& path : paths) {
    std::optional<async::fs::File> file;
    try {
      std::string opening = path;
      async::fs::File opened = co_await async::fs::open(
          std::move(opening), async::fs::Mode::ReadOnly, async::fs::SyncMode::NoSync, false,
          async::fs::CreateMode::OpenExisting);
      file.emplace(std::move(opened));
      co_await file->sync();
    } catch (const std::exception&) {
      // Best effort: the record is already in place.
    } catch (const async::Cancelled&) {
      if (file) file->close();
      throw;
    }
    if (file) file->close();
  }
}

Async<void> BgJobRuntime::publish(const std::string& id, JobEventKind kind) {
  // The writer captures the runtime, which must outlive the awaited publication.
  RecordWriter writer = [this](const halyard_protocol::JobRecord& record) {
    return write_record(record);
  };
  co_await publish_record(id, kind, persistence_deadline_ms(kind), std::move(writer));
}

Async<void> BgJobRuntime::publish_record(const std::string& id, JobEventKind kind,
                                         std::optional<int32_t> deadline_ms, RecordWriter writer) {
  // One lock serves all jobs and is held over the revision step, the write and the callback, so
  // records reach the disk and the listener in revision order.
  co_await publish_lock_.acquire();
  Released released{publish_lock_};
  // Cancellation may have come during the wait for the lock; checking before the job is touched
  // leaves its revision and error as they were.
  async::check_cancellation();
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return;
  // Checked under the lock, because the job may have finished during the wait. A late update must
  // not follow the final record.
  if (kind == JobEventKind::Updated && job->phase == JobPhase::Done) co_return;
  // Started publishes the revision as it stands and other kinds raise it first: from 1, a start
  // and two updates publish 1, 2 and 3. A failed write keeps its number.
  if (kind != JobEventKind::Started) ++job->revision;
  // Cleared before the record is taken, so an earlier failure is not written into the new one.
  job->persistence_error.reset();
  halyard_protocol::JobRecord record = job->record(*this);

  std::optional<std::string> failure;
  try {
    if (deadline_ms) {
      auto write = [&writer, &record]() { return writer(record); };
      co_await async::with_timeout(*deadline_ms, std::move(write));
    } else {
      co_await writer(record);
    }
  } catch (const std::exception& error) {
    // A write failure is kept as text on the job rather than raised, so callers that care must
    // look at persistence_error afterwards.
    failure = one_line(error);
  }
  if (failure) job->persistence_error = "failed to persist job: " + *failure;
  // Set after a failed write as well: it means that publication was attempted, not that a file
  // exists.
  job->published = true;
  if (settings_.on_changed) {
    // The record was taken before the write, so this write's own failure has to be added for the
    // listener.
    record.persistence_error = job->persistence_error;
    settings_.on_changed(kind, record);
  }
}

// Writes a temporary file and renames it over the record, so a reader finds either the old record
// or the whole new one. The temporary name is fixed per job, which relies on publish_lock_ keeping
// writers apart. Without persistence or a directory it does nothing.
Async<void> BgJobRuntime::write_record(const halyard_protocol::JobRecord& record) {
  if (!settings_.persist_records || !settings_.directory) co_return;
  const std::string& directory = *settings_.directory;
  std::string path = directory + "/" + halyard_protocol::job_storage_name(record.id) + ".json";
  std::string temporary = path + ".tmp";
  const std::string text = x::json::to_string(record.to_json());
  // Where modes are not protected a child's script can take rights from the session's folders
  // while a child lives; the modes noted before it are given back, and a record that still
  // cannot be written is named.
  for (agent_session::store::GiveBacks give_backs;;) {
    std::optional<int32_t> refused;
    try {
      std::string writing = temporary;
      // Each attempt copies the text, since the write consumes its buffer and a retry needs it
      // again.
      async::io::Data bytes{std::string(text)};
      // The data is synced before the rename, so that after a crash the final name does not point
      // at unwritten content.
      co_await async::fs::write_file(std::move(writing), std::move(bytes),
                                     async::fs::CreateMode::CreateOrTruncate, 0600,
                                     async::fs::SyncMode::DataSync, false);
      std::string from = temporary;
      std::string to = path;
      co_await async::fs::rename(std::move(from), std::move(to), true);
    } catch (const async::os_error::OSError& error) {
      // Other errors, such as a full disk, go to the caller unchanged.
      if (error.error_number != EACCES && error.error_number != EPERM) throw;
      refused = error.error_number;
    }
    if (!refused) break;
    // EACCES is tried again, write and rename both, for as long as retry() agrees. EPERM goes
    // straight to the error below.
    if (*refused == EACCES && give_backs.retry()) continue;
    throw agent_session::store::StoreAccessError("cannot write the job record " + path + " (" +
                                                 std::strerror(*refused) + ")" +
                                                 refusal_text(temporary, *refused));
  }
  std::string syncing = directory;
  // Comes after the rename, since it is the new directory entry that has to be made durable.
  co_await sync_job_directories(std::move(syncing));
}

// The id is taken by value because publish_record holds it by reference across its suspensions,
// and it is needed again afterwards.
Async<void> BgJobRuntime::metadata_changed(std::string id) {
  RecordWriter writer = [this](const halyard_protocol::JobRecord& record) {
    return write_record(record);
  };
  co_await publish_record(id, JobEventKind::Updated, persistence_deadline_ms(JobEventKind::Updated),
                          std::move(writer));
  std::shared_ptr<BgJob> job = this->job(id);
  // The job is looked up again since it may have gone or ended during the write. A failure is
  // raised only for a job that is still active.
  if (job && job->phase != JobPhase::Done && job->persistence_error) {
    fail("job metadata not persisted: " + *job->persistence_error);
  }
}

Async<void> BgJobRuntime::prepare_output() {
  // While a child lives its script may have taken rights from the folders this writes in (where
  // modes are not protected); the modes noted before it are given back first.
  co_await agent_session::store::give_back_while_noted();
  // The common case skips the lock once the directory is ready, though the give-back above runs on
  // every call.
  if (prepared_) co_return;
  co_await prepare_lock_.acquire();
  Released released{prepare_lock_};
  // Another caller may have finished preparing while this one waited; without the second check the
  // preparation would run twice.
  if (prepared_) co_return;
  auto preparing = settings_.preparation();
  std::string directory = co_await std::move(preparing);
  // The directory's last component must equal the generation that the records carry: generation
  // "g1" accepts "/s/jobs/g1". This is checked before the path is stored.
  if (artifact_basename(directory) != generation_) {
    fail("job artifact preparation changed runtime identity");
  }
  settings_.directory = std::move(directory);
  // Set last, so a preparation that throws leaves the flag false and the next caller tries again.
  prepared_ = true;
}

Async<std::optional<std::string>> BgJobRuntime::output_directory() {
  co_await prepare_output();
  co_return settings_.directory;
}

}  // namespace agent_tool::bgjobs

/*
 * Runs shell processes as background jobs and takes each from registration to its final record.
 * start launches a process as a job; spawn_foreground_retained launches one that adopt can turn
 * into a job later. Both ways lead to register_job, which publishes the start event and then
 * spawns a task that waits for the process and, if asked, a watchdog for the time limit.
 * finish_job moves the job through Live, Ending, Publishing and Done, and the shared event
 * job_ended_ wakes waiters at Done. jobs_ keeps registration order, while by_id_ finds the same
 * objects by id.
 */
#include "agent_tool/bgjobs/bg_job_runtime.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <span>
#include <utility>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/compact_id.h"
#include "agent_tool/internal/error.h"
#include "agent_tool/internal/uuid/uuid.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "platform/clock.h"

namespace agent_tool::bgjobs {

using async::Async;
using async::protect_from_cancel;
using halyard_protocol::JobEventKind;
using shell_exec::ExecStatus;
using shell_exec::ShellExecution;

namespace {

// How often a keep-alive test is asked again once a job is past its time limit.
constexpr int32_t kKeepAliveRecheckMs = 10'000;
// Both parameters are taken by value so that the coroutine frame owns them. `finish` has to live
// until its own coroutine ends, because that coroutine refers to the job id stored in the closure.
Async<void> wait_then_finish(std::shared_ptr<ShellExecution> execution,
                             std::function<Async<void>()> finish) {
  co_await execution->wait();
  co_await finish();
}

// Sleeps in steps because the delay is passed as a 32-bit number of milliseconds: 3000000000
// becomes 2147483647 and then 852516353. Zero or less skips the sleep, as for a job adopted after
// its limit. The end of the process does not cut the sleep short, so the kill call at the end can
// reach an execution that has already finished.
Async<void> watchdog(std::shared_ptr<ShellExecution> execution, int64_t remaining_ms,
                     KeepAlive keep_alive) {
  while (remaining_ms > 0) {
    const int32_t step = static_cast<int32_t>(std::min<int64_t>(remaining_ms, INT32_MAX));
    co_await async::sleep(step);
    remaining_ms -= step;
  }
  // The test can hold a job past its limit for as long as it returns true. As it is asked only
  // every 10 seconds, the kill may come that much later than the moment it turns false.
  if (keep_alive) {
    while (keep_alive() && !execution->status().is_terminal())
      co_await async::sleep(kKeepAliveRecheckMs);
  }
  execution->kill_for_time_limit();
}

std::string error_text(const std::exception& error) {
  return internal::error::failure_message(one_line(error));
}

}  // namespace

// Without a preparation step the output counts as prepared from the beginning. The generation is
// named after the output directory or, when records have no directory, after the wall clock at
// construction.
BgJobRuntime::BgJobRuntime(JobRuntimeSettings settings) : settings_(std::move(settings)) {
  prepared_ = !settings_.preparation;
  generation_ = settings_.directory ? artifact_basename(*settings_.directory)
                                    : "memory-" + std::to_string(platform::clock::wall_ms());
}

int32_t BgJobRuntime::hard_cap() const {
  // The sink counts characters in an Int.
  return static_cast<int32_t>(std::clamp<int64_t>(settings_.output_hard_cap, 1, INT32_MAX));
}

template <class F>
void BgJobRuntime::spawn_task(F body) {
  settings_.scope.group->spawn_coroutine(std::move(body), true, true);
}

std::shared_ptr<BgJob> BgJobRuntime::job(std::string_view id) const {
  auto found = by_id_.find(std::string(id));
  return found == by_id_.end() ? nullptr : found->second;
}

// mint receives the time used for the previous id and returns the time it used now, which has to
// be stored before the next call. Nothing here suspends, so two coroutines of the loop cannot both
// work from the same stored time. When there are no random bytes, nullopt is passed on and an id
// is still made.
std::string BgJobRuntime::next_id() {
  const auto random = internal::uuid::random_bytes();
  std::optional<std::span<const uint8_t>> bytes;
  if (random) bytes = std::span<const uint8_t>(*random);
  const auto [uuid, used_ms] =
      internal::uuid::mint(static_cast<uint64_t>(platform::clock::wall_ms()), last_id_ms_, bytes);
  last_id_ms_ = used_ms;
  return compact_id(uuid);
}

Async<std::shared_ptr<ShellExecution>> BgJobRuntime::spawn_execution(
    shell_exec::StartOptions options) {
  return ShellExecution::start(*settings_.scope.group, std::move(options));
}

// The lambda holds a reference, so the caller must keep the execution alive until the wait is
// over; start and finalize do this with a shared_ptr of their own.
Async<void> BgJobRuntime::wait_terminal_shielded(ShellExecution& execution) {
  co_await protect_from_cancel([&execution]() { return execution.wait(); });
}

// The id is made before the process starts because the name of its output file is derived from it.
Async<std::string> BgJobRuntime::start(JobStart job) {
  co_await prepare_output();
  std::string id = next_id();
  shell_exec::StartOptions options;
  options.program = std::move(job.program);
  options.args = std::move(job.args);
  options.cwd = std::move(job.cwd);
  options.stdin = std::move(job.stdin);
  options.inline_cap = job.window;
  options.hard_cap = hard_cap();
  if (settings_.directory) {
    options.spill_path =
        *settings_.directory + "/" + halyard_protocol::job_storage_name(id) + ".out";
  }
  // A job is not stopped when its output outgrows the inline window, unlike a foreground run, but
  // both are stopped at the hard cap.
  options.stop_at_inline_cap = false;
  options.stop_at_hard_cap = true;
  options.cancel = std::move(job.cancel);
  options.env = std::move(job.env);
  options.handover = std::move(job.handover);
  std::shared_ptr<ShellExecution> execution = co_await spawn_execution(std::move(options));

  // co_await is not allowed in a catch handler, so the exception is kept here and the process is
  // stopped after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await execution->materialize_output();
    execution->background();
    // The fields are filled by position and must follow the order in which Registration declares
    // them. The empty braces are data, image_output and keep_alive, which a started job does not
    // have.
    Registration registration{id,
                              execution,
                              std::move(job.command),
                              std::move(job.description),
                              std::move(job.sandbox),
                              std::move(job.output_rewrites),
                              job.policy_confined,
                              std::move(job.on_end),
                              std::move(job.after_end),
                              {},
                              std::move(job.subagent),
                              {},
                              job.watchdog,
                              {}};
    co_await register_job(std::move(registration));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A process that is not a job must not outlive the failed start.
    execution->request_stop();
    co_await wait_terminal_shielded(*execution);
    std::rethrow_exception(failure);
  }
  co_return id;
}

// The job is entered in jobs_ and by_id_ before the first suspension, so it can be found by its id
// while the start event is still being published.
Async<void> BgJobRuntime::register_job(Registration registration) {
  auto job = std::make_shared<BgJob>();
  job->id = registration.id;
  job->backgrounded_at_ms = platform::clock::wall_ms();
  job->command = std::move(registration.command);
  job->description = std::move(registration.description);
  job->execution = registration.execution;
  job->sandbox = std::move(registration.sandbox);
  job->output_rewrites = std::move(registration.output_rewrites);
  job->policy_confined = registration.policy_confined;
  job->on_end = std::move(registration.on_end);
  job->after_end = std::move(registration.after_end);
  job->data = std::move(registration.data);
  job->subagent = std::move(registration.subagent);
  job->image_output = std::move(registration.image_output);
  jobs_.push_back(job);
  by_id_[job->id] = job;

  const std::string& id = job->id;
  // Awaited before the waiting task is spawned: a process that ends at once could otherwise have
  // its end published by that task ahead of its start. The reference to the id stays valid because
  // `job` is held in this frame.
  co_await protect_from_cancel([this, &id]() { return publish(id, JobEventKind::Started); });

  // The strong reference keeps the runtime alive until the job has been finished, even if its
  // owner lets go of it earlier.
  std::shared_ptr<BgJobRuntime> self = shared_from_this();
  std::function<Async<void>()> finish = [self, id]() { return self->finish_job_shielded(id); };
  spawn_task([self, execution = registration.execution, finish = std::move(finish)]() {
    return wait_then_finish(execution, finish);
  });
  if (registration.watchdog) {
    // The limit counts from the start of the process, not from its registration. With a limit of
    // 600000 ms, a foreground run adopted after 45000 ms has 555000 ms left.
    const int64_t remaining =
        job->execution->started_at_ms() + settings_.time_limit_ms - platform::clock::wall_ms();
    spawn_task([execution = registration.execution, remaining,
                keep_alive = std::move(registration.keep_alive)]() {
      return watchdog(execution, remaining, keep_alive);
    });
  }
}

// `id` is passed on by reference, so the caller has to keep the string alive until the job is
// done.
Async<void> BgJobRuntime::finish_job_shielded(const std::string& id) {
  co_await protect_from_cancel([this, &id]() { return finish_job(id); });
}

// Can be called more than once for a job, by the waiting task and by finalize. The first call does
// the work; a later one returns at once if the job is Done and otherwise waits for the first, so
// each caller finds the job Done on return.
Async<void> BgJobRuntime::finish_job(const std::string& id) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job || job->phase == JobPhase::Done) co_return;
  if (job->phase != JobPhase::Live) {
    // The event is shared by the jobs of the runtime, so a wake-up may belong to another one and
    // the phase is tested again.
    while (job->phase != JobPhase::Done)
      co_await job_ended_.wait();
    co_return;
  }
  // Set before the first suspension, so that a second call cannot enter and run the hook again.
  job->phase = JobPhase::Ending;
  if (job->on_end) {
    // Moved into a local that outlives the awaited call below: if the hook is a coroutine lambda,
    // its body still reads captures from this object.
    OnEnd hook = std::move(job->on_end);
    job->on_end = nullptr;
    std::optional<std::string> cleanup_error;
    try {
      JobEnd end = job->end();
      // The last line of output is fetched for a nonzero exit code only, and before the hook
      // receives the end.
      if (auto* exited = std::get_if<JobEnd::Exited>(&end.value); exited && exited->code != 0)
        exited->last_line = co_await last_line_of(job->execution->sink());
      auto ending = hook(std::move(end));
      co_await std::move(ending);
    } catch (const async::Cancelled&) {
      // The hook's own work was cancelled; the job still reaches Done with its final record.
      cleanup_error = "cleanup cancelled";
    } catch (const std::exception& error) {
      cleanup_error = error_text(error);
    }
    if (cleanup_error) job->cleanup_error = std::move(cleanup_error);
  }
  // From here on the job answers with values taken once, after the hook has run, so later records
  // agree with the final one. Each value is read before the assignment, which destroys the old
  // callback together with what it had captured. The two blocks below do the same.
  if (job->data) {
    x::json::Json value = job->data();
    job->data = [value = std::move(value)]() { return value; };
  }
  if (job->subagent) {
    halyard_protocol::SubagentInfo value = job->subagent();
    job->subagent = [value = std::move(value)]() { return value; };
  }
  if (job->image_output) {
    ImageOutput value = job->image_output();
    job->image_output = [value = std::move(value)]() { return value; };
  }
  job->phase = JobPhase::Publishing;

  const halyard_protocol::JobState state = job->record(*this).state;
  // A cleanup error makes the job failed even if the process exited with 0. A stop counts as
  // failed unless its reason is `user` or `session_ended`, and an exit counts as failed unless its
  // code is 0.
  bool failed = job->cleanup_error.has_value();
  if (const auto* stopped = std::get_if<halyard_protocol::JobState::Stopped>(&state.value)) {
    failed = failed || (stopped->reason != "user" && stopped->reason != "session_ended");
  } else if (const auto* exited = std::get_if<halyard_protocol::JobState::Exited>(&state.value)) {
    failed = failed || exited->code != 0;
  }
  RecordWriter writer = [this](const halyard_protocol::JobRecord& record) {
    return write_record(record);
  };
  co_await publish_record(id, failed ? JobEventKind::Failed : JobEventKind::Finished, std::nullopt,
                          std::move(writer));

  // Runs after the final record has been published but before the phase is Done, so whoever waits
  // for the job finds this work finished. The callback is taken out of the job first, which also
  // releases what it captured.
  if (job->after_end) {
    std::function<void()> after_end = std::move(job->after_end);
    job->after_end = nullptr;
    after_end();
  }
  if (settings_.on_finished) {
    BgJobSnapshot snapshot = job->to_snapshot(settings_.persist_records);
    // A job with no exit code, no stop at the output or time cap and no output error is not
    // reported here.
    if (snapshot.exit_code.has_value() || snapshot.killed_at_output_cap ||
        snapshot.killed_at_time_cap || snapshot.output_error.has_value()) {
      settings_.on_finished(snapshot);
    }
  }
  // The phase must change before the broadcast, because the woken waiters test it and would
  // otherwise go back to sleep.
  job->phase = JobPhase::Done;
  job_ended_.broadcast();
}

// Returns false only for an unknown id. An ended job or a repeated request gives true without
// another event, because user_stop is set before anything here suspends.
Async<bool> BgJobRuntime::request_stop(std::string id) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return false;
  if (job->execution->status().is_terminal() || job->user_stop) co_return true;
  job->user_stop = true;
  job->execution->request_stop();
  co_await publish(id, JobEventKind::Updated);
  co_return true;
}

// Returns when the job is Done, which is later than the end of its process: the hook and the final
// record come in between.
Async<bool> BgJobRuntime::stop(std::string id) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return false;
  // request_stop takes its argument by value and `id` is needed again below, so a copy is handed
  // over.
  std::string stopping = id;
  co_await request_stop(std::move(stopping));
  co_await job->execution->wait();
  std::vector<std::string> ids{std::move(id)};
  co_await wait_any(std::move(ids));
  co_return true;
}

bool BgJobRuntime::stop_requested(std::string_view id) const {
  std::shared_ptr<BgJob> job = this->job(id);
  return job && job->execution->stop_cause().has_value();
}

Async<std::shared_ptr<ShellExecution>> BgJobRuntime::spawn_foreground_retained(
    std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
    int32_t inline_cap, std::shared_ptr<async::process::ProcessInput> stdin,
    async::process::Env env, std::optional<async::process::Handover> handover) {
  co_await prepare_output();
  shell_exec::StartOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.cwd = std::move(cwd);
  options.stdin = std::move(stdin);
  options.env = std::move(env);
  options.handover = std::move(handover);
  options.inline_cap = inline_cap;
  options.hard_cap = hard_cap();
  if (settings_.directory) {
    // The number keeps the output files of foreground runs apart, and the `fg-` prefix marks them
    // off from those named after a job id. The counter moves only when there is a directory to
    // write to.
    options.spill_path = *settings_.directory + "/fg-" + std::to_string(foreground_seq_) + ".out";
    ++foreground_seq_;
  }
  options.stop_at_inline_cap = true;
  options.stop_at_hard_cap = true;
  co_return co_await spawn_execution(std::move(options));
}

// Takes over a process that is already running, so the preparation and the making of the id are
// inside the try block too: a failure in either still stops the process. Unlike start, it rethrows
// without waiting for the process to end.
Async<std::string> BgJobRuntime::adopt(std::shared_ptr<ShellExecution> execution,
                                       JobAdoption adoption) {
  std::string id;
  std::exception_ptr failure;
  try {
    co_await prepare_output();
    id = next_id();
    co_await execution->materialize_output();
    execution->background();
    // The adopted hook takes no argument, so a wrapper drops the JobEnd. Without a hook on_end
    // stays empty, since a wrapper around an empty function would make finish_job call it.
    OnEnd on_end;
    if (adoption.on_end) {
      on_end = [hook = std::move(adoption.on_end)](JobEnd) { return hook(); };
    }
    Registration registration{id,
                              execution,
                              std::move(adoption.command),
                              std::move(adoption.description),
                              std::move(adoption.sandbox),
                              std::move(adoption.output_rewrites),
                              adoption.policy_confined,
                              std::move(on_end),
                              {},
                              std::move(adoption.data),
                              {},
                              std::move(adoption.image_output),
                              true,
                              std::move(adoption.keep_alive)};
    co_await register_job(std::move(registration));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed hand-over never leaves an unowned process behind.
    execution->request_stop();
    std::rethrow_exception(failure);
  }
  co_return id;
}

// Returns as soon as one of the jobs is Done, not when they all are. An empty list or an unknown
// id fails before any waiting, and a job that is already Done makes it return without suspending.
Async<int32_t> BgJobRuntime::wait_any(std::vector<std::string> ids) {
  if (ids.empty()) fail("job_wait requires at least one job id");
  std::vector<std::shared_ptr<BgJob>> waited;
  for (const std::string& id : ids) {
    std::shared_ptr<BgJob> job = this->job(id);
    if (!job) fail("no background job with id " + id);
    waited.push_back(std::move(job));
  }
  for (;;) {
    for (const auto& job : waited) {
      if (job->phase == JobPhase::Done) co_return 0;
    }
    co_await job_ended_.wait();
  }
}

std::vector<BgJobSnapshot> BgJobRuntime::list() const {
  std::vector<BgJobSnapshot> out;
  out.reserve(jobs_.size());
  for (const auto& job : jobs_)
    out.push_back(job->to_snapshot(settings_.persist_records));
  return out;
}

std::vector<BgJobSnapshot> BgJobRuntime::pending() const {
  std::vector<BgJobSnapshot> out;
  for (const auto& job : jobs_) {
    // A job whose process has ended still counts as pending while its hook runs or its final
    // record is being written.
    if (job->phase != JobPhase::Done) out.push_back(job->to_snapshot(settings_.persist_records));
  }
  return out;
}

std::vector<halyard_protocol::JobRecord> BgJobRuntime::records() const {
  std::vector<halyard_protocol::JobRecord> out;
  for (const auto& job : jobs_) {
    // Jobs not yet published are left out here, though list() includes them.
    if (job->published) out.push_back(job->record(*this));
  }
  return out;
}

std::optional<BgJobSnapshot> BgJobRuntime::snapshot(std::string_view id) const {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) return std::nullopt;
  return job->to_snapshot(settings_.persist_records);
}

Async<void> BgJobRuntime::finalize() {
  // Jobs registered while this runs are finished too.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    // The pointer is copied because a job registered during an await below can make the vector
    // move its elements; for the same reason the loop goes by index.
    std::shared_ptr<BgJob> job = jobs_[i];
    if (job->phase == JobPhase::Done) continue;
    // A job still running is stopped first (its reason is session_ended unless another applies),
    // so that no final record says "running" for a process about to die with the session.
    if (!job->execution->status().is_terminal()) {
      job->execution->request_stop();
      co_await wait_terminal_shielded(*job->execution);
    }
    // The job's own waiting task may have begun the ending already; this call then waits for it to
    // reach Done.
    co_await finish_job_shielded(job->id);
  }
}

// nullopt means an unknown id, here and in the two readers below. `job` stays in the frame, so the
// execution lives until the reading is over.
Async<std::optional<std::string>> BgJobRuntime::read_output_tail(std::string id, int32_t count) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return std::nullopt;
  auto reading = job->execution->read_tail(count);
  co_return co_await std::move(reading);
}

Async<std::optional<std::string>> BgJobRuntime::read_output(std::string id) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return std::nullopt;
  auto reading = job->execution->read_all();
  co_return co_await std::move(reading);
}

Async<std::optional<std::string>> BgJobRuntime::read_output_window(std::string id, int64_t offset,
                                                                   int32_t count) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return std::nullopt;
  auto reading = job->execution->read_window(offset, count);
  co_return co_await std::move(reading);
}

// Gives nullopt for an unknown id, for a process still running and for an end that shows no
// denial. The output is searched only if the run was confined and did not exit with 0; a missing
// exit code counts as a failure.
Async<std::optional<std::string>> BgJobRuntime::terminal_denial_feedback(std::string id) {
  std::shared_ptr<BgJob> job = this->job(id);
  if (!job) co_return std::nullopt;
  const ExecStatus& status = job->execution->status();
  if (!status.is_terminal()) co_return std::nullopt;
  if (job->denial_checked) co_return job->denial_feedback;
  const std::optional<int32_t> code = job->execution->exit_code();
  if ((job->policy_confined || job->sandbox) && (!code || *code != 0)) {
    auto reading = job->execution->read_all();
    const std::string output = co_await std::move(reading);
    std::optional<std::string> guidance;
    // A policy refusal is looked for first, so its guidance wins when the output would match the
    // sandbox's test too.
    if (job->policy_confined && internal::sandbox::output_reports_policy_refusal(output)) {
      guidance = internal::sandbox::policy_refusal_feedback;
    } else if (job->sandbox && job->sandbox->output_reports_denial(output)) {
      guidance = job->sandbox->denial_feedback;
    }
    job->denial_feedback = std::move(guidance);
  }
  // Set after the reading, so an exception there leaves the question open for the next call. Once
  // set, the stored answer is returned without reading the output again, even when that answer is
  // nullopt.
  job->denial_checked = true;
  co_return job->denial_feedback;
}

}  // namespace agent_tool::bgjobs

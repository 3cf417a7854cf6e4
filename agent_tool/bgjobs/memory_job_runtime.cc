/*
 * Keeps jobs as plain snapshots in a vector, with no process behind them: a job changes state only
 * when a caller ends it. start, exit and stop go through add and end, which store the snapshot
 * first and then publish a record of it. Ending a job also broadcasts on one condition shared by
 * the waiters, so each wait_any wakes and looks again at its own ids. finalize ends what still
 * runs, without the finished callback.
 */
#include "agent_tool/bgjobs/memory_job_runtime.h"

#include "agent_tool/agent_tool.h"

namespace agent_tool::bgjobs {

MemoryJobRuntime::MemoryJobRuntime(JobRuntimeSettings settings) : settings_(std::move(settings)) {
  // Without a preparation callback the directory in the settings counts as ready, so
  // output_directory does not call an empty function.
  prepared_ = !settings_.preparation;
}

// The pointer goes into jobs_, so it holds only until the next add, which may move the elements.
BgJobSnapshot* MemoryJobRuntime::find(std::string_view id) {
  for (auto& job : jobs_) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

void MemoryJobRuntime::publish(halyard_protocol::JobEventKind kind, const BgJobSnapshot& job) {
  if (!settings_.on_changed) return;
  halyard_protocol::JobRecord record;
  record.id = job.id;
  record.command = job.command;
  record.description = job.description;
  if (const auto* exited = std::get_if<BgJobStatus::Exited>(&job.status.value)) {
    record.state.value = halyard_protocol::JobState::Exited{exited->code};
  } else if (job.status.is_running()) {
    record.state.value = halyard_protocol::JobState::Running{};
  } else {
    record.state.value = halyard_protocol::JobState::Stopped{"stopped"};
  }
  record.output_error = job.output_error;
  record.cleanup_error = job.cleanup_error;
  record.subagent = job.subagent;
  settings_.on_changed(kind, record);
}

std::string MemoryJobRuntime::start(std::string command, std::optional<std::string> description) {
  BgJobSnapshot job;
  job.id = "job-" + std::to_string(next_id_++);
  job.command = std::move(command);
  job.description = std::move(description);
  std::string id = job.id;
  add(std::move(job));
  return id;
}

void MemoryJobRuntime::add(BgJobSnapshot job) {
  jobs_.push_back(std::move(job));
  publish(halyard_protocol::JobEventKind::Started, jobs_.back());
}

void MemoryJobRuntime::end(BgJobSnapshot ended, bool stopped_only) {
  BgJobSnapshot* job = find(ended.id);
  if (job == nullptr) return;
  *job = std::move(ended);
  // The callbacks below get a copy, as one that starts a job could move the vector's elements.
  BgJobSnapshot copy = *job;
  publish(halyard_protocol::JobEventKind::Finished, copy);
  ended_.broadcast();
  if (!stopped_only && settings_.on_finished) settings_.on_finished(copy);
}

void MemoryJobRuntime::exit(const std::string& id, int32_t code) {
  BgJobSnapshot* job = find(id);
  if (job == nullptr) return;
  BgJobSnapshot ended = *job;
  ended.status.value = BgJobStatus::Exited{code};
  end(std::move(ended));
}

std::vector<BgJobSnapshot> MemoryJobRuntime::list() const {
  return jobs_;
}

std::vector<BgJobSnapshot> MemoryJobRuntime::pending() const {
  std::vector<BgJobSnapshot> running;
  for (const auto& job : jobs_) {
    if (job.status.is_running()) running.push_back(job);
  }
  return running;
}

std::optional<BgJobSnapshot> MemoryJobRuntime::snapshot(std::string_view id) const {
  for (const auto& job : jobs_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

async::Async<int32_t> MemoryJobRuntime::wait_any(std::vector<std::string> ids) {
  if (ids.empty()) fail("job_wait requires at least one job id");
  for (const auto& id : ids) {
    if (find(id) == nullptr) fail("no background job with id " + id);
  }
  // Counted down by the destructor below, so the count is also right when the wait ends by an
  // exception.
  ++waiting_;
  struct Waiting {
    int32_t& count;
    ~Waiting() { --count; }
  } waiting{waiting_};
  for (;;) {
    for (const auto& id : ids) {
      // Looked up anew on each pass, since jobs_ may have grown during the wait. The result is 0
      // whichever id ended.
      const BgJobSnapshot* job = find(id);
      if (job != nullptr && !job->status.is_running()) co_return 0;
    }
    co_await ended_.wait();
  }
}

async::Async<std::optional<std::string>> MemoryJobRuntime::output_directory() {
  if (!prepared_) {
    auto preparing = settings_.preparation();
    std::string directory = co_await std::move(preparing);
    ++preparations_;
    settings_.directory = std::move(directory);
    // Set only once the preparation has succeeded; after a throw the next call tries again.
    prepared_ = true;
  }
  co_return settings_.directory;
}

async::Async<bool> MemoryJobRuntime::stop(std::string id) {
  BgJobSnapshot* job = find(id);
  if (job == nullptr) co_return false;
  if (job->status.is_running()) {
    BgJobSnapshot stopped = *job;
    stopped.status.value = BgJobStatus::Ended{};
    end(std::move(stopped), true);
  }
  co_return true;
}

async::Async<void> MemoryJobRuntime::finalize() {
  finalized_ = true;
  for (auto& job : jobs_) {
    if (job.status.is_running()) {
      job.status.value = BgJobStatus::Ended{};
      publish(halyard_protocol::JobEventKind::Finished, job);
    }
  }
  ended_.broadcast();
  co_return;
}

}  // namespace agent_tool::bgjobs

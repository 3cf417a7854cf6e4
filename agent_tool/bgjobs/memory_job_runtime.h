// A job runtime without processes: jobs are started and ended by its owner. Tests drive the
// loop's job waits and notices with it, and a tool set gets it when no process-backed runtime
// is linked in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_tool/bgjobs/job_runtime.h"
#include "async/cond_var.h"

namespace agent_tool::bgjobs {

class MemoryJobRuntime : public JobRuntime {
 public:
  explicit MemoryJobRuntime(JobRuntimeSettings settings);

  // Adds a running job and returns its id ("job-1", "job-2", ...).
  std::string start(std::string command, std::optional<std::string> description = std::nullopt);
  // Adds a job snapshot as given (its id must be new).
  void add(BgJobSnapshot job);
  // Ends a job: stores the snapshot (its status must not be running), wakes job waits, and
  // calls the job-finished callback unless the job was only stopped.
  void end(BgJobSnapshot ended, bool stopped_only = false);
  // Ends the job with an exit code.
  void exit(const std::string& id, int32_t code);

  std::vector<BgJobSnapshot> list() const override;
  std::vector<BgJobSnapshot> pending() const override;
  std::optional<BgJobSnapshot> snapshot(std::string_view id) const override;
  async::Async<int32_t> wait_any(std::vector<std::string> ids) override;
  async::Async<std::optional<std::string>> output_directory() override;
  async::Async<void> finalize() override;
  // Ends a running job as stopped (no finished notice); false for an unknown id.
  async::Async<bool> stop(std::string id) override;

  bool finalized() const noexcept { return finalized_; }
  int32_t preparations() const noexcept { return preparations_; }
  // The number of wait_any calls waiting now (a test acts once the loop is in a job wait).
  int32_t waiting() const noexcept { return waiting_; }

 private:
  BgJobSnapshot* find(std::string_view id);
  void publish(halyard_protocol::JobEventKind kind, const BgJobSnapshot& job);

  JobRuntimeSettings settings_;
  std::vector<BgJobSnapshot> jobs_;
  async::cond_var::Cond ended_;
  int32_t next_id_ = 1;
  bool prepared_ = false;
  bool finalized_ = false;
  int32_t preparations_ = 0;
  int32_t waiting_ = 0;
};

}  // namespace agent_tool::bgjobs

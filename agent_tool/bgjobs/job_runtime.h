// The background-job runtime as the tool set, the turn loop and the job tools see it: the jobs
// of one tool set, a wait for any of them to end, the job directory and the final clean-up.
// The process-backed runtime and the in-memory one of the tests implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "async/async.h"
#include "halyard_protocol/job.h"

namespace agent_tool::bgjobs {

// Running; exited with a code; ended without an exit code (stopped, killed at a cap, output
// capture failed).
struct BgJobStatus {
  struct Running {};
  struct Exited {
    int32_t code = 0;
  };
  struct Ended {};
  std::variant<Running, Exited, Ended> value;

  bool is_running() const noexcept { return value.index() == 0; }
};

// A read-only view of one job.
struct BgJobSnapshot {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  BgJobStatus status;
  std::optional<std::string> cleanup_error;
  // Why capturing the output failed.
  std::optional<std::string> output_error;
  bool killed_at_output_cap = false;
  bool killed_at_time_cap = false;
  std::optional<halyard_protocol::SubagentInfo> subagent;
};

// Called when a job ends by exiting, by a kill at the output or time cap, or with a failed
// output capture; not for a job that was only stopped.
using JobFinishedCallback = std::function<void(const BgJobSnapshot&)>;
// Called whenever the runtime publishes a change of a job's record.
using JobChangedCallback =
    std::function<void(halyard_protocol::JobEventKind, const halyard_protocol::JobRecord&)>;
// Makes the job directory and returns its real path; called at most once successfully.
using JobPreparation = std::function<async::Async<std::string>()>;

// The output hard cap of a job, in bytes.
inline constexpr int64_t default_hard_cap = 20'000'000;

// What a runtime is built with.
struct JobRuntimeSettings {
  explicit JobRuntimeSettings(agent_runtime::AgentTaskScope scope) : scope(scope) {}

  agent_runtime::AgentTaskScope scope;
  std::optional<std::string> directory;
  bool persist_records = false;
  JobPreparation preparation;
  int64_t output_hard_cap = default_hard_cap;
  int64_t time_limit_ms = 1'800'000;
  JobFinishedCallback on_finished;
  JobChangedCallback on_changed;
};

class JobRuntime {
 public:
  virtual ~JobRuntime() = default;

  // One snapshot per job held, in the runtime's order.
  virtual std::vector<BgJobSnapshot> list() const = 0;
  // One snapshot per job that has not yet passed its ending phase.
  virtual std::vector<BgJobSnapshot> pending() const = 0;
  // None for an id the runtime does not hold.
  virtual std::optional<BgJobSnapshot> snapshot(std::string_view id) const = 0;
  // Returns once any of the named jobs has ended. Raises "job_wait requires at least one job
  // id" for an empty list, "no background job with id <id>" for an unknown id, and Cancelled.
  virtual async::Async<int32_t> wait_any(std::vector<std::string> ids) = 0;
  // Prepares the job directory when needed and returns it.
  virtual async::Async<std::optional<std::string>> output_directory() = 0;
  // At the end of the runtime's life: stops what still runs and publishes every job's final
  // record. May raise.
  virtual async::Async<void> finalize() = 0;
};

// The runtime the tool-set assembly builds for a tool set.
std::shared_ptr<JobRuntime> make_job_runtime(JobRuntimeSettings settings);

}  // namespace agent_tool::bgjobs

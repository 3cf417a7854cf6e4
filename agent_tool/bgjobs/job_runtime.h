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
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/shell_exec/shell_execution.h"
#include "async/async.h"
#include "halyard_protocol/content.h"
#include "halyard_protocol/job.h"
#include "x/json.h"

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

// Text lines describing the images a job's program produced, and the images.
struct ImageOutput {
  std::string text;
  std::vector<halyard_protocol::Image> images;
};

// Text replacements applied, in order, where a job's output is shown.
using OutputRewrites = std::vector<std::pair<std::string, std::string>>;

// A read-only view of one job, copied when it was taken.
struct BgJobSnapshot {
  std::optional<ImageOutput> image_output;
  std::optional<x::json::Json> data;
  std::optional<halyard_protocol::SubagentInfo> subagent;
  std::optional<std::string> cleanup_error;
  std::string id;
  std::string command;
  std::optional<std::string> description;
  BgJobStatus status;
  // The first inline-cap characters of the output.
  std::string head;
  // The spill file, once there is one.
  std::optional<std::string> spill_path;
  bool output_persistent = false;
  // Why capturing the output failed.
  std::optional<std::string> output_error;
  // Output was dropped at the hard cap.
  bool output_truncated = false;
  bool over_inline_cap = false;
  int32_t total_chars = 0;
  // Set once the process exited, even while the job's end is still being processed.
  std::optional<int32_t> exit_code;
  bool invalid_utf8 = false;
  // The sandbox the command runs under; used for denial feedback.
  std::optional<internal::sandbox::SandboxedCommand> sandbox;
  OutputRewrites output_rewrites;
  bool policy_confined = false;
  bool killed_at_output_cap = false;
  bool killed_at_time_cap = false;
};

// Called when a job ends by exiting, by a kill at the output or time cap, or with a failed
// output capture; not for a job that was only stopped.
using JobFinishedCallback = std::function<void(const BgJobSnapshot&)>;
// Called whenever the runtime publishes a change of a job's record.
using JobChangedCallback =
    std::function<void(halyard_protocol::JobEventKind, const halyard_protocol::JobRecord&)>;
// Makes the job directory and returns its real path; called at most once successfully.
using JobPreparation = std::function<async::Async<std::string>()>;

// The output hard cap of a job.
inline constexpr int64_t default_hard_cap = shell_exec::default_hard_cap;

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

  // What the job tools and serve mode use besides; a runtime that holds no output answers as
  // for an unknown id.

  // The published record of every job whose first publication has happened.
  virtual std::vector<halyard_protocol::JobRecord> records() const { return {}; }
  // Asks the job to stop and returns once its final record is published; false for an unknown
  // id. Cancellable; the stop request stays in force.
  virtual async::Async<bool> stop(std::string id);
  // The last `count` characters of the job's output; none for an unknown id.
  virtual async::Async<std::optional<std::string>> read_output_tail(std::string id, int32_t count);
  // Up to `count` characters of the job's output from character `offset`; none for an unknown id.
  virtual async::Async<std::optional<std::string>> read_output_window(std::string id,
                                                                      int64_t offset,
                                                                      int32_t count);
  // Guidance for a job that ended refused by its sandbox or policy, computed once; none when
  // there is nothing to say.
  virtual async::Async<std::optional<std::string>> terminal_denial_feedback(std::string id);
};

// The runtime the tool-set assembly builds for a tool set.
std::shared_ptr<JobRuntime> make_job_runtime(JobRuntimeSettings settings);

}  // namespace agent_tool::bgjobs

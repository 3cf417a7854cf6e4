// The process-backed background-job runtime of one agent session.
//
// A job is a ShellExecution that runs on after the call that started it has returned, wrapped
// in a BgJob with its identity, its descriptive fields, its lifecycle phase and the callbacks of
// the party that started it. Every process, monitor, finisher and watchdog is a child of the
// task group the runtime was built over. A job's end is processed exactly once (finish_job),
// whichever of its finisher and finalize gets there first; its record is published at start,
// on a stop request, on metadata changes and once at the end, and written to the output
// directory through a temporary file and a rename when the runtime is persistent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_tool/bgjobs/job_runtime.h"
#include "agent_tool/shell_exec/shell_execution.h"
#include "async/cond_var.h"
#include "async/mutex.h"
#include "async/process.h"

namespace agent_tool::bgjobs {

// Live: registered, end processing not begun. Ending: the on_end hook runs. Publishing:
// providers frozen, the final record being published. Done: final record published, callbacks
// run, waiters woken. Phases only move forward, one step at a time, inside finish_job.
enum class JobPhase { Live, Ending, Publishing, Done };

// How a job ended, as its on_end hook is told.
struct JobEnd {
  struct Exited {
    int32_t code = 0;
    // For a code other than 0, the last line the job wrote (last_line_of), which often says why
    // it failed; empty for none.
    std::string last_line;
  };
  struct Stopped {};
  struct OutputLimit {};
  struct TimeLimit {};
  struct CaptureFailed {
    std::string text;
  };
  std::variant<Exited, Stopped, OutputLimit, TimeLimit, CaptureFailed> value;
};

using OnEnd = std::function<async::Async<void>(JobEnd)>;
using DataProvider = std::function<x::json::Json()>;
using SubagentProvider = std::function<halyard_protocol::SubagentInfo()>;
using ImageOutputProvider = std::function<ImageOutput()>;
// Asked every 10 s once a job is past its time limit: true keeps it running.
using KeepAlive = std::function<bool()>;

class BgJobRuntime;

struct BgJob {
  std::string id;
  int32_t revision = 1;
  bool published = false;
  int64_t backgrounded_at_ms = 0;
  // Stopped through the runtime: decides between the reasons "user" and "session_ended" and
  // shows "stopping" while the process still runs.
  bool user_stop = false;
  std::optional<std::string> persistence_error;
  std::optional<std::string> cleanup_error;
  std::string command;
  std::optional<std::string> description;
  std::shared_ptr<shell_exec::ShellExecution> execution;
  std::optional<internal::sandbox::SandboxedCommand> sandbox;
  OutputRewrites output_rewrites;
  bool policy_confined = false;
  OnEnd on_end;
  std::function<void()> after_end;
  JobPhase phase = JobPhase::Live;
  DataProvider data;
  SubagentProvider subagent;
  ImageOutputProvider image_output;
  bool denial_checked = false;
  std::optional<std::string> denial_feedback;

  // How the job ended, from its execution's stop cause and status.
  JobEnd end() const;
  BgJobSnapshot to_snapshot(bool persistent) const;
  halyard_protocol::JobRecord record(const BgJobRuntime& runtime) const;
};

// The longest last line of a job that last_line_of gives, in characters, and the bytes of the
// output's end it reads for it.
inline constexpr int64_t last_line_chars = 300;
inline constexpr int64_t last_line_bytes = 4096;

// The last line with words in it among the last last_line_bytes of what a job wrote, as one
// brief line: escape sequences taken out whole and every control, C1 and bidirectional ones too,
// dropped (x::text::without_controls), so a line of escapes alone counts as blank; at most
// last_line_chars characters (agent_tool::brief_line). Empty where it wrote none, or its output
// cannot be read. The output file is read as another
// party's: a child's script may have shaped it, or put something else in its place, so a link is
// not followed, nothing that is not a regular file is opened, and only its end is read.
async::Async<std::string> last_line_of(const shell_exec::ShellOutputSink& sink);

// Running while the job has not reached Publishing, else from the execution's status.
BgJobStatus bg_status(const shell_exec::ExecStatus& status);
// 5,000 ms for started and updated records; none for final ones.
std::optional<int32_t> persistence_deadline_ms(halyard_protocol::JobEventKind kind);
// The text after the last "/" once every backslash is a "/".
std::string artifact_basename(std::string_view path);
// Syncs the directory and its parent and grandparent, best effort.
async::Async<void> sync_job_directories(std::string directory);

// Kills a job's process with everything below it, however it detached: the process is stopped
// first, so that it starts nothing more, then its descendants are killed, then the process (its
// whole group, for a group leader). For the stop function of a process that keeps the orphans of
// what it started (a subagent child), whose descendants would otherwise outlive it.
void kill_with_descendants(const async::process::Child& process);

// What start needs besides the program: how the job is shown and ended.
struct JobStart {
  std::string program;
  std::vector<std::string> args;
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> cwd;
  // The inline cap of the job's output, in characters.
  int32_t window = 12'000;
  std::optional<internal::sandbox::SandboxedCommand> sandbox;
  OutputRewrites output_rewrites;
  bool policy_confined = false;
  std::shared_ptr<async::process::ProcessInput> stdin;
  // What ends the process when its waiter is cancelled; empty kills the group at once.
  async::process::CancellationHandler cancel;
  async::process::Env env;
  // Reaches the child through an inherited descriptor, never its environment (a subagent's own
  // model key).
  std::optional<async::process::Handover> handover;
  OnEnd on_end;
  std::function<void()> after_end;
  SubagentProvider subagent;
  // Whether the runtime's time limit applies.
  bool watchdog = false;
};

// What adopt needs besides the execution.
struct JobAdoption {
  std::string command;
  std::optional<std::string> description;
  std::optional<internal::sandbox::SandboxedCommand> sandbox;
  OutputRewrites output_rewrites;
  bool policy_confined = false;
  std::function<async::Async<void>()> on_end;
  DataProvider data;
  ImageOutputProvider image_output;
  KeepAlive keep_alive;
};

// Owned through a shared_ptr: the tasks it spawns keep it alive.
class BgJobRuntime : public JobRuntime, public std::enable_shared_from_this<BgJobRuntime> {
 public:
  explicit BgJobRuntime(JobRuntimeSettings settings);
  BgJobRuntime(const BgJobRuntime&) = delete;
  BgJobRuntime& operator=(const BgJobRuntime&) = delete;

  // Starts a program as a job and returns its id. Preparation, id and spawn failures are raised
  // before any job exists; a later failure stops the process and waits for its end first.
  async::Async<std::string> start(JobStart job);
  // A fresh compact job id whose timestamp is above every earlier one of this runtime.
  std::string next_id();

  // False only for an unknown id. Publishes the stopping record once.
  async::Async<bool> request_stop(std::string id);
  async::Async<bool> stop(std::string id) override;
  // Whether the job's execution has a recorded stop cause.
  bool stop_requested(std::string_view id) const;
  // A run that stops at its inline cap and is not a job until adopted; `env` is added to the
  // environment every script starts with, and `handover` reaches the program on a descriptor
  // (the sandbox program's profile).
  async::Async<std::shared_ptr<shell_exec::ShellExecution>> spawn_foreground_retained(
      std::string program, std::vector<std::string> args, std::optional<std::string> cwd,
      int32_t inline_cap, std::shared_ptr<async::process::ProcessInput> stdin = nullptr,
      async::process::Env env = {}, std::optional<async::process::Handover> handover = {});
  // Makes a still-running foreground run a job with a watchdog; returns the id. A failure stops
  // the run.
  async::Async<std::string> adopt(std::shared_ptr<shell_exec::ShellExecution> execution,
                                  JobAdoption job);
  async::Async<int32_t> wait_any(std::vector<std::string> ids) override;

  std::vector<BgJobSnapshot> list() const override;
  std::vector<BgJobSnapshot> pending() const override;
  std::vector<halyard_protocol::JobRecord> records() const override;
  std::optional<BgJobSnapshot> snapshot(std::string_view id) const override;
  async::Async<void> finalize() override;

  async::Async<std::optional<std::string>> read_output_tail(std::string id, int32_t count) override;
  async::Async<std::optional<std::string>> read_output(std::string id);
  async::Async<std::optional<std::string>> read_output_window(std::string id, int64_t offset,
                                                              int32_t count) override;
  async::Async<std::optional<std::string>> terminal_denial_feedback(std::string id) override;

  // Republishes the job as updated; raises "job metadata not persisted: ..." when the record
  // could not be written.
  async::Async<void> metadata_changed(std::string id);
  async::Async<void> prepare_output();
  async::Async<std::optional<std::string>> output_directory() override;

  // Publishes the job's record under the kind's deadline with the record writer. Awaited in
  // place.
  async::Async<void> publish(const std::string& id, halyard_protocol::JobEventKind kind);
  using RecordWriter = std::function<async::Async<void>(const halyard_protocol::JobRecord&)>;
  // Raises only Cancelled: a failed write becomes the job's persistence_error. Awaited in place.
  async::Async<void> publish_record(const std::string& id, halyard_protocol::JobEventKind kind,
                                    std::optional<int32_t> deadline_ms, RecordWriter writer);

  const std::string& generation() const { return generation_; }
  bool persistent() const { return settings_.persist_records; }
  int64_t time_limit_ms() const { return settings_.time_limit_ms; }
  // The job itself, for tests and the script tool; null for an unknown id.
  std::shared_ptr<BgJob> job(std::string_view id) const;

 private:
  struct Registration {
    std::string id;
    std::shared_ptr<shell_exec::ShellExecution> execution;
    std::string command;
    std::optional<std::string> description;
    std::optional<internal::sandbox::SandboxedCommand> sandbox;
    OutputRewrites output_rewrites;
    bool policy_confined = false;
    OnEnd on_end;
    std::function<void()> after_end;
    DataProvider data;
    SubagentProvider subagent;
    ImageOutputProvider image_output;
    bool watchdog = false;
    KeepAlive keep_alive;
  };
  async::Async<void> register_job(Registration registration);
  // Awaited in place, like every private coroutine here taking references.
  async::Async<void> finish_job(const std::string& id);
  async::Async<void> finish_job_shielded(const std::string& id);
  async::Async<void> write_record(const halyard_protocol::JobRecord& record);
  // Waits, shielded, until the execution's status is terminal.
  static async::Async<void> wait_terminal_shielded(shell_exec::ShellExecution& execution);
  async::Async<std::shared_ptr<shell_exec::ShellExecution>> spawn_execution(
      shell_exec::StartOptions options);
  template <class F>
  void spawn_task(F body);
  // The output hard cap in characters, as the sink takes it.
  int32_t hard_cap() const;

  JobRuntimeSettings settings_;
  bool prepared_ = false;
  async::Mutex prepare_lock_;
  std::vector<std::shared_ptr<BgJob>> jobs_;
  std::unordered_map<std::string, std::shared_ptr<BgJob>> by_id_;
  std::string generation_;
  async::Mutex publish_lock_;
  async::cond_var::Cond job_ended_;
  std::optional<uint64_t> last_id_ms_;
  int32_t foreground_seq_ = 1;
};

}  // namespace agent_tool::bgjobs

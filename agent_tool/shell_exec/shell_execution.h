// One child process started with captured output: standard output and standard error share one
// pipe that feeds a bounded output capture, and a monitor coroutine reads the output, stops the
// child when its output passes a configured limit, waits for the exit and records the terminal
// status with its time. The background-job runtime and the script tool see a running or
// finished command through this type.
//
// Every child leads a process group of its own, so a stop, a time limit or the end of the
// owning task group reaches the commands it started too (a `sh -c` pipeline, `&` jobs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_tool/shell_exec/output_sink.h"
#include "async/async.h"
#include "async/cond_var.h"
#include "async/process.h"
#include "async/task_group.h"

namespace agent_tool::shell_exec {

// The output hard cap of a background job, in characters.
inline constexpr int32_t default_hard_cap = 20'000'000;

struct ExecStatus {
  struct Running {};
  struct Backgrounded {};
  struct Exited {
    int32_t code = 0;
  };
  struct Stopped {};
  std::variant<Running, Backgrounded, Exited, Stopped> value;

  bool is_terminal() const { return value.index() >= 2; }
};

// Why a stop was asked for.
struct ExecStopCause {
  struct Requested {};
  struct OutputLimit {};
  struct TimeLimit {};
  struct CaptureFailed {
    std::string text;
  };
  std::variant<Requested, OutputLimit, TimeLimit, CaptureFailed> value;
};

struct StartOptions {
  // A path, or a bare name looked up on the search path.
  std::string program;
  std::vector<std::string> args;
  // The child's working directory; the current one when absent.
  std::optional<std::string> cwd;
  // The child's standard input; when absent it reads end-of-file at once.
  std::shared_ptr<async::process::ProcessInput> stdin;
  int32_t inline_cap = 12'000;
  int32_t hard_cap = default_hard_cap;
  // Where output past the inline cap is kept; memory only when absent.
  std::optional<std::string> spill_path;
  bool stop_at_inline_cap = false;
  bool stop_at_hard_cap = false;
  // What ends the child when its waiter is cancelled; empty kills the group at once. When one
  // is given, the monitor is shielded, so it still drains the output while the child stops.
  async::process::CancellationHandler cancel;
  // Added to the environment every script starts with (script_env::script_environment: this
  // process's own without the model providers' keys); these entries win.
  async::process::Env env;
  // Reaches the child through an inherited descriptor, never its environment: only a subagent
  // child, which calls the model itself, gets one, its provider key.
  std::optional<async::process::Handover> handover;
};

class ShellExecution : public std::enable_shared_from_this<ShellExecution> {
 public:
  // Spawns the child in `group` (its exit waiter and the monitor are children of the group that
  // it does not wait for) and returns at once. Pipe and spawn failures are raised.
  static async::Async<std::shared_ptr<ShellExecution>> start(
      async::internal::task_group::GroupCore& group, StartOptions options);

  // Returns once the status is terminal.
  async::Async<void> wait();
  // Asks the child to stop; a second request changes nothing.
  void request_stop();
  // Stops a still-running child for the time limit.
  void kill_for_time_limit();
  // Running becomes Backgrounded (no longer stopped at the inline cap); false otherwise.
  bool background();
  // Makes the sink write its spill file now; raises the capture error.
  async::Async<void> materialize_output();

  // Runs `handler` once the execution starts ending (at once when it has).
  void on_ending(std::function<void()> handler);
  void begin_ending();
  // The first terminal status sticks, with its time.
  void set_terminal(ExecStatus status);
  // Records the stop cause unless one is recorded or the child exited on its own.
  void note_stop();

  std::optional<int32_t> exit_code() const;
  const std::string& head() const { return sink_.head(); }
  int32_t size() const { return sink_.total_chars(); }
  int64_t output_bytes() const;
  bool over_inline_cap() const { return sink_.total_chars() > sink_.inline_cap(); }
  bool output_truncated() const { return sink_.truncated(); }
  std::optional<std::string> spill_path() const;
  bool had_invalid_utf8() const { return sink_.invalid_utf8(); }

  async::Async<std::string> read_tail(int32_t n) { return sink_.read_tail(n); }
  async::Async<std::string> read_all() { return sink_.read_all(); }
  async::Async<std::string> read_window(int64_t offset, int32_t count) {
    return sink_.read_window(offset, count);
  }
  async::Async<void> discard() { return sink_.discard(); }

  ShellOutputSink& sink() { return sink_; }
  const ShellOutputSink& sink() const { return sink_; }
  const async::process::Process& process() const { return *process_; }
  const ExecStatus& status() const { return status_; }
  bool stop_requested() const { return stop_requested_; }
  const std::optional<ExecStopCause>& stop_cause() const { return stop_cause_; }
  bool exited_naturally() const { return exited_naturally_; }
  bool ending() const { return ending_; }
  bool stop_at_inline_cap() const { return stop_at_inline_cap_; }
  bool stop_at_hard_cap() const { return stop_at_hard_cap_; }
  bool killed_at_output_cap() const { return killed_at_output_cap_; }
  bool killed_at_time_cap() const { return killed_at_time_cap_; }
  int64_t started_at_ms() const { return started_at_ms_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  std::optional<int64_t> finished_at_ms() const { return finished_at_ms_; }

  ShellExecution(int32_t inline_cap, int32_t hard_cap, std::optional<std::string> spill_path);
  ShellExecution(const ShellExecution&) = delete;
  ShellExecution& operator=(const ShellExecution&) = delete;

 private:
  struct Monitor;
  // Reads the pipe into the sink until its end; the stop tests run after every piece.
  async::Async<void> read_output(async::process::ReadFromProcess& reader);
  bool output_limit_passed() const;

  ShellOutputSink sink_;
  std::optional<async::process::Process> process_;
  ExecStatus status_;
  bool stop_requested_ = false;
  std::optional<ExecStopCause> stop_cause_;
  bool exited_naturally_ = false;
  bool ending_ = false;
  std::function<void()> on_ending_;
  bool stop_at_inline_cap_ = false;
  bool stop_at_hard_cap_ = false;
  bool killed_at_output_cap_ = false;
  int64_t started_at_ms_ = 0;
  std::optional<std::string> cwd_;
  std::optional<int64_t> finished_at_ms_;
  bool killed_at_time_cap_ = false;
  // Broadcast when the terminal status is set.
  async::cond_var::Cond terminal_;
};

// Starts an execution in a task group of any result type.
template <class X>
async::Async<std::shared_ptr<ShellExecution>> start(async::TaskGroup<X>& group,
                                                    StartOptions options) {
  return ShellExecution::start(group, std::move(options));
}

}  // namespace agent_tool::shell_exec

/*
 * Runs a child process with stdout and stderr on one pipe, captures the output in the sink and
 * settles on a single terminal status. start spawns the child and then a Monitor, whose watch runs
 * read_output beside the wait for the exit, drains the pipe briefly, finishes the sink and calls
 * set_terminal. Stops go through request_stop or the process's cancellation handler, and both
 * record a cause with note_stop, where the first one stays. The order of the flags matters
 * throughout: they are set before the calls that read them.
 */
#include "agent_tool/shell_exec/shell_execution.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent_tool/internal/script_env/script_env.h"
#include "async/coroutine.h"
#include "async/timeout.h"
#include "platform/clock.h"

namespace agent_tool::shell_exec {

namespace process = async::process;
using async::Async;
using async::Coroutine;

namespace {

// The pipe is read in pieces of up to this size when that much is waiting.
constexpr int32_t kReadBytes = 64 * 1024;
// Output reaches the sink in pieces of at most this size, each followed by the stop tests.
constexpr int32_t kPieceBytes = 1024;
// How long the monitor waits for the rest of the output after the child's exit.
constexpr int32_t kDrainMs = 200;

std::optional<std::string> current_directory() {
  // The error_code form does not raise when the directory cannot be determined; the caller then
  // records no directory and the start goes on.
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return path.string();
}

int64_t wall_clock_ms() {
  return platform::clock::wall_ms();
}

// Waits for a coroutine's end, whatever its outcome; only the waiter's own cancellation is
// raised.
Async<void> wait_for_end(const Coroutine& coroutine) {
  try {
    [[maybe_unused]] bool cancelled = co_await coroutine.wait();
  } catch (const std::exception&) {
  }
}

}  // namespace

ShellExecution::ShellExecution(int32_t inline_cap, int32_t hard_cap,
                               std::optional<std::string> spill_path)
    : sink_(inline_cap, hard_cap, std::move(spill_path)) {}

// The monitor's callable: owns the execution and the parent's end of the pipe.
struct ShellExecution::Monitor {
  std::shared_ptr<ShellExecution> execution;
  std::shared_ptr<process::ReadFromProcess> reader;
  bool shielded = false;

  Async<void> operator()() {
    // run takes both pointers by value, so its coroutine holds its own references and does not
    // depend on this Monitor object staying alive.
    if (!shielded) return run(execution, reader);
    return async::protect_from_cancel(
        [execution = execution, reader = reader]() { return run(execution, reader); });
  }

  static Async<void> run(std::shared_ptr<ShellExecution> execution,
                         std::shared_ptr<process::ReadFromProcess> reader) {
    ShellExecution& self = *execution;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
      co_await watch(self, *reader);
    } catch (const async::Cancelled&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled || failure) self.begin_ending();
    reader->close();
    // Shielded so that a cancelled monitor still writes out the gathered text and closes the file
    // before it passes the cancellation on.
    co_await async::protect_from_cancel([&self]() { return self.sink_.close(); });
    // Reached without a terminal status when watch ended early; this is what wakes the callers of
    // wait() then. If watch had already set one, set_terminal leaves it as it is.
    if (cancelled || failure) self.set_terminal(ExecStatus{ExecStatus::Stopped{}});
    if (cancelled) throw async::Cancelled{};
    if (failure) std::rethrow_exception(failure);
  }

  static Async<void> watch(ShellExecution& self, process::ReadFromProcess& reader) {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      Coroutine reading = group.spawn_coroutine(
          [&self, &reader]() { return self.read_output(reader); }, true, true);
      ExecStatus status{ExecStatus::Stopped{}};
      std::optional<int32_t> code;
      try {
        code = co_await self.process_->task.wait();
      } catch (const std::exception&) {
        // Awaiting the exit failed: the status stays Stopped.
      }
      if (code) {
        // A requested stop outranks the exit code: a child that ends with code 0 after
        // request_stop is still reported as Stopped.
        if (self.stop_requested_) {
          status.value = ExecStatus::Stopped{};
        } else {
          // From here note_stop records no cause. That matters below, where cancelling a reader
          // stuck on an open pipe makes its guard call request_stop although the child ended by
          // itself.
          self.exited_naturally_ = true;
          status.value = ExecStatus::Exited{*code};
        }
      }
      self.begin_ending();
      // A grandchild may keep the pipe open after the child's exit; its later output is not
      // waited for.
      auto drained = co_await async::with_timeout_opt(
          kDrainMs, [&reading]() { return wait_for_end(reading); });
      if (!drained) {
        reading.cancel();
        // The reader coroutine uses the pipe, so its end is awaited before the pipe is closed
        // under it.
        co_await wait_for_end(reading);
        reader.close();
      }
      std::optional<std::string> finish_failure;
      try {
        co_await self.sink_.finish();
      } catch (const std::exception& error) {
        finish_failure = error.what();
      }
      if (finish_failure) {
        // An error the sink already recorded is kept, so the text raised below may be that earlier
        // one rather than this one.
        self.sink_.set_capture_error("failed to finish output log: " + *finish_failure);
        throw CaptureFailure(*self.sink_.capture_error());
      }
      // finish can return normally although an earlier write failed, because the lost text is no
      // longer gathered. The recorded error still turns a normal exit into Stopped.
      if (self.sink_.capture_error()) status.value = ExecStatus::Stopped{};
      self.set_terminal(status);
    });
  }
};

Async<std::shared_ptr<ShellExecution>> ShellExecution::start(
    async::internal::task_group::GroupCore& group, StartOptions options) {
  auto execution = std::make_shared<ShellExecution>(options.inline_cap, options.hard_cap,
                                                    std::move(options.spill_path));
  auto pipe = process::read_from_process();
  auto reader = std::make_shared<process::ReadFromProcess>(std::move(pipe.first));
  std::shared_ptr<process::ProcessOutput> output = std::move(pipe.second);
  // Until the monitor takes over, nobody else closes the reader, so a raise from the spawn has to
  // do it here.
  struct CloseOnFailure {
    process::ReadFromProcess& reader;
    bool started = false;
    ~CloseOnFailure() {
      if (!started) reader.close();
    }
  } close_on_failure{*reader};

  std::shared_ptr<process::ProcessInput> input = std::move(options.stdin);
  if (!input) {
    auto stdin_pipe = process::write_to_process();
    input = std::move(stdin_pipe.first);
    // With no input given, the child gets a pipe whose writing end is closed at once, so it reads
    // end of file instead of waiting.
    stdin_pipe.second.close();
  }

  // Taken before the next statement moves options.cancel away. A caller's own handler also makes
  // the monitor run protected from cancellation.
  const bool shielded = static_cast<bool>(options.cancel);
  process::CancellationHandler handler =
      options.cancel ? std::move(options.cancel) : process::hard_cancel();
  // Weak, so the handler does not prolong the execution's life. If the execution is gone, only the
  // note is skipped and the handler still runs. The note comes first, so a cancellation that did
  // not pass through request_stop gets a cause as well.
  std::weak_ptr<ShellExecution> cell = execution;
  process::CancellationHandler wrapped = [cell,
                                          handler = std::move(handler)](process::Child child) {
    if (std::shared_ptr<ShellExecution> target = cell.lock()) target->note_stop();
    return handler(child);
  };

  process::SpawnOptions spawn_options;
  // The child's environment is the one every script starts with: this process's own without
  // the model providers' keys, then the caller's entries.
  spawn_options.env = ::agent_tool::internal::script_env::script_environment(options.env);
  spawn_options.inherit_env = false;
  spawn_options.handover = std::move(options.handover);
  spawn_options.stdin = std::move(input);
  spawn_options.stdout = output;
  spawn_options.stderr = output;
  spawn_options.cwd = options.cwd;
  // A session of its own: nothing a script runs has the user's terminal, to type into it, stop
  // it or change its settings, whichever way the script was started.
  spawn_options.new_session = true;
  // A pipe reports its end only when all its writing ends are closed, so this function gives up
  // its own reference before the spawn.
  output.reset();
  process::Process spawned = co_await process::spawn_into(
      group, options.program, options.args, std::move(spawn_options), std::move(wrapped), true);

  // Has to come before the monitor is spawned, because watch dereferences process_ and read_output
  // consults the stop flags set below.
  execution->process_.emplace(std::move(spawned));
  execution->started_at_ms_ = wall_clock_ms();
  execution->cwd_ = options.cwd ? options.cwd : current_directory();
  execution->stop_at_inline_cap_ = options.stop_at_inline_cap;
  execution->stop_at_hard_cap_ = options.stop_at_hard_cap;
  close_on_failure.started = true;
  group.spawn_coroutine(Monitor{execution, reader, shielded}, true, true);
  co_return execution;
}

bool ShellExecution::output_limit_passed() const {
  // The truncated test covers a hard cap below the inline cap. With inline 10 and hard 8, the
  // count stops at 8 and never passes 10, yet output was cut. Reaching the inline cap exactly is
  // not yet a stop.
  if (stop_at_inline_cap_ && (sink_.total_chars() > sink_.inline_cap() || sink_.truncated())) {
    return true;
  }
  return stop_at_hard_cap_ && sink_.truncated();
}

Async<void> ShellExecution::read_output(process::ReadFromProcess& reader) {
  // However the reader ends but at the end of the stream, the child is asked to stop.
  struct StopUnlessDone {
    ShellExecution& execution;
    bool done = false;
    ~StopUnlessDone() {
      if (!done) execution.request_stop();
    }
  } stop_unless_done{*this};
  std::string buffer(static_cast<size_t>(kReadBytes), '\0');
  while (true) {
    int32_t n = 0;
    std::optional<std::string> failure;
    try {
      n = co_await reader.read(buffer.data(), kReadBytes);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      // Recorded before the throw, because the guard calls request_stop during unwinding and
      // note_stop then finds the error and names it as the cause.
      sink_.set_capture_error("failed to read process output: " + *failure);
      throw CaptureFailure(*sink_.capture_error());
    }
    if (n == 0) break;
    // A read of 2500 bytes becomes pieces of 1024, 1024 and 452, so a limit is noticed within one
    // piece. The loop does not end on a stop: it goes on reading until the pipe ends or an error
    // is raised.
    for (int32_t at = 0; at < n; at += kPieceBytes) {
      const std::string_view piece(buffer.data() + at,
                                   static_cast<size_t>(std::min(kPieceBytes, n - at)));
      if (!sink_.try_append(piece)) co_await sink_.append_chunk(piece);
      if (!stop_requested_ && output_limit_passed()) {
        killed_at_output_cap_ = true;
        request_stop();
      }
    }
  }
  stop_unless_done.done = true;
}

Async<void> ShellExecution::wait() {
  // The status is tested again after each wake-up, and a caller that comes after the end returns
  // without waiting.
  while (!status_.is_terminal())
    co_await terminal_.wait();
}

void ShellExecution::request_stop() {
  begin_ending();
  note_stop();
  // Set before the cancel, so that watch sees it when the exit arrives and reports Stopped.
  // process_ is empty until start has spawned the child.
  stop_requested_ = true;
  if (process_) process_->cancel();
}

void ShellExecution::kill_for_time_limit() {
  if (status_.is_terminal()) return;
  killed_at_time_cap_ = true;
  request_stop();
}

bool ShellExecution::background() {
  // Only a running execution can move to the background, so a second call returns false. The
  // inline cap then no longer stops the child, while the hard cap setting is left as it was.
  if (!std::holds_alternative<ExecStatus::Running>(status_.value)) return false;
  status_.value = ExecStatus::Backgrounded{};
  stop_at_inline_cap_ = false;
  return true;
}

Async<void> ShellExecution::materialize_output() {
  co_await sink_.materialize();
  // The monitor closes the sink only once; a file made after its end is closed here.
  if (status_.is_terminal()) co_await sink_.close();
}

void ShellExecution::on_ending(std::function<void()> handler) {
  if (ending_) {
    handler();
    return;
  }
  // One handler is kept; a later registration replaces an earlier one that has not run.
  on_ending_ = std::move(handler);
}

void ShellExecution::begin_ending() {
  ending_ = true;
  if (on_ending_) {
    // Moved out and cleared before the call, so the handler runs once although several paths come
    // here, and a nested call finds nothing to run. ending_ is already true, so a handler
    // registered from inside runs at once.
    std::function<void()> handler = std::move(on_ending_);
    on_ending_ = nullptr;
    handler();
  }
}

void ShellExecution::set_terminal(ExecStatus status) {
  begin_ending();
  // The first terminal status wins; later calls change neither it nor the finish time.
  if (status_.is_terminal()) return;
  status_ = std::move(status);
  finished_at_ms_ = wall_clock_ms();
  terminal_.broadcast();
}

void ShellExecution::note_stop() {
  if (stop_cause_ || exited_naturally_) return;
  // Several conditions can hold together, so the order decides: a capture error outranks the
  // output limit, which outranks the time limit, and a plain request is what remains.
  if (sink_.capture_error()) {
    stop_cause_ = ExecStopCause{ExecStopCause::CaptureFailed{*sink_.capture_error()}};
  } else if (killed_at_output_cap_) {
    stop_cause_ = ExecStopCause{ExecStopCause::OutputLimit{}};
  } else if (killed_at_time_cap_) {
    stop_cause_ = ExecStopCause{ExecStopCause::TimeLimit{}};
  } else {
    stop_cause_ = ExecStopCause{ExecStopCause::Requested{}};
  }
}

std::optional<int32_t> ShellExecution::exit_code() const {
  if (const auto* exited = std::get_if<ExecStatus::Exited>(&status_.value)) return exited->code;
  return std::nullopt;
}

int64_t ShellExecution::output_bytes() const {
  // Includes spill text still gathered in memory. Without a file it is the byte size of the head,
  // so characters counted past the inline cap are not part of it.
  if (sink_.spilled()) return sink_.spill_bytes();
  return static_cast<int64_t>(sink_.head().size());
}

std::optional<std::string> ShellExecution::spill_path() const {
  if (sink_.spilled()) return sink_.spill_path();
  return std::nullopt;
}

}  // namespace agent_tool::shell_exec

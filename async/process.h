// Child processes: starting them with bound standard streams, waiting for their exit, stopping
// them when their waiter is cancelled, and running commands to collect their output.
//
// Exit codes are 0-255 for a normal exit and minus the signal number for a child ended by a
// signal (-9 after SIGKILL); a signalled child never reads as exit 0. Children are followed
// through process descriptors, so a signal never reaches a recycled pid, and a started child
// always gets a waiter that reaps it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"
#include "async/fs.h"
#include "async/io.h"
#include "async/task_group.h"

namespace async::process {

using Handle = fs::Handle;

// The child's variables, in insertion order.
using Env = std::vector<std::pair<std::string, std::string>>;

// ---- standard-stream bindings ----

// What a child's standard input or output is bound to. `fd` is the descriptor handed to the
// child (-1 once the binding has been closed, which a start refuses with EBADF: a closed binding
// never silently becomes the parent's own stream).
class ProcessInput {
 public:
  virtual ~ProcessInput() = default;
  virtual int32_t fd() = 0;
  virtual void do_close() = 0;
  virtual void after_spawn() = 0;
};

class ProcessOutput {
 public:
  virtual ~ProcessOutput() = default;
  virtual int32_t fd() = 0;
  virtual void do_close() = 0;
  virtual void after_spawn() = 0;
};

// The parent's end of a child's output pipe.
class ReadFromProcess : public io::Reader {
 public:
  explicit ReadFromProcess(Handle handle) : handle_(std::move(handle)) {}
  ReadFromProcess(ReadFromProcess&&) = default;
  ReadFromProcess& operator=(ReadFromProcess&&) = default;
  io::ReaderBuffer& _get_internal_buffer() override { return buffer_; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override;
  void close();

 private:
  Handle handle_;
  io::ReaderBuffer buffer_;
};

// The parent's end of a child's input pipe.
class WriteToProcess : public io::Writer {
 public:
  explicit WriteToProcess(Handle handle) : handle_(std::move(handle)) {}
  WriteToProcess(WriteToProcess&&) = default;
  WriteToProcess& operator=(WriteToProcess&&) = default;
  Async<int32_t> write_once(const char* src, int32_t len) override;
  void close();

 private:
  Handle handle_;
};

// A pipe whose write end goes to the child; the pair is (parent's read end, child's binding).
std::pair<ReadFromProcess, std::shared_ptr<ProcessOutput>> read_from_process(
    bool keep_open = false);
// A pipe whose read end goes to the child; the pair is (child's binding, parent's write end).
std::pair<std::shared_ptr<ProcessInput>, WriteToProcess> write_to_process();
Async<std::shared_ptr<ProcessOutput>> redirect_to_file(
    std::string path, bool append = false, fs::CreateMode create = fs::CreateMode::CreateOrTruncate,
    int32_t permission = 0644, bool keep_open = false);
Async<std::shared_ptr<ProcessInput>> redirect_from_file(std::string path);

// ---- exit and cancellation ----

// A started child as its cancellation handler sees it.
struct Child {
  int32_t pid = -1;
  int32_t pidfd = -1;
  // The child leads a process group of its own (SpawnOptions::process_group).
  bool group = false;
  // Sends `signal` to the child, or to its whole process group, unless the child has already
  // been reaped; never fails.
  void send_signal(int signal) const;
};

// Stops a child whose waiter was cancelled; called at most once per child.
using CancellationHandler = std::function<Async<void>(Child)>;

// `signal` (SIGTERM by default; 0 sends nothing), then SIGKILL after `grace_ms` unless the child
// ended first.
CancellationHandler graceful_cancel(int32_t grace_ms, int signal = SIGTERM);
// SIGKILL at once.
CancellationHandler hard_cancel();

// Signals by pid, results ignored (a vanished pid is not an error).
void kill_process(int32_t pid);
void terminate_process(int32_t pid, int32_t signal);

// The child's pid and the task that waits for it and yields its exit code.
struct Process {
  int32_t pid = -1;
  Task<int32_t> task;

  Async<int32_t> wait() { return task.wait(); }
  void cancel() { task.cancel(); }
};

// ---- starting ----

// Bytes a child reads from a descriptor it inherits rather than from its environment or
// command line, which other processes of the same user can read in /proc: a local socket holding
// `bytes` and then end of file, which no other process can open through /proc/<pid>/fd. The
// child finds the descriptor's number in its variable `variable`; it should read and close the
// descriptor at once, so that nothing it starts inherits it.
//
// With `sealed_file` the descriptor is a sealed memory file instead
// (platform::sealed_handover_file): bytes that are no secret but must reach the child unchanged,
// however many.
//
// Beside the bytes a descriptor of this process's may go as it is (its number in
// `descriptor_variable`), such as a namespace's; it stays open here while a copy of the handover
// lives.
struct Handover {
  std::string variable;
  std::string bytes;
  bool sealed_file = false;
  std::shared_ptr<const int> descriptor = nullptr;
  std::string descriptor_variable = {};
};

// A descriptor for Handover::descriptor, closed when the last copy goes.
std::shared_ptr<const int> shared_descriptor(int fd);

struct SpawnOptions {
  Env env;
  bool inherit_env = true;
  std::shared_ptr<ProcessInput> stdin;
  std::shared_ptr<ProcessOutput> stdout;
  std::shared_ptr<ProcessOutput> stderr;
  std::optional<std::string> cwd;
  // The child leads a new process group, so that a stop reaches what it started too (the
  // commands of a `sh -c` pipeline, `&` jobs): a cancelled waiter's handler signals the whole
  // group, and once the leader has ended the rest of the group is killed before the leader is
  // reaped.
  bool process_group = false;
  // The child leads a session of its own, and so a process group as above: it has no
  // controlling terminal, and cannot get back the one this process has.
  bool new_session = false;
  std::optional<Handover> handover;
};

// The started child as the event loop follows it.
struct StartedChild {
  int32_t pid = -1;
  Handle pidfd;  // readable once the child has ended
  bool group = false;
  void close();
};

// Converts the texts, binds the streams, starts the child on a worker thread (a caller that is
// already cancelled starts nothing; a start that has begun always completes) and closes the
// parent's copies of the child-side ends, whatever the outcome. Raises OSError with `context`.
// Awaited in place by the entry points below, which own what it points to.
Async<StartedChild> raw_spawn(std::string_view program, const std::vector<std::string>& args,
                              const SpawnOptions& options, std::string_view context);

// Waits for the child under cancellation: when the waiter is cancelled, `cancel` runs beside a
// shielded wait, so the child is always reaped before this returns. Returns the exit code.
// A group leader stays unreaped until its handler has finished and the group has been killed:
// its zombie keeps the group id from being reused while the handler signals it.
// Awaited in place: the caller keeps what the parameters refer to.
Async<int32_t> wait_under_cancellation(StartedChild child, const CancellationHandler& cancel,
                                       std::string_view context);

// The group is awaited in place.
Async<Process> spawn_into(internal::task_group::GroupCore& group, std::string program,
                          std::vector<std::string> args, SpawnOptions options,
                          CancellationHandler cancel, bool no_wait);

// Starts the child and hands it to a waiter task in `group`; returns at once. The group is
// awaited in place: it outlives the call by construction.
template <class X>
Async<Process> spawn(TaskGroup<X>& group, std::string program, std::vector<std::string> args,
                     SpawnOptions options = {}, CancellationHandler cancel = {},
                     bool no_wait = false) {
  return spawn_into(group, std::move(program), std::move(args), std::move(options),
                    std::move(cancel), no_wait);
}

// Starts a child that is not waited for by the caller; it is still reaped when it ends.
Async<int32_t> spawn_orphan(std::string program, std::vector<std::string> args,
                            SpawnOptions options = {});

// ---- running to the end ----

// Starts the child and waits for it in the caller's coroutine; a cancelled caller gets
// Cancelled only after the child has been stopped and reaped.
Async<int32_t> run(std::string program, std::vector<std::string> args, SpawnOptions options = {},
                   CancellationHandler cancel = {});

struct Collected {
  int32_t exit_code = 0;
  std::string stdout;
};
struct CollectedBoth {
  int32_t exit_code = 0;
  std::string stdout;
  std::string stderr;
};

// Standard output collected (options.stdout is replaced by the pipe).
Async<Collected> collect_stdout(std::string program, std::vector<std::string> args,
                                SpawnOptions options = {});
// Standard output and error collected separately.
Async<CollectedBoth> collect_output(std::string program, std::vector<std::string> args,
                                    SpawnOptions options = {});
// Standard output and error through one pipe, in the order written.
Async<Collected> collect_output_merged(std::string program, std::vector<std::string> args,
                                       SpawnOptions options = {});

}  // namespace async::process

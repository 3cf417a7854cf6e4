#include "async/process.h"
#include "async/process_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "async/internal/blocking.h"
#include "async/internal/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/internal/event_loop_native.h"
#include "async/internal/fs_jobs.h"
#include "async/internal/handle_ops.h"
#include "async/internal/os_path.h"
#include "async/os_error.h"
#include "platform/handover.h"
#include "platform/process.h"

extern char** environ;

namespace async::process {

namespace el = internal::event_loop;
using internal::fd_util::FileKind;
using os_error::OSError;

// ---- bindings ----

namespace {

// A descriptor of the parent's that a child receives; closed in the parent once the child has
// been started (unless kept open).
class ChildEnd : public ProcessInput, public ProcessOutput {
 public:
  ChildEnd(int32_t fd, bool keep_open) : fd_(fd), keep_open_(keep_open) {}
  ~ChildEnd() override { do_close(); }
  int32_t fd() override { return fd_; }
  void do_close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void after_spawn() override {
    if (!keep_open_) do_close();
  }

 private:
  int32_t fd_;
  bool keep_open_;
};

}  // namespace

Async<int32_t> ReadFromProcess::_direct_read(char* dest, int32_t max_len) {
  co_return co_await el::handle_read(*handle_, dest, max_len, "@process.ReadFromProcess::read()");
}

void ReadFromProcess::close() {
  if (handle_) el::handle_close(*handle_);
}

Async<int32_t> WriteToProcess::write_once(const char* src, int32_t len) {
  co_return co_await el::handle_write(*handle_, src, len, "@process.WriteToProcess::write()");
}

void WriteToProcess::close() {
  if (handle_) el::handle_close(*handle_);
}

std::pair<ReadFromProcess, std::shared_ptr<ProcessOutput>> read_from_process(bool keep_open) {
  auto [read_end, write_end] = internal::fd_util::pipe(true, false, "@process.read_from_process()");
  auto child_end = std::make_shared<ChildEnd>(write_end, keep_open);
  Handle handle = el::handle_from_fd(read_end, FileKind::Pipe, true, false);
  return {ReadFromProcess(std::move(handle)), std::move(child_end)};
}

std::pair<std::shared_ptr<ProcessInput>, WriteToProcess> write_to_process() {
  auto [read_end, write_end] = internal::fd_util::pipe(false, true, "@process.write_to_process()");
  auto child_end = std::make_shared<ChildEnd>(read_end, false);
  Handle handle = el::handle_from_fd(write_end, FileKind::Pipe, true, false);
  return {std::move(child_end), WriteToProcess(std::move(handle))};
}

Async<std::shared_ptr<ProcessOutput>> redirect_to_file(std::string path, bool append,
                                                       fs::CreateMode create, int32_t permission,
                                                       bool keep_open) {
  // Appending adds to what is there: the default truncation gives way to it.
  if (append && create == fs::CreateMode::CreateOrTruncate)
    create = fs::CreateMode::CreateIfMissing;
  el::OpenedFile opened = co_await el::open_raw(path, static_cast<int32_t>(fs::Mode::WriteOnly),
                                                static_cast<int32_t>(create), append, 0, permission,
                                                "@process.redirect_to_file()");
  co_return std::make_shared<ChildEnd>(opened.fd, keep_open);
}

Async<std::shared_ptr<ProcessInput>> redirect_from_file(std::string path) {
  el::OpenedFile opened =
      co_await el::open_raw(path, 0, 0, false, 0, 0, "@process.redirect_from_file()");
  co_return std::make_shared<ChildEnd>(opened.fd, false);
}

std::shared_ptr<ProcessOutput> redirect_to_descriptor(int32_t fd) {
  return std::make_shared<ChildEnd>(fd, false);
}

std::shared_ptr<ProcessInput> redirect_from_descriptor(int32_t fd) {
  return std::make_shared<ChildEnd>(fd, false);
}

// ---- signals and handlers ----

void Child::send_signal(int signal) const {
  if (pidfd < 0 || signal <= 0) return;
  if (group) {
    platform::signal_process_group(pid, signal);
  } else {
    platform::signal_process(pidfd, signal);
  }
}

namespace {

// The children this process started: the process descriptor of each one not yet reaped and
// closed, and a mark on each pid of ours that has been reaped since. A signal by pid goes through
// the descriptor, and a pid of ours that is gone gets nothing, so a recycled pid is never hit.
// Orphans are reaped on their own threads, hence the lock.
struct OwnChildren {
  std::mutex lock;
  std::unordered_map<int32_t, int> live;
  std::vector<bool> reaped;
};

OwnChildren& own_children() {
  static auto* children = new OwnChildren();
  return *children;
}

void remember_child(int32_t pid, int pidfd) {
  OwnChildren& children = own_children();
  std::lock_guard<std::mutex> hold(children.lock);
  children.live[pid] = pidfd;
  if (static_cast<size_t>(pid) < children.reaped.size()) children.reaped[pid] = false;
}

// Called before the child's process descriptor is closed.
void forget_child(int32_t pid) {
  OwnChildren& children = own_children();
  std::lock_guard<std::mutex> hold(children.lock);
  if (children.live.erase(pid) == 0) return;
  if (static_cast<size_t>(pid) >= children.reaped.size()) children.reaped.resize(pid + 1, false);
  children.reaped[pid] = true;
}

void signal_by_pid(int32_t pid, int signal) {
  if (pid <= 0) return;
  OwnChildren& children = own_children();
  {
    std::lock_guard<std::mutex> hold(children.lock);
    auto found = children.live.find(pid);
    if (found != children.live.end()) {
      platform::signal_process(found->second, signal);
      return;
    }
    if (static_cast<size_t>(pid) < children.reaped.size() && children.reaped[pid]) return;
  }
  ::kill(pid, signal);
}

}  // namespace

void kill_process(int32_t pid) {
  signal_by_pid(pid, SIGKILL);
}
void terminate_process(int32_t pid, int32_t signal) {
  signal_by_pid(pid, signal);
}

namespace {

Async<void> stop_gracefully(Child child, int32_t grace_ms, int signal) {
  child.send_signal(signal);
  co_await el::sleep(grace_ms);
  child.send_signal(SIGKILL);
}

Async<void> stop_at_once(Child child) {
  child.send_signal(SIGKILL);
  co_return;
}

}  // namespace

CancellationHandler graceful_cancel(int32_t grace_ms, int signal) {
  return [grace_ms, signal](Child child) { return stop_gracefully(child, grace_ms, signal); };
}

CancellationHandler hard_cancel() {
  return [](Child child) { return stop_at_once(child); };
}

namespace {

const CancellationHandler& default_handler() {
  static const CancellationHandler handler = graceful_cancel(5000);
  return handler;
}

}  // namespace

// ---- starting ----

void StartedChild::close() {
  if (!pidfd) return;
  if (pidfd->fd >= 0) forget_child(pid);
  el::handle_close(*pidfd);
}

namespace {

// Zero-terminated strings and the null-terminated pointer array over them: the strings made
// here, then entries of `environ` passed on as they are (the environment is set before the
// loop runs and its strings are never freed, so they stay valid until the child has its copy).
struct CStringArray {
  std::vector<std::string> strings;
  std::vector<char*> borrowed;
  std::vector<char*> pointers;

  char* const* finish() {
    pointers.clear();
    pointers.reserve(strings.size() + borrowed.size() + 1);
    for (std::string& s : strings)
      pointers.push_back(s.data());
    pointers.insert(pointers.end(), borrowed.begin(), borrowed.end());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

CStringArray make_argv(std::string_view program, const std::vector<std::string>& args) {
  CStringArray argv;
  argv.strings.reserve(args.size() + 1);
  argv.strings.push_back(internal::os_path::encode(program));
  for (const std::string& arg : args)
    argv.strings.push_back(internal::os_path::encode(arg));
  return argv;
}

// The caller's variables first, in order, then the inherited ones they do not override.
CStringArray make_env(const Env& env, bool inherit) {
  CStringArray block;
  for (const auto& [key, value] : env) {
    if (key.find('\0') != std::string::npos) continue;
    block.strings.push_back(internal::os_path::encode(key) + "=" +
                            internal::os_path::encode(value));
  }
  if (!inherit) return block;
  const size_t written = block.strings.size();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view inherited(*entry);
    const size_t eq = inherited.find('=');
    bool overridden = false;
    for (size_t i = 0; i < written && !overridden; ++i) {
      std::string_view own(block.strings[i]);
      overridden = eq == std::string_view::npos ? own == inherited
                                                : own.starts_with(inherited.substr(0, eq + 1));
    }
    if (!overridden) block.borrowed.push_back(*entry);
  }
  return block;
}

// Calls after_spawn on every binding when the start sequence ends.
struct AfterSpawn {
  const SpawnOptions& options;
  ~AfterSpawn() {
    if (options.stdin) options.stdin->after_spawn();
    if (options.stdout) options.stdout->after_spawn();
    if (options.stderr) options.stderr->after_spawn();
  }
};

// The child's end of a handover, closed here once the child has its copy, whatever happened.
struct HandedEnd {
  int fd = -1;
  ~HandedEnd() {
    if (fd >= 0) ::close(fd);
  }
};

int handover_end(const std::optional<Handover>& handover, std::string_view context) {
  if (!handover) return -1;
  const int fd =
      handover->sealed_file
          ? platform::sealed_handover_file(handover->bytes.data(), handover->bytes.size())
          : platform::handover_socket(handover->bytes.data(), handover->bytes.size());
  if (fd < 0) throw OSError(errno, std::string(context));
  return fd;
}

// The caller's variables with the handover's numbers in their variables, replacing any of those
// names.
Env with_handover(const Env& env, const Handover& handover, int fd) {
  const bool passes_descriptor = handover.descriptor != nullptr;
  Env out;
  out.reserve(env.size() + 2);
  for (const auto& entry : env) {
    if (entry.first != handover.variable &&
        !(passes_descriptor && entry.first == handover.descriptor_variable))
      out.push_back(entry);
  }
  out.emplace_back(handover.variable, std::to_string(fd));
  if (passes_descriptor)
    out.emplace_back(handover.descriptor_variable, std::to_string(*handover.descriptor));
  return out;
}

template <class Binding>
int32_t binding_fd(const std::shared_ptr<Binding>& binding, std::string_view context) {
  if (!binding) return -1;
  const int32_t fd = binding->fd();
  if (fd < 0) throw OSError(EBADF, std::string(context));
  return fd;
}

}  // namespace

Async<StartedChild> raw_spawn(std::string_view program, const std::vector<std::string>& args,
                              const SpawnOptions& options, std::string_view context) {
  CStringArray argv = make_argv(program, args);
  AfterSpawn after{options};
  platform::SpawnRequest request;
  request.stdin_fd = binding_fd(options.stdin, context);
  request.stdout_fd = binding_fd(options.stdout, context);
  request.stderr_fd = binding_fd(options.stderr, context);
  HandedEnd handed{handover_end(options.handover, context)};
  request.inherited_fd = handed.fd;
  if (options.handover && options.handover->descriptor)
    request.also_inherited_fd = *options.handover->descriptor;
  CStringArray envp =
      options.handover
          ? make_env(with_handover(options.env, *options.handover, handed.fd), options.inherit_env)
          : make_env(options.env, options.inherit_env);
  std::string cwd = options.cwd ? internal::os_path::encode(*options.cwd) : std::string();
  request.path = argv.strings[0].c_str();
  request.argv = argv.finish();
  request.envp = envp.finish();
  request.cwd = options.cwd ? cwd.c_str() : nullptr;
  request.signal_mask = &el::native::saved_sigmask();
  request.new_process_group = options.process_group;
  request.new_session = options.new_session;
  // The start is a worker job whose wait cannot be cut short, so a child that was started
  // always reaches a waiter; a caller cancelled before the job was taken starts nothing.
  platform::Spawned spawned;
  co_await el::run_blocking(
      [&request, &spawned]() -> int64_t {
        const int rc = platform::spawn_process(request, spawned);
        if (rc != 0) {
          errno = rc;
          return -1;
        }
        return 0;
      },
      std::string(context));
  StartedChild child;
  child.pid = spawned.pid;
  child.pidfd = el::handle_from_fd(spawned.pidfd, FileKind::Unknown, true, true);
  child.group = options.process_group || options.new_session;
  remember_child(child.pid, spawned.pidfd);
  co_return child;
}

std::shared_ptr<const int> shared_descriptor(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* held) {
    if (*held >= 0) ::close(*held);
    delete held;
  });
}

// ---- waiting ----

namespace {

Async<int32_t> wait_pid(const StartedChild& child, std::string_view context) {
  while (true) {
    int32_t code = 0;
    const int rc = platform::reap_process(child.pidfd->fd, code);
    if (rc == 1) co_return code;
    if (rc < 0) throw OSError(errno, std::string(context));
    co_await el::handle_wait_read(*child.pidfd);
  }
}

// Waits until the child has ended, leaving it unreaped.
Async<void> wait_ended(const StartedChild& child, std::string_view context) {
  while (true) {
    const int rc = platform::process_has_ended(child.pidfd->fd);
    if (rc == 1) co_return;
    if (rc < 0) throw OSError(errno, std::string(context));
    co_await el::handle_wait_read(*child.pidfd);
  }
}

struct CloseChild {
  StartedChild& child;
  ~CloseChild() { child.close(); }
};

// The shielded end of a cancelled wait for a group leader. The handler runs until the leader
// has ended (a grace period it still sleeps is cut short); then whatever is left of the group is
// killed, and only then is the leader reaped.
Async<int32_t> stop_group(StartedChild& child, const CancellationHandler& handler,
                          std::string_view context) {
  const Child target{child.pid, child.pidfd->fd, true};
  co_await with_task_group<void>([&](TaskGroup<void>& group) -> Async<void> {
    group.spawn_coroutine([&handler, target]() { return handler(target); }, true, false);
    co_await wait_ended(child, context);
  });
  target.send_signal(SIGKILL);
  co_return co_await wait_pid(child, context);
}

}  // namespace

Async<int32_t> wait_under_cancellation(StartedChild child, const CancellationHandler& cancel,
                                       std::string_view context) {
  CloseChild closer{child};
  std::optional<int32_t> code =
      co_await internal::coroutine::handle_cancellation([&]() { return wait_pid(child, context); });
  if (code) co_return *code;
  const CancellationHandler& handler = cancel ? cancel : default_handler();
  if (child.group) {
    co_return co_await internal::coroutine::protect_from_cancel(
        [&]() { return stop_group(child, handler, context); });
  }
  co_return co_await internal::coroutine::protect_from_cancel([&]() -> Async<int32_t> {
    co_return co_await with_task_group<int32_t>([&](TaskGroup<int32_t>& group) -> Async<int32_t> {
      Child target{child.pid, child.pidfd->fd};
      group.spawn_coroutine([&handler, target]() { return handler(target); }, true, false);
      co_return co_await wait_pid(child, context);
    });
  });
}

Async<Process> spawn_into(internal::task_group::GroupCore& group, std::string program,
                          std::vector<std::string> args, SpawnOptions options,
                          CancellationHandler cancel, bool no_wait) {
  StartedChild child = co_await raw_spawn(program, args, options, "@process.spawn()");
  const int32_t pid = child.pid;
  auto waiter = [child = std::move(child), cancel = std::move(cancel)]() mutable {
    return wait_under_cancellation(std::move(child), cancel, "@process.spawn()");
  };
  Task<int32_t> task = group.spawn(std::move(waiter), no_wait, false);
  co_return Process{pid, std::move(task)};
}

Async<int32_t> spawn_orphan(std::string program, std::vector<std::string> args,
                            SpawnOptions options) {
  StartedChild child = co_await raw_spawn(program, args, options, "@process.spawn_orphan()");
  // The child is not the caller's to wait for, but a long-lived process must not collect
  // zombies: a detached thread reaps it through its own copy of the process descriptor.
  const int pidfd = ::fcntl(child.pidfd->fd, F_DUPFD_CLOEXEC, 0);
  child.close();
  if (pidfd >= 0) {
    const int32_t pid = child.pid;
    remember_child(pid, pidfd);
    std::thread([pid, pidfd]() {
      platform::wait_and_reap_process(pidfd);
      forget_child(pid);
      ::close(pidfd);
    }).detach();
  }
  co_return child.pid;
}

// ---- running ----

Async<int32_t> run(std::string program, std::vector<std::string> args, SpawnOptions options,
                   CancellationHandler cancel) {
  StartedChild child = co_await raw_spawn(program, args, options, "@process.run()");
  const int32_t code = co_await wait_under_cancellation(std::move(child), cancel, "@process.run()");
  internal::coroutine::check_cancellation();
  co_return code;
}

namespace {

struct CloseReader {
  ReadFromProcess& reader;
  ~CloseReader() { reader.close(); }
};

Async<std::string> drain(ReadFromProcess& reader) {
  CloseReader closer{reader};
  co_return co_await reader.read_all();
}

Async<Collected> collect_one_pipe(std::string program, std::vector<std::string> args,
                                  SpawnOptions options, bool merged) {
  // Named members rather than structured bindings: lambdas below refer to them.
  auto pipe = read_from_process(false);
  ReadFromProcess& reader = pipe.first;
  options.stdout = pipe.second;
  if (merged) options.stderr = pipe.second;
  pipe.second.reset();
  co_return co_await with_task_group<Collected>(
      [&](TaskGroup<Collected>& group) -> Async<Collected> {
        CloseReader closer{reader};
        Task<int32_t> runner =
            group.spawn([&]() { return run(program, args, std::move(options)); }, false, false);
        std::string out = co_await reader.read_all();
        const int32_t code = co_await runner.wait();
        co_return Collected{code, std::move(out)};
      });
}

}  // namespace

Async<Collected> collect_stdout(std::string program, std::vector<std::string> args,
                                SpawnOptions options) {
  return collect_one_pipe(program, args, std::move(options), false);
}

Async<Collected> collect_output_merged(std::string program, std::vector<std::string> args,
                                       SpawnOptions options) {
  return collect_one_pipe(program, args, std::move(options), true);
}

Async<CollectedBoth> collect_output(std::string program, std::vector<std::string> args,
                                    SpawnOptions options) {
  auto out_pipe = read_from_process(false);
  std::optional<std::pair<ReadFromProcess, std::shared_ptr<ProcessOutput>>> second;
  try {
    second.emplace(read_from_process(false));
  } catch (...) {
    out_pipe.first.close();
    throw;
  }
  auto& err_pipe = *second;
  ReadFromProcess& out_reader = out_pipe.first;
  ReadFromProcess& err_reader = err_pipe.first;
  options.stdout = std::move(out_pipe.second);
  options.stderr = std::move(err_pipe.second);
  co_return co_await with_task_group<CollectedBoth>(
      [&](TaskGroup<CollectedBoth>& group) -> Async<CollectedBoth> {
        Task<int32_t> runner =
            group.spawn([&]() { return run(program, args, std::move(options)); }, false, false);
        Task<std::string> out = group.spawn([&]() { return drain(out_reader); }, false, false);
        Task<std::string> err = group.spawn([&]() { return drain(err_reader); }, false, false);
        // Each result is bound on its own: GCC 12 mishandles awaits inside one initializer.
        CollectedBoth both;
        both.exit_code = co_await runner.wait();
        both.stdout = co_await out.wait();
        both.stderr = co_await err.wait();
        co_return both;
      });
}

}  // namespace async::process

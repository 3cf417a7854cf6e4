// The launchers of the spawn guard and their directory (spawn_guard.h).
#include <filesystem>
#include <system_error>

#include "agent_tool/bdlx/spawn_guard.h"  // IWYU pragma: associated
#include "agent_tool/internal/sandbox/capability.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "env/env.h"

namespace agent_tool::bdlx {

std::string guard_launcher(std::string_view program, const std::string& guard_program,
                           const std::string& workspace_root, const std::string& guard_dir,
                           LauncherMode mode) {
  using ::agent_tool::internal::sandbox::shell_quote;
  if (guard_program.empty()) {
    return "#!/bin/sh\necho " +
           shell_quote("Sandbox policy blocked spawn: " + std::string(program) +
                       ": the spawn guard (halyard-sandbox) is missing beside halyard") +
           " >&2\nexit 126\n";
  }
  const char* option = mode == LauncherMode::worker_git ? " --worker-git " : " --spawn-guard ";
  return "#!/bin/sh\nexec " + shell_quote(guard_program) + option + shell_quote(workspace_root) +
         " " + shell_quote(guard_dir) + " " + shell_quote(program) + " \"$@\"\n";
}

namespace {

// Where the sandbox program is missing, a worker's scripts run unconfined, yet their git still
// needs the worker's index: halyard itself hands it over, as the sandbox program would.
std::string worker_git_without_sandbox() {
  try {
    return env::current_exe();
  } catch (const async::os_error::OSError&) {
    return {};
  }
}

}  // namespace

SpawnGuardDirectory::~SpawnGuardDirectory() {
  if (!directory_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*directory_, ignored);
}

async::Async<std::string> SpawnGuardDirectory::get(std::string workspace_root) {
  co_await lock_.acquire();
  struct Release {
    async::Mutex& lock;
    ~Release() { lock.release(); }
  } release{lock_};
  if (directory_) {
    // A directory that a cleaner of the temporary directory removed would leave the real
    // programs first on PATH: it is made again.
    std::string probe = *directory_ + "/git";
    const bool present = co_await async::fs::exists(std::move(probe));
    if (present) co_return *directory_;
    std::error_code ignored;
    std::filesystem::remove_all(*directory_, ignored);
    directory_.reset();
  }
  std::string made = co_await async::fs::tmpdir("halyard-spawn-guard-");
  std::exception_ptr failure;
  try {
    std::string guard = ::agent_tool::internal::sandbox::sandbox_program();
    std::string probe = guard;
    const bool present = co_await async::fs::exists(std::move(probe));
    if (!present) guard = mode_ == LauncherMode::worker_git ? worker_git_without_sandbox() : "";
    std::vector<std::string> programs = guarded_programs();
    if (mode_ == LauncherMode::worker_git) programs = {"git"};
    for (const std::string& program : programs) {
      std::string path = made + "/" + program;
      async::io::Data text(guard_launcher(program, guard, workspace_root, made, mode_));
      co_await async::fs::write_file(std::move(path), std::move(text),
                                     async::fs::CreateMode::CreateNew, 0555,
                                     async::fs::SyncMode::NoSync);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto removal = [made]() -> async::Async<void> {
      try {
        std::string path = made;
        co_await async::fs::rmdir(std::move(path), true);
      } catch (...) {
      }
    };
    co_await async::protect_from_cancel(std::move(removal));
    std::rethrow_exception(failure);
  }
  directory_ = made;
  co_return made;
}

}  // namespace agent_tool::bdlx

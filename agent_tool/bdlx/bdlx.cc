#include "agent_tool/bdlx/bdlx.h"

#include <cerrno>
#include <regex>

#include "agent_session/own_rights.h"
#include "agent_tool/bdlx/build.h"
#include "agent_tool/bdlx/filename.h"
#include "agent_tool/bdlx/guidance.h"
#include "agent_tool/bdlx/leftovers.h"
#include "agent_tool/bdlx/policy.h"
#include "agent_tool/bdlx/save.h"
#include "agent_tool/bdlx/wording.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "agent_tool/internal/error.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/process_descriptor.h"
#include "async/timeout.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/text.h"
#include "x/utf.h"
#include "x/words.h"

namespace agent_tool::bdlx {

namespace {

using ::agent_tool::internal::sandbox::SandboxedCommand;
using async::Async;
using internal::decode::BdlxInput;
namespace wp = ::internal::workspace_path;

constexpr std::string_view kFfiRefusal =
    "bdlx refuses this program: it uses native FFI (extern), which no bdlx target can run "
    "sandboxed \u2014 the wasm family refuses to compile it, and the js/llvm targets have no "
    "policy to contain it.";

ToolAction refuse(std::string text) {
  return respond(std::move(text), {}, true);
}

std::string message_of(const std::exception& error) {
  return agent_tool::internal::error::failure_message(one_line(error));
}

// `extern`, then any whitespace, then a quote: native code no target can confine.
bool uses_native_ffi(std::string_view source) {
  for (std::size_t at = source.find("extern"); at != std::string_view::npos;
       at = source.find("extern", at + 1)) {
    std::size_t next = at + 6;
    const std::size_t spaces = next;
    while (next < source.size() &&
           (source[next] == ' ' || source[next] == '\t' || source[next] == '\n' ||
            source[next] == '\r' || source[next] == '\f' || source[next] == '\v')) {
      ++next;
    }
    if (next > spaces && next < source.size() && source[next] == '"') return true;
  }
  return false;
}

// The writable subtree is the scratch lab when the call directory lies below it (compared by
// path components), else the call directory.
std::string writable_subtree(const std::optional<std::string>& scratch_lab,
                             const std::string& call_dir) {
  if (scratch_lab && wp::is_under_workspace_root(wp::workspace_compare_path(*scratch_lab),
                                                 wp::workspace_compare_path(call_dir))) {
    return *scratch_lab;
  }
  return call_dir;
}

Async<std::string> real_or_same(std::string path) {
  try {
    std::string probe = path;
    co_return co_await async::fs::realpath(std::move(probe));
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    co_return path;
  }
}

// Removes a call's directory below `root`, shielded from cancellation. One that cannot be removed
// stays: it is scratch space, and the call's own outcome is what the caller reports.
Async<void> remove_directory(std::string root, std::string directory) {
  auto remove = [root, directory]() -> Async<void> {
    try {
      co_await remove_call_tree(root, directory);
    } catch (...) {
    }
  };
  co_await async::protect_from_cancel(std::move(remove));
}

// Artifacts larger than this are not copied out of the build cache.
constexpr std::int64_t kArtifactLimit = std::int64_t(1) << 30;

// One call's script, directories and policy: execute fills it step by step, the run reads it.
struct Call {
  const BdlxSetup& setup;
  const BdlxInput& input;
  std::shared_ptr<GenerationCounters> counters;
  std::shared_ptr<KeyLocks> locks;
  std::shared_ptr<ptc::Program> ptc_program;
  std::string source{};
  std::string display_name = "source";
  std::optional<std::string> script_path{};
  std::optional<std::string> cwd{};
  bool policy = false;
  std::optional<std::string> job_dir{};
  // The directory halyard made that holds the call directory and the build cache (or the call
  // directory itself); every file of the call is reached from it (call_dir.h).
  std::string files_root{};
  std::string call_dir{};
  // Kept after the call: below the job runtime's output directory or the scratch lab.
  bool persistent = false;
  // A background job owns the process, the program and the call directory from here.
  bool handed_off = false;
};

// A build cache key's lock, released when its holder ends whatever the way out.
struct KeyLock {
  std::shared_ptr<async::Mutex> mutex;
  KeyLock() = default;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() { release(); }
  void release() {
    if (mutex) mutex->release();
    mutex.reset();
  }
};

// The run's directories, files and command line, from the staging of the source to the launch.
struct Run {
  std::string run_dir;
  bool wasm = false;
  std::string build_dir;
  bool uses_generation = false;
  std::function<void()> invalidate;
  KeyLock key_lock;
  std::string output_path;
  std::string stdin_path;
  OwnedFile output_file;
  OwnedFile stdin_file;
  std::string real_run_dir;
  std::string real_build_dir;
  std::string tmp_dir;
  // A worker's writable copy of its index, when one could be made.
  std::optional<std::string> worker_index;
  std::string policy_text;
  std::string policy_path;
  // The sandbox the last confined command line ran under, if any.
  std::optional<SandboxedCommand> sandbox;
  // A command line the setup wanted confined ran without the sandbox: it is not there.
  bool unconfined = false;
  std::string notes;
  std::string program;
  std::vector<std::string> args;
  async::process::Env launch_env;
  std::string launch_program;
  std::vector<std::string> launch_args;
  // The sandbox program's profile, on a descriptor of its start.
  std::optional<async::process::Handover> launch_handover;
  // The real and the given run directory: output names the second where the program printed
  // the first.
  std::vector<std::string> path_pair;
};

// Build cache: a generation directory per script key, wasm only. Escalated calls build in their
// own run directory and never share the cache.
Async<void> open_build_dir(Call& call, Run& run) {
  run.build_dir = run.run_dir;
  const std::optional<std::string> cache_root =
      build_cache_root(call.job_dir, call.setup.scratch_lab);
  if (cache_root && run.wasm && call.policy) {
    const std::string key_dir = *cache_root + "/" + cache_key(call.script_path);
    std::shared_ptr<async::Mutex>& slot = (*call.locks)[key_dir];
    if (!slot) slot = std::make_shared<async::Mutex>();
    std::shared_ptr<async::Mutex> waiting = slot;
    co_await waiting->acquire();
    run.key_lock.mutex = std::move(waiting);
    try {
      std::string key = key_dir;
      run.build_dir = co_await open_generation(call.files_root, std::move(key),
                                               current_generation(*call.counters, key_dir));
      run.invalidate = invalidate_action(call.counters, key_dir);
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      run.build_dir = run.run_dir;
    }
  }
  run.uses_generation = run.build_dir != run.run_dir;
}

// The source, the empty output and input files, the real paths and the program's tmp directory.
Async<void> stage_files(Call& call, Run& run) {
  std::string staged = run.build_dir + "/snippet.bdlx";
  std::string text = call.source;
  // A build with warnings shown compiles afresh, so its source is always written anew.
  co_await stage_source(call.files_root, std::move(staged), std::move(text), call.input.warning);
  run.output_path = run.run_dir + "/output.log";
  run.stdin_path = run.run_dir + "/stdin.empty";
  run.output_file = co_await create_call_file(call.files_root, run.output_path, std::string{});
  run.stdin_file = co_await create_call_file(call.files_root, run.stdin_path, std::string{});
  run.real_run_dir = co_await real_or_same(run.run_dir);
  run.real_build_dir = co_await real_or_same(run.build_dir);
  run.tmp_dir = call.call_dir + "/tmp";
  try {
    co_await make_call_directory(call.files_root, run.tmp_dir, false);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
  }
}

// Bounds the copy of a worker's index; an index holds about a hundred bytes per tracked file.
constexpr std::int64_t kIndexLimit = std::int64_t(1) << 30;

// A worker's git gets an index of its own in the call's directory, copied from the one halyard
// keeps: git writes its index (and "index.lock" beside it) for `git restore` and `git checkout
// --`, while the admin directory, where git's own index lies, stays read-only to the scripts.
// Nothing trusted reads the copy again; capture starts from the kept index. Without a copy
// (neither index could be read) git reads the admin directory's index and cannot write it.
Async<void> copy_worker_index(const Call& call, Run& run) {
  if (!call.setup.worker_sandbox) co_return;
  const WorkerSandbox& worker = *call.setup.worker_sandbox;
  std::vector<std::string> sources;
  if (!worker.kept_index.empty()) sources.push_back(worker.kept_index);
  sources.push_back(worker.worker_admin_dir + "/index");
  const std::string dir = call.call_dir + "/git";
  try {
    co_await make_call_directory(call.files_root, dir, true);
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    co_return;
  }
  for (const std::string& source : sources) {
    try {
      co_await copy_into_call_dir(call.files_root, source, dir + "/index", kIndexLimit);
      run.worker_index = dir + "/index";
      co_return;
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // The next source, if any.
    }
  }
}

// The policy document, written whatever the target; the file is made read-only once the build
// is over and its digest checked before the launch. The program's entry holds the bearer token
// of the endpoint, which runs this agent's tools unconfined: it reaches the runner through the
// launch environment, never through the file, which the scripts of every agent may read. (The
// endpoint serves the program to the script's own processes alone as well.)
void compose_policy(const Call& call, Run& run) {
  std::vector<std::string> extra_roots;
  if (call.setup.scratch_lab) extra_roots.push_back(*call.setup.scratch_lab);
  std::vector<std::string> from_runner;
  if (call.ptc_program) {
    for (auto& [name, value] : call.ptc_program->env()) {
      from_runner.push_back(name);
      run.launch_env.emplace_back(name, std::move(value));
    }
  }
  run.policy_text =
      x::json::to_string(wasm_policy_document(run.tmp_dir, extra_roots, {}, from_runner));
  run.policy_path = run.run_dir + "/policy.json";
}

// The directories of a call that its confined commands may write: the call's own directory (or
// the scratch lab holding it) and a build cache generation outside it.
std::vector<std::string> call_write_dirs(const std::string& subtree, const Run& run) {
  std::vector<std::string> dirs = {subtree};
  if (!wp::is_under_workspace_root(wp::workspace_compare_path(subtree),
                                   wp::workspace_compare_path(run.build_dir)))
    dirs.push_back(run.build_dir);
  return dirs;
}

// The trees the setup withholds; a failure to find them fails the command like a sandbox that
// cannot start, since running it without them would open what they guard.
Async<WithheldTrees> withheld_state(const StateTrees& trees) {
  std::optional<std::string> failure;
  try {
    co_return co_await trees();
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    failure = one_line(error);
  }
  throw ::agent_tool::internal::sandbox::SandboxStartError(
      "the places of halyard's own state could not be found: " + *failure);
}

// Wraps a command line in the worker's or the lab sandbox where the setup asks for one, and
// remembers the sandbox in the run. Both let the command write only the call's directories
// besides the worktree or lab, so its temporary files go to the call's tmp directory.
Confine confinement(const Call& call, Run& run) {
  const BdlxSetup& setup = call.setup;
  std::vector<std::string> call_dirs =
      call_write_dirs(writable_subtree(setup.scratch_lab, call.call_dir), run);
  return [&setup, call_dirs = std::move(call_dirs), tmp_dir = run.tmp_dir, &sandbox = run.sandbox,
          &unconfined = run.unconfined](
             std::string program,
             std::vector<std::string> args) -> Async<std::optional<ConfinedCommand>> {
    std::optional<SandboxedCommand> made;
    ::agent_tool::internal::sandbox::SandboxCommandLine line =
        ::agent_tool::internal::sandbox::Program{std::move(program), std::move(args)};
    WithheldTrees withheld;
    if (setup.withheld_state && (setup.worker_sandbox || setup.read_only))
      withheld = co_await withheld_state(setup.withheld_state);
    if (setup.worker_sandbox) {
      std::vector<std::string> deny = setup.worker_sandbox->deny_roots;
      std::string root = setup.worker_sandbox->worker_root;
      std::string admin = setup.worker_sandbox->worker_admin_dir;
      std::vector<std::string> writable = call_dirs;
      std::vector<std::string> submodules = setup.worker_sandbox->submodule_folders;
      made = co_await SandboxedCommand::create_worker_if_available(
          std::move(line), std::move(deny), std::move(root), std::move(admin), std::move(writable),
          std::move(submodules), std::move(withheld.trees), setup.kept_namespace.get(),
          std::move(withheld.lasting));
    } else if (setup.read_only) {
      std::string workspace = setup.workspace_root;
      std::vector<std::string> writable = call_dirs;
      made = co_await SandboxedCommand::create_lab_if_available(
          std::move(line), std::move(workspace), std::move(writable), std::move(withheld.trees),
          setup.kept_namespace.get(), std::move(withheld.lasting));
    }
    sandbox = made;
    if (!made) {
      unconfined = unconfined || setup.worker_sandbox || setup.read_only;
      co_return std::nullopt;
    }
    async::process::Env env;
    env.emplace_back("TMPDIR", tmp_dir);
    co_return ConfinedCommand{made->program, made->args(), std::move(env), made->handover};
  };
}

// The wasm target builds first and runs the artifact under the policy; the others run the
// source through the toolchain. A failed build is the call's answer.
Async<std::optional<ToolAction>> build_command(Call& call, Run& run, const Confine& confine) {
  const BdlxInput& input = call.input;
  if (run.wasm) {
    std::vector<std::string> rewrite{run.real_run_dir, run.run_dir, run.real_build_dir,
                                     run.build_dir};
    std::string run_dir = run.run_dir;
    std::string build = run.build_dir;
    std::function<void()> invalidating = run.uses_generation ? run.invalidate : nullptr;
    std::optional<std::string> build_cwd = call.cwd;
    std::string display = call.display_name;
    Confine build_confine = confine;
    BuildOutcome outcome = co_await build_snippet(
        call.files_root, std::move(run_dir), std::move(build), std::move(invalidating),
        std::move(build_cwd), input.warning, call.setup.build_deadline_ms, run.stdin_file.fd(),
        std::move(rewrite), std::move(display), std::move(build_confine));
    if (auto* answer = std::get_if<Answer>(&outcome)) co_return std::move(answer->action);
    Built built = std::get<Built>(std::move(outcome));
    run.notes = built.notes;
    std::string artifact = built.artifact;
    if (run.uses_generation) {
      try {
        // The artifact is read only from the generation directory, as the build named it.
        std::string from = built.artifact;
        if (from.starts_with(run.real_build_dir + "/"))
          from = run.build_dir + from.substr(run.real_build_dir.size());
        if (!from.starts_with(run.build_dir + "/"))
          throw async::os_error::OSError(EXDEV, "copy " + built.artifact);
        std::string to = run.run_dir + "/snippet.wasm";
        co_await copy_call_file(call.files_root, std::move(from), to, kArtifactLimit);
        artifact = run.run_dir + "/snippet.wasm";
      } catch (const async::Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        co_return respond(
            "bdlx: the build succeeded but its artifact could not be copied out of the session "
            "cache (" +
                std::string(error.what()) +
                ") \u2014 a filesystem fault, not a problem in `source`.",
            {}, true, std::string("bdlx build"));
      }
    }
    run.key_lock.release();
    run.program = "tarnrun";
    if (call.policy) {
      run.args.push_back("--policy");
      run.args.push_back(run.policy_path);
    }
    run.args.push_back(artifact);
  } else {
    run.program = "tarn";
    run.args = {"run",        "-q",           run.run_dir + "/snippet.bdlx", "--target",
                input.target, "--target-dir", run.run_dir + "/_build"};
    if (!input.warning) {
      run.args.emplace_back("--warn-list");
      run.args.emplace_back(kWarnList);
    }
  }
  run.args.push_back("--");
  run.args.insert(run.args.end(), input.args.begin(), input.args.end());
  co_return std::nullopt;
}

// A worker's git works on its own worktree: none of the variables that point git elsewhere
// reaches its script (the user's GIT_DIR would take it to the main checkout), and its index is
// named apart, for the launchers to give to a git in the worktree alone (spawn_guard.h).
void isolate_worker_git(const Call& call, Run& run) {
  if (!call.setup.worker_sandbox) return;
  for (std::string_view name : ::agent_tool::internal::script_env::git_redirections())
    run.launch_env.emplace_back(std::string(name), ::agent_tool::internal::script_env::unset_value);
  if (run.worker_index)
    run.launch_env.emplace_back(std::string(worker_index_variable), *run.worker_index);
}

// Under the policy the programs whose options run other programs or write files start through
// the spawn guard's launchers, first on the runner's PATH (an escalated run has no guard); a
// worker's script without the policy starts git through the launcher that gives it its index.
Async<std::optional<ToolAction>> guard_spawns(const Call& call, Run& run) {
  isolate_worker_git(call, run);
  const bool guarded = run.wasm && call.policy;
  std::shared_ptr<SpawnGuardDirectory> launchers = call.setup.spawn_guard;
  if (!guarded) {
    if (!call.setup.worker_sandbox || !run.worker_index) co_return std::nullopt;
    launchers = call.setup.worker_git;
  }
  std::string guard_dir;
  try {
    // (A conditional expression inside a co_await is miscompiled by g++ 12.)
    std::string workspace = call.setup.workspace_root;
    if (workspace.empty()) workspace = ".";
    std::string root = co_await real_or_same(std::move(workspace));
    guard_dir = co_await launchers->get(std::move(root));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    co_return respond("bdlx: could not prepare the spawn guard for the run (" + one_line(error) +
                          "); nothing ran.",
                      {}, true);
  }
  const char* path = ::getenv("PATH");
  run.launch_env.emplace_back(
      "PATH", path != nullptr && *path != '\0' ? guard_dir + ":" + path : guard_dir);
  co_return std::nullopt;
}

// The policy is written after the build, read-only, and checked again just before the launch;
// the command line is confined in between.
Async<void> seal_and_confine(const Call& call, Run& run, const Confine& confine) {
  co_await create_call_file(call.files_root, run.policy_path, run.policy_text, 0444);
  run.launch_program = run.program;
  run.launch_args = run.args;
  {
    std::string confined_program = run.program;
    std::vector<std::string> confined_args = run.args;
    auto confined = co_await confine(std::move(confined_program), std::move(confined_args));
    if (confined) {
      run.launch_program = std::move(confined->program);
      run.launch_args = std::move(confined->args);
      run.launch_handover = std::move(confined->handover);
      for (auto& setting : confined->env)
        run.launch_env.push_back(std::move(setting));
    }
  }
  if (run.wasm && call.policy) {
    std::optional<std::string> on_disk;
    try {
      on_disk = co_await read_call_file(call.files_root, run.policy_path,
                                        std::int64_t(run.policy_text.size()));
    } catch (const async::os_error::OSError&) {
      // Not the plain file written above any more (a link, a FIFO, a longer file).
    }
    if (on_disk != run.policy_text) {
      fail("policy.json changed between the build and the launch; nothing ran");
    }
  }
}

// Hand-off: the job owns the process, the program and the directories from here.
Async<ToolAction> hand_off(Call& call, const Run& run,
                           const std::shared_ptr<bgjobs::BgJobRuntime>& runtime,
                           const std::shared_ptr<shell_exec::ShellExecution>& exec) {
  const std::shared_ptr<ptc::Program>& ptc_program = call.ptc_program;
  std::string command = run.launch_program;
  for (const std::string& arg : run.launch_args)
    command += " " + arg;
  const std::string directory = call.persistent ? run.run_dir : call.call_dir;
  bgjobs::JobAdoption adoption;
  adoption.command = command;
  adoption.description = call.input.description;
  adoption.sandbox = run.sandbox;
  adoption.output_rewrites = temp_path_rewrites(run.path_pair, call.display_name);
  adoption.policy_confined = call.policy;
  adoption.on_end = [root = call.files_root, directory, ptc_program, exec]() -> Async<void> {
    if (ptc_program) co_await ptc::Program::close(ptc_program, false);
    co_await remove_directory(root, directory);
    if (!ptc_program) co_return;
    if (const auto& error = ptc_program->trace_error()) {
      // The trace error may hold a failure's full rendering; the job keeps a clean-up error's
      // message part only, which would cut this prefix off with it.
      throw ptc::PtcError("PTC trace publication failed: " +
                          agent_tool::internal::error::failure_message(*error));
    }
    if (ptc_program->interrupted() && exec->exit_code() == 0) {
      throw ptc::PtcError(
          "PTC script exited with unfinished tool calls; changes may have occurred");
    }
  };
  if (ptc_program) {
    adoption.data = [ptc_program]() { return ptc_program->trace(); };
    adoption.image_output = [ptc_program]() {
      auto [lines, images] = ptc_program->image_output();
      return bgjobs::ImageOutput{std::move(lines), std::move(images)};
    };
    adoption.keep_alive = [ptc_program]() { return ptc_program->pinned(); };
  }
  std::shared_ptr<shell_exec::ShellExecution> adopted = exec;
  const std::string id = co_await runtime->adopt(std::move(adopted), std::move(adoption));
  call.handed_off = true;
  if (ptc_program) {
    std::weak_ptr<bgjobs::BgJobRuntime> jobs = runtime;
    ptc_program->handoff(id, [jobs, id](Json) -> Async<void> {
      if (auto live = jobs.lock()) co_await live->metadata_changed(id);
    });
    co_await ptc::Program::republish(ptc_program);
  }
  const std::string window = duration_label(call.setup.inline_window_ms);
  const bool built_separately = run.wasm;
  std::string text =
      built_separately
          ? "bdlx: the build succeeded and the RUNNING PROGRAM was still going after " + window +
                ", so it moved to the background as job " + id +
                " (nothing was lost; any later nonzero exit is the program's own). Read "
                "its output with job_output (job_id=\""
          : "bdlx: still running after " + window + ", so it moved to the background as job " + id +
                " (nothing was lost). Read its output with job_output (job_id=\"";
  text += id + "\") and stop it with job_stop (job_id=\"" + id + "\").";
  const std::optional<std::string> spill = exec->spill_path();
  if (exec->sink().spilled() && spill) {
    text += "\nOutput file: " + *spill;
    const auto snapshot = runtime->snapshot(id);
    if (snapshot && !snapshot->output_persistent) {
      text += "\nThis output file is temporary and lasts until engine shutdown.";
    }
  } else {
    text += "\nOutput retention: memory only.";
  }
  co_return respond(with_build_notes(run.notes, std::move(text)), {}, false,
                    "bdlx \u2192 bg " + id);
}

// The answer of a program that ended within the inline window.
Async<ToolAction> finished_inline(const Call& call, const Run& run,
                                  const std::shared_ptr<shell_exec::ShellExecution>& exec) {
  const bool built_separately = run.wasm;
  const bool invalid = exec->had_invalid_utf8();
  const std::string text = exec->head();
  const std::optional<std::int32_t> exit = exec->exit_code();
  const std::int64_t code = exit.value_or(-1);
  std::optional<std::int64_t> status;
  if (exit) status = *exit;
  const bool cap_passed = exec->over_inline_cap() || exec->output_truncated();
  std::optional<std::string> log;
  if (exec->sink().spilled()) log = exec->spill_path();
  std::string guidance_text = text;
  std::optional<std::string> guidance =
      co_await refusal_guidance(run.sandbox, std::move(log), std::move(guidance_text), status,
                                call.setup.approval.has_value(), call.policy);
  co_await exec->discard();
  std::string t = with_build_notes(
      run.notes, finished_body(rewrite_temp_paths(text, run.path_pair, call.display_name), code,
                               built_separately));
  if (cap_passed) {
    t += "\n[bdlx: output passed the fixed 48000-byte inline limit, so the program was "
         "STOPPED and this is only what it printed first. Retrying the same call will hit "
         "the same limit. Redirect bulky child output with `stdout=ToFile(path)` where "
         "`path` is under `@fs.tmpdir()`, then have that same snippet read the file and "
         "print only the needed excerpt before it exits.]";
  }
  if (invalid) {
    t += "\n[bdlx: the program emitted non-UTF-8 bytes; the text above is a lossy "
         "rendering.]";
  }
  t = with_denial_guidance(std::move(t), guidance);
  const bool is_error = code != 0 || guidance.has_value() || cap_passed;
  std::optional<std::string> brief;
  if (built_separately && is_error) brief = "bdlx run";
  co_return respond(std::move(t), {}, is_error, std::move(brief));
}

// With a job runtime: the run stays inline for the window, then becomes a background job.
Async<ToolAction> run_under_jobs(Call& call, const Run& run,
                                 std::shared_ptr<bgjobs::BgJobRuntime> runtime) {
  std::shared_ptr<async::process::ProcessInput> stdin_file =
      async::process::redirect_from_descriptor(run.stdin_file.duplicate());
  std::string spawn_program = run.launch_program;
  std::vector<std::string> spawn_args = run.launch_args;
  std::optional<std::string> spawn_cwd = call.cwd;
  async::process::Env spawn_env = run.launch_env;
  std::optional<async::process::Handover> spawn_handover = run.launch_handover;
  std::shared_ptr<shell_exec::ShellExecution> exec = co_await runtime->spawn_foreground_retained(
      std::move(spawn_program), std::move(spawn_args), std::move(spawn_cwd),
      static_cast<std::int32_t>(kInlineOutputCap), std::move(stdin_file), std::move(spawn_env),
      std::move(spawn_handover));
  // The program serves tool calls only while the script runs, and only to the script.
  if (call.ptc_program) {
    call.ptc_program->serve_only_from(exec->process().pid);
    exec->on_ending([ptc_program = call.ptc_program]() { ptc_program->stop(); });
  }
  std::exception_ptr failed;
  std::optional<ToolAction> answer;
  try {
    auto waiting = [exec]() -> Async<void> { co_await exec->wait(); };
    auto ended = co_await async::with_timeout_opt(
        static_cast<std::int32_t>(call.setup.inline_window_ms), std::move(waiting));
    if (!ended) {
      answer = co_await hand_off(call, run, runtime, exec);
    } else if (const auto& capture = exec->sink().capture_error()) {
      answer = respond("bdlx: " + *capture, {}, true);
    } else {
      answer = co_await finished_inline(call, run, exec);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Stop the program and wait for it, shielded from the call's cancellation.
    exec->request_stop();
    auto stopping = [exec]() -> Async<void> { co_await exec->wait(); };
    co_await async::protect_from_cancel(std::move(stopping));
    std::rethrow_exception(failed);
  }
  co_return std::move(*answer);
}

// The run, in the foreground under the cap.
Async<ToolAction> run_in_foreground(const Call& call, const Run& run) {
  const bool built_separately = run.wasm;
  auto foreground = [&]() -> Async<std::pair<std::int32_t, std::string>> {
    // The program serves tool calls only while the script runs, a cancelled run included.
    struct StopOnExit {
      const std::shared_ptr<ptc::Program>& program;
      ~StopOnExit() {
        if (program) program->stop();
      }
    } stop_on_exit{call.ptc_program};
    auto options = [&]() {
      async::process::SpawnOptions made;
      made.stdin = async::process::redirect_from_descriptor(run.stdin_file.duplicate());
      made.stdout = async::process::redirect_to_descriptor(run.output_file.duplicate());
      made.stderr = async::process::redirect_to_descriptor(run.output_file.duplicate());
      made.cwd = call.cwd.value_or(".");
      made.env = ::agent_tool::internal::script_env::script_environment(run.launch_env);
      made.inherit_env = false;
      made.handover = run.launch_handover;
      return made;
    };
    const bool confined = run.sandbox.has_value();
    const async::process::CancellationHandler stop = async::process::graceful_cancel(5000);
    std::string program = run.launch_program;
    std::vector<std::string> args = run.launch_args;
    async::process::StartedChild child =
        co_await start_command(std::move(program), std::move(args), options, confined);
    // Tool calls are served to the script alone, from its start.
    if (call.ptc_program) call.ptc_program->serve_only_from(child.pid);
    const std::int32_t status =
        co_await async::process::wait_under_cancellation(std::move(child), stop, "@process.run()");
    async::check_cancellation();
    std::string output = read_capped_descriptor(run.output_file.fd(), run.output_path);
    check_sandbox_set_up(confined, status, output);
    co_return std::make_pair(status, std::move(output));
  };
  auto result = co_await async::with_timeout_opt(
      static_cast<std::int32_t>(call.setup.foreground_cap_ms), std::move(foreground));
  std::optional<std::int64_t> status;
  if (result) status = result->first;
  std::optional<std::string> log = run.output_path;
  std::string empty_text;
  std::optional<std::string> guidance =
      co_await refusal_guidance(run.sandbox, std::move(log), std::move(empty_text), status,
                                call.setup.approval.has_value(), call.policy);
  if (result) {
    const std::string out = rewrite_temp_paths(result->second, run.path_pair, call.display_name);
    std::string t =
        with_build_notes(run.notes, finished_body(out, result->first, built_separately));
    t = with_denial_guidance(std::move(t), guidance);
    const bool is_error = result->first != 0 || guidance.has_value();
    std::optional<std::string> brief;
    if (built_separately && is_error) brief = "bdlx run";
    co_return respond(std::move(t), {}, is_error, std::move(brief));
  }
  const std::string partial =
      rewrite_temp_paths(read_capped_descriptor(run.output_file.fd(), run.output_path),
                         run.path_pair, call.display_name);
  const std::string head = timeout_head(call.setup.foreground_cap_ms, built_separately);
  std::string t = x::text::is_blank(partial)
                      ? head
                      : head + "\n[partial output before the timeout]\n" + partial;
  t = with_build_notes(run.notes, with_denial_guidance(std::move(t), guidance));
  std::optional<std::string> brief;
  if (built_separately) brief = "bdlx run";
  co_return respond(std::move(t), {}, true, std::move(brief));
}

// The answer of a call whose commands ran without the sandbox they should have had, or under one
// that confines less than it asks for, opens with that, and the user hears it once.
Async<ToolAction> with_notice(ToolAction answer, std::string opening,
                              std::optional<std::string> notice) {
  if (!notice) co_return answer;
  co_await ::agent_tool::internal::sandbox::tell_user_once(*notice);
  if (ToolOutput* output = answer.if_output())
    output->text = std::move(opening) + *notice + ".\n" + output->text;
  co_return answer;
}

Async<ToolAction> confine_build_and_run(Call& call, Run& run);
Async<ToolAction> build_and_run_leaving_nothing(Call& call, Run& run);

// Everything after the call directory exists; the caller removes it on every way out. A sandbox
// that could not be started fails the call before anything ran unconfined; the next call tries
// it again.
Async<ToolAction> build_and_run(Call& call) {
  Run run;
  std::optional<ToolAction> answer;
  std::optional<std::string> not_started;
  try {
    answer = co_await build_and_run_leaving_nothing(call, run);
  } catch (const ::agent_tool::internal::sandbox::SandboxStartError& error) {
    not_started = error.what();
  }
  if (not_started) {
    co_return refuse("bdlx: the sandbox could not be started, so nothing ran: " + *not_started +
                     ". The next call tries it again.");
  }
  std::string opening;
  std::optional<std::string> notice;
  if (run.unconfined) {
    opening = "bdlx sandbox: this script ran unconfined: ";
    notice = co_await ::agent_tool::internal::sandbox::unconfined_notice();
  } else if (run.sandbox) {
    opening = "bdlx sandbox: this script ran less confined: ";
    notice = ::agent_tool::internal::sandbox::weaker_confinement_notice();
  }
  co_return co_await with_notice(std::move(*answer), std::move(opening), std::move(notice));
}

// A child's script leaves nothing running past its call, however the call ends: what it left
// could hold a lock its run or the parent waits for, or write into the lab as it is removed.
// Where that cannot be made sure of, the answer says so as an error. Once nothing of it runs,
// the modes its script took from halyard's own store (where modes are not protected) are given
// back, before the child writes its log or its result there; what stays is named in the answer.
Async<ToolAction> build_and_run_leaving_nothing(Call& call, Run& run) {
  if (!call.setup.read_only && !call.setup.worker_sandbox)
    co_return co_await confine_build_and_run(call, run);
  using ::agent_tool::internal::sandbox::SandboxStartError;
  // Only where its scripts can change the store's modes (no mount namespace covers it) are they
  // noted around the call.
  std::shared_ptr<agent_session::store::NotedModes> noted;
  bool reached = false;
  if (agent_session::store::noted_around_calls())
    reached = co_await ::agent_tool::internal::sandbox::scripts_reach_store_modes();
  if (reached)
    noted = co_await agent_session::store::note_modes(*agent_session::store::noted_around_calls());
  std::exception_ptr failure;
  std::optional<std::string> not_started;
  std::optional<ToolAction> answer;
  try {
    answer = co_await confine_build_and_run(call, run);
  } catch (const SandboxStartError& error) {
    not_started = error.what();
  } catch (...) {
    failure = std::current_exception();
  }
  // The next call's copy of the kept namespace is made while this one ends and the child goes on.
  call.setup.kept_namespace->copy_ahead();
  std::optional<std::string> left;
  try {
    co_await end_leftovers();
  } catch (const LeftoversError& error) {
    left = error.what();
  }
  std::vector<std::string> kept;
  if (noted) kept = co_await agent_session::store::give_back_modes();
  noted.reset();
  if (failure) std::rethrow_exception(failure);
  // A sandbox that did not start ran nothing that could be left; were something left all the
  // same, the one line says so too.
  if (not_started) throw SandboxStartError(left ? *not_started + "; " + *left : *not_started);
  if (ToolOutput* output = left ? answer->if_output() : nullptr) {
    output->text += "\n[bdlx: " + *left + "]";
    output->is_error = true;
  }
  if (ToolOutput* output = answer->if_output()) {
    for (const std::string& line : kept)
      output->text += "\n[bdlx: " + line + "]";
  }
  co_return std::move(*answer);
}

Async<ToolAction> confine_build_and_run(Call& call, Run& run) {
  run.run_dir = call.call_dir + "/build";
  run.wasm = call.input.target == "wasm";
  co_await open_build_dir(call, run);
  co_await stage_files(call, run);
  co_await copy_worker_index(call, run);
  compose_policy(call, run);
  const Confine confine = confinement(call, run);
  std::optional<ToolAction> answer = co_await build_command(call, run, confine);
  if (answer) co_return std::move(*answer);
  answer = co_await guard_spawns(call, run);
  if (answer) co_return std::move(*answer);
  co_await seal_and_confine(call, run, confine);
  run.path_pair = {run.real_run_dir, run.run_dir};
  if (auto runtime = std::dynamic_pointer_cast<bgjobs::BgJobRuntime>(call.setup.job_runtime)) {
    co_return co_await run_under_jobs(call, run, std::move(runtime));
  }
  co_return co_await run_in_foreground(call, run);
}

}  // namespace

std::string escalation_refused(agent_runtime::ApprovalOutcome outcome) {
  using agent_runtime::ApprovalOutcome;
  switch (outcome) {
    case ApprovalOutcome::Rejected:
      return "bdlx: the user declined to run this snippet outside the sandbox. That is an answer, "
             "not an obstacle to route around: do not ask again for this task \u2014 solve it "
             "within the spawn allowlist and the write-root bound, or say plainly what that makes "
             "impossible.";
    case ApprovalOutcome::Cancelled:
      return "bdlx: the request to run outside the sandbox was withdrawn before anyone answered "
             "it, so NOTHING RAN. This is not a refusal \u2014 but do not ask a second time unless "
             "something has changed; retry the snippet without `escalated` instead.";
    case ApprovalOutcome::Unavailable:
      return "bdlx: this session has no approval channel, so running outside the sandbox cannot "
             "be granted here at all. Retry this exact snippet without `escalated`; the spawn "
             "allowlist and the write-root bound are what you have.";
    default:
      return "bdlx: escalation was granted.";
  }
}

namespace {

// The scratch lab: a private real directory.
Async<void> prepare_scratch_lab(const BdlxSetup& setup) {
  if (!setup.scratch_lab) co_return;
  try {
    std::string lab = *setup.scratch_lab;
    co_await async::fs::mkdir(std::move(lab), 0700, true, false);
  } catch (const async::os_error::OSError& error) {
    if (error.error_number != EEXIST) throw;
  }
  std::string lab = *setup.scratch_lab;
  const async::fs::FileKind kind = co_await async::fs::kind(std::move(lab), false);
  if (kind != async::fs::FileKind::Directory) fail("scratch directory must not be a symlink");
}

// A bundled script or one in the workspace, read as it stands now.
Async<std::optional<ToolAction>> read_existing(Call& call, const std::string& filename) {
  call.display_name = filename;
  std::optional<std::string> bundled;
  std::string resolved;
  try {
    bundled = bundled_source(filename);
    if (!bundled) resolved = resolve_filename(call.setup.workspace_root, filename);
  } catch (const Failure& failure) {
    co_return refuse("error: bdlx " + message_of(failure));
  }
  if (bundled) {
    call.source = std::move(*bundled);
    call.script_path = filename;
    co_return std::nullopt;
  }
  try {
    std::string path = resolved;
    call.source = co_await read_script_snapshot(*call.setup.files, std::move(path));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    const Failure* failure = dynamic_cast<const Failure*>(&error);
    co_return refuse(
        "error: bdlx could not read filename " + filename + ": " +
        (failure ? failure->message() : std::string(error.what())) +
        " filename alone must name an existing readable script. To save a new script, pass "
        "source and filename together; or run inline with source only. Paths resolve from "
        "the workspace, independently of cwd.");
  }
  call.script_path = resolved;
  co_return std::nullopt;
}

// The script saved under its name first, then run from the given text.
Async<std::optional<ToolAction>> save_then_take(
    Call& call, const internal::decode::SaveAndRun& save,
    const std::shared_ptr<std::optional<std::string>>& saved) {
  const BdlxSetup& setup = call.setup;
  if (setup.worker_sandbox && !setup.write_scope) {
    co_return refuse(
        "error: bdlx cannot save without the worker write scope; use the write tool first");
  }
  try {
    auto body = [&](AccessPermit&) -> Async<void> {
      co_await save_script(setup.workspace_root, save.filename, save.source, setup.read_only,
                           *setup.files, setup.write_scope, setup.scratch_lab);
    };
    co_await setup.files->with_access(std::move(body));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    co_return refuse("error: bdlx could not save " + save.filename + ": " + message_of(error));
  }
  *saved = save.filename;
  call.source = save.source;
  call.display_name = save.filename;
  try {
    call.script_path = resolve_filename(setup.workspace_root, save.filename);
  } catch (const Failure&) {
  }
  co_return std::nullopt;
}

// The source and the names the call uses for it.
Async<std::optional<ToolAction>> take_source(
    Call& call, const std::shared_ptr<std::optional<std::string>>& saved) {
  using internal::decode::Existing;
  using internal::decode::Inline;
  using internal::decode::SaveAndRun;
  if (auto* inline_source = std::get_if<Inline>(&call.input.program)) {
    call.source = inline_source->source;
    co_return std::nullopt;
  }
  if (auto* existing = std::get_if<Existing>(&call.input.program)) {
    co_return co_await read_existing(call, existing->filename);
  }
  co_return co_await save_then_take(call, std::get<SaveAndRun>(call.input.program), saved);
}

// The working directory: the given one, else the workspace root; it must be a directory.
Async<std::optional<ToolAction>> settle_cwd(Call& call) {
  const BdlxInput& input = call.input;
  std::optional<std::string> candidate;
  if (input.cwd && !input.cwd->empty()) {
    candidate = wp::resolve(call.setup.workspace_root, *input.cwd);
  } else if (!call.setup.workspace_root.empty() && call.setup.workspace_root != ".") {
    candidate = call.setup.workspace_root;
  }
  if (!candidate) co_return std::nullopt;
  std::string probe = *candidate;
  const bool exists = co_await async::fs::exists(std::move(probe));
  if (!exists) co_return refuse("error: bdlx cwd does not exist: " + *candidate);
  std::string kind_path = *candidate;
  const async::fs::FileKind kind = co_await async::fs::kind(std::move(kind_path), true);
  if (kind != async::fs::FileKind::Directory) {
    co_return refuse("error: bdlx cwd is not a directory: " + *candidate);
  }
  call.cwd = candidate;
  co_return std::nullopt;
}

// Escalation: a wasm run without the policy, when the user allows it once.
Async<std::optional<ToolAction>> settle_policy(Call& call) {
  const BdlxInput& input = call.input;
  bool escalated = false;
  if (input.escalated) {
    if (input.target != "wasm") {
      co_return refuse(
          "bdlx: `escalated` applies to the wasm target, which is the one the sandbox policy "
          "binds; `" +
          input.target +
          "` runs no policy to lift and cannot spawn or touch files anyway. Drop `escalated`, or "
          "drop `target` to use wasm.");
    }
    agent_runtime::ApprovalOutcome outcome = agent_runtime::ApprovalOutcome::Unavailable;
    if (call.setup.approval) {
      // The user sees the program, then what it will be given and where it will run.
      std::string body = call.source + "\n\nargs: " + x::json::to_string(json_strings(input.args)) +
                         "\ncwd: " + call.cwd.value_or(".");
      agent_runtime::ApprovalRequest request{
          "bdlx",
          "run this snippet with no sandbox policy: no spawn allowlist, and writes anywhere",
          std::move(body)};
      outcome = co_await call.setup.approval->ask(std::move(request));
    }
    if (outcome != agent_runtime::ApprovalOutcome::AllowedOnce) {
      co_return refuse(escalation_refused(outcome));
    }
    escalated = true;
  }
  call.policy = input.target == "wasm" && !escalated;
  co_return std::nullopt;
}

// The call directory: below the job runtime's output directory, which the runtime prepares
// (makes and locks) before it answers, else in the scratch lab, else a fresh temporary one.
Async<std::optional<ToolAction>> make_call_dir(Call& call) {
  const BdlxSetup& setup = call.setup;
  bool under_jobs = setup.job_runtime != nullptr;
  try {
    if (under_jobs) {
      call.job_dir = co_await setup.job_runtime->output_directory();
      under_jobs = call.job_dir.has_value();
    }
    if (call.job_dir) {
      call.files_root = *call.job_dir;
      call.call_dir = co_await fresh_call_dir(*call.job_dir, "snippet-");
    } else if (setup.scratch_lab) {
      call.files_root = *setup.scratch_lab;
      call.call_dir = co_await fresh_call_dir(*setup.scratch_lab, "bdlx-");
    } else {
      call.call_dir = co_await async::fs::tmpdir("halyard-bdlx-");
      call.files_root = call.call_dir;
    }
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // The folder and what refused it, in words: the user can then open it again.
    const std::string cause = x::words::in_words(message_of(error));
    co_return refuse(
        (under_jobs          ? "bdlx: could not create a working directory for the background job: "
         : setup.scratch_lab ? "bdlx: could not create a working directory in the scratch lab: "
                             : "bdlx: could not create a temporary working directory: ") +
        cause);
  }
  call.persistent = call.job_dir.has_value() || setup.scratch_lab.has_value();
  co_return std::nullopt;
}

// The build directory, then the build and the run; the call directory is removed on every way
// out unless a background job took it over.
Async<ToolAction> run_in_call_dir(Call& call) {
  const auto clean_up = [root = call.files_root, call_dir = call.call_dir,
                         program = call.ptc_program]() -> Async<void> {
    if (program) co_await ptc::Program::close(program, true);
    co_await remove_directory(root, call_dir);
  };
  std::optional<ToolAction> action;
  std::exception_ptr failure;
  try {
    bool made = true;
    try {
      co_await make_call_directory(call.files_root, call.call_dir + "/build", true);
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      made = false;
    }
    if (!made) {
      action = refuse("bdlx: could not create a build directory for the snippet.");
    } else {
      action = co_await build_and_run(call);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!call.handed_off) co_await clean_up();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*action);
}

}  // namespace

Async<ToolAction> execute(const BdlxSetup& setup, BdlxInput input,
                          std::shared_ptr<std::optional<std::string>> saved,
                          std::shared_ptr<GenerationCounters> counters,
                          std::shared_ptr<KeyLocks> locks, std::shared_ptr<ptc::Program> program) {
  co_await prepare_scratch_lab(setup);
  Call call{setup, input, std::move(counters), std::move(locks), std::move(program)};
  std::optional<ToolAction> refusal = co_await take_source(call, saved);
  if (refusal) co_return std::move(*refusal);
  if (uses_native_ffi(call.source)) co_return refuse(std::string(kFfiRefusal));
  refusal = co_await settle_cwd(call);
  if (refusal) co_return std::move(*refusal);
  refusal = co_await settle_policy(call);
  if (refusal) co_return std::move(*refusal);
  refusal = co_await make_call_dir(call);
  if (refusal) co_return std::move(*refusal);
  co_return co_await run_in_call_dir(call);
}

AgentToolDefinition definition(BdlxSetup setup) {
  auto shared = std::make_shared<const BdlxSetup>(std::move(setup));
  auto counters = std::make_shared<GenerationCounters>();
  auto locks = std::make_shared<KeyLocks>();
  AgentToolDefinition tool;
  tool.name = "bdlx";
  tool.description =
      description(shared->job_runtime != nullptr, shared->approval.has_value(), shared->subagents,
                  shared->inline_window_ms, shared->foreground_cap_ms, shared->build_deadline_ms);
  tool.parameters = schema(shared->approval.has_value(), shared->ptc.has_value());
  tool.executor = ToolExecutor::async([shared, counters,
                                       locks](Json arguments) -> Async<ToolAction> {
    BdlxInput input;
    try {
      input = internal::decode::decode(arguments);
    } catch (const Failure& failure) {
      co_return refuse("error: bdlx requires " + failure.message());
    }
    // Programmatic tool calling: an explicit choice, else on for plain wasm runs when the tool
    // set has an endpoint.
    const bool eligible = input.target == "wasm" && !input.escalated;
    const bool use_ptc = input.ptc.value_or(eligible && shared->ptc.has_value());
    if (use_ptc && !eligible) {
      co_return refuse("PTC requires the default wasm target and cannot combine with escalated");
    }
    auto saved = std::make_shared<std::optional<std::string>>();
    const std::optional<std::string> described = input.description;
    const std::optional<bool> ptc = input.ptc;
    ToolAction action = refuse("PTC is unavailable in this tool registry");
    if (!use_ptc) {
      action = co_await execute(*shared, std::move(input), saved, counters, locks);
    } else if (shared->ptc) {
      // A registration failure is the call's failure; nothing runs then.
      std::shared_ptr<ptc::Program> program =
          shared->ptc->service->register_program(shared->ptc->trace_sink, shared->ptc->output_sink);
      program->expect_script();
      std::exception_ptr cancelled;
      try {
        action = co_await execute(*shared, std::move(input), saved, counters, locks, program);
      } catch (const async::Cancelled&) {
        cancelled = std::current_exception();
      } catch (const std::exception& error) {
        action = refuse("PTC program failed: " + message_of(error));
      }
      const bool handed_off = program->job_id().has_value();
      if (cancelled) {
        co_await ptc::Program::close(program, !handed_off);
        std::rethrow_exception(cancelled);
      }
      if (!handed_off) {
        std::exception_ptr closing;
        try {
          co_await ptc::Program::close(program, true);
        } catch (...) {
          closing = std::current_exception();
        }
        if (closing) {
          co_await ptc::Program::close(program, true);
          std::rethrow_exception(closing);
        }
      }
      action = program->result(std::move(action));
    }
    ToolOutput* output = action.if_output();
    if (output != nullptr && saved->has_value()) {
      x::json::Object again;
      again.set("filename", Json(**saved));
      if (use_ptc) {
        again.set("ptc", Json(true));
      } else if (ptc == false) {
        again.set("ptc", Json(false));
      }
      output->text = "Script saved at " + **saved + ". For subsequent runs, call bdlx with " +
                     x::json::to_string(Json(std::move(again))) + " and omit source.\n\n" +
                     output->text;
    }
    if (output != nullptr && !output->is_error && !output->brief && described) {
      const std::string trimmed(x::text::trim(*described));
      if (!trimmed.empty() && trimmed.find('\n') == std::string::npos &&
          x::utf::code_point_count(trimmed) <= 72) {
        output->brief = trimmed;
      }
    }
    co_return action;
  });
  return tool;
}

}  // namespace agent_tool::bdlx

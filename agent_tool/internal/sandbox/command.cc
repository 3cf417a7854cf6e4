// Commands wrapped by the sandbox program, the profile file they read, and the probe that tells
// whether the sandbox works on this machine.
#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/lab_profile.h"
#include "agent_tool/internal/sandbox/worker_profile.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/stdio.h"
#include "env/env.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/landlock.h"
#include "platform/mount_namespace.h"
#include "platform/short_child.h"
#include "x/path.h"
#include "x/text.h"

namespace agent_tool::internal::sandbox {

namespace fs = async::fs;
namespace workspace_path = ::internal::workspace_path;

// The shell through which a command given as text runs.
constexpr std::string_view shell_program = "sh";

const std::string source_write_denial_feedback =
    "bdlx sandbox: the \"Operation not permitted\" failure above is this tool's\n"
    "sandbox denying a write to a protected Brindle source file (`*.bdl`, `*.bdli`,\n"
    "`*.bdl.md`, `tarn.mod`/`tarn.pkg`/`tarn.work`) \u2014 not a filesystem or permissions\n"
    "problem to debug. Snippets run source-write-readonly by design; writing non-source\n"
    "files (data, logs, reports) stays allowed, and source-writing tarn commands\n"
    "(`tarn fmt`, `tarn info`, `tarn add`, `tarn test --update`) are denied here by the\n"
    "same rule. Make source changes with the line-anchored `edit` tool, and keep\n"
    "bdlx for commands, compute, probing, and non-source IO.";

const std::string worker_write_denial_feedback =
    "bdlx sandbox: the \"Operation not permitted\" failure above is this tool's\n"
    "sandbox denying a write OUTSIDE your worktree \u2014 a sibling worktree, the parent\n"
    "checkout, or the repository's shared git state \u2014 not a filesystem or permissions\n"
    "problem to debug. Your own worktree stays fully writable, source included. This\n"
    "is the boundary your task defines, so do not work around it: if the slice\n"
    "genuinely requires touching something outside it, stop and report that in your\n"
    "result (status partial or failed) instead.";

const std::string lab_write_denial_feedback =
    "bdlx sandbox: the \"Operation not permitted\" failure above is this tool's\n"
    "sandbox denying a write OUTSIDE your scratch lab \u2014 the workspace, your home\n"
    "directory, or anywhere else \u2014 not a filesystem or permissions problem to debug.\n"
    "The scratch lab named in your task is the one place your snippets may write, and\n"
    "their TMPDIR lies inside it. A command that must write next to the workspace's\n"
    "files (a build's output, a formatter) is refused by the same rule: copy what you\n"
    "need into the lab and run it there. Do not work around this boundary.";

SandboxedCommand::SandboxedCommand(std::string program, std::vector<std::string> args,
                                   std::vector<std::string> denial_subjects,
                                   std::string denial_feedback)
    : program(std::move(program)),
      denial_subjects(std::move(denial_subjects)),
      denial_feedback(std::move(denial_feedback)),
      args_(std::move(args)) {}

bool SandboxedCommand::output_reports_denial(std::string_view output) const {
  return source_write_denied_in_text(output, denial_subjects);
}

namespace {

// `args` of the sandbox program, told first when this machine makes no private mount namespace
// (the program then hands mode and owner changes to a supervisor), and after that when no
// supervisor can be had here either. Raises SandboxStartError when that could not be told.
std::vector<std::string> with_mount_mode(std::vector<std::string> args);

// Readies what with_mount_mode tells: where no mount namespace is made, whether a supervisor can
// be had. Raises SandboxStartError where that could not be tried.
async::Async<void> ready_mount_mode();

// Whether a private mount namespace is made here; none where that could not be tried.
std::optional<bool> mount_namespace_here();

void append_command(std::vector<std::string>& args, const SandboxCommandLine& command) {
  if (const Shell* shell = std::get_if<Shell>(&command)) {
    args.emplace_back(shell_program);
    args.emplace_back("-c");
    args.push_back(shell->command);
  } else {
    const Program& program = std::get<Program>(command);
    args.push_back(program.program);
    args.insert(args.end(), program.arguments.begin(), program.arguments.end());
  }
}

// The real path, or the path as given when it cannot be resolved (one that does not exist yet).
async::Async<std::string> resolved_or_same(std::string path) {
  try {
    std::string unresolved = path;
    co_return co_await fs::realpath(std::move(unresolved));
  } catch (const std::exception&) {
    co_return path;
  }
}

// The variable naming the descriptor a handed-over profile comes on.
constexpr const char* profile_handover_variable = "HALYARD_SANDBOX_PROFILE_FD";

// A command under a profile handed over with "-h", on a sealed memory file: a profile of any
// length, which nothing can change between here and the sandbox program's reading it.
SandboxedCommand handed_over_profile_command(std::string profile, const SandboxCommandLine& command,
                                             std::vector<std::string> denial_subjects,
                                             const std::string& denial_feedback,
                                             std::optional<KeptNamespace::ForCall> kept) {
  std::vector<std::string> args = {"-h", profile_handover_variable};
  append_command(args, command);
  SandboxedCommand made(sandbox_program(), with_mount_mode(std::move(args)),
                        std::move(denial_subjects), denial_feedback);
  if (kept) profile += kept->forms;
  made.handover = async::process::Handover{profile_handover_variable, std::move(profile), true};
  if (kept) {
    made.handover->descriptor = std::move(kept->descriptor);
    made.handover->descriptor_variable = kept->copy ? kept_copy_variable : kept_namespace_variable;
  }
  return made;
}

// The kept namespace for a call, where one is asked for and a mount namespace is made here; the
// trees of `lasting` not covered there join `withheld` (all of them where none is had), the others
// go by the forms.
async::Async<std::optional<KeptNamespace::ForCall>> kept_for_call(
    KeptNamespace* kept, std::shared_ptr<const std::vector<std::string>> lasting,
    std::vector<std::string>& withheld) {
  std::optional<KeptNamespace::ForCall> given;
  if (kept != nullptr && lasting && !lasting->empty() &&
      mount_namespace_here() == std::optional<bool>(true))
    given = co_await kept->for_call(lasting);
  const std::vector<std::string>* joining = lasting.get();
  std::shared_ptr<const std::vector<std::string>> uncovered;
  if (given) {
    uncovered = kept->not_covered(*given, lasting);
    joining = uncovered.get();
  }
  if (joining != nullptr && !joining->empty()) {
    const size_t own = withheld.size();
    withheld.insert(withheld.end(), joining->begin(), joining->end());
    std::inplace_merge(withheld.begin(), withheld.begin() + static_cast<std::ptrdiff_t>(own),
                       withheld.end());
    withheld.erase(std::unique(withheld.begin(), withheld.end()), withheld.end());
  }
  co_return given;
}
}  // namespace

std::vector<std::string> sandbox_exec_file_args(const std::string& profile_file_path,
                                                const SandboxCommandLine& command) {
  std::vector<std::string> args = {"-f", profile_file_path};
  append_command(args, command);
  return args;
}

std::vector<std::string> sandbox_exec_args(const std::string& profile_text,
                                           const std::string& shell_command) {
  std::vector<std::string> args = {"-p", profile_text};
  append_command(args, Shell{shell_command});
  return args;
}

async::Async<std::string> write_profile_file(std::string profile_text, std::string path) {
  std::string open_path = path;
  fs::File file = co_await fs::open(std::move(open_path), fs::Mode::WriteOnly, fs::SyncMode::NoSync,
                                    false, fs::CreateMode::CreateOrTruncate, 0644);
  // The file is closed on every way out; a failure of the close itself is ignored.
  struct Closer {
    fs::File& file;
    ~Closer() { file.close(); }
  } closer{file};
  co_await file.write(profile_text);
  std::string resolved = co_await fs::realpath(std::move(path));
  std::string self_deny =
      "\n(deny file-write* (literal \"" + sbpl_string_escape(resolved) + "\"))\n";
  co_await file.write(self_deny);
  co_return resolved;
}

async::Async<std::optional<SandboxedCommand>> SandboxedCommand::create_if_available(
    std::string workspace_root, SandboxCommandLine command, std::string profile_file_path,
    std::optional<std::string> writable_subtree) {
  std::string root = co_await fs::realpath(std::move(workspace_root));
  std::optional<std::string> subtree;
  if (writable_subtree) {
    const std::string resolved = co_await resolved_or_same(*writable_subtree);
    subtree = workspace_path::strip_trailing_slash(x::path::Path::normalize(resolved));
    if (workspace_path::is_under_workspace_root(*subtree, root))
      fail("writable_subtree covers the workspace root");
  }
  const bool available = co_await sandbox_exec_available();
  if (!available) co_return std::nullopt;
  co_await ready_mount_mode();
  SourceWriteProfileData data =
      co_await source_write_readonly_profile_data(std::move(root), std::move(subtree));
  std::string profile_file =
      co_await write_profile_file(std::move(data.profile), std::move(profile_file_path));
  co_return SandboxedCommand(sandbox_program(),
                             with_mount_mode(sandbox_exec_file_args(profile_file, command)),
                             std::move(data.denial_subjects), source_write_denial_feedback);
}

async::Async<std::optional<SandboxedCommand>> SandboxedCommand::create_worker_if_available(
    SandboxCommandLine command, std::vector<std::string> deny_roots, std::string worker_root,
    std::string worker_admin_dir, std::vector<std::string> call_dirs,
    std::vector<std::string> submodule_folders, std::vector<std::string> withheld,
    KeptNamespace* kept, std::shared_ptr<const std::vector<std::string>> lasting) {
  const bool available = co_await sandbox_exec_available();
  std::optional<KeptNamespace::ForCall> given;
  if (available) co_await ready_mount_mode();
  if (available) given = co_await kept_for_call(kept, std::move(lasting), withheld);
  WorkerWriteProfileData data = worker_write_profile_data(deny_roots, worker_root, worker_admin_dir,
                                                          call_dirs, submodule_folders, withheld);
  if (!available) co_return std::nullopt;
  co_return handed_over_profile_command(std::move(data.profile), command,
                                        std::move(data.denial_subjects),
                                        worker_write_denial_feedback, std::move(given));
}

async::Async<std::optional<SandboxedCommand>> SandboxedCommand::create_lab_if_available(
    SandboxCommandLine command, std::string workspace_root, std::vector<std::string> call_dirs,
    std::vector<std::string> withheld, KeptNamespace* kept,
    std::shared_ptr<const std::vector<std::string>> lasting) {
  std::string root = co_await fs::realpath(std::move(workspace_root));
  std::vector<std::string> resolved_dirs;
  for (const std::string& dir : call_dirs)
    resolved_dirs.push_back(co_await resolved_or_same(dir));
  const bool available = co_await sandbox_exec_available();
  if (!available) co_return std::nullopt;
  co_await ready_mount_mode();
  std::optional<KeptNamespace::ForCall> given =
      co_await kept_for_call(kept, std::move(lasting), withheld);
  LabWriteProfileData data = lab_write_profile_data(root, resolved_dirs, withheld);
  co_return handed_over_profile_command(std::move(data.profile), command,
                                        std::move(data.denial_subjects), lab_write_denial_feedback,
                                        std::move(given));
}

// ---- the sandbox program and the probe ----

namespace {

std::string program_beside_executable() {
  try {
    return x::path::Path::join(x::path::Path::dirname(env::current_exe()), "halyard-sandbox");
  } catch (const std::exception&) {
    // Without its own path the program cannot find the sandbox beside it; the probe then
    // answers false and commands run unconfined.
    return "halyard-sandbox";
  }
}

std::string& program_slot() {
  static std::string program = program_beside_executable();
  return program;
}

// Not checked yet; false where the sandbox is definitely absent; true once a probe saw it confine.
std::optional<bool>& availability() {
  static std::optional<bool> answer;
  return answer;
}

// Why the sandbox is absent, once availability() holds false.
std::string& unavailable_reason() {
  static std::string reason;
  return reason;
}

std::set<std::string>& user_told() {
  static std::set<std::string> told;
  return told;
}

// The sandbox program's exit status when it could not set its confinement up, and how the one
// line it then writes begins.
constexpr int32_t setup_failed_status = 71;
constexpr std::string_view setup_refusal_opening = "halyard-sandbox: ";

[[noreturn]] void cannot_start(std::string_view cause) {
  throw SandboxStartError(std::string(cause.substr(0, cause.find('\n'))));
}

// What the sandbox program said when it refused to run anything: its first line.
std::string refusal_of(const async::process::Collected& collected, const std::string& program) {
  std::string_view said = collected.stdout;
  said = said.substr(0, said.find('\n'));
  if (!x::text::is_blank(said)) return std::string(said);
  return program + " exited with status " + std::to_string(collected.exit_code);
}

// Whether the sandbox program can give each script a mount namespace of its own here: not tried
// yet, or the answer, kept for the process once it is one that lasts.
std::optional<bool>& mount_namespace_possible() {
  static std::optional<bool> answer;
  return answer;
}

// Why none can be made, once mount_namespace_possible() holds false.
std::string& mount_namespace_refusal() {
  static std::string reason;
  return reason;
}

// What ended a try of the namespace's calls, in the system's words: the signal that ended it, or
// the error its call met.
std::string outcome_of(const platform::MountNamespaceTry& tried) {
  return tried.signal != 0 ? ::strsignal(tried.signal) : std::strerror(tried.error);
}

// Why a try that failed failed, once mount_namespace_here() answered nothing.
std::string& mount_namespace_failure() {
  static std::string reason;
  return reason;
}

// Tries once whether a private mount namespace can be made, its mounts reshaped and halyard's
// state covered (in a short-lived child of its own, by every call the sandbox makes there); a
// call the environment refuses for good, or kills the caller of, counts as no namespace. A try
// that failed (a process limit, memory) answers nothing, mount_namespace_failure() saying why,
// and is tried again next time.
std::optional<bool> mount_namespace_here() {
  if (!mount_namespace_possible()) {
    const platform::MountNamespaceTry tried = platform::private_mount_namespace_possible();
    if (tried.answer < 0) {
      mount_namespace_failure() = tried.signal != 0
                                      ? "its try was ended by a signal: " + outcome_of(tried)
                                      : outcome_of(tried);
      return std::nullopt;
    }
    mount_namespace_possible() = tried.answer == 1;
    if (tried.answer == 0)
      mount_namespace_refusal() =
          tried.error == ENOSPC
              ? "user namespaces are switched off"
              : platform::tried_call_name(tried.call) + " is refused here: " + outcome_of(tried);
  }
  return mount_namespace_possible();
}

// Whether a supervisor can take the scripts' mode and owner changes here, where no mount
// namespace keeps them off the user's files: not tried yet, or the answer, kept for the process
// once it is one that lasts.
std::optional<bool>& supervisor_possible() {
  static std::optional<bool> answer;
  return answer;
}

// Why none can be had, once supervisor_possible() holds false.
std::string& supervisor_refusal() {
  static std::string reason;
  return reason;
}

// Why a try that failed failed, once supervisor_here() answered nothing.
std::string& supervisor_failure() {
  static std::string reason;
  return reason;
}

// The exit status of the sandbox program's try of a supervisor that found none can be had
// (halyard_sandbox/try_supervisor.h).
constexpr int32_t no_supervisor_status = 1;

// What the sandbox program's try said, without its name.
std::string try_said(const async::process::Collected& collected) {
  std::string_view said = collected.stdout;
  said = said.substr(0, said.find('\n'));
  if (said.starts_with(setup_refusal_opening)) said.remove_prefix(setup_refusal_opening.size());
  if (!x::text::is_blank(said)) return std::string(said);
  return "its try exited with status " + std::to_string(collected.exit_code);
}

// Runs the sandbox program's try of a supervisor in `dir`: the supervisor started, the filter that
// hands it every change installed, and a program under it whose mode changes it must make in
// `dir` and refuse above it. A refusal that lasts answers false, a failed try nothing.
async::Async<std::optional<bool>> try_supervisor_in(std::string dir) {
  std::optional<async::process::Collected> collected;
  std::optional<std::string> not_run;
  try {
    std::string program = sandbox_program();
    std::vector<std::string> args = {"--try-supervisor", dir};
    collected = co_await async::process::collect_output_merged(std::move(program), std::move(args));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    not_run = error.what();
  }
  if (not_run) {
    supervisor_failure() = "its try could not be started: " + *not_run;
    co_return std::nullopt;
  }
  if (collected->exit_code == 0) co_return true;
  if (collected->exit_code == no_supervisor_status) {
    supervisor_refusal() = try_said(*collected);
    co_return false;
  }
  // A filter of the environment that kills what makes one of the try's calls refuses it for good.
  if (collected->exit_code == -SIGSYS) {
    supervisor_refusal() = std::string("its try was ended here: ") + ::strsignal(SIGSYS);
    co_return false;
  }
  supervisor_failure() = try_said(*collected);
  co_return std::nullopt;
}

// Runs `use` with a fresh folder of its own below the temporary folder (by its real path where
// that resolves), which is removed after, however `use` ends. Answers why no folder could be made,
// and `use` did not run; nothing once it ran.
async::Async<std::optional<std::string>> in_fresh_folder(
    std::string prefix, const std::function<async::Async<void>(std::string)>& use) {
  std::string dir;
  std::optional<std::string> no_dir;
  try {
    dir = co_await fs::tmpdir(std::move(prefix));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    no_dir = error.what();
  }
  if (no_dir) co_return no_dir;
  try {
    std::string created = dir;
    dir = co_await fs::realpath(std::move(created));
  } catch (const std::exception&) {
    // The folder as created serves.
  }
  std::exception_ptr failure;
  try {
    std::string used = dir;
    co_await use(std::move(used));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await async::protect_from_cancel([&]() -> async::Async<void> {
    try {
      std::string removed = dir;
      co_await fs::rmdir(std::move(removed), true);
    } catch (const std::exception&) {
      // A folder left behind costs nothing but space.
    }
  });
  if (failure) std::rethrow_exception(failure);
  co_return std::nullopt;
}

// Tries once, where none was tried yet or the last try failed, whether a supervisor can be had
// here, as the sandbox program starts one, in a folder of the try's own.
async::Async<std::optional<bool>> supervisor_here() {
  if (supervisor_possible()) co_return supervisor_possible();
  std::optional<bool> answer;
  const std::function<async::Async<void>(std::string)> try_in =
      [&answer](std::string dir) -> async::Async<void> {
    answer = co_await try_supervisor_in(std::move(dir));
  };
  const std::optional<std::string> no_dir =
      co_await in_fresh_folder("halyard-supervisor-try-", try_in);
  if (no_dir) {
    supervisor_failure() = "its folder could not be made: " + *no_dir;
    co_return std::nullopt;
  }
  if (answer) supervisor_possible() = answer;
  co_return answer;
}

async::Async<void> ready_mount_mode() {
  if (mount_namespace_here() != std::optional<bool>(false)) co_return;
  const std::optional<bool> supervised = co_await supervisor_here();
  if (!supervised)
    cannot_start("whether a supervisor of the scripts' calls can be had here could not be tried: " +
                 supervisor_failure());
}

std::vector<std::string> with_mount_mode(std::vector<std::string> args) {
  const std::optional<bool> possible = mount_namespace_here();
  if (!possible) {
    cannot_start(std::string("whether a private mount namespace can be made here could not be "
                             "tried: ") +
                 mount_namespace_failure());
  }
  // Without a word of a supervisor the sandbox program needs one, and fails where it has none.
  if (!*possible && supervisor_possible() == std::optional<bool>(false))
    args.insert(args.begin(), "--without-supervisor");
  if (!*possible) args.insert(args.begin(), "--without-mount-namespace");
  return args;
}

// Runs the program under the probe's profile; a program that cannot be started is the sandbox
// failing to start.
async::Async<async::process::Collected> run_under_probe(std::string program,
                                                        std::vector<std::string> args) {
  std::optional<async::process::Collected> collected;
  try {
    std::string started = program;
    collected = co_await async::process::collect_output_merged(std::move(started), std::move(args));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const async::os_error::OSError& error) {
    throw sandbox_not_spawned(program, error.error_number);
  } catch (const std::exception& error) {
    cannot_start(program + " could not be started: " + error.what());
  }
  co_return std::move(*collected);
}

// True once the probe saw the sandbox refuse a write its profile forbids; every other outcome is
// a sandbox that did not start or did not confine, raised as SandboxStartError.
async::Async<bool> probe_in(std::string dir, std::string program) {
  const std::string blocked = x::path::Path::normalize(dir + "/blocked");
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (literal \"" +
                     sbpl_string_escape(blocked) + "\"))";
  std::string profile_file;
  std::optional<std::string> unwritten;
  try {
    std::string path = dir + "/profile.sb";
    profile_file = co_await write_profile_file(std::move(text), std::move(path));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    unwritten = error.what();
  }
  if (unwritten) cannot_start("its test profile could not be written: " + *unwritten);
  co_await ready_mount_mode();
  // Arguments are made before each wait: g++ 12 mishandles temporaries alive across one.
  std::string baseline_program = program;
  std::vector<std::string> baseline_args =
      with_mount_mode(sandbox_exec_file_args(profile_file, Shell{":"}));
  const async::process::Collected baseline =
      co_await run_under_probe(std::move(baseline_program), std::move(baseline_args));
  if (baseline.exit_code != 0) cannot_start(refusal_of(baseline, program));
  std::string write_program = program;
  std::vector<std::string> write_args = with_mount_mode(
      sandbox_exec_file_args(profile_file, Shell{"printf probe > " + shell_quote(blocked)}));
  const async::process::Collected write =
      co_await run_under_probe(std::move(write_program), std::move(write_args));
  if (write.exit_code == setup_failed_status) cannot_start(refusal_of(write, program));
  bool written = write.exit_code == 0;
  std::optional<std::string> unchecked;
  try {
    std::string blocked_path = blocked;
    written = written || co_await fs::exists(std::move(blocked_path));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    unchecked = error.what();
  }
  if (unchecked) cannot_start("its test write could not be checked: " + *unchecked);
  if (written) cannot_start(program + " let through a write its profile forbids");
  co_return true;
}

// Why the sandbox is definitely not there: its program missing, or a kernel without what it
// enforces with. Worded as the program itself would say it. Nothing else counts: a check that
// fails for another reason is the sandbox failing to start (cannot_start_here).
std::optional<std::string> absent_here(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0 &&
      (errno == ENOENT || errno == ENOTDIR || errno == EACCES))
    return program + " is missing";
  const std::optional<int> abi =
      platform::landlock_usable_abi(::getenv("HALYARD_SANDBOX_LANDLOCK_ABI"));
  if (abi && *abi < 1) return "halyard-sandbox: Landlock is not available on this system";
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL)
    return "halyard-sandbox: seccomp is not available on this system: " +
           std::string(std::strerror(EINVAL));
  return std::nullopt;
}

// Why the sandbox, though there, cannot start here, as far as that shows without its program:
// the program cannot be looked at, a Landlock cap it cannot read, or Landlock takes no further
// domain in this process (it runs nested in as many as the kernel allows).
std::optional<std::string> cannot_start_here(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0)
    return program + " cannot be looked at: " + std::strerror(errno);
  const char* cap = ::getenv("HALYARD_SANDBOX_LANDLOCK_ABI");
  if (!platform::landlock_usable_abi(cap))
    return "halyard-sandbox: HALYARD_SANDBOX_LANDLOCK_ABI is not a number: " + std::string(cap);
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
    return std::string("halyard-sandbox: seccomp cannot be looked at: ") + std::strerror(errno);
  const std::optional<int> refusal = platform::landlock_refusal_of_another_domain();
  if (refusal && *refusal == E2BIG)
    return "Landlock takes no further domain in this process (it runs nested in as many as the "
           "kernel allows)";
  if (refusal && *refusal != 0)
    return std::string("Landlock refuses a further domain in this process: ") +
           std::strerror(*refusal);
  return std::nullopt;
}

// What shows of the sandbox without starting its program: absent_here, and cannot_start_here
// where it is not absent.
struct Sighting {
  std::string program;
  std::optional<std::string> absent;
  std::optional<std::string> cannot_start;
  std::exception_ptr failure;
};

int32_t look_without_starting(Sighting& sighting, int32_t* /*err*/) {
  try {
    sighting.absent = absent_here(sighting.program);
    if (!sighting.absent) sighting.cannot_start = cannot_start_here(sighting.program);
  } catch (...) {
    sighting.failure = std::current_exception();
  }
  return 0;
}

// The looks run on a worker thread: they look the program up on disk and wait for a thread of
// their own to try a Landlock domain, and the event loop waits for neither.
async::Async<Sighting> sighting_of(std::string program) {
  Sighting asked{std::move(program), {}, {}, {}};
  std::string context = "@sandbox.look()";
  Sighting seen = co_await async::run_job<Sighting, look_without_starting>(
      std::move(asked), std::move(context), false);
  if (seen.failure) std::rethrow_exception(seen.failure);
  co_return seen;
}

}  // namespace

SandboxStartError sandbox_not_spawned(std::string_view program, int error_number) {
  return SandboxStartError(std::string(program) + " could not be started: " +
                           async::os_error::errno_to_string(error_number));
}

std::optional<std::string> sandbox_setup_refusal(int32_t status, std::string_view output) {
  if (status != setup_failed_status || !output.starts_with(setup_refusal_opening))
    return std::nullopt;
  const size_t end = output.find('\n');
  if (end != std::string_view::npos && end + 1 != output.size()) return std::nullopt;
  return std::string(output.substr(0, end));
}

const std::string& sandbox_program() {
  return program_slot();
}

void set_sandbox_program_for_testing(std::string path) {
  program_slot() = std::move(path);
  availability().reset();
  supervisor_possible().reset();
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

async::Async<bool> probe_sandbox_exec_available() {
  std::string program = sandbox_program();
  std::string looked_at = program;
  Sighting seen = co_await sighting_of(std::move(looked_at));
  if (seen.absent) {
    unavailable_reason() = std::move(*seen.absent);
    co_return false;
  }
  if (seen.cannot_start) cannot_start(*seen.cannot_start);
  std::optional<bool> answer;
  const std::function<async::Async<void>(std::string)> probe =
      [&answer, &program](std::string dir) -> async::Async<void> {
    std::string probed = program;
    answer = co_await probe_in(std::move(dir), std::move(probed));
  };
  const std::optional<std::string> no_dir =
      co_await in_fresh_folder("halyard-sandbox-probe-", probe);
  if (no_dir) cannot_start("its test directory could not be made: " + *no_dir);
  co_return *answer;
}

async::Async<bool> sandbox_exec_available() {
  if (availability()) co_return *availability();
  const bool answer = co_await probe_sandbox_exec_available();
  availability() = answer;
  co_return answer;
}

namespace {

std::string notice_of_unavailable() {
  return "the sandbox cannot confine scripts on this machine (" + unavailable_reason() +
         "), so the scripts of child runs run unconfined, with every right of the user";
}

// What an older Landlock leaves open to a confined script, by the first ABI that closes it.
// Truncation below ABI 3 is refused by the sandbox's seccomp filter, and device ioctls below ABI 5
// reach only the harmless nodes a script may open, so neither is open there.
struct OpenBelow {
  int abi;
  const char* what;
};
constexpr OpenBelow open_below[] = {
    {platform::landlock_abi_with_scopes, "signal the user's other processes"},
};

// The parts in order, the last two joined by `last`, the others by `between`.
std::string joined(const std::vector<std::string>& parts, std::string_view between,
                   std::string_view last) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? last : between;
    text += parts[i];
  }
  return text;
}

}  // namespace

async::Async<std::optional<std::string>> unconfined_notice() {
  const bool available = co_await sandbox_exec_available();
  if (available) co_return std::nullopt;
  co_return notice_of_unavailable();
}

std::optional<std::string> weaker_confinement_notice() {
  const char* cap = ::getenv("HALYARD_SANDBOX_LANDLOCK_ABI");
  const std::optional<int> abi = platform::landlock_usable_abi(cap);
  if (!abi || *abi < 1) return std::nullopt;
  std::vector<std::string> reasons;
  std::vector<std::string> open;
  for (const OpenBelow& below : open_below) {
    if (*abi < below.abi) open.emplace_back(below.what);
  }
  if (!open.empty()) {
    const std::string why = *abi < platform::landlock_abi_version()
                                ? "HALYARD_SANDBOX_LANDLOCK_ABI holds it to Landlock ABI "
                                : "this kernel's Landlock is ABI ";
    reasons.push_back(why + std::to_string(*abi) + ", ABI " +
                      std::to_string(platform::landlock_abi_with_scopes) + " confines fully");
  }
  // Without a mount namespace of their own scripts are still refused owner changes, set-id bits
  // and extended attributes, and where a supervisor takes them changes of modes and times outside
  // their places; what stays open is said.
  if (mount_namespace_here() == false) {
    reasons.push_back("no private mount namespace can be made here: " + mount_namespace_refusal());
    if (supervisor_possible() != std::optional<bool>(true)) {
      if (supervisor_possible() == std::optional<bool>(false))
        reasons.push_back("no supervisor of their calls can be had here: " + supervisor_refusal());
      open.emplace_back("change the modes and times of files outside the places they may write");
    }
    open.emplace_back("open device nodes outside /dev");
  }
  if (open.empty()) return std::nullopt;
  return "the sandbox confines less on this machine (" + joined(reasons, "; ", "; ") +
         "), so the scripts of child runs can still " + joined(open, ", ", " and ");
}

async::Async<std::optional<std::string>> sandbox_notice_without_probe() {
  if (!availability()) {
    std::string program = sandbox_program();
    Sighting seen = co_await sighting_of(std::move(program));
    if (seen.absent) {
      // A probe that answered while this looked has the last word.
      if (!availability()) {
        availability() = false;
        unavailable_reason() = std::move(*seen.absent);
      }
    } else if (seen.cannot_start) {
      co_return "the sandbox cannot start here (" + *seen.cannot_start +
          "), so every script of a child run fails before it runs";
    }
  }
  if (availability() == false) co_return notice_of_unavailable();
  // What stays open where no mount namespace is made hangs on a supervisor; a try that failed
  // leaves modes said open, and the script call fails saying why.
  if (mount_namespace_here() == std::optional<bool>(false)) co_await supervisor_here();
  co_return weaker_confinement_notice();
}

async::Async<bool> scripts_reach_store_modes() {
  // The program seen on disk once is not looked for again; a probe that finds the sandbox absent
  // later says so through availability().
  static bool seen_present = false;
  if (availability() == false) co_return true;
  if (!availability() && !seen_present) {
    std::string program = sandbox_program();
    const Sighting seen = co_await sighting_of(std::move(program));
    if (seen.absent) co_return true;
    seen_present = true;
  }
  const std::optional<bool> covered = mount_namespace_here();
  if (!covered) co_return true;
  if (*covered) co_return false;
  // Where no mount namespace covers the store, a supervisor that takes every mode change keeps
  // them off it; where none can be had, or the try failed, scripts reach its modes.
  const std::optional<bool> supervised = co_await supervisor_here();
  co_return supervised != std::optional<bool>(true);
}

async::Async<void> tell_user_once(std::string notice) {
  if (!user_told().insert(notice).second) co_return;
  const std::string line = x::text::terminal_line("warning", notice);
  try {
    co_await async::stdio::stderr.write(std::string_view(line));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // A closed standard error leaves the tool's answer, which says the same.
  }
}

}  // namespace agent_tool::internal::sandbox

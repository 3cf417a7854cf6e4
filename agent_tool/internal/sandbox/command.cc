// Commands wrapped by the sandbox program, the profile file they read, and the probe that tells
// whether the sandbox works on this machine.
#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/lab_profile.h"
#include "agent_tool/internal/sandbox/worker_profile.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/process.h"
#include "async/stdio.h"
#include "env/env.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/landlock.h"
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

// A command under a profile passed inline with "-p".
SandboxedCommand inline_profile_command(const std::string& profile,
                                        const SandboxCommandLine& command,
                                        std::vector<std::string> denial_subjects,
                                        const std::string& denial_feedback) {
  std::vector<std::string> args = {"-p", profile};
  append_command(args, command);
  return SandboxedCommand(sandbox_program(), std::move(args), std::move(denial_subjects),
                          denial_feedback);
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
  SourceWriteProfileData data =
      co_await source_write_readonly_profile_data(std::move(root), std::move(subtree));
  std::string profile_file =
      co_await write_profile_file(std::move(data.profile), std::move(profile_file_path));
  co_return SandboxedCommand(sandbox_program(), sandbox_exec_file_args(profile_file, command),
                             std::move(data.denial_subjects), source_write_denial_feedback);
}

async::Async<std::optional<SandboxedCommand>> SandboxedCommand::create_worker_if_available(
    SandboxCommandLine command, std::vector<std::string> deny_roots, std::string worker_root,
    std::string worker_admin_dir, std::vector<std::string> call_dirs) {
  WorkerWriteProfileData data =
      worker_write_profile_data(deny_roots, worker_root, worker_admin_dir, call_dirs);
  const bool available = co_await sandbox_exec_available();
  if (!available) co_return std::nullopt;
  co_return inline_profile_command(data.profile, command, std::move(data.denial_subjects),
                                   worker_write_denial_feedback);
}

async::Async<std::optional<SandboxedCommand>> SandboxedCommand::create_lab_if_available(
    SandboxCommandLine command, std::string workspace_root, std::vector<std::string> call_dirs) {
  std::string root = co_await fs::realpath(std::move(workspace_root));
  std::vector<std::string> resolved_dirs;
  for (const std::string& dir : call_dirs)
    resolved_dirs.push_back(co_await resolved_or_same(dir));
  LabWriteProfileData data = lab_write_profile_data(root, resolved_dirs);
  const bool available = co_await sandbox_exec_available();
  if (!available) co_return std::nullopt;
  co_return inline_profile_command(data.profile, command, std::move(data.denial_subjects),
                                   lab_write_denial_feedback);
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

// Not probed yet, or the answer of the first probe that completed.
std::optional<bool>& availability() {
  static std::optional<bool> answer;
  return answer;
}

// Why the last probe answered false.
std::string& unavailable_reason() {
  static std::string reason;
  return reason;
}

std::set<std::string>& user_told() {
  static std::set<std::string> told;
  return told;
}

// What the sandbox program said when it refused to run anything: its first line.
std::string refusal_of(const async::process::Collected& collected, const std::string& program) {
  std::string_view said = collected.stdout;
  said = said.substr(0, said.find('\n'));
  if (!x::text::is_blank(said)) return std::string(said);
  return program + " exited with status " + std::to_string(collected.exit_code);
}

async::Async<bool> probe_in(std::string dir, std::string program) {
  const std::string blocked = x::path::Path::normalize(dir + "/blocked");
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (literal \"" +
                     sbpl_string_escape(blocked) + "\"))";
  std::string profile_file;
  try {
    std::string path = dir + "/profile.sb";
    profile_file = co_await write_profile_file(std::move(text), std::move(path));
  } catch (const std::exception& error) {
    unavailable_reason() = std::string("its test profile could not be written: ") + error.what();
    co_return false;
  }
  std::string baseline_program = program;
  std::vector<std::string> baseline_args = sandbox_exec_file_args(profile_file, Shell{":"});
  std::optional<async::process::Collected> baseline;
  try {
    baseline = co_await async::process::collect_output_merged(std::move(baseline_program),
                                                              std::move(baseline_args));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    unavailable_reason() = program + " could not be started: " + error.what();
    co_return false;
  }
  if (baseline->exit_code != 0) {
    unavailable_reason() = refusal_of(*baseline, program);
    co_return false;
  }
  std::vector<std::string> write_args =
      sandbox_exec_file_args(profile_file, Shell{"printf probe > " + shell_quote(blocked)});
  std::optional<int32_t> write = co_await run_probe_exit(std::move(program), std::move(write_args));
  bool written = write == 0;
  if (!written) {
    std::string blocked_path = blocked;
    written = co_await fs::exists(std::move(blocked_path));
  }
  if (written) unavailable_reason() = "a write its profile forbids went through";
  co_return !written;
}

}  // namespace

const std::string& sandbox_program() {
  return program_slot();
}

void set_sandbox_program_for_testing(std::string path) {
  program_slot() = std::move(path);
  availability().reset();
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

async::Async<std::optional<int32_t>> run_probe_exit(std::string program,
                                                    std::vector<std::string> arguments) {
  try {
    async::process::Collected collected =
        co_await async::process::collect_output_merged(std::move(program), std::move(arguments));
    co_return collected.exit_code;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

async::Async<bool> probe_sandbox_exec_available() {
  std::string program = sandbox_program();
  std::string present_path = program;
  const bool present = co_await fs::exists(std::move(present_path));
  if (!present) {
    unavailable_reason() = program + " is missing";
    co_return false;
  }
  std::string dir;
  try {
    dir = co_await fs::tmpdir("halyard-sandbox-probe-");
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    unavailable_reason() = std::string("its test directory could not be made: ") + error.what();
    co_return false;
  }
  try {
    std::string created = dir;
    dir = co_await fs::realpath(std::move(created));
  } catch (const std::exception&) {
    // The directory as created serves.
  }
  std::optional<bool> answer;
  std::exception_ptr failure;
  try {
    std::string probe_dir = dir;
    answer = co_await probe_in(std::move(probe_dir), std::move(program));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await async::protect_from_cancel([&]() -> async::Async<void> {
    try {
      std::string removed = dir;
      co_await fs::rmdir(std::move(removed), true);
    } catch (const std::exception&) {
      // A probe directory left behind costs nothing but space.
    }
  });
  if (failure) std::rethrow_exception(failure);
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

// Why the sandbox program cannot work here, as far as that shows without starting it: it is
// missing, or the kernel lacks what it enforces with. Worded as the program itself would say it.
std::optional<std::string> unavailable_without_probe(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) return program + " is missing";
  const char* cap = ::getenv("HALYARD_SANDBOX_LANDLOCK_ABI");
  const std::optional<int> abi = platform::landlock_usable_abi(cap);
  if (!abi)
    return "halyard-sandbox: HALYARD_SANDBOX_LANDLOCK_ABI is not a number: " + std::string(cap);
  if (*abi < 1) return "halyard-sandbox: Landlock is not available on this system";
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
    return std::string("halyard-sandbox: seccomp is not available on this system: ") +
           std::strerror(errno);
  return std::nullopt;
}

}  // namespace

async::Async<std::optional<std::string>> unconfined_notice() {
  const bool available = co_await sandbox_exec_available();
  if (available) co_return std::nullopt;
  co_return notice_of_unavailable();
}

std::optional<std::string> unconfined_notice_without_probe() {
  if (!availability()) {
    std::optional<std::string> reason = unavailable_without_probe(sandbox_program());
    if (!reason) return std::nullopt;
    availability() = false;
    unavailable_reason() = std::move(*reason);
  }
  if (*availability()) return std::nullopt;
  return notice_of_unavailable();
}

async::Async<void> tell_user_once(std::string notice) {
  if (!user_told().insert(notice).second) co_return;
  const std::string line = "warning: " + notice + "\n";
  try {
    co_await async::stdio::stderr.write(std::string_view(line));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // A closed standard error leaves the tool's answer, which says the same.
  }
}

}  // namespace agent_tool::internal::sandbox

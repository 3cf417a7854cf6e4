// The process sandbox: the profile texts that confine a command's writes, the scan and cache
// behind the source-write profile, commands wrapped by the sandbox program, the reading of
// refusals in a command's output, and the probe that tells whether the sandbox works here.
//
// The profiles are written in the sandbox profile language (SBPL). The sandbox program is our
// own `halyard-sandbox`, shipped beside the executable; it takes the same command line as the
// classic `sandbox-exec` ("-f FILE" or "-p TEXT", then the program and its arguments) and
// enforces the profile's write rules with Landlock (see profile_rules.h and landlock_grants.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "async/async.h"
#include "async/process.h"

namespace agent_tool::internal::sandbox {

// ---- source-write profile ----

struct SourceWriteProfileData {
  std::string profile;
  std::vector<std::string> denial_subjects;
};

struct WatchedSourceProfileDir {
  std::string path;
  int64_t mtime_sec = 0;
  int32_t mtime_nsec = 0;
  friend bool operator==(const WatchedSourceProfileDir&, const WatchedSourceProfileDir&) = default;
};

struct ProtectedSourceTreeProfileScan {
  // Directories below the root holding protected source at some depth, each after the
  // directories below it.
  std::vector<std::string> literals;
  // Every directory whose modification time was read, parents first.
  std::vector<WatchedSourceProfileDir> watched_dirs;
  // False when a file-system call failed; such a scan is never cached.
  bool complete = true;
};

struct CachedSourceWriteProfile {
  std::string profile;  // without the writable-subtree line
  std::vector<WatchedSourceProfileDir> watched_dirs;
  std::vector<std::string> denial_subjects;
};

// Names by which a refused write to protected source shows up in error output.
inline constexpr std::array<std::string_view, 8> protected_source_subjects = {
    ".bdl.md",       ".bdl",     ".bdli",    "tarn.mod.json",
    "tarn.pkg.json", "tarn.mod", "tarn.pkg", "tarn.work"};

// The pattern of protected file names inside the source regex.
inline constexpr std::string_view source_file =
    R"(([^/]*(\.bdl\.md|\.bdl|\.bdli)|(tarn\.mod\.json|tarn\.pkg\.json|tarn\.mod|tarn\.pkg|tarn\.work)))";

// A backslash before each of $ ( ) * + . / ? [ \ ] ^ { | }.
std::string regex_escape(std::string_view text);
// Tab, line feed and carriage return as \t \n \r; a backslash before '"' and '\'.
std::string sbpl_string_escape(std::string_view text);
// Protected source paths at any depth under the root.
std::string source_write_regex(std::string_view root);
// Every path inside, or equal to, a "_build" or ".tarnhub" directory under the root.
std::string source_write_build_carveout_regex(std::string_view root);
// Version-control, worktree and dependency directories the scan does not enter.
bool should_prune_profile_scan_path(std::string_view root, std::string_view path);
// Each path, then its base name unless that is the whole path.
std::vector<std::string> source_write_denial_subjects(const std::vector<std::string>& paths);
// The rules that withhold `trees` (absolute paths, used as given) from reading, each but one at
// or below a place of `writable`: what a command may write it reads back, and nothing it can
// write there is kept from it by withholding the reading.
std::string unreadable_tree_rules(const std::vector<std::string>& trees,
                                  const std::vector<std::string>& writable);

// One level of the tree walk: records `dir` in `scan` and walks its subdirectories. Answers
// whether `dir` holds protected source at some depth. File-system failures are absorbed into
// `scan.complete`; cancellation passes. Awaited in place: `scan` outlives the call.
async::Async<bool> collect_protected_source_tree_profile_scan(std::string root, std::string dir,
                                                              ProtectedSourceTreeProfileScan& scan);
async::Async<ProtectedSourceTreeProfileScan> protected_source_tree_profile_scan(std::string root);
// True while no watched directory's modification time changed.
async::Async<bool> cached_source_write_profile_valid(CachedSourceWriteProfile entry);
// The profile of a root from the cache when still valid, else from a new scan.
async::Async<SourceWriteProfileData> source_write_readonly_profile_base(std::string root);
// The base profile, plus an allow line for the writable subtree when there is one.
async::Async<SourceWriteProfileData> source_write_readonly_profile_data(
    std::string root, std::optional<std::string> writable_subtree);

// The process-wide cache, keyed by the normalised root without trailing "/". Touched only on the
// event-loop thread.
std::unordered_map<std::string, CachedSourceWriteProfile>& source_write_profile_cache();

// ---- denial detection ----

extern const std::string policy_refusal_feedback;
extern const std::string policy_refusal_escalation;
extern const std::string policy_refusal_with_escalation;

// The script policy refused a program or a write.
bool output_reports_policy_refusal(std::string_view output);
// A line of the output reports a write refused by a sandbox profile with these subjects.
bool source_write_denied_in_text(std::string_view output,
                                 const std::vector<std::string>& denial_subjects);
bool line_names_subject(std::string_view line, std::string_view subject);

// ---- sandboxed commands ----

extern const std::string source_write_denial_feedback;
extern const std::string worker_write_denial_feedback;
extern const std::string lab_write_denial_feedback;

// What runs inside the sandbox: a shell command text, or a program with its arguments.
struct Shell {
  std::string command;
};
struct Program {
  std::string program;
  std::vector<std::string> arguments;
};
using SandboxCommandLine = std::variant<Shell, Program>;

// A command wrapped by the sandbox program, with what explains a refusal of its profile.
class SandboxedCommand {
 public:
  std::string program;
  std::vector<std::string> denial_subjects;
  std::string denial_feedback;
  // The profile, where it reaches the program on an inherited descriptor rather than in its
  // arguments: to be given to the spawn of `program`.
  std::optional<async::process::Handover> handover;

  SandboxedCommand(std::string program, std::vector<std::string> args,
                   std::vector<std::string> denial_subjects, std::string denial_feedback);

  // A fresh copy of the arguments of `program`.
  std::vector<std::string> args() const { return args_; }
  bool output_reports_denial(std::string_view output) const;

  // The source-write kind: the profile written to `profile_file_path` and passed with "-f".
  // None when the sandbox is definitely absent here; each kind raises SandboxStartError where it
  // could not be started or checked (sandbox_exec_available).
  static async::Async<std::optional<SandboxedCommand>> create_if_available(
      std::string workspace_root, SandboxCommandLine command, std::string profile_file_path,
      std::optional<std::string> writable_subtree);
  // The worker kind: the worker profile handed over with "-h" (it names a rule for each
  // submodule folder, more than one argument may hold); `call_dirs` are the directories
  // of the call running the command, `submodule_folders` those the worktree's submodules keep,
  // `withheld` the trees it may not read (worker_profile.h).
  static async::Async<std::optional<SandboxedCommand>> create_worker_if_available(
      SandboxCommandLine command, std::vector<std::string> deny_roots, std::string worker_root,
      std::string worker_admin_dir, std::vector<std::string> call_dirs = {},
      std::vector<std::string> submodule_folders = {}, std::vector<std::string> withheld = {},
      KeptNamespace* kept = nullptr, std::shared_ptr<const std::vector<std::string>> lasting = {});
  // Both kinds withhold `lasting` (sorted: the trees withheld for the child's life) besides
  // `withheld`, and copy the mount namespace `kept` keeps, where one can be had, with them covered
  // there.
  // The lab kind, for the read-only agent kinds: the lab profile handed over with "-h";
  // `call_dirs` are the scratch lab and the other directories of the call running the command,
  // `withheld` the trees it may not read (lab_profile.h). The workspace root is resolved first; a
  // failure to resolve it is raised.
  static async::Async<std::optional<SandboxedCommand>> create_lab_if_available(
      SandboxCommandLine command, std::string workspace_root, std::vector<std::string> call_dirs,
      std::vector<std::string> withheld = {}, KeptNamespace* kept = nullptr,
      std::shared_ptr<const std::vector<std::string>> lasting = {});

 private:
  std::vector<std::string> args_;
};

std::vector<std::string> sandbox_exec_file_args(const std::string& profile_file_path,
                                                const SandboxCommandLine& command);
std::vector<std::string> sandbox_exec_args(const std::string& profile_text,
                                           const std::string& shell_command);
// Writes the profile followed by a line that denies writes to the file itself; answers the
// file's resolved path.
async::Async<std::string> write_profile_file(std::string profile_text, std::string path);

// ---- the sandbox program and the probe ----

// The sandbox program: "halyard-sandbox" in the directory of the running executable.
const std::string& sandbox_program();
// Points the sandbox at another program and forgets the probe's answer (tests).
void set_sandbox_program_for_testing(std::string path);

// The sandbox is there but could not be started or checked (a process or descriptor limit,
// memory, a full temporary folder, a set-up it refused, a test write it let through): the call
// that needed it fails with this one line, and the next call tries again. It is never taken for a
// sandbox that is not there.
class SandboxStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sandbox program could not be started at all (no process slot, descriptor or memory left):
// "<program> could not be started: <reason>".
SandboxStartError sandbox_not_spawned(std::string_view program, int error_number);
// Where a command run through the sandbox program ended as that program does when it could not
// set its confinement up (status 71, its one line the whole output), that line; else nothing.
std::optional<std::string> sandbox_setup_refusal(int32_t status, std::string_view output);

// Whether the sandbox works here. False only where it is definitely absent (its program missing,
// a kernel without Landlock or seccomp); true once a probe saw it refuse a forbidden write. Either
// answer is kept for the process. Raises SandboxStartError, and keeps nothing, where it could not
// be started or checked; so do the constructors of SandboxedCommand.
async::Async<bool> sandbox_exec_available();
async::Async<bool> probe_sandbox_exec_available();
// Absent while the sandbox works here; otherwise a sentence saying that scripts of child runs
// (the kinds whose scripts are confined) run unconfined, and why.
async::Async<std::optional<std::string>> unconfined_notice();
// Absent where the sandbox confines all it can; otherwise a sentence saying what the scripts of
// child runs can still do because the Landlock in use is older than the sandbox asks, or because
// no private mount namespace can be made here (and, unless a supervisor was found to take their
// mode changes, no supervisor either), and why. The namespace is tried once, in a short-lived
// child process; the supervisor is not tried here (sandbox_notice_without_probe and every
// sandboxed command try it).
std::optional<std::string> weaker_confinement_notice();
// What the user hears when a child run starts, as far as it shows without starting the sandbox
// program, so it is cheap enough for the start: that the child's scripts run unconfined (the
// sandbox definitely absent, which is kept for the process), that they fail (it cannot start
// here, such as nested in too many Landlock domains), or what they are not kept from (an older
// Landlock). Absent when nothing is missing; a sandbox that looks usable is still probed at the
// first script. The looks (the program on disk, a Landlock domain tried on a thread) run on a
// worker thread; where no private mount namespace can be made, the sandbox program's try of a
// supervisor (halyard_sandbox/try_supervisor.h) runs once per process too.
async::Async<std::optional<std::string>> sandbox_notice_without_probe();
// Whether a child's scripts can change the modes of halyard's own state here: no private mount
// namespace covers it for them and no supervisor takes their mode changes (none can be made or
// had, or the sandbox is absent), or whether one can be had could not be tried. Looks as
// sandbox_notice_without_probe does.
async::Async<bool> scripts_reach_store_modes();
// Writes the notice as a warning line on standard error, the first time only in this process
// for each notice.
async::Async<void> tell_user_once(std::string notice);
// The text as one single-quoted word for sh.
std::string shell_quote(std::string_view text);

}  // namespace agent_tool::internal::sandbox

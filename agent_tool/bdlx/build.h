// The build step of a wasm script: `tarn run --build-only` on the staged snippet under a
// deadline, its artifact found, its warnings kept as build notes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "async/async.h"
#include "async/process.h"

namespace agent_tool::bdlx {

struct Built {
  std::string artifact;
  std::string notes;
};
// A finished answer: is_error, brief "bdlx build".
struct Answer {
  ToolAction action;
};
using BuildOutcome = std::variant<Built, Answer>;

// The same command run confined: the program and arguments to start instead, and the
// environment settings the confinement needs (a temporary directory it lets the command write).
struct ConfinedCommand {
  std::string program;
  std::vector<std::string> args;
  async::process::Env env;
  // What the start hands the sandbox program on a descriptor (its profile).
  std::optional<async::process::Handover> handover;
};

// The confined form of a command, or none when it runs as it is.
using Confine = std::function<async::Async<std::optional<ConfinedCommand>>(
    std::string program, std::vector<std::string> args)>;

// Starts a command of the call with the options `make_options` gives, made here: binding the
// standard streams takes descriptors too. Where the command runs through the sandbox program
// (`confined`), a start that fails (no process slot, descriptor or memory left) is the sandbox
// failing to start: SandboxStartError, and nothing of the script ran.
async::Async<async::process::StartedChild> start_command(
    std::string program, std::vector<std::string> args,
    std::function<async::process::SpawnOptions()> make_options, bool confined);

// Raises SandboxStartError where a confined command ended as the sandbox program does when it
// could not set itself up: that line is the sandbox's, not something the script printed.
void check_sandbox_set_up(bool confined, std::int32_t status, std::string_view output);

inline constexpr std::size_t kBuildNotesCap = 8000;
inline constexpr std::string_view kWarnList =
    "-a+partial_match@partial_match+multiline_string_escape@multiline_string_escape+invalid_"
    "inline_wasm@invalid_inline_wasm+unannotated_ffi@unannotated_ffi";

std::vector<std::string> build_arguments(const std::string& build_dir, bool warnings);
std::optional<std::string> parse_artifacts_path(std::string_view output);
std::string strip_artifact_report(std::string_view output);
std::string cap_build_notes(std::string notes);

// Builds build_dir/snippet.bdlx with standard input from `stdin_fd` (borrowed); the build's
// output goes to a new log in `run_dir`, reached from `files_root` as call_dir.h reaches files.
async::Async<BuildOutcome> build_snippet(std::string files_root, std::string run_dir,
                                         std::string build_dir, std::function<void()> invalidate,
                                         std::optional<std::string> cwd, bool warnings,
                                         std::int64_t deadline_ms, int stdin_fd,
                                         std::vector<std::string> rewrite_dirs,
                                         std::string display_name, Confine confine);

}  // namespace agent_tool::bdlx

// The system prompt of a new session: the base text (built in, or a prompt file), an addendum,
// the environment section, the scratch and resources lines, the project's AGENTS.md and the
// skills section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "cli/parser.h"

namespace internal::halyard::setup {

// The first values of the options "system-prompt-file", "system-prompt-addendum-file" and
// "global-skills-dir" (none when the option has no value at all; the command tree defaults
// each to the empty text), and the prompt files' texts once read_system_prompt_files has read
// them.
struct SystemPromptOptions {
  std::optional<std::string> system_prompt_file;
  std::optional<std::string> system_prompt_addendum_file;
  std::optional<std::string> global_skills_dir;
  std::optional<std::string> system_prompt_text = std::nullopt;
  std::optional<std::string> system_prompt_addendum_text = std::nullopt;
};
// The three options as the parsed command line of `run` or `serve` gives them.
SystemPromptOptions system_prompt_options(const cli::Matches& matches);

// The most a prompt file may hold.
inline constexpr int64_t max_prompt_file_bytes = 1 << 20;

// Reads each prompt file the options name exactly once and keeps its text in the options, so
// that a file which gives its text only once (a pipe, `<(...)`) reaches the prompt, and a path
// that cannot be used is refused before a session is opened, with one line naming the option and
// the path: "--system-prompt-file <path> cannot be read: <reason>", "... is larger than 1 MiB",
// "... is not UTF-8 text: <where>" (likewise for the addendum). Empty and absent values name no
// file; a text already read is kept.
async::Async<SystemPromptOptions> read_system_prompt_files(SystemPromptOptions options,
                                                           std::string root);
// The assembled prompt, from the texts read_system_prompt_files kept (it reads what it has not
// yet).
async::Async<std::string> configured_system_prompt(SystemPromptOptions options, std::string root,
                                                   std::optional<std::string> scratch_dir);
// The project's instructions in the workspace directory: `directory`/AGENTS.md.
std::string agents_file(const std::string& directory);
// "Project-specific instructions ..." with `directory`/AGENTS.md, or none when that is not a
// regular file.
async::Async<std::optional<std::string>> agents_prompt_section(std::string directory);
// The files the skills section of a new session reads: those of the user-level directory
// (`global_skills_dir` against the workspace root, else the one under HOME) and of the
// workspace's ".halyard/skills".
async::Async<std::vector<std::string>> skill_files(std::string global_skills_dir, std::string root);
async::Async<std::optional<std::string>> skills_prompt_section_for_cwd(
    std::string global_skills_dir, std::string root);
// The user-level skills directory under HOME, or none.
std::optional<std::string> default_global_skills_dir();
std::optional<std::string> global_skills_dir_for_home(const std::optional<std::string>& home);

}  // namespace internal::halyard::setup

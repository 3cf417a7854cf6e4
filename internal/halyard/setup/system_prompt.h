// The system prompt of a new session: the base text (built in, or a prompt file), an addendum,
// the environment section, the scratch and resources lines, the project's AGENTS.md and the
// skills section.
#pragma once

#include <optional>
#include <string>

#include "async/async.h"
#include "cli/parser.h"

namespace internal::halyard::setup {

// The first values of the options "system-prompt-file", "system-prompt-addendum-file" and
// "global-skills-dir" (none when the option has no value at all; the command tree defaults
// each to the empty text).
struct SystemPromptOptions {
  std::optional<std::string> system_prompt_file;
  std::optional<std::string> system_prompt_addendum_file;
  std::optional<std::string> global_skills_dir;
};
// The three options as the parsed command line of `run` or `serve` gives them.
SystemPromptOptions system_prompt_options(const cli::Matches& matches);

// Reads the prompt files the options name, as the assembly does, so that a path that cannot be
// read is refused before a session is opened: "--system-prompt-file <path> cannot be read:
// <reason>" (likewise for the addendum). Empty and absent values name no file.
async::Async<void> check_system_prompt_files(SystemPromptOptions options, std::string root);
// The assembled prompt; a prompt file that cannot be read fails as check_system_prompt_files
// says.
async::Async<std::string> configured_system_prompt(SystemPromptOptions options, std::string root,
                                                   std::optional<std::string> scratch_dir);
// "Project-specific instructions ..." with `directory`/AGENTS.md, or none when that is not a
// regular file.
async::Async<std::optional<std::string>> agents_prompt_section(std::string directory);
async::Async<std::optional<std::string>> skills_prompt_section_for_cwd(
    std::string global_skills_dir, std::string root);
// The user-level skills directory under HOME, or none.
std::optional<std::string> default_global_skills_dir();
std::optional<std::string> global_skills_dir_for_home(const std::optional<std::string>& home);

}  // namespace internal::halyard::setup

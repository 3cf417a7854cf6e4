// Skills: Markdown files of instructions for one kind of task, found in a user-level directory
// and in the workspace's ".halyard/skills", and offered to the model in the system prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async.h"

namespace agent_skill {

struct Skill {
  std::string name;
  std::string description;
  std::string path;
};

// The files of one directory that may hold a skill, in the directory's order: each "<name>.md"
// and each "<name>/SKILL.md" that exists; none when the directory cannot be listed. Only
// cancellation is raised.
async::Async<std::vector<std::string>> skill_files(std::string dir);
// The skills of one directory, sorted by name (shorter names first, then by UTF-16 code units).
// A directory that cannot be listed and files that cannot be read count as no skills; only
// cancellation is raised.
async::Async<std::vector<Skill>> discover_skills(std::string dir);
// Appends the skill of one candidate file when it can be read as UTF-8.
async::Async<void> add_skill_file(std::vector<Skill>& skills, std::string path);

// The base name of `path` without its last extension.
std::string file_stem(std::string_view path);
// The (name, description) of a file's front matter, `fallback_name` and "" when it has none.
std::pair<std::string, std::string> parse_frontmatter(std::string_view text,
                                                      std::string_view fallback_name);
// Every workspace skill, plus each user-level skill whose name no workspace skill has; sorted.
std::vector<Skill> merge_skills(const std::vector<Skill>& user,
                                const std::vector<Skill>& workspace);
// The "## Skills" section of the system prompt, or none for an empty list.
std::optional<std::string> skills_prompt_section(const std::vector<Skill>& skills);

}  // namespace agent_skill

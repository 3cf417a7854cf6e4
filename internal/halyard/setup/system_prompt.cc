/*
 * Puts together the text a new session starts with. configured_system_prompt first has
 * read_system_prompt_files fill in the texts, then appends one section after another; those that
 * find nothing add nothing, and each that is added brings its own blank line. Prompt file failures
 * become a SetupError naming the option, while a failure on AGENTS.md passes to the caller as it
 * was thrown. No state is kept between calls: texts already read travel in the options, so a
 * caller can read early and assemble later from the same bytes.
 */
#include "internal/halyard/setup/system_prompt.h"

#include <stdlib.h>

#include <memory>

#include "agent_skill/agent_skill.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "cli/cli.h"
#include "internal/halyard/setup/error.h"
#include "internal/halyard/setup/outline.h"
#include "internal/workspace_path/workspace_path.h"
#include "platform/bounded_read.h"
#include "prompt/prompt.h"
#include "resources/resources.h"
#include "x/json.h"
#include "x/utf.h"

namespace internal::halyard::setup {
namespace {

// Appended straight after the working directory: the first line feed ends that line, and the last
// one lets the outline start on its own line.
constexpr std::string_view workspace_rules =
    "\nRelative paths resolve against it; treat it as the workspace root and stay inside it.\n"
    "Parent and sibling directories belong to other projects. Never pass a cwd you have not "
    "verified exists.\n"
    "Project layout (directories; hidden, build, and vendored dirs omitted):\n";

// The whole file as strict UTF-8.
async::Async<std::string> read_text(std::string path) {
  std::string text = co_await async::fs::read_file(std::move(path));
  const x::utf::Result valid = x::utf::validate_utf8(text);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  co_return text;
}

// What reading a prompt file found: 0 with the bytes, or read_too_large.
struct PromptFileRead {
  std::string path;
  std::string bytes;
  int answer = 0;
};

// The file a prompt option names, resolved against the workspace root, read to its end once (it
// may be a pipe), as strict UTF-8 of at most max_prompt_file_bytes. Every failure is one line
// naming the option and the path.
async::Async<std::string> read_prompt_file(std::string_view option, const std::string& root,
                                           const std::string& value) {
  // The job holds its own reference, so the path and the buffer live as long as the job does, even
  // if this coroutine ends first.
  auto read = std::make_shared<PromptFileRead>();
  read->path = workspace_path::resolve(root, value);
  // Common start of the messages below: with root /ws and value missing.md it is
  // "--system-prompt-file /ws/missing.md".
  const std::string named = "--" + std::string(option) + " " + read->path;
  int32_t error_number = 0;
  try {
    auto read_job = [read]() -> int64_t {
      read->answer =
          platform::read_capped_stream(read->path.c_str(), max_prompt_file_bytes, read->bytes);
      // Only -1 counts as a failure of the job and comes back as an OSError. An oversized file is
      // no system error, so it returns 0 here and is recognised later by `answer`.
      return read->answer == -1 ? -1 : 0;
    };
    std::string context = "@fs.read_file()";
    // Interruptible: a FIFO nobody writes holds the open, and a signal must still end the run.
    co_await async::run_blocking(std::move(read_job), std::move(context), true);
  } catch (const async::os_error::OSError& error) {
    error_number = error.error_number;
  }
  if (error_number != 0) {
    throw SetupError(named + " cannot be read: " + async::os_error::errno_to_string(error_number));
  }
  // 1 << 20 is 1048576 bytes, which the message below spells out as 1 MiB. A new bound stops the
  // build here until the message is changed with it.
  static_assert(max_prompt_file_bytes == 1 << 20, "the refusal names the bound");
  if (read->answer == platform::read_too_large) {
    throw SetupError(named + " is larger than 1 MiB, the most a prompt file may hold");
  }
  // A leading byte order mark is valid UTF-8 and stays in the text, whereas agents_prompt_section
  // removes it.
  const x::utf::Result valid = x::utf::validate_utf8(read->bytes);
  if (!valid.ok) {
    throw SetupError(named + " is not UTF-8 text: " + x::utf::InvalidUtf8(valid.position).what());
  }
  co_return std::move(read->bytes);
}

// Where a new session's skills come from: the user-level directory (none without
// --global-skills-dir or HOME) and the workspace's own.
struct SkillDirectories {
  std::optional<std::string> user;
  std::string workspace;
};

// An empty option counts as not given, and then HOME decides. Otherwise the value is resolved like
// the workspace's own directory: root /ws and value team give /ws/team.
SkillDirectories skill_directories(const std::string& global_skills_dir, const std::string& root) {
  return SkillDirectories{global_skills_dir.empty()
                              ? default_global_skills_dir()
                              : workspace_path::resolve(root, global_skills_dir),
                          workspace_path::resolve(root, ".halyard/skills")};
}

// The canonical root, which the prompt shows and the outline and AGENTS.md are looked up by. An
// empty root is resolved as "."; when resolving fails, the root comes back as given, so an empty
// one stays empty.
async::Async<std::string> working_directory(const std::string& root) {
  std::string path = root.empty() ? std::string(".") : root;
  try {
    co_return co_await async::fs::realpath(path);
  } catch (const std::exception&) {
    // The root text itself describes the workspace well enough.
  }
  co_return root;
}

}  // namespace

// Leaves both text fields at none, which read_system_prompt_files takes as not read yet.
SystemPromptOptions system_prompt_options(const cli::Matches& matches) {
  return SystemPromptOptions{matches.first("system-prompt-file"),
                             matches.first("system-prompt-addendum-file"),
                             matches.first("global-skills-dir")};
}

// A HOME of blanks alone counts as unset; otherwise the blanks around it are dropped before the
// suffix is added.
std::optional<std::string> global_skills_dir_for_home(const std::optional<std::string>& home) {
  const std::string_view trimmed = cli::trim(home ? *home : std::string_view());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed) + "/.halyard/skills";
}

std::optional<std::string> default_global_skills_dir() {
  const char* home = ::getenv("HOME");
  // A null pointer must not reach the std::string constructor, so an unset HOME is turned into
  // none first.
  return global_skills_dir_for_home(home ? std::optional<std::string>(home) : std::nullopt);
}

std::string agents_file(const std::string& directory) {
  return workspace_path::join_child(directory, "AGENTS.md");
}

// Only a missing file or one of another kind gives none. A regular AGENTS.md that cannot be read
// or is not UTF-8 throws, which ends the assembly of the prompt.
async::Async<std::optional<std::string>> agents_prompt_section(std::string directory) {
  std::string path = agents_file(directory);
  const bool present = co_await async::fs::exists(path);
  if (!present) co_return std::nullopt;
  // With `true` a link is judged by its target, so a linked file is accepted. Checking before the
  // read also keeps a directory or a pipe of this name from being opened.
  const async::fs::FileKind kind = co_await async::fs::kind(path, true);
  if (kind != async::fs::FileKind::Regular) co_return std::nullopt;
  std::string text = co_await read_text(path);
  std::string_view body = text;
  // The mark would otherwise end up in the middle of the prompt, right after the opening tag.
  // `body` only views `text`, which therefore has to stay unchanged until the section is built.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string section =
      "Project-specific instructions and guidelines:\n\n<project_instructions path=\"";
  section += path;
  section += "\">\n";
  section += body;
  section += "\n</project_instructions>";
  co_return section;
}

// Lists the user-level files first and merges nothing, so a file is listed here even when a
// workspace skill of the same name displaces it in the prompt.
async::Async<std::vector<std::string>> skill_files(std::string global_skills_dir,
                                                   std::string root) {
  SkillDirectories dirs = skill_directories(global_skills_dir, root);
  std::vector<std::string> files;
  if (dirs.user) files = co_await agent_skill::skill_files(std::move(*dirs.user));
  std::vector<std::string> workspace = co_await agent_skill::skill_files(std::move(dirs.workspace));
  files.insert(files.end(), workspace.begin(), workspace.end());
  co_return files;
}

async::Async<std::optional<std::string>> skills_prompt_section_for_cwd(
    std::string global_skills_dir, std::string root) {
  SkillDirectories dirs = skill_directories(global_skills_dir, root);
  std::vector<agent_skill::Skill> user;
  if (dirs.user) user = co_await agent_skill::discover_skills(*dirs.user);
  std::vector<agent_skill::Skill> workspace =
      co_await agent_skill::discover_skills(std::move(dirs.workspace));
  // The argument order matters: the second list wins. If both directories hold a skill named
  // deploy, the prompt shows the workspace's.
  co_return agent_skill::skills_prompt_section(agent_skill::merge_skills(user, workspace));
}

async::Async<SystemPromptOptions> read_system_prompt_files(SystemPromptOptions options,
                                                           std::string root) {
  // The text is tested for presence, not for length, so an empty file that has been read is not
  // read again.
  if (options.system_prompt_file && !options.system_prompt_file->empty() &&
      !options.system_prompt_text) {
    options.system_prompt_text =
        co_await read_prompt_file("system-prompt-file", root, *options.system_prompt_file);
  }
  // Runs only after the base file was read without failure, so when both paths are bad the error
  // names --system-prompt-file.
  if (options.system_prompt_addendum_file && !options.system_prompt_addendum_file->empty() &&
      !options.system_prompt_addendum_text) {
    options.system_prompt_addendum_text = co_await read_prompt_file(
        "system-prompt-addendum-file", root, *options.system_prompt_addendum_file);
  }
  co_return options;
}

async::Async<std::string> configured_system_prompt(SystemPromptOptions options, std::string root,
                                                   std::optional<std::string> scratch_dir) {
  // Tests only that parsing supplied the values, before any file is touched. The empty text passes
  // and means the option was not used.
  if (!options.system_prompt_file || !options.system_prompt_addendum_file ||
      !options.global_skills_dir) {
    throw SetupError("missing parsed system-prompt defaults");
  }
  // A copy, because `root` is needed again below for the working directory and the skills.
  std::string files_root = root;
  options = co_await read_system_prompt_files(std::move(options), std::move(files_root));
  // An empty prompt file still replaces the built-in text; the prompt then begins with the line
  // feeds of the next section.
  std::string prompt = options.system_prompt_text ? std::move(*options.system_prompt_text)
                                                  : std::string(prompt::system_prompt_for_model());
  if (options.system_prompt_addendum_text) {
    prompt += "\n\n";
    prompt += *options.system_prompt_addendum_text;
  }

  std::string cwd = co_await working_directory(root);
  std::optional<std::string> outline = co_await dir_outline(cwd, 3, 100);
  prompt += "\n\n## Environment\n\nWorking directory: ";
  prompt += cwd;
  prompt += workspace_rules;
  // The outline holds directories only, so a workspace with files but no subdirectories gets this
  // text too.
  prompt += outline ? *outline
                    : std::string("(empty directory): use `tarn new` to create a new project here");

  if (scratch_dir) {
    prompt += "\n\nSession scratch directory: ";
    // Quotes and backslashes come out escaped: the path /tmp/a"b is written as "/tmp/a\"b", quotes
    // included.
    x::json::write_string(*scratch_dir, prompt);
    prompt += " (read/write; helper scripts and cross-call files; allowed outside the workspace).";
  }
  std::optional<std::string> bundled = co_await resources::directory();
  if (bundled) {
    prompt += "\n\nBundled resources: ";
    prompt += *bundled;
  }
  std::optional<std::string> agents = co_await agents_prompt_section(cwd);
  if (agents) {
    prompt += "\n\n";
    prompt += *agents;
  }
  // The check at the top still covers this dereference, since read_system_prompt_files returns the
  // field untouched. The skills are looked up from `root` as given, not from `cwd`.
  std::optional<std::string> skills =
      co_await skills_prompt_section_for_cwd(*options.global_skills_dir, root);
  if (skills) {
    prompt += "\n\n";
    prompt += *skills;
  }
  co_return prompt;
}

}  // namespace internal::halyard::setup

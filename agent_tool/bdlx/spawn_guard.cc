#include "agent_tool/bdlx/spawn_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "agent_tool/internal/script_env/script_env.h"
#include "platform/process.h"
#include "x/git_config.h"

extern char** environ;

namespace agent_tool::bdlx {

namespace {

constexpr std::string_view kRunsProgram = "the option runs another program";
constexpr std::string_view kWritesFile = "the option writes a file the policy cannot confine";
constexpr std::string_view kConfigures =
    "the option sets git configuration, which can run programs";
constexpr std::string_view kExecPath = "the option runs git's programs from another directory";
constexpr std::string_view kOutside = "it points git outside the workspace";

// A long option the guard refuses, by its full name.
struct LongRule {
  std::string_view name;
  std::string_view why;
};

constexpr LongRule kRgLong[] = {
    {"pre", kRunsProgram},
    {"pre-glob", "the option chooses the files for --pre, which runs another program"},
    {"hostname-bin", kRunsProgram},
};

constexpr LongRule kDiffLong[] = {
    {"output", kWritesFile},
};

constexpr LongRule kGitLong[] = {
    {"output", kWritesFile},
    {"ext-diff", kRunsProgram},
    {"exec-path", kExecPath},
    {"upload-pack", kRunsProgram},
    {"receive-pack", kRunsProgram},
    {"exec", kRunsProgram},
    {"open-files-in-pager", kRunsProgram},
};

std::string refusal(std::string_view program, std::string_view shown, std::string_view why) {
  return "Sandbox policy blocked spawn: " + std::string(program) + " " + std::string(shown) + ": " +
         std::string(why) + " (a run outside the sandbox, `escalated`, may use it)";
}

// The name of a long option token, "--name" or "--name=value"; none for other tokens.
std::optional<std::string_view> long_name(std::string_view token) {
  if (token.size() <= 2 || !token.starts_with("--")) return std::nullopt;
  std::string_view name = token.substr(2);
  return name.substr(0, name.find('='));
}

// The rule a long option names: its full name, or, for a program that takes unambiguous
// abbreviations (git's and GNU getopt's parsers), any beginning of it.
const LongRule* long_rule(std::string_view name, std::span<const LongRule> rules,
                          bool abbreviations) {
  for (const LongRule& rule : rules) {
    if (name == rule.name || (abbreviations && rule.name.starts_with(name))) return &rule;
  }
  return nullptr;
}

// The first refused option among `args` from `from`, up to "--": a long option of `rules`, or a
// cluster of short options holding one of `shorts` (a value attached to the cluster counts too,
// which refuses more than the program would take, never less).
std::optional<std::string> scan(std::string_view program, const std::vector<std::string>& args,
                                std::size_t from, std::span<const LongRule> rules,
                                bool abbreviations, std::string_view shorts) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") break;
    if (std::optional<std::string_view> name = long_name(token)) {
      if (const LongRule* rule = long_rule(*name, rules, abbreviations)) {
        return refusal(program, "--" + std::string(*name), rule->why);
      }
      continue;
    }
    if (token.size() < 2 || token[0] != '-' || token[1] == '-') continue;
    if (token.find_first_of(shorts, 1) != std::string::npos)
      return refusal(program, token, kRunsProgram);
  }
  return std::nullopt;
}

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Git's own options before the subcommand, which git matches exactly: where git starts looking
// for its repository, and the first of them the guard refuses.
struct GitOptions {
  std::size_t at = 0;  // the subcommand's index
  std::string base;    // the working directory after every -C
  bool repository_named = false;
  std::optional<std::string> refusal;
};

GitOptions git_options(const std::vector<std::string>& args, const std::string& workspace,
                       const std::string& cwd, const CanonicalPath& canonical) {
  GitOptions options{0, cwd, false, std::nullopt};
  auto refuse = [&](std::string shown, std::string_view why) {
    if (!options.refusal) options.refusal = refusal("git", shown, why);
  };
  std::size_t& at = options.at;
  while (at < args.size()) {
    const std::string& token = args[at];
    if (token.empty() || token[0] != '-') break;
    // "git --version" and "git --help" are the commands version and help.
    if (token == "--version" || token == "--help" || token == "-v" || token == "-h") break;
    if (token == "-c") refuse("-c", kConfigures);
    if (token.starts_with("--config-env")) refuse("--config-env", kConfigures);
    if (token.starts_with("--exec-path")) refuse("--exec-path", kExecPath);
    const bool directory = token == "-C";
    const bool with_value = token == "--git-dir" || token == "--work-tree";
    const bool attached = token.starts_with("--git-dir=") || token.starts_with("--work-tree=");
    if (directory || with_value || attached) {
      // A missing value is git's own usage error.
      if (!attached && at + 1 >= args.size()) break;
      const std::string value = attached ? token.substr(token.find('=') + 1) : args[at + 1];
      const std::string resolved = canonical(options.base, value);
      if (!under(resolved, workspace)) refuse(attached ? token : token + " " + value, kOutside);
      if (directory) options.base = resolved;
      options.repository_named = options.repository_named || !directory;
      at += attached ? 1 : 2;
      continue;
    }
    // The other options that take the next argument as their value.
    at += token == "-c" || token == "--config-env" || token == "--namespace" ||
                  token == "--super-prefix"
              ? 2
              : 1;
  }
  // An option missing its value at the end (git's own usage error) leaves no subcommand.
  at = std::min(at, args.size());
  return options;
}

SpawnVerdict guard_git(const std::vector<std::string>& args, const std::string& workspace,
                       const std::string& cwd, const CanonicalPath& canonical) {
  GitOptions options = git_options(args, workspace, cwd, canonical);
  if (options.refusal) return {std::move(options.refusal), {}};
  const std::size_t at = options.at;
  const std::string& base = options.base;
  const bool repository_named = options.repository_named;
  std::string_view shorts;
  if (at < args.size() && args[at] == "grep") shorts = "O";
  if (at < args.size() && args[at] == "rebase") shorts = "x";
  if (std::optional<std::string> refused = scan("git", args, at + 1, kGitLong, true, shorts)) {
    return {std::move(refused), {}};
  }
  // Settings on the command line outrank the repository's configuration.
  std::vector<std::string> out;
  for (const std::string& setting : x::git_config::fixed_settings()) {
    out.emplace_back("-c");
    out.push_back(setting);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    // `git diff` runs an external diff program (diff.external, GIT_EXTERNAL_DIFF, a diff
    // driver's command) by default; git has no value of diff.external that turns it off.
    if (i == at && args[i] == "diff") out.emplace_back("--no-ext-diff");
  }
  return {std::nullopt, std::move(out), std::vector<std::string>(args.begin(), args.begin() + at),
          repository_named ? std::string() : base};
}

// The canonical form of `path` taken from `base`: the real path of its longest existing
// beginning, followed by the rest as text.
std::string canonical_now(const std::string& base, const std::string& path) {
  std::string full = lexical_path(base, path);
  std::string rest;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(full.c_str(), resolved) != nullptr) {
      return lexical_path("/", std::string(resolved) + rest);
    }
    const std::size_t slash = full.find_last_of('/');
    if (full == "/" || slash == std::string::npos) return lexical_path("/", full + rest);
    rest = full.substr(slash) + rest;
    full = slash == 0 ? "/" : full.substr(0, slash);
  }
}

// The standard output of `git <options> config --list --show-scope -z` run with this process's
// environment, or none when git could not list it; `error` then holds git's first line.
std::optional<std::string> list_git_config(const std::string& git,
                                           const std::vector<std::string>& options,
                                           std::string& error) {
  std::vector<std::string> words{"git"};
  words.insert(words.end(), options.begin(), options.end());
  for (const char* word : {"config", "--list", "--show-scope", "-z"})
    words.emplace_back(word);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = strerror(errno);
    return std::nullopt;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error = strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  platform::SpawnRequest request;
  request.path = git.c_str();
  request.argv = argv.data();
  request.envp = environ;
  request.stdin_fd = null_input;
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  platform::Spawned child;
  const int failed = platform::spawn_process(request, child);
  ::close(out[1]);
  ::close(err[1]);
  if (null_input >= 0) ::close(null_input);
  std::string listing;
  std::string messages;
  if (failed == 0) {
    // The listing is small; git's messages, read after it, are a line or two.
    for (auto [fd, text] : {std::pair{out[0], &listing}, std::pair{err[0], &messages}}) {
      char buffer[8192];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (failed != 0) {
    error = strerror(failed);
    return std::nullopt;
  }
  int32_t code = -1;
  pollfd ended{child.pidfd, POLLIN, 0};
  while (platform::reap_process(child.pidfd, code) == 0)
    ::poll(&ended, 1, -1);
  ::close(child.pidfd);
  if (code != 0) {
    error = messages.substr(0, messages.find('\n'));
    return std::nullopt;
  }
  return listing;
}

// For a worker's git (its own index named in worker_index_variable) running `command` (its
// subcommand and arguments): GIT_INDEX_FILE holds the worker's index for a git that works in the
// worktree (unless the script named another index itself), and not the worker's index for a git
// that works in any other repository or makes one. Answers whether the git works in the worktree.
bool settle_worker_index(const std::string& git_start, std::span<const std::string> command,
                         const std::string& workspace) {
  const char* own = ::getenv(std::string(worker_index_variable).c_str());
  if (own == nullptr || *own == '\0') return false;
  const char* index = ::getenv("GIT_INDEX_FILE");
  const bool in_worktree = ::getenv("GIT_DIR") == nullptr && ::getenv("GIT_WORK_TREE") == nullptr &&
                           !git_start.empty() &&
                           finds_workspace_repository(git_start, workspace, holds_a_repository);
  if (!in_worktree || makes_its_own_repository(command)) {
    if (index != nullptr && std::string_view(index) == own) ::unsetenv("GIT_INDEX_FILE");
  } else if (index == nullptr) {
    ::setenv("GIT_INDEX_FILE", own, 1);
  }
  return in_worktree;
}

// The guard's settling of a worker's index: also the refusal of a command in its worktree.
std::optional<std::string> guard_worker_index(const SpawnVerdict& verdict,
                                              const std::vector<std::string>& args,
                                              const std::string& workspace) {
  const std::span<const std::string> command(args.begin() + verdict.git_options.size(), args.end());
  if (!settle_worker_index(verdict.git_start, command, workspace)) return std::nullopt;
  return worker_git_refusal(command);
}

bool executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// What a launcher hands the sandbox program (`halyard-sandbox MODE WORKSPACE LAUNCHER-DIR
// PROGRAM [ARGUMENT...]`), its paths canonical.
struct LauncherCall {
  std::string cwd;
  std::string workspace;
  std::string launcher_dir;
  std::vector<std::string> args;  // after the program
};

LauncherCall launcher_call(int argc, char** argv) {
  char here[PATH_MAX];
  std::string cwd = canonical_now("/", ::getcwd(here, sizeof here) ? here : "/");
  std::string workspace = canonical_now(cwd, argv[2]);
  std::string launcher_dir = canonical_now(cwd, argv[3]);
  return {std::move(cwd), std::move(workspace), std::move(launcher_dir),
          std::vector<std::string>(argv + 5, argv + argc)};
}

// The real `program`: the first on PATH but in `guard_dir`, which is taken out of PATH, so that
// the program does not meet its launcher again. Empty when there is none.
std::string real_program(const std::string& program, const std::string& cwd,
                         const std::string& guard_dir) {
  const char* inherited = ::getenv("PATH");
  const std::string path = inherited != nullptr ? inherited : "";
  std::string kept;
  std::string found;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string entry = path.substr(start, colon - start);
    start = colon + 1;
    const std::string dir = entry.empty() ? "." : entry;
    if (canonical_now(cwd, dir) == guard_dir) continue;
    kept += (kept.empty() ? "" : ":") + entry;
    if (found.empty() && executable_file(dir + "/" + program)) found = dir + "/" + program;
  }
  ::setenv("PATH", kept.c_str(), 1);
  return found;
}

}  // namespace

const std::vector<std::string>& guarded_programs() {
  static const std::vector<std::string> programs{"git", "rg", "diff"};
  return programs;
}

std::optional<std::string> worker_git_refusal(std::span<const std::string> command) {
  if (command.empty()) return std::nullopt;
  const std::string& name = command[0];
  const std::string_view next = command.size() > 1 ? std::string_view(command[1]) : "";
  const bool refused = name == "add" || name == "commit" || name == "push" ||
                       (name == "stash" && next != "list" && next != "show") ||
                       (name == "worktree" && next != "list");
  if (!refused) return std::nullopt;
  return "Sandbox policy blocked spawn: git " + name +
         ": a worker's git reads the repository and changes only the worktree's files (`git "
         "restore <path>`, `git checkout -- <path>`); halyard stages and commits the worker's "
         "changes when it ends";
}

bool finds_workspace_repository(const std::string& start, const std::string& workspace,
                                const std::function<bool(const std::string&)>& holds_repository) {
  if (!under(start, workspace) || !holds_repository(workspace)) return false;
  std::string dir = start;
  while (dir != workspace) {
    if (holds_repository(dir)) return false;
    const std::size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return true;
}

bool holds_a_repository(const std::string& dir) {
  struct stat info;
  if (::lstat((dir + "/.git").c_str(), &info) == 0) return true;
  const auto folder = [&](const char* name) {
    return ::stat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  return ::lstat((dir + "/HEAD").c_str(), &info) == 0 && folder("objects") && folder("refs");
}

bool makes_its_own_repository(std::span<const std::string> command) {
  if (command.empty()) return false;
  const std::string& name = command[0];
  return name == "clone" || name == "init" || name == "worktree";
}

std::string lexical_path(const std::string& base, const std::string& path) {
  const std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    const std::string part = full.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts)
    out += "/" + part;
  return out.empty() ? "/" : out;
}

SpawnVerdict guard_spawn(std::string_view program, const std::vector<std::string>& args,
                         const std::string& workspace_root, const std::string& cwd,
                         const CanonicalPath& canonical) {
  if (program == "git") return guard_git(args, workspace_root, cwd, canonical);
  if (program == "rg") {
    // rg takes no abbreviations; its configuration file could name --pre too.
    if (std::optional<std::string> refused = scan("rg", args, 0, kRgLong, false, "")) {
      return {std::move(refused), {}};
    }
    std::vector<std::string> out{"--no-config"};
    out.insert(out.end(), args.begin(), args.end());
    return {std::nullopt, std::move(out)};
  }
  if (program == "diff") {
    if (std::optional<std::string> refused = scan("diff", args, 0, kDiffLong, true, "")) {
      return {std::move(refused), {}};
    }
    return {std::nullopt, args};
  }
  return {"Sandbox policy blocked spawn: " + std::string(program) + ": not a guarded program", {}};
}

int run_spawn_guard(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "halyard-sandbox: usage: halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM "
            "[ARGUMENT...]\n");
    return 126;
  }
  const std::string program = argv[4];
  bool guarded = false;
  for (const std::string& name : guarded_programs())
    guarded = guarded || name == program;
  if (!guarded) {
    fprintf(stderr, "halyard-sandbox: %s is not a guarded program\n", program.c_str());
    return 126;
  }
  const LauncherCall call = launcher_call(argc, argv);
  const std::string& cwd = call.cwd;
  const std::string& workspace = call.workspace;
  const std::string& guard_dir = call.launcher_dir;
  const std::vector<std::string>& args = call.args;
  SpawnVerdict verdict = guard_spawn(program, args, workspace, cwd, canonical_now);
  if (!verdict.refusal && program == "git")
    verdict.refusal = guard_worker_index(verdict, args, workspace);
  if (verdict.refusal) {
    fprintf(stderr, "%s\n", verdict.refusal->c_str());
    return 126;
  }

  const std::string found = real_program(program, cwd, guard_dir);
  if (found.empty()) {
    fprintf(stderr, "halyard-sandbox: %s: not found on PATH\n", program.c_str());
    return 127;
  }
  // Git's programs come from its own installation, not from a directory a script names.
  if (program == "git") ::unsetenv("GIT_EXEC_PATH");
  ::agent_tool::internal::script_env::remove_provider_keys();
  if (program == "git") {
    std::string error;
    const std::optional<std::string> listing = list_git_config(found, verdict.git_options, error);
    if (!listing) {
      fprintf(stderr,
              "Sandbox policy blocked spawn: git: its configuration could not be listed (%s)\n",
              error.c_str());
      return 126;
    }
    const x::git_config::Neutralised neutralised =
        x::git_config::neutralise(x::git_config::parse_scoped_list(*listing));
    if (neutralised.refused_key) {
      fprintf(stderr, "%s\n",
              refusal("git", *neutralised.refused_key,
                      "the repository's configuration names a program for it to run")
                  .c_str());
      return 126;
    }
    std::vector<std::string> settings;
    for (const std::string& setting : neutralised.settings) {
      settings.emplace_back("-c");
      settings.push_back(setting);
    }
    // After the fixed settings, before git's own options.
    verdict.args.insert(verdict.args.begin() + 2 * x::git_config::fixed_settings().size(),
                        settings.begin(), settings.end());
  }
  std::vector<char*> exec_args;
  exec_args.push_back(argv[4]);
  for (std::string& arg : verdict.args)
    exec_args.push_back(arg.data());
  exec_args.push_back(nullptr);
  ::execv(found.c_str(), exec_args.data());
  const int error = errno;
  fprintf(stderr, "halyard-sandbox: %s: %s\n", found.c_str(), strerror(error));
  return 126;
}

int run_worker_git(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[4]) != "git") {
    fprintf(stderr,
            "halyard-sandbox: usage: halyard-sandbox --worker-git WORKSPACE LAUNCHER-DIR git "
            "[ARGUMENT...]\n");
    return 126;
  }
  const LauncherCall call = launcher_call(argc, argv);
  const GitOptions options = git_options(call.args, call.workspace, call.cwd, canonical_now);
  const std::span<const std::string> command(call.args.begin() + options.at, call.args.end());
  settle_worker_index(options.repository_named ? std::string() : options.base, command,
                      call.workspace);
  const std::string found = real_program("git", call.cwd, call.launcher_dir);
  if (found.empty()) {
    fprintf(stderr, "halyard-sandbox: git: not found on PATH\n");
    return 127;
  }
  ::execv(found.c_str(), argv + 4);
  const int error = errno;
  fprintf(stderr, "halyard-sandbox: %s: %s\n", found.c_str(), strerror(error));
  return 126;
}

}  // namespace agent_tool::bdlx

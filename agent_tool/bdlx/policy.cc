/*
 * Builds the JSON policy a wasm script runs under, from a fixed table of commands plus the
 * caller's directories and environment. The table is written as program names with space-separated
 * argument prefixes, which are split into rules once and then shared for the rest of the process.
 * The policy document joins those rules with the writable roots and with the environment object.
 * The notes are a separate table of text that the document does not use, so a changed rule needs
 * its note looked at too. Rules come out in the order they are written here.
 */
#include "agent_tool/bdlx/policy.h"

#include <algorithm>
#include <initializer_list>

namespace agent_tool::bdlx {

namespace {

using x::json::Json;

// Makes one rule per prefix by splitting it at spaces: "publish --dry-run" becomes the two
// arguments "publish" and "--dry-run". An argument that itself holds a space therefore cannot be
// expressed in the table.
void add(std::vector<SpawnRule>& rules, std::string_view program,
         std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    SpawnRule rule{std::string(program), {}};
    std::size_t start = 0;
    // An empty prefix never enters this loop and leaves args_prefix empty, which admits any
    // arguments; diff, rg and tarnx are listed that way.
    while (start < prefix.size()) {
      std::size_t space = prefix.find(' ', start);
      // The last word has no space after it. Ending it at size() pushes start past the end and
      // stops the loop: for the 17 characters of "publish --dry-run", start goes 0, 8, 18.
      if (space == std::string_view::npos) space = prefix.size();
      rule.args_prefix.emplace_back(prefix.substr(start, space - start));
      start = space + 1;
    }
    rules.push_back(std::move(rule));
  }
}

std::vector<SpawnRule> build_allowlist() {
  std::vector<SpawnRule> rules;
  add(rules, "tarn", {"check",    "test",
                      "build",    "bench",
                      "run",      "fmt",
                      "info",     "add",
                      "remove",   "update",
                      "install",  "tree",
                      "search",   "clean",
                      "new",      "ide",
                      "doc",      "explain",
                      "coverage", "cram",
                      "package",  "publish --dry-run",
                      "version",  "--version",
                      "--help"});
  add(rules, "skiff_cli",
      {"--version", "--help", "new", "dev", "build", "package", "doctor", "cef", "updater"});
  // A two-word entry narrows its subcommand: `worktree` is listed only with list, add or prune,
  // and `stash` only with list or show. A one-word entry such as `push` leaves the arguments after
  // it open in this table.
  add(rules, "git",
      {"--version",
       "--help",
       "status",
       "log",
       "diff",
       "show",
       "blame",
       "describe",
       "rev-parse",
       "rev-list",
       "show-ref",
       "for-each-ref",
       "cat-file",
       "check-ignore",
       "merge-base",
       "range-diff",
       "ls-files",
       "ls-tree",
       "ls-remote",
       "shortlog",
       "grep",
       "branch",
       "tag",
       "remote",
       "reflog",
       "add",
       "commit",
       "checkout",
       "switch",
       "restore",
       "reset",
       "revert",
       "rm",
       "init",
       "fetch",
       "push",
       "rebase",
       "cherry-pick",
       "merge",
       "submodule update",
       "submodule status",
       "worktree list",
       "worktree add",
       "worktree prune",
       "stash list",
       "stash show"});
  add(rules, "gh", {"pr", "issue", "run", "repo view", "api", "auth status"});
  add(rules, "codex", {"review"});
  add(rules, "typst", {"compile", "watch", "eval", "fonts", "help", "--help", "--version"});
  add(rules, "uname", {"-m"});
  add(rules, "diff", {""});
  add(rules, "rg", {""});
  add(rules, "tarnx", {""});
  return rules;
}

}  // namespace

const std::vector<SpawnRule>& spawnable_commands() {
  // Built on the first call, and only once even when threads race for it. Later calls hand out the
  // same vector, so references to it and its rules stay valid.
  static const std::vector<SpawnRule> rules = build_allowlist();
  return rules;
}

const std::vector<std::pair<std::string_view, std::string_view>>& spawn_notes() {
  static const std::vector<std::pair<std::string_view, std::string_view>> notes = {
      {"tarn", "(Not plain `publish`, `login` or `register`.)"},
      {"skiff_cli",
       "Set `Cmd.cwd` for the project directory; the global `-C`/`--cwd` options before the "
       "subcommand are refused."},
      {"git",
       "Not `config`. A global option BEFORE the subcommand (`-c`, `-C`, `--git-dir`, "
       "`--work-tree`) is refused, and so are `--output`, `--ext-diff`, `--exec`, "
       "`--upload-pack`, `--receive-pack` and `grep -O`; hooks, fsmonitor and the programs "
       "the repository's configuration names (filters, textconv, editors, signing) do not "
       "run."},
      {"codex",
       "(A read-only review of the current branch/diff; not `exec`, `install`, or a bare "
       "`codex`.)"},
      {"diff", "Structured comparison of two files."},
      {"rg",
       "Searches a whole tree faster than a snippet can walk it. Not `--pre` or `--pre-glob`."},
      {"tarnx", "Runs other Brindle binaries in wasm/sandbox mode."},
  };
  return notes;
}

Json json_strings(const std::vector<std::string>& strings) {
  x::json::Array array;
  array.reserve(strings.size());
  for (const std::string& text : strings)
    array.emplace_back(text);
  return Json(std::move(array));
}

Json env_set(const std::string& tmp_dir, const Environment& environment,
             const std::vector<std::string>& from_runner) {
  const auto runner_gives = [&from_runner](std::string_view name) {
    return std::find(from_runner.begin(), from_runner.end(), name) != from_runner.end();
  };
  x::json::Object set;
  // Setting a name again replaces its value where it stands, so for a name given twice the later
  // value wins in the earlier position.
  for (const auto& [name, value] : environment)
    set.set(name, Json(value));
  // A default goes in only when neither source has the name. One written over a variable the
  // runner gives would put an empty or "unavailable" value into the document in place of the real
  // one.
  if (!set.contains("WORKFLOW_HOST") && !runner_gives("WORKFLOW_HOST")) {
    set.set("WORKFLOW_HOST", Json(""));
  }
  if (!set.contains("HALYARD_PTC") && !runner_gives("HALYARD_PTC")) {
    set.set("HALYARD_PTC", Json("{\"version\":1,\"available\":false}"));
  }
  // Comes last and without a condition, so neither the caller's environment nor from_runner can
  // point the script at another temporary directory.
  set.set("TMPDIR", Json(tmp_dir));
  return Json(std::move(set));
}

Json wasm_policy_document(const std::string& tmp_dir, const std::vector<std::string>& extra_roots,
                          const Environment& environment,
                          const std::vector<std::string>& from_runner) {
  // The temporary directory is the first writable root even with no extra roots. Repeated roots
  // are kept as given.
  std::vector<std::string> roots{tmp_dir};
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
  x::json::Array allow;
  allow.reserve(spawnable_commands().size());
  for (const SpawnRule& rule : spawnable_commands()) {
    Json entry = Json::object({{"program", rule.program}});
    // The key is left out, not written as an empty list, for a program that may take any
    // arguments: the entry is then just {"program":"rg"}.
    if (!rule.args_prefix.empty())
      entry.as_object().set("args_prefix", json_strings(rule.args_prefix));
    allow.push_back(std::move(entry));
  }
  return Json::object({
      {"env",
       Json::object({{"from_host", "*"}, {"set", env_set(tmp_dir, environment, from_runner)}})},
      {"fs", Json::object({{"read", "*"}, {"write", json_strings(roots)}})},
      {"net",
       Json::object(
           {{"dns", "*"}, {"connect", "*:*"}, {"bind", Json::array({"127.0.0.1:*", "[::1]:*"})}})},
      {"process", Json::object({{"allow", Json(std::move(allow))}})},
  });
}

}  // namespace agent_tool::bdlx

// The git configuration keys that name a program for git to start, and the settings that keep a
// repository's own configuration from starting any.
//
// A repository's configuration (.git/config, config.worktree, the files they include) and its
// attributes can make an everyday command start a program: `git status` runs a filter's clean
// command for a file whose attributes name the filter, `git show` a diff driver's textconv,
// `git commit -S` the gpg program. Whoever can write the repository chooses those programs, so
// a git started on behalf of a confined script must not run them.
//
//   std::vector<std::string> settings = x::git_config::fixed_settings();
//   Neutralised plan = x::git_config::neutralise(x::git_config::parse_scoped_list(listing));
//   if (plan.refused_key) refuse(*plan.refused_key);
//   // else: run git with "-c" and each of fixed_settings() and plan.settings, in that order,
//   // before its own arguments.
//
// `listing` is the standard output of `git config --list --show-scope -z` run for the same
// repository. Settings given with "-c" outrank every configuration file and reach the git
// processes git itself starts, submodules included. A key of the repository's that names a
// program gets a harmless value (a filter or diff driver that does nothing, ":" for an editor),
// followed by the value the user's own configuration (system or global) gives, if any, so that
// what the user set up keeps working. The few keys that "-c" cannot override (the first value
// wins, or the key cannot be written as "-c key=value") are refused instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace x::git_config {

// One entry of `git config --list --show-scope -z`: its scope ("system", "global", "local",
// "worktree", "command"), its key as git prints it (section and variable in lower case), and
// its value (none for a key written without "=", which git reads as true).
struct Entry {
  std::string scope;
  std::string key;
  std::optional<std::string> value;
};

// The entries of a listing, in order; a trailing piece without its terminator is dropped.
std::vector<Entry> parse_scoped_list(std::string_view listing);

// Whether an entry of `scope` is the user's own (system or global) rather than something a
// repository, an include of its, or a variable of the environment supplied.
bool users_own_scope(std::string_view scope);

// Whether `key` (as git prints it) names a program git may start, in any scope.
bool names_program(std::string_view key);

// "key=value" settings every git run gets whatever its repository holds: no fsmonitor, no
// hooks, no ext:: transport (which runs a command given in a URL).
const std::vector<std::string>& fixed_settings();

struct Neutralised {
  // The first key of the repository's that names a program and cannot be overridden.
  std::optional<std::string> refused_key;
  // Otherwise: "key=value" (or a bare "key" for true) settings to give with "-c", in order.
  std::vector<std::string> settings;
};

// The settings that stop every program the repository's entries among `entries` name.
Neutralised neutralise(const std::vector<Entry>& entries);

}  // namespace x::git_config

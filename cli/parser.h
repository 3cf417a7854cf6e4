// A long-option command-line parser driven by a tree of declarations: commands with flags,
// options, positionals and subcommands; environment fallbacks and defaults with the source of
// every value; global options at any level; generated help and usage errors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A switch without a value, set only from the command line.
struct Flag {
  std::string_view name = {};  // long name without the dashes
  std::string_view help = {};
};

// An option with a value: `--name value` or `--name=value`.
struct Option {
  std::string_view name = {};
  std::string_view help = {};
  std::string_view env = {};                    // empty: no environment fallback
  std::vector<std::string_view> defaults = {};  // empty: no default
  bool repeatable = false;                      // each occurrence appends one value
  bool hidden = false;                          // accepted but left out of help
  bool global = false;                          // accepted at this level and every level below
  // The value names a file or a session: one that is not valid UTF-8 is refused, since any
  // replacement would name something else.
  bool is_name = false;
};

// A positional argument: one word, or every remaining word.
struct Positional {
  std::string_view name = {};
  std::string_view help = {};
  bool many = false;
  bool is_name = false;  // as for Option
};

struct Command {
  std::string_view name = {};
  std::string_view about = {};
  std::vector<Flag> flags = {};
  std::vector<Option> options = {};
  std::vector<Positional> positionals = {};
  std::vector<Command> subcommands = {};
  bool subcommand_required = false;
  // Paragraphs shown under `about` in the command's own help only, not in its parent's list.
  std::string_view details = {};
};

enum class ValueSource { CommandLine, Environment, Default };

// The parsed command line of one level. `values` is keyed by long name (flags are not in it);
// the global options of the levels above appear in every level below.
struct Matches {
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, ValueSource, std::less<>> sources;
  std::string subcommand_name;  // empty: no subcommand
  std::shared_ptr<Matches> subcommand;

  bool flag(std::string_view name) const;
  // The value list of `name`, or nullptr when absent.
  const std::vector<std::string>* get(std::string_view name) const;
  // The first value of `name`, whatever its source.
  std::optional<std::string> first(std::string_view name) const;
  std::optional<ValueSource> source(std::string_view name) const;
};

// A usage error: the text holds "error: ...", an optional "tip: ..." line, a blank line and the
// help of the level concerned.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

// `-h` or `--help` was given: the text is the help of that level, for standard output.
struct HelpRequested {
  std::string text;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// Parses `args` (without the program name) against `root`. Arguments and environment values are
// bytes as the system gave them: every value is taken as UTF-8 with each ill-formed sequence
// replaced by U+FFFD, except that a name (Option::is_name) that is not valid UTF-8 raises
// x::Failure "--<option> is not valid UTF-8" (or the variable's or the argument's name). Raises
// UsageError, or throws HelpRequested (not an exception type: callers print it and end with
// status 0).
Matches parse(const Command& root, const std::vector<std::string>& args, const Environment& env);

// The help of `path` (the command names from the root down, the root's own name first).
std::string help_text(const Command& root, const std::vector<std::string_view>& path);

}  // namespace cli

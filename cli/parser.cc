/*
 * Parses a command line against a tree of commands and renders the matching help text. The parser
 * walks the words once, pushing a level for each subcommand it enters and collecting flags, option
 * values and positionals there, while values of global options go to one store shared by all
 * levels. After the walk it builds one nested result per level, filling options that were not
 * given from the environment and then from defaults. Usage errors and help requests leave by
 * exception, and both carry the help of the level reached so far.
 */
#include "cli/parser.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "x/failure.h"
#include "x/text.h"
#include "x/utf.h"

namespace cli {

bool Matches::flag(std::string_view name) const {
  auto found = flags.find(name);
  return found != flags.end() && found->second;
}

// Null means that no source supplied a value. The pointer refers into this object and lasts no
// longer than its entry.
const std::vector<std::string>* Matches::get(std::string_view name) const {
  auto found = values.find(name);
  return found == values.end() ? nullptr : &found->second;
}

std::optional<std::string> Matches::first(std::string_view name) const {
  const std::vector<std::string>* list = get(name);
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front();
}

// Sources are recorded for options and positionals but not for flags, so a flag that was given
// still has none.
std::optional<ValueSource> Matches::source(std::string_view name) const {
  auto found = sources.find(name);
  if (found == sources.end()) return std::nullopt;
  return found->second;
}

namespace {

// For example, "max-steps" becomes "MAX_STEPS". Only ASCII letters change case.
std::string value_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string option_display(const Option& option) {
  std::string text = "--";
  text += option.name;
  text += " <";
  text += value_name(option.name);
  text += ">";
  return text;
}

std::string positional_display(const Positional& positional) {
  std::string text = "[";
  text += value_name(positional.name);
  text += positional.many ? "]..." : "]";
  return text;
}

// Jaro similarity of two words, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1;
  if (a.empty() || b.empty()) return 0;
  // Equal letters count as a match only if their positions differ by at most half the longer
  // length less one. For "modle" and "model" that is 5 / 2 - 1 = 1, enough to pair the swapped 'l'
  // and 'e'. The guard on zero keeps the unsigned subtraction from wrapping.
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window == 0 ? 0 : window - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t low = i > window ? i - window : 0;
    std::size_t high = std::min(b.size(), i + window + 1);
    for (std::size_t j = low; j < high; ++j) {
      // Each letter of `b` can be paired once, so repeated letters in `a` are not all credited to
      // the same one.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    // Needs no bounds check: both words have the same number of matched letters, so another one
    // remains in `b` whenever `a` still has one.
    while (!b_matched[j])
      ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  // "modle" against "model" has 5 matches and 2 letters out of order, which count as one
  // transposition: (1 + 1 + 4/5) / 3 is about 0.93, above the cutoff in `similar`.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::optional<std::string> similar(std::string_view word,
                                   const std::vector<std::string_view>& candidates) {
  // A candidate has to score strictly above 0.85 to be suggested. On a tie the earlier one stays.
  double best = 0.85;
  std::optional<std::string> found;
  for (std::string_view candidate : candidates) {
    double score = jaro(word, candidate);
    if (score > best) {
      best = score;
      found = std::string(candidate);
    }
  }
  return found;
}

// One command level as the parse walks down the tree.
struct Level {
  const Command* command;
  std::vector<std::string_view> path;
  std::vector<const Option*> globals;  // declared here or above
  std::map<std::string, bool, std::less<>> flags;
  // Holds positionals and this level's own non-global options; values of global options are kept
  // in the parser instead.
  std::map<std::string, std::vector<std::string>, std::less<>> given;
  // Index of the next positional to fill.
  std::size_t positional_index = 0;
};

// Good for a single run, since levels and global values accumulate in the members. The command
// tree, environment and argument list are held by reference or pointer and must outlive the
// object.
class Parser {
 public:
  Parser(const Command& root, const Environment& env) : root_(root), env_(env) {}

  Matches run(const std::vector<std::string>& raw) {
    raw_ = &raw;
    // Matching and messages use these lossy UTF-8 copies, while `raw_` keeps the original bytes.
    // Both lists must stay index for index the same, because check_name looks up the original by
    // position.
    std::vector<std::string> args;
    args.reserve(raw.size());
    for (const std::string& word : raw)
      args.push_back(x::utf::utf8_lossy(word));
    levels_.push_back(Level{&root_, {root_.name}, {}, {}, {}, 0});
    add_globals(levels_.back());
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      // Only the first "--" is a separator. Later words, including another "--", go to read_word
      // as positionals, and subcommand names are no longer recognized.
      if (!options_done && word == "--") {
        options_done = true;
      } else if (!options_done && (word == "-h" || word == "--help")) {
        // Thrown as soon as it is met, so mistakes further right are not reported, whereas one
        // further left has already failed.
        throw HelpRequested{help_text(root_, level().path)};
      } else if (!options_done && word.starts_with("--")) {
        // The returned index is that of the last word used, and the loop then steps past it.
        i = read_long(args, i);
      } else if (!options_done && word.size() > 1 && word[0] == '-') {
        // Apart from -h there are no short options. A lone "-" has size 1 and passes as an
        // ordinary word, while a value such as "-5" must come after "--" to be a positional.
        fail("unexpected argument '" + word + "' found", {});
      } else {
        read_word(word, i, options_done);
      }
    }
    // Checking the deepest level is enough: entering a subcommand makes that subcommand the
    // current level.
    if (level().command->subcommand_required) {
      fail("the following required argument was not provided: 'subcommand'", {});
    }
    return build(0);
  }

 private:
  // The reference is invalidated when a level is pushed, so it must not be held across that.
  Level& level() { return levels_.back(); }

  // A name must reach its user byte for byte.
  static void check_name(bool is_name, std::string_view raw, const std::string& named) {
    if (is_name && !x::utf::is_valid_utf8(raw)) throw x::Failure(named + " is not valid UTF-8");
  }

  // Stores pointers into the command tree, which therefore must not change during the parse. A new
  // level already carries the inherited entries when this adds its own.
  void add_globals(Level& at) {
    for (const Option& option : at.command->options) {
      if (option.global) at.globals.push_back(&option);
    }
  }

  // Callers rely on this never returning: read_long, for one, dereferences the option straight
  // after the failure for a null one.
  [[noreturn]] void fail(const std::string& description, const std::optional<std::string>& tip) {
    // The description and the tip quote what the user typed: made safe for the terminal here.
    std::string text = x::text::terminal_line("error", description);
    if (tip) text += x::text::terminal_line("tip", *tip);
    text += "\n" + help_text(root_, level().path);
    // The error line's writer ends the text with its own line feed.
    if (text.ends_with('\n')) text.pop_back();
    throw UsageError(text);
  }

  const Option* find_option(std::string_view name) {
    for (const Option& option : level().command->options) {
      if (option.name == name) return &option;
    }
    for (const Option* option : level().globals) {
      if (option->name == name) return option;
    }
    return nullptr;
  }

  // Hidden options are left out so that a tip cannot reveal them. A global option declared at this
  // level is listed twice, which does not affect the tip because a repeat cannot beat its own
  // score.
  std::vector<std::string_view> known_arguments() {
    std::vector<std::string_view> names;
    for (const Flag& flag : level().command->flags)
      names.push_back(flag.name);
    for (const Option& option : level().command->options) {
      if (!option.hidden) names.push_back(option.name);
    }
    for (const Option* option : level().globals) {
      if (!option->hidden) names.push_back(option->name);
    }
    names.push_back("help");
    return names;
  }

  std::size_t read_long(const std::vector<std::string>& args, std::size_t i) {
    const std::string& word = args[i];
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--api-url=a=b" yields the value "a=b". A bare "--name="
    // supplies an empty value, which is different from supplying none.
    if (std::size_t equals = body.find('='); equals != std::string_view::npos) {
      inline_value = std::string(body.substr(equals + 1));
      body = body.substr(0, equals);
    }
    for (const Flag& flag : level().command->flags) {
      if (flag.name != body) continue;
      if (inline_value) {
        fail("unexpected value '" + *inline_value + "' for '--" + std::string(flag.name) +
                 "' found; no more were expected",
             {});
      }
      if (level().flags.count(flag.name)) {
        fail("the argument '--" + std::string(flag.name) + "' cannot be used multiple times", {});
      }
      level().flags[std::string(flag.name)] = true;
      return i;
    }
    const Option* option = find_option(body);
    if (option == nullptr) {
      std::optional<std::string> tip;
      if (auto name = similar(body, known_arguments())) {
        tip = "a similar argument exists: '--" + *name + "'";
      }
      fail("unexpected argument '" + word + "' found", tip);
    }
    std::string value;
    const std::string named = "--" + std::string(option->name);
    if (inline_value) {
      // The value shares its word with the option name, so the whole original word is checked; the
      // name part has already matched.
      check_name(option->is_name, (*raw_)[i], named);
      value = std::move(*inline_value);
    } else if (i + 1 < args.size()) {
      // The following word is taken as the value whatever it looks like, so "--session --help"
      // sets the session to "--help" and shows no help. The check uses i + 1 and must precede the
      // increment.
      check_name(option->is_name, (*raw_)[i + 1], named);
      value = args[++i];
    } else {
      fail("a value is required for '" + option_display(*option) + "' but none was supplied", {});
    }
    // A global option lands in the same list whether it stands before or after a subcommand. This
    // makes it visible to every level that knows it and lets the test below catch a repeat across
    // levels.
    auto& store = option->global ? global_given_ : level().given;
    auto& list = store[std::string(option->name)];
    if (!option->repeatable && !list.empty()) {
      fail("the argument '" + option_display(*option) + "' cannot be used multiple times", {});
    }
    list.push_back(std::move(value));
    return i;
  }

  // In a command with subcommands, a word before "--" must name one of them and cannot become a
  // positional.
  void read_word(const std::string& word, std::size_t index, bool options_done) {
    const Command& command = *level().command;
    if (!command.subcommands.empty() && !options_done) {
      for (const Command& sub : command.subcommands) {
        if (sub.name != word) continue;
        // Path and inherited globals are copied into the new level before the push, which may move
        // the existing levels. `command` stays valid because it refers to the tree and not to
        // `levels_`.
        Level next{&sub, level().path, level().globals, {}, {}, 0};
        next.path.push_back(sub.name);
        levels_.push_back(std::move(next));
        add_globals(levels_.back());
        return;
      }
      std::vector<std::string_view> names;
      for (const Command& sub : command.subcommands)
        names.push_back(sub.name);
      std::optional<std::string> tip;
      if (auto name = similar(word, names)) tip = "a similar subcommand exists: '" + *name + "'";
      fail("unrecognized subcommand '" + word + "'", tip);
    }
    Level& at = level();
    if (at.positional_index >= command.positionals.size()) {
      fail("unexpected argument '" + word + "' found", {});
    }
    const Positional& positional = command.positionals[at.positional_index];
    check_name(positional.is_name, (*raw_)[index],
               "the " + std::string(positional.name) + " argument");
    at.given[std::string(positional.name)].push_back(word);
    // A positional that takes many words keeps its index and absorbs all the rest, so one declared
    // after it would receive nothing.
    if (!positional.many) ++at.positional_index;
  }

  // The command line wins over the environment, and the environment over the defaults. If none has
  // a value, no entry is made in either map, and Matches::get then returns null.
  void resolve(Matches& matches, const Option& option,
               const std::map<std::string, std::vector<std::string>, std::less<>>& given) {
    std::string name(option.name);
    auto found = given.find(name);
    if (found != given.end() && !found->second.empty()) {
      matches.values[name] = found->second;
      matches.sources[name] = ValueSource::CommandLine;
      return;
    }
    if (!option.env.empty()) {
      // Being present in the environment map is what counts, so a variable set to an empty text
      // still overrides the defaults.
      auto variable = env_.find(option.env);
      if (variable != env_.end()) {
        // The error names the variable and not the option, since that is where the user must
        // correct the bytes.
        check_name(option.is_name, variable->second, std::string(option.env));
        matches.values[name] = {x::utf::utf8_lossy(variable->second)};
        matches.sources[name] = ValueSource::Environment;
        return;
      }
    }
    if (!option.defaults.empty()) {
      std::vector<std::string> defaults(option.defaults.begin(), option.defaults.end());
      matches.values[name] = std::move(defaults);
      matches.sources[name] = ValueSource::Default;
    }
  }

  // Recurses from the root to the deepest level, nesting each result in its parent. It runs after
  // the walk because a global option may be given after the subcommand yet must also appear in the
  // results above.
  Matches build(std::size_t index) {
    const Level& at = levels_[index];
    Matches matches;
    matches.flags = at.flags;
    for (const Option& option : at.command->options) {
      // Global options are skipped here because `at.globals` already includes those declared at
      // this level.
      if (!option.global) resolve(matches, option, at.given);
    }
    for (const Option* option : at.globals)
      resolve(matches, *option, global_given_);
    for (const Positional& positional : at.command->positionals) {
      auto found = at.given.find(positional.name);
      // A positional that was not given simply has no entry; it is not an error at this point.
      if (found == at.given.end()) continue;
      matches.values[std::string(positional.name)] = found->second;
      matches.sources[std::string(positional.name)] = ValueSource::CommandLine;
    }
    if (index + 1 < levels_.size()) {
      matches.subcommand_name = std::string(levels_[index + 1].command->name);
      matches.subcommand = std::make_shared<Matches>(build(index + 1));
    }
    return matches;
  }

  const Command& root_;
  const Environment& env_;
  const std::vector<std::string>* raw_ = nullptr;
  std::vector<Level> levels_;
  std::map<std::string, std::vector<std::string>, std::less<>> global_given_;
};

struct HelpRow {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  // The width is measured per section, so each section aligns on its own. With a widest entry of
  // 27 characters, "-h, --help" (10) is followed by 27 - 10 + 2 = 19 spaces.
  std::size_t width = 0;
  for (const HelpRow& row : rows)
    width = std::max(width, row.left.size());
  out += "\n";
  out += heading;
  out += "\n";
  for (const HelpRow& row : rows) {
    out += "  ";
    out += row.left;
    if (!row.right.empty()) {
      out.append(width - row.left.size() + 2, ' ');
      out += row.right;
    }
    out += "\n";
  }
}

// Joins the parts with single spaces and adds none in front when there is no help text, giving for
// example "[env: HALYARD_THINKING] [default: high]" after any description.
std::string option_help(const Option& option) {
  std::string text(option.help);
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (!option.env.empty()) add("[env: " + std::string(option.env) + "]");
  if (!option.defaults.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < option.defaults.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += option.defaults[i];
    }
    add("[default: " + joined + "]");
  }
  return text;
}

}  // namespace

// Throws HelpRequested for a help request, UsageError for a wrong command line and x::Failure for
// a name that is not valid UTF-8. The argument list and environment are needed only during the
// call, since the values in the result are copies.
Matches parse(const Command& root, const std::vector<std::string>& args, const Environment& env) {
  return Parser(root, env).run(args);
}

std::string help_text(const Command& root, const std::vector<std::string_view>& path) {
  const Command* command = &root;
  std::vector<const Option*> globals;
  auto collect_globals = [&globals](const Command& at) {
    for (const Option& option : at.options) {
      if (option.global) globals.push_back(&option);
    }
  };
  collect_globals(root);
  // Starts at 1 because the first path element is the root itself. Global options are gathered on
  // the way down, so a subcommand's help also shows those it inherits.
  for (std::size_t i = 1; i < path.size(); ++i) {
    for (const Command& sub : command->subcommands) {
      if (sub.name == path[i]) {
        command = &sub;
        break;
      }
    }
    // Tests the name again because a path element that matches no subcommand leaves `command`
    // unchanged, and its globals would otherwise be listed twice.
    if (command->name == path[i]) collect_globals(*command);
  }

  std::string out;
  if (!command->about.empty()) {
    out += command->about;
    out += "\n\n";
  }
  if (!command->details.empty()) {
    out += command->details;
    out += "\n\n";
  }
  out += "Usage:";
  for (std::string_view name : path) {
    out += ' ';
    out += name;
  }
  out += " [OPTIONS]";
  for (const Positional& positional : command->positionals) {
    out += ' ';
    out += positional_display(positional);
  }
  if (!command->subcommands.empty()) {
    out += command->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  out += "\n";

  std::vector<HelpRow> arguments;
  for (const Positional& positional : command->positionals) {
    arguments.push_back({positional_display(positional), std::string(positional.help)});
  }
  append_rows(out, "Arguments:", arguments);

  std::vector<HelpRow> options;
  for (const Flag& flag : command->flags) {
    // The four spaces take the place of "-h, ", so all long names start in the same column.
    options.push_back({"    --" + std::string(flag.name), std::string(flag.help)});
  }
  for (const Option& option : command->options) {
    // Globals of this command are already in the collected list and are added by the next loop.
    if (!option.hidden && !option.global) {
      options.push_back({"    " + option_display(option), option_help(option)});
    }
  }
  for (const Option* option : globals) {
    if (!option->hidden)
      options.push_back({"    " + option_display(*option), option_help(*option)});
  }
  options.push_back({"-h, --help", "Show help information."});
  append_rows(out, "Options:", options);

  std::vector<HelpRow> commands;
  for (const Command& sub : command->subcommands) {
    commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  append_rows(out, "Commands:", commands);
  return out;
}

}  // namespace cli

#include "x/git_config.h"

#include <algorithm>

namespace x::git_config {

namespace {

// Which keys of a section a rule covers: "section.variable" only, "section.<name>.variable"
// only, or both.
enum class Subsection { None, Any, Either };

struct Rule {
  std::string_view section;
  Subsection subsection;
  std::string_view variable;  // empty: every variable of the section
  // The harmless value given in its place; none when "-c" cannot override the key.
  std::optional<std::string_view> neutral;
  // Only a value that begins so names a program (submodule.<name>.update: "!command").
  std::string_view value_prefix = {};
  // Only this subsection, when given.
  std::string_view only_subsection = {};
};

constexpr std::string_view kNothing = "";
// An editor of ":" is git's own "leave the text as it is".
constexpr std::string_view kNoEditor = ":";
// The text merge git does itself when no driver is named.
constexpr std::string_view kTextMerge = "git merge-file --marker-size=%L %A %O %B";

const Rule kRules[] = {
    {"core", Subsection::None, "editor", kNoEditor},
    {"sequence", Subsection::None, "editor", kNoEditor},
    {"core", Subsection::None, "pager", "cat"},
    {"pager", Subsection::None, "", "false"},
    {"core", Subsection::None, "askpass", kNothing},
    {"core", Subsection::None, "sshcommand", "ssh"},
    // An empty helper clears the list; the user's own helpers follow it again.
    {"credential", Subsection::Either, "helper", kNothing},
    {"gpg", Subsection::None, "program", "gpg"},
    {"gpg", Subsection::Any, "program", "gpgsm", {}, "x509"},
    {"gpg", Subsection::Any, "program", "ssh-keygen", {}, "ssh"},
    {"gpg", Subsection::Any, "program", "gpg"},
    {"filter", Subsection::Any, "clean", kNothing},
    {"filter", Subsection::Any, "smudge", kNothing},
    {"filter", Subsection::Any, "process", kNothing},
    // A textconv of `cat` shows the file as it is.
    {"diff", Subsection::Any, "textconv", "cat"},
    {"diff", Subsection::Any, "command", kNothing},
    {"diff", Subsection::None, "external", kNothing},
    {"merge", Subsection::Any, "driver", kTextMerge},
    {"submodule", Subsection::Any, "update", "checkout", "!"},
    // The first value of these wins (of core.gitProxy the first that matches), so one given
    // with "-c" comes too late.
    {"remote", Subsection::Any, "uploadpack", std::nullopt},
    {"remote", Subsection::Any, "receivepack", std::nullopt},
    {"core", Subsection::None, "gitproxy", std::nullopt},
    {"core", Subsection::None, "alternaterefscommand", std::nullopt},
    {"gpg", Subsection::Any, "defaultkeycommand", std::nullopt},
    {"trailer", Subsection::Any, "command", std::nullopt},
    {"trailer", Subsection::Any, "cmd", std::nullopt},
    // `git help` (and `git --help`) starts the viewer and browser these name.
    {"help", Subsection::None, "format", std::nullopt},
    {"help", Subsection::None, "browser", std::nullopt},
    {"web", Subsection::None, "browser", std::nullopt},
    {"man", Subsection::None, "viewer", std::nullopt},
    {"man", Subsection::Any, "cmd", std::nullopt},
    {"man", Subsection::Any, "path", std::nullopt},
    {"browser", Subsection::Any, "cmd", std::nullopt},
    {"browser", Subsection::Any, "path", std::nullopt},
};

struct Key {
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view variable;
};

// Git prints a key as section, optional subsection (which may hold dots) and variable.
std::optional<Key> split_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  Key out{key.substr(0, first), std::nullopt, key.substr(last + 1)};
  if (last != first) out.subsection = key.substr(first + 1, last - first - 1);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

const Rule* rule_of(std::string_view key) {
  const std::optional<Key> parts = split_key(key);
  if (!parts) return nullptr;
  for (const Rule& rule : kRules) {
    if (!equal_ignoring_case(parts->section, rule.section)) continue;
    if (!rule.variable.empty() && !equal_ignoring_case(parts->variable, rule.variable)) continue;
    if (rule.subsection == Subsection::None && parts->subsection) continue;
    if (rule.subsection == Subsection::Any && !parts->subsection) continue;
    if (!rule.only_subsection.empty() &&
        !equal_ignoring_case(parts->subsection.value_or(""), rule.only_subsection)) {
      continue;
    }
    return &rule;
  }
  return nullptr;
}

bool names_program_here(const Entry& entry, const Rule& rule) {
  if (rule.value_prefix.empty()) return true;
  return entry.value && entry.value->starts_with(rule.value_prefix);
}

std::string setting(std::string_view key, const std::optional<std::string>& value) {
  std::string out(key);
  if (value) out += "=" + *value;
  return out;
}

}  // namespace

std::vector<Entry> parse_scoped_list(std::string_view listing) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    const std::size_t entry_end = listing.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) break;
    const std::string_view item = listing.substr(scope_end + 1, entry_end - scope_end - 1);
    Entry entry{std::string(listing.substr(at, scope_end - at)), {}, std::nullopt};
    const std::size_t newline = item.find('\n');
    entry.key = std::string(item.substr(0, newline));
    if (newline != std::string_view::npos) entry.value = std::string(item.substr(newline + 1));
    entries.push_back(std::move(entry));
    at = entry_end + 1;
  }
  return entries;
}

bool users_own_scope(std::string_view scope) {
  return scope == "system" || scope == "global";
}

bool names_program(std::string_view key) {
  return rule_of(key) != nullptr;
}

const std::vector<std::string>& fixed_settings() {
  static const std::vector<std::string> settings{"core.fsmonitor=false", "core.hooksPath=/dev/null",
                                                 "protocol.ext.allow=never"};
  return settings;
}

Neutralised neutralise(const std::vector<Entry>& entries) {
  Neutralised out;
  std::vector<std::string_view> done;
  std::vector<std::string> unrestored_filters;
  for (const Entry& entry : entries) {
    if (users_own_scope(entry.scope)) continue;
    const Rule* rule = rule_of(entry.key);
    if (rule == nullptr || !names_program_here(entry, *rule)) continue;
    if (std::find(done.begin(), done.end(), entry.key) != done.end()) continue;
    done.push_back(entry.key);
    // "-c" splits its argument at the first "=": a key holding one cannot be given that way.
    const bool expressible = entry.key.find_first_of("=\n") == std::string::npos;
    if (!rule->neutral || !expressible) {
      out.refused_key = entry.key;
      out.settings.clear();
      return out;
    }
    out.settings.push_back(entry.key + "=" + std::string(*rule->neutral));
    bool restored = false;
    for (const Entry& own : entries) {
      if (!users_own_scope(own.scope) || own.key != entry.key) continue;
      out.settings.push_back(setting(own.key, own.value));
      restored = true;
    }
    // A filter marked required fails every command that needs it once its program is gone.
    if (rule->section == "filter" && !restored) {
      const std::string name = entry.key.substr(0, entry.key.rfind('.'));
      if (std::find(unrestored_filters.begin(), unrestored_filters.end(), name) ==
          unrestored_filters.end()) {
        unrestored_filters.push_back(name);
      }
    }
  }
  for (const std::string& filter : unrestored_filters)
    out.settings.push_back(filter + ".required=false");
  return out;
}

}  // namespace x::git_config

/*
 * Parses the text of a sandbox profile, a series of s-expressions, into ProfileRule values in the
 * order written, and can collect the covered trees and mount facts the profile carries.
 * parse_profile hands the text to parse_rules, which pulls forms from a Reader and passes them to
 * the functions that know each shape. The version form must come first and the default form before
 * the first rule. The accepted language is narrow on purpose: a form outside it raises
 * ProfileSyntaxError, so no rule is dropped silently.
 */
#include "agent_tool/internal/sandbox/profile_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_covers.h"

namespace agent_tool::internal::sandbox {

namespace {

// An s-expression: an atom, a string, or a list.
struct Expression {
  // Atoms and strings use `text`, lists use `items`. The two kinds of text are kept apart so that
  // a quoted word can't pass for a keyword.
  enum class Kind { Atom, String, List } kind = Kind::Atom;
  std::string text;
  std::vector<Expression> items;
};

// A cursor over the profile: `at_` is the offset of the next unread byte, and each read leaves it
// just past what was taken. It holds only a view, so the text must outlive the reader and the
// paths next_plain_cover hands out.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next form where it is (NAME "PATH") just so, NAME one of the two that name a covered
  // tree and PATH absolute without an escape, taken at once: a profile names thousands of them.
  // False, with nothing read, for any other form, which next_top_level reads as usual.
  bool next_plain_cover(bool& unmoved, std::string_view& path) {
    // Blanks are skipped even when the answer is false, which does no harm, as next_top_level
    // skips them too.
    skip_space();
    constexpr std::string_view covered_head = "(covered \"";
    constexpr std::string_view unmoved_head = "(unmoved \"";
    // Equal lengths let one offset find the path's first byte for both heads.
    static_assert(covered_head.size() == unmoved_head.size());
    constexpr size_t open = covered_head.size();
    const std::string_view rest = text_.substr(std::min(at_, text_.size()));
    if (rest.size() <= open || rest[open] != '/') return false;
    const std::string_view head = rest.substr(0, open);
    if (head != covered_head && head != unmoved_head) return false;
    // memchr looks at many bytes at a time: a path's bytes are most of a profile.
    const char* const from = rest.data() + open;
    const void* quote = ::memchr(from, '"', rest.size() - open);
    if (quote == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(quote) - rest.data());
    // A backslash before the quote may mean the quote is escaped and doesn't end the path, so such
    // a form is left to read_string.
    if (end + 1 >= rest.size() || rest[end + 1] != ')' ||
        ::memchr(from, '\\', end - open) != nullptr)
      return false;
    unmoved = head == unmoved_head;
    path = rest.substr(open, end - open);
    // Past the quote and the bracket. For (covered "/a") the path starts at 10 and the quote is at
    // 12, so the path is 2 bytes long and the cursor moves by 14, the length of the form.
    at_ += end + 2;
    return true;
  }

  // How many lines are left: the forms of a profile go one a line, so that the trees read can be
  // held without regrowth.
  size_t lines_left() const {
    // Counts the newlines left and adds one for a last line without its own. The result only sizes
    // a reservation, so a count that is too high or too low costs memory or a regrowth, never
    // correctness.
    size_t lines = 0;
    for (size_t at = at_; at < text_.size(); ++lines) {
      const void* newline = ::memchr(text_.data() + at, '\n', text_.size() - at);
      if (newline == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
    }
    return lines + 1;
  }

  // None means the text is used up. At the top level only lists are allowed, so a stray atom,
  // string or closing bracket fails here.
  std::optional<Expression> next_top_level() {
    skip_space();
    if (at_ >= text_.size()) return std::nullopt;
    if (text_[at_] != '(') fail("expected \"(\"");
    return read();
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // The offset is where the cursor stands when the problem is noticed, so code that has read
    // past the culprit should step back first, as read_string does.
    throw ProfileSyntaxError("profile: " + what + " at offset " + std::to_string(at_));
  }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }

  // Reads one expression of any kind, calling itself for the items of a list, and leaves the
  // cursor right after it.
  Expression read() {
    skip_space();
    if (at_ >= text_.size()) fail("unexpected end");
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      Expression list{Expression::Kind::List, {}, {}};
      while (true) {
        skip_space();
        // Checked before each item, so a list cut off by the end of the text is reported as
        // unclosed and not as a plain unexpected end.
        if (at_ >= text_.size()) fail("unclosed \"(\"");
        if (text_[at_] == ')') {
          ++at_;
          return list;
        }
        list.items.push_back(read());
      }
    }
    if (c == ')') fail("unexpected \")\"");
    if (c == '"') return read_string();
    const size_t start = at_;
    // Takes at least one byte: blanks, brackets and quotes have been dealt with above, so the loop
    // in a list makes progress with each item.
    while (at_ < text_.size() && !ends_atom(text_[at_]))
      ++at_;
    return Expression{Expression::Kind::Atom, std::string(text_.substr(start, at_ - start)), {}};
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. The value is
  // built from plain runs and decoded escapes in turn: for "a\tb" it takes "a", then a tab, then
  // "b".
  Expression read_string() {
    ++at_;
    std::string value;
    while (true) {
      // The plain run up to the next quote or escape, at once: a profile names thousands of paths
      // (a set of characters to find_first_of costs a search of the set for every byte).
      size_t plain = at_;
      while (plain < text_.size() && text_[plain] != '"' && text_[plain] != '\\')
        ++plain;
      value.append(text_, at_, plain - at_);
      at_ = plain;
      if (at_ >= text_.size()) fail("unclosed string");
      const char c = text_[at_++];
      if (c == '"') break;
      // The text ended right after a backslash.
      if (at_ >= text_.size()) fail("unclosed string");
      const char escaped = text_[at_++];
      switch (escaped) {
        case 't':
          value += '\t';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case '"':
        case '\\':
          value += escaped;
          break;
        default:
          // Steps back onto the unknown character so that the reported offset points at it.
          --at_;
          fail("unsupported escape in a string");
      }
    }
    return Expression{Expression::Kind::String, std::move(value), {}};
  }

  // The blanks here must be the ones skip_space passes over. A blank that ended an atom but wasn't
  // skipped would make read return an empty atom without moving, and the loop over a list would
  // never end.
  static bool ends_atom(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == '"';
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Matches bare words only, so ("version" 1) is not taken for a version form.
bool is_atom(const Expression& e, std::string_view text) {
  return e.kind == Expression::Kind::Atom && e.text == text;
}

// The characters that must be escaped inside a regex root; regex_root also refuses a backslash
// before any other character.
std::string_view regex_metacharacters() {
  return "$()*+./?[\\]^{|}";
}

// The root of a regex "^" + escaped root + tail, or nothing when the text has another form.
std::optional<std::string> regex_root(std::string_view regex, std::string_view tail) {
  // The size check keeps the leading "^" and the tail from overlapping in a short text, which
  // would make the length computed next wrap around.
  if (!regex.starts_with('^') || !regex.ends_with(tail) || regex.size() < 1 + tail.size())
    return std::nullopt;
  const std::string_view escaped = regex.substr(1, regex.size() - 1 - tail.size());
  std::string root;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    const bool meta = regex_metacharacters().find(c) != std::string_view::npos;
    if (c == '\\') {
      // "\." is accepted and gives ".", but "\d" is refused: it stands for a class of characters
      // and not for one character of a path.
      if (i + 1 >= escaped.size() ||
          regex_metacharacters().find(escaped[i + 1]) == std::string_view::npos)
        return std::nullopt;
      root += escaped[++i];
    } else if (meta) {
      // A bare metacharacter means the text between "^" and the tail is a pattern, not one fixed
      // path.
      return std::nullopt;
    } else {
      root += c;
    }
  }
  // An empty root names no path, so it counts as another form.
  if (root.empty()) return std::nullopt;
  return root;
}

// (deny file-write-create (subpath "PATH") (require-not (vnode-type REGULAR-FILE DIRECTORY)))
ProfileRule special_files_rule(const Expression& form) {
  const auto is_list_of = [](const Expression& e, size_t size, std::string_view head) {
    return e.kind == Expression::Kind::List && e.items.size() == size && is_atom(e.items[0], head);
  };
  // The order of the tests matters: each list's size is checked before its items are indexed, and
  // the chain stops at the first mismatch.
  const bool plain_only = form.items.size() == 4 && is_atom(form.items[0], "deny") &&
                          is_list_of(form.items[2], 2, "subpath") &&
                          form.items[2].items[1].kind == Expression::Kind::String &&
                          is_list_of(form.items[3], 2, "require-not") &&
                          is_list_of(form.items[3].items[1], 3, "vnode-type") &&
                          is_atom(form.items[3].items[1].items[1], "REGULAR-FILE") &&
                          is_atom(form.items[3].items[1].items[2], "DIRECTORY");
  if (!plain_only)
    throw ProfileSyntaxError(
        "profile: file-write-create is only denied for all but regular files and directories");
  const std::string& path = form.items[2].items[1].text;
  if (!path.starts_with('/')) throw ProfileSyntaxError("profile: subpath needs an absolute path");
  return ProfileRule{RuleAction::Deny, RuleFilter::SpecialFiles, path};
}

// (deny file-read* (subpath "PATH"))
ProfileRule unreadable_rule(const Expression& form) {
  // Sizes and kinds are tested before the items they guard, so a short or malformed form ends in
  // the error below and not in a read past the items.
  const bool subpath_only = form.items.size() == 3 && is_atom(form.items[0], "deny") &&
                            form.items[2].kind == Expression::Kind::List &&
                            form.items[2].items.size() == 2 &&
                            is_atom(form.items[2].items[0], "subpath") &&
                            form.items[2].items[1].kind == Expression::Kind::String;
  if (!subpath_only)
    throw ProfileSyntaxError("profile: file-read* is only denied, and only for a subpath");
  const std::string& path = form.items[2].items[1].text;
  if (!path.starts_with('/')) throw ProfileSyntaxError("profile: subpath needs an absolute path");
  return ProfileRule{RuleAction::Deny, RuleFilter::Unreadable, path};
}

// Turns an allow or deny form into a rule, choosing by the operation in second place. Creation and
// read rules each have one fixed shape and their own function; what remains must be a file-write*
// rule with a single filter.
ProfileRule file_rule(const Expression& form) {
  if (form.items.size() >= 2 && is_atom(form.items[1], "file-write-create"))
    return special_files_rule(form);
  if (form.items.size() >= 2 && is_atom(form.items[1], "file-read*")) return unreadable_rule(form);
  // (allow|deny file-write* (FILTER "ARGUMENT"))
  if (form.items.size() != 3 || !is_atom(form.items[1], "file-write*"))
    throw ProfileSyntaxError("profile: only file-write* and file-read* rules are supported");
  ProfileRule rule;
  // parse_rules lets only allow and deny forms through to here, so anything but allow is a denial.
  rule.action = is_atom(form.items[0], "allow") ? RuleAction::Allow : RuleAction::Deny;
  const Expression& filter = form.items[2];
  if (filter.kind != Expression::Kind::List || filter.items.size() != 2 ||
      filter.items[0].kind != Expression::Kind::Atom ||
      filter.items[1].kind != Expression::Kind::String)
    throw ProfileSyntaxError("profile: a filter is (subpath|literal|regex \"...\")");
  const std::string& name = filter.items[0].text;
  const std::string& argument = filter.items[1].text;
  if (name == "subpath" || name == "literal") {
    // Rule paths are later compared with absolute ones by climbing from parent to parent up to
    // "/", so a relative path is refused at the start.
    if (!argument.starts_with('/'))
      throw ProfileSyntaxError("profile: " + name + " needs an absolute path");
    rule.filter = name == "subpath" ? RuleFilter::Subpath : RuleFilter::Literal;
    rule.path = argument;
    return rule;
  }
  if (name != "regex") throw ProfileSyntaxError("profile: unsupported filter " + name);
  // Only the two regexes of the source-write profile: each is its root plus a fixed tail.
  const std::string probe_root = "/";
  // Builds the regex for the root "/" and cuts off its first three characters, the "^" and the
  // escaped slash, which leaves the fixed tail. Taking the tail from the function that makes the
  // regex keeps the parser in step with it.
  const std::string source_tail = source_write_regex(probe_root).substr(3);
  const std::string build_tail = source_write_build_carveout_regex(probe_root).substr(3);
  // regex_root gives a value only when everything before the tail is a plain escaped path, so a
  // regex that merely ends the same way is still refused.
  if (std::optional<std::string> root = regex_root(argument, source_tail)) {
    rule.filter = RuleFilter::SourceNames;
    rule.path = std::move(*root);
  } else if (std::optional<std::string> build_root = regex_root(argument, build_tail)) {
    rule.filter = RuleFilter::BuildTrees;
    rule.path = std::move(*build_root);
  } else {
    throw ProfileSyntaxError("profile: unsupported regex");
  }
  // The root has been unescaped by now, so this tests the path itself and not its regex spelling.
  if (!rule.path.starts_with('/'))
    throw ProfileSyntaxError("profile: a regex root must be an absolute path");
  return rule;
}

// Skips the head of the form, so the caller must have made sure that the form has at least one
// item.
bool all_strings(const Expression& form) {
  return std::all_of(form.items.begin() + 1, form.items.end(),
                     [](const Expression& e) { return e.kind == Expression::Kind::String; });
}

// The decimal number `text`; none for anything else or one past 64 bits.
std::optional<uint64_t> number_of(const std::string& text) {
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars takes no leading blank or sign for an unsigned number and reports overflow as an
  // error; the end check refuses trailing text, as in "12x".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// (kept-covers "ID" "MOUNTS" "DEVICE"...), (covered "PATH") or (unmoved "PATH") into `kept`;
// false for any other form.
bool read_kept_covers(Expression& form, KeptCoverViews& kept) {
  // The head is read next, so an empty list has to leave first; parse_rules then reports it as
  // unsupported.
  if (form.items.empty()) return false;
  const bool unmoved = is_atom(form.items[0], "unmoved");
  if (unmoved || is_atom(form.items[0], "covered")) {
    if (form.items.size() != 2 || !all_strings(form) || !form.items[1].text.starts_with('/'))
      throw ProfileSyntaxError(
          "profile: a covered tree is (covered \"/PATH\") or (unmoved \"/PATH\")");
    // The form isn't used again after a true result, so its text can be moved out. The tree is
    // then taken from the stored string, as the form itself is about to go.
    kept.unescaped.push_back(std::move(form.items[1].text));
    kept.trees.push_back(kept.unescaped.back());
    // `trees` and `unmoved` run side by side: the flag at an index belongs to the tree at that
    // index, so both must grow together.
    kept.unmoved.push_back(unmoved);
    return true;
  }
  if (!is_atom(form.items[0], "kept-covers")) return false;
  // Settles that both numbers are present before they are read; the list of devices after them may
  // be empty.
  const bool named = form.items.size() >= 3 && all_strings(form);
  const std::optional<uint64_t> id = named ? number_of(form.items[1].text) : std::nullopt;
  const std::optional<uint64_t> mounts = named ? number_of(form.items[2].text) : std::nullopt;
  // An ID of zero is refused because zero in namespace_id means that no such form has been read,
  // and that is also how a second one is noticed.
  if (!id || *id == 0 || !mounts || kept.namespace_id != 0)
    throw ProfileSyntaxError(
        "profile: kept covers are (kept-covers \"ID\" \"MOUNTS\" \"DEVICE\"...), once");
  kept.namespace_id = *id;
  kept.mounts = *mounts;
  for (size_t i = 3; i < form.items.size(); ++i)
    kept.devices.push_back(form.items[i].text);
  return true;
}

}  // namespace

// "/a/b" gives "/a", and "/a" gives "/". The parent of "/" is "/" again, so a loop that climbs
// with this must test for "/" to end.
std::string_view parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                       : path.substr(0, slash);
}

namespace {

// Reads the whole profile in one pass. With no `kept`, the forms about covers aren't recognised
// and fail as unsupported.
std::vector<ProfileRule> parse_rules(std::string_view text, KeptCoverViews* kept) {
  Reader reader(text);
  std::vector<ProfileRule> rules;
  bool versioned = false;
  bool allow_default = false;
  if (kept != nullptr) {
    const size_t lines = reader.lines_left();
    kept->trees.reserve(kept->trees.size() + lines);
    kept->unmoved.reserve(kept->unmoved.size() + lines);
  }
  while (true) {
    bool unmoved = false;
    std::string_view tree;
    // The quick path is open only after the version form, so a cover placed before it still
    // reaches the ordering error below. Forms it declines go through the full reader with the same
    // outcome.
    if (versioned && kept != nullptr && reader.next_plain_cover(unmoved, tree)) {
      kept->trees.push_back(tree);
      kept->unmoved.push_back(unmoved);
      continue;
    }
    std::optional<Expression> form = reader.next_top_level();
    if (!form) break;
    const auto& items = form->items;
    if (items.size() == 2 && is_atom(items[0], "version") && is_atom(items[1], "1")) {
      // A second version form is refused, whatever stands between the two.
      if (versioned || allow_default || !rules.empty())
        throw ProfileSyntaxError("profile: (version 1) must come first, once");
      versioned = true;
      continue;
    }
    if (!versioned) throw ProfileSyntaxError("profile: (version 1) must come first");
    // Tried before the checks on the default form, so covers may stand on either side of (allow
    // default) and between rules.
    if (kept != nullptr && read_kept_covers(*form, *kept)) continue;
    if (items.size() == 2 && is_atom(items[0], "allow") && is_atom(items[1], "default")) {
      if (allow_default || !rules.empty())
        throw ProfileSyntaxError("profile: (allow default) must precede the rules, once");
      allow_default = true;
      continue;
    }
    if (items.empty() || !(is_atom(items[0], "allow") || is_atom(items[0], "deny")))
      throw ProfileSyntaxError("profile: unsupported form");
    // A rule before (allow default) is refused, so the rules collected are exceptions to a default
    // already stated.
    if (!allow_default)
      throw ProfileSyntaxError("profile: only profiles that allow by default are supported");
    rules.push_back(file_rule(*form));
  }
  // Also the result for an empty text, which ends the loop at once.
  if (!versioned) throw ProfileSyntaxError("profile: (version 1) is missing");
  if (!allow_default) throw ProfileSyntaxError("profile: (allow default) is missing");
  return rules;
}

}  // namespace

// Parses into views first and copies the covers into `kept` only when the whole text has been
// read, so a syntax error leaves `kept` as it was. New covers are added after those it already
// holds.
std::vector<ProfileRule> parse_profile(std::string_view text, KeptCovers* kept) {
  if (kept == nullptr) return parse_rules(text, nullptr);
  KeptCoverViews views;
  // Carries over the ID already in `kept`, so a kept-covers form is also refused when an earlier
  // parse has filled it in.
  views.namespace_id = kept->namespace_id;
  views.mounts = kept->mounts;
  std::vector<ProfileRule> rules = parse_rules(text, &views);
  kept->namespace_id = views.namespace_id;
  kept->mounts = views.mounts;
  kept->devices.insert(kept->devices.end(), std::make_move_iterator(views.devices.begin()),
                       std::make_move_iterator(views.devices.end()));
  kept->trees.insert(kept->trees.end(), views.trees.begin(), views.trees.end());
  kept->unmoved.insert(kept->unmoved.end(), views.unmoved.begin(), views.unmoved.end());
  return rules;
}

// Writes into `kept` while parsing, so a syntax error can leave part of the covers there. Plain
// paths are handed over as views into `text`, which has to stay alive and unchanged while they are
// used.
std::vector<ProfileRule> parse_profile(std::string_view text, KeptCoverViews& kept) {
  return parse_rules(text, &kept);
}

}  // namespace agent_tool::internal::sandbox

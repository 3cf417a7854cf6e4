#include "x/words.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace x::words {

namespace {

constexpr std::string_view failed_marker = " FAILED: ";

// A literal of the debug form (x::text::debug_quoted) opening at `text[at]`: its text, and where
// it ends past its closing quote.
struct Literal {
  std::string text;
  std::size_t end = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Literal> literal_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  Literal literal;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      literal.end = i + 1;
      return literal;
    }
    if (c != '\\' || i + 1 == text.size()) {
      literal.text += c;
      continue;
    }
    const char escaped = text[++i];
    switch (escaped) {
      case 'n':
        literal.text += '\n';
        break;
      case 'r':
        literal.text += '\r';
        break;
      case 't':
        literal.text += '\t';
        break;
      case 'b':
        literal.text += '\b';
        break;
      case 'u':
        // \u{hh}: a control below U+0020.
        if (i + 4 < text.size() && text[i + 1] == '{' && text[i + 4] == '}' &&
            hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
          literal.text += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
          i += 4;
        } else {
          literal.text += "\\u";
        }
        break;
      default:
        literal.text += escaped;
    }
  }
  return std::nullopt;
}

// What a failed call of the runtime was doing, from the name its context gives it ("@fs.open()",
// "@fs.File::size()"), as the verb of "cannot <verb> <path>".
std::string verb_of(std::string_view operation) {
  struct Verb {
    std::string_view name;
    std::string_view verb;
  };
  static constexpr Verb verbs[] = {
      {"open", "open"},
      {"read_file", "read"},
      {"read", "read"},
      {"write_file", "write"},
      {"write", "write"},
      {"write_at", "write"},
      {"readdir", "list"},
      {"walk", "list"},
      {"mkdir", "create"},
      {"rename", "rename"},
      {"remove", "remove"},
      {"rmdir", "remove"},
      {"kind", "look at"},
      {"stat", "look at"},
      {"exists", "look at"},
      {"mtime", "look at"},
      {"size", "look at"},
      {"realpath", "resolve"},
      {"chmod", "change the modes of"},
      {"copy_file", "copy"},
      {"truncate", "truncate"},
      {"spawn", "start"},
      {"spawn_orphan", "start"},
      {"run", "start"},
      {"lock", "lock"},
      {"try_lock", "lock"},
      {"sync", "sync"},
      {"connect", "connect to"},
      {"connect_to_host", "connect to"},
  };
  std::string_view name = operation;
  if (name.ends_with("()")) name.remove_suffix(2);
  const std::size_t dot = name.find_last_of(".:");
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  for (const Verb& verb : verbs) {
    if (verb.name == name) return std::string(verb.verb);
  }
  std::string spoken(name);
  for (char& c : spoken) {
    if (c == '_') c = ' ';
  }
  return spoken;
}

std::string words_of_text(std::string_view text);

// The words of an OSError's inner text, "<context>: <message>": "cannot <verb> <path> (<message>)"
// where the context names a call of the runtime and a path, "cannot <verb>: <message>" where it
// names only the call, and the inner text itself otherwise.
std::string os_error_words(std::string_view inner) {
  if (!inner.starts_with('@')) return std::string(inner);
  const std::size_t call_end = inner.find("()");
  if (call_end == std::string_view::npos) return std::string(inner);
  const std::string verb = verb_of(inner.substr(0, call_end + 2));
  std::string_view rest = inner.substr(call_end + 2);
  if (!rest.starts_with(": ")) return std::string(inner);
  std::optional<Literal> path = literal_at(rest, 2);
  if (!path) return "cannot " + verb + ": " + std::string(rest.substr(2));
  std::string named = path->text;
  rest.remove_prefix(path->end);
  if (rest.starts_with(" => ")) {
    if (std::optional<Literal> to = literal_at(rest, 4)) {
      named += " to " + to->text;
      rest.remove_prefix(to->end);
    }
  }
  if (!rest.starts_with(": ")) return std::string(inner);
  return "cannot " + verb + " " + named + " (" + std::string(rest.substr(2)) + ")";
}

// The message of a failure's text without the site that raised it ("<site> FAILED: <message>").
std::string failure_words(std::string_view text) {
  const std::size_t marker = text.find(failed_marker);
  if (marker != std::string_view::npos) text.remove_prefix(marker + failed_marker.size());
  return words_of_text(text);
}

// Where the parenthesis opened just before `from` closes, or the end of the text.
std::size_t closing_parenthesis(std::string_view text, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return text.size();
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One raw form starting at `text[at]`: its words and its end; none where no form starts there.
struct Form {
  std::string words;
  std::size_t end = 0;
};

std::optional<Form> form_at(std::string_view text, std::size_t at) {
  if (at > 0 && is_name_character(text[at - 1])) return std::nullopt;
  const std::string_view here = text.substr(at);
  for (std::string_view opener : {"OSError(", "<@os_error.OSError: "}) {
    if (!here.starts_with(opener)) continue;
    std::optional<Literal> inner = literal_at(text, at + opener.size());
    const char closer = opener.front() == '<' ? '>' : ')';
    if (!inner || inner->end >= text.size() || text[inner->end] != closer) return std::nullopt;
    return Form{words_of_text(os_error_words(inner->text)), inner->end + 1};
  }
  constexpr std::string_view failure = "Failure(";
  if (!here.starts_with(failure)) return std::nullopt;
  const std::size_t open = at + failure.size();
  if (std::optional<Literal> inner = literal_at(text, open)) {
    if (inner->end < text.size() && text[inner->end] == ')') {
      return Form{failure_words(inner->text), inner->end + 1};
    }
    return std::nullopt;
  }
  const std::size_t close = closing_parenthesis(text, open);
  const std::string_view inner = text.substr(open, close - open);
  return Form{failure_words(inner), close < text.size() ? close + 1 : close};
}

std::string words_of_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = text.find_first_of("OF<", at);
    if (next == std::string_view::npos) break;
    out.append(text.substr(at, next - at));
    if (std::optional<Form> form = form_at(text, next)) {
      out += form->words;
      at = form->end;
    } else {
      out += text[next];
      at = next + 1;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

std::string in_words(std::string_view text) {
  return words_of_text(text);
}

}  // namespace x::words

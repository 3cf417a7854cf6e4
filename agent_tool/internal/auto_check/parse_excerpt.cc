/*
 * Formats parse errors for display: a head of path, location and message, then an indented
 * excerpt. format_parse_gate_errors() uses the context an error brings along, and otherwise cuts
 * numbered lines out of the content around the location. loc_line_span() reads the line range from
 * the location text, and a location it cannot read leaves the head without an excerpt.
 */
#include "agent_tool/internal/auto_check/parse_excerpt.h"

#include <algorithm>
#include <cstdint>

namespace agent_tool::internal::auto_check {

namespace {

// Errors past this number are left out, and nothing in the result says so.
constexpr size_t kShownErrors = 5;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a digit run, none past the 32-bit range.
std::optional<int32_t> number_of(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Checking after every digit keeps the 64-bit value from overflowing however long the run is:
    // 2147483647 passes, 2147483648 gives nothing.
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// Always returns at least one piece, and a text ending in the separator yields a final empty one:
// "a\n" gives "a" and "". The pieces are copies, so they may outlive the text.
std::vector<std::string> split_owned(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // An empty separator would match at the same place forever, so it yields the whole rest as one
    // piece.
    if (at == std::string_view::npos || separator.empty()) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Scans the location once and keeps only line numbers. "3:4-5:6" and "3-5" both give 3 to 5, and
// "3:4" gives 3 to 3. Text that does not start with a digit gives nothing.
std::optional<std::pair<int32_t, int32_t>> loc_line_span(std::string_view loc) {
  enum class State { Start, N1, C1, D, N2, J, C2 };
  State state = State::Start;
  size_t first_end = 0, second_start = 0, second_end = 0;
  for (size_t i = 0; i < loc.size(); ++i) {
    const char c = loc[i];
    const bool digit = is_digit(c);
    switch (state) {
      case State::Start:
        if (!digit) return std::nullopt;
        state = State::N1;
        break;
      case State::N1:
        if (digit) break;
        first_end = i;
        if (c == ':') {
          state = State::C1;
        } else if (c == '-') {
          state = State::D;
          second_start = i + 1;
        } else {
          return std::nullopt;
        }
        break;
      case State::C1:
        if (c == '-') {
          state = State::D;
          second_start = i + 1;
        }
        break;
      case State::D:
        state = digit ? State::N2 : State::J;
        break;
      case State::N2:
        if (digit) break;
        second_end = i;
        state = c == ':' ? State::C2 : State::J;
        break;
      case State::J:
      case State::C2:
        break;
    }
  }
  if (state == State::Start) return std::nullopt;
  // A number that runs to the end of the text has met no terminator, so its end is set here.
  if (state == State::N1) first_end = loc.size();
  if (state == State::N2) second_end = loc.size();
  std::optional<int32_t> start = number_of(loc.substr(0, first_end));
  if (!start) return std::nullopt;
  if (state != State::N2 && state != State::C2) return std::pair{*start, *start};
  std::optional<int32_t> end = number_of(loc.substr(second_start, second_end - second_start));
  if (!end) return std::nullopt;
  // A range written backwards shrinks to its first line: "5-3" gives 5 to 5.
  return std::pair{*start, std::max(*start, *end)};
}

std::string excerpt_for_loc(const std::vector<std::string>& lines, std::string_view loc) {
  std::optional<std::pair<int32_t, int32_t>> span = loc_line_span(loc);
  if (!span) return "";
  const int64_t count = static_cast<int64_t>(lines.size());
  const int64_t start = span->first;
  // Shows one line before the error for context. An error one line past the end therefore still
  // shows the last line, while one further on shows nothing.
  const int64_t first = std::max<int64_t>(start - 1, 1);
  if (first > count) return "";
  int64_t last = std::min<int64_t>(span->second, start + 3);
  last = std::min(std::max(last, first), count);
  // The last number is the widest, so padding to its width lines up the bars, as with 9 above 10.
  const size_t width = std::to_string(last).size();
  std::string text;
  for (int64_t n = first; n <= last; ++n) {
    if (n > first) text += '\n';
    const std::string number = std::to_string(n);
    text += "  " + std::string(width - number.size(), ' ') + number + " |" +
            lines[static_cast<size_t>(n - 1)];
  }
  return text;
}

std::string indent_context(std::string_view context) {
  std::vector<std::string> pieces = split_owned(context, "\n");
  // Drops the empty piece left by one final newline, so the excerpt does not end in a blank
  // indented line.
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += '\n';
    text += "  " + pieces[i];
  }
  return text;
}

std::vector<std::string> format_parse_gate_errors(std::string_view path, std::string_view content,
                                                  const std::vector<ParseGateError>& errors) {
  // Split once for all errors; excerpt lines are looked up here by number minus one.
  const std::vector<std::string> lines = split_owned(content, "\n");
  std::vector<std::string> entries;
  const size_t count = std::min(kShownErrors, errors.size());
  for (size_t i = 0; i < count; ++i) {
    const ParseGateError& error = errors[i];
    std::string entry(path);
    if (!error.loc.empty()) entry += ":" + error.loc;
    entry += ": " + error.message;
    const std::string excerpt =
        error.context.empty() ? excerpt_for_loc(lines, error.loc) : indent_context(error.context);
    if (!excerpt.empty()) entry += "\n" + excerpt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace agent_tool::internal::auto_check

#pragma once

// x::text — the small text helpers every package needs: trimming, blank tests and quoting.
//
// Blanks:   `blanks` (space, tab, carriage return, line feed) is the set the system trims and
//           tests by default; `white_space` adds form feed and vertical tab for the checks that
//           count those as blank too.
// Trimming: trim(text), trim_end(text) return views into the text without the set's characters
//           at both ends, or at the end; a set can be given: trim(text, white_space).
// Testing:  is_blank(text) — empty once trimmed; is_blank(text, white_space).
//           is_unicode_white_space(c) — a code point Unicode counts as white space: tab to
//           carriage return, space, next line, no-break space and the other spaces.
// Quoting:  quoted(text) — the text in double quotes with '"' and '\' escaped by a backslash;
//           debug_quoted(text) — the quoted form of debug renderings: also \b \t \n \r, and any
//           other byte below 0x20 as \u{hh}.
// Failures: failure_message(text) — the bare message of a failure's one-line text: what follows
//           the last " FAILED: ", without one closing parenthesis; a text without the marker
//           comes back unchanged.

#include <string>
#include <string_view>

namespace x::text {

inline constexpr std::string_view blanks = " \t\r\n";
inline constexpr std::string_view white_space = " \t\r\n\f\v";

std::string_view trim(std::string_view text, std::string_view set = blanks);
std::string_view trim_end(std::string_view text, std::string_view set = blanks);
bool is_blank(std::string_view text, std::string_view set = blanks);
bool is_unicode_white_space(char32_t c);

std::string quoted(std::string_view text);
std::string debug_quoted(std::string_view text);

std::string failure_message(std::string_view text);

}  // namespace x::text

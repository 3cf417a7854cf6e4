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
// Terminals: for_terminal(text) — the text as `--format json` writes it inside its quotes, for a
//           line to a terminal: '\\', controls (C0, DEL, C1), bidirectional controls and bytes that
//           are no UTF-8 escaped (\n, \t, \u001b, \u202e, \xff), so a name cannot move the cursor,
//           forge a line or turn the text around; plain text comes back unchanged.
//           terminal_line("warning", text) — "warning: <text>\n": the raw error forms of the
//           text in words (x/words.h), then the text through for_terminal unless it is safe
//           already (no control, no bidirectional control, valid UTF-8), so a name escaped where
//           the text was composed is not escaped twice.
//           is_bidi_control(c) — a code point that turns the order of the text around where a
//           terminal shows it (marks, embeddings, overrides, isolates).
//           without_controls(text) — the text with every escape sequence and control string
//           (CSI, OSC and the like, 7-bit or 8-bit) taken out whole, and every other control but
//           tab, line feed and carriage return (C0, DEL, C1, bidirectional) dropped; bytes that
//           are no UTF-8 become U+FFFD. For text shown as words, to a model or in a line, where
//           escapes would only be noise: "\x1b[31mred\x1b[0m" gives "red".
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

std::string for_terminal(std::string_view text);
bool is_bidi_control(char32_t c);
std::string terminal_line(std::string_view kind, std::string_view text);
std::string without_controls(std::string_view text);

std::string failure_message(std::string_view text);

}  // namespace x::text

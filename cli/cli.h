// Command-line helpers: the one integer reader of the command line, the user-facing text of a
// failure, terminal-safe one-line text, and the agent options shared by the command tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"
#include "deepseek/model.h"

namespace cli {

// Reads an optionally signed integer with an optional 0x/0o/0b prefix and underscores between
// digits, 1 to 2147483647. Raises x::Failure "<label> must be a positive integer, got: <text>".
int32_t parse_positive_int(std::string_view text, std::string_view label);

// The message of a failure's rendering: after a leading "error: ", else after the last
// " FAILED: " (less one closing parenthesis), else the text itself.
std::string failure_message(std::string_view text);

// One trimmed line without control characters: escape sequences taken out whole, C0, DEL, C1
// and bidirectional controls dropped (x::text::without_controls), whitespace runs become one
// space, and text beyond `max` characters (code points) is cut with "…" appended.
std::string terminal_safe_line(std::string_view text, int32_t max);

// Leading and trailing spaces, tabs, carriage returns and line feeds removed.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// The variable the hidden key option of the model family falls back to: "DEEPSEEK", "KIMI" or
// "GLM".
std::string_view provider_key_variable(deepseek::ModelFamily family);

// The twelve options every level of the agent's command tree accepts.
std::vector<Option> agent_shared_options(bool global);

}  // namespace cli

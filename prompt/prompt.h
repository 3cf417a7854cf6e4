// The built-in system prompt: the base text of every session whose command line names no prompt
// file.
#pragma once

#include <string_view>

namespace prompt {

// The same text whatever model, provider or reasoning mode a session uses.
std::string_view system_prompt_for_model();

}  // namespace prompt

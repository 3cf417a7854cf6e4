// Recognises a user prompt that records a shell command the user ran outside the agent.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halyard_protocol::command_context {

struct ShellCommandContext {
  std::string command;              // the command's lines joined with "\n"
  std::string status;               // the text after "exit=", or "failed"
  std::vector<std::string> output;  // output lines in order
  bool truncated = false;           // the result carried the truncation preamble

  bool operator==(const ShellCommandContext&) const = default;
};

// The command and its result when the prompt is exactly one well-formed block, else nothing.
std::optional<ShellCommandContext> parse(std::string_view prompt);
std::optional<ShellCommandContext> parse_shell_result(std::string command,
                                                      std::span<const std::string> result_lines);
bool is_truncation_preamble(std::span<const std::string> lines);

}  // namespace halyard_protocol::command_context

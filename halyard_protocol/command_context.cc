/*
 * Turns a prompt holding one shell command block into its command, status and output lines, or
 * into nothing when the markers don't fit. The text is split into lines, the closing markers are
 * checked from the end to fix where the result stops, and the first middle marker pair separates
 * command from result. The result lines are then interpreted on their own.
 */
#include "halyard_protocol/command_context.h"

namespace halyard_protocol::command_context {
namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Dropping carriage returns lets a prompt with CRLF line ends match the markers, which are
    // compared as whole lines.
    while (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(const std::string& line, std::string_view prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_truncation_preamble(std::span<const std::string> lines) {
  return lines.size() >= 4 && starts_with(lines[0], "truncated=") &&
         starts_with(lines[1], "output_limit_reached=") && starts_with(lines[2], "shown_chars=") &&
         starts_with(lines[3], "max_output_chars=");
}

std::optional<ShellCommandContext> parse_shell_result(std::string command,
                                                      std::span<const std::string> result_lines) {
  ShellCommandContext context{std::move(command), "failed", {}, false};
  if (result_lines.empty()) return context;
  const std::string& first = result_lines[0];
  if (starts_with(first, "error running shell:")) {
    context.output.assign(result_lines.begin(), result_lines.end());
    return context;
  }
  if (!starts_with(first, "exit=")) return std::nullopt;
  context.status = first.substr(5);
  auto rest = result_lines.subspan(1);
  if (is_truncation_preamble(rest)) {
    context.truncated = true;
    rest = rest.subspan(4);
  }
  context.output.assign(rest.begin(), rest.end());
  return context;
}

std::optional<ShellCommandContext> parse(std::string_view prompt) {
  std::vector<std::string> lines = split_lines(prompt);
  const size_t n = lines.size();
  if (n < 2 || lines[0] != "<user_shell_command>" || lines[1] != "<command>") return std::nullopt;
  size_t r;
  if (lines[n - 2] == "</result>") {
    if (lines[n - 1] != "</user_shell_command>") return std::nullopt;
    r = n - 2;
  } else {
    // One trailing line feed leaves an empty last line and is accepted; a second one shifts the
    // markers out of place and is refused.
    if (n < 3 || lines[n - 3] != "</result>" || lines[n - 2] != "</user_shell_command>" ||
        !lines[n - 1].empty()) {
      return std::nullopt;
    }
    r = n - 3;
  }
  // The smallest block has its other markers at indices 0 to 3, so the result can't end before
  // index 4.
  if (r < 4) return std::nullopt;
  for (size_t i = 2; i + 2 <= r; ++i) {
    if (lines[i] != "</command>" || lines[i + 1] != "<result>") continue;
    std::string command;
    for (size_t k = 2; k < i; ++k) {
      if (k > 2) command += '\n';
      command += lines[k];
    }
    // The count is 0 when nothing stands between the result markers, which gives status "failed"
    // and no output.
    return parse_shell_result(std::move(command),
                              std::span<const std::string>(lines).subspan(i + 2, r - (i + 2)));
  }
  return std::nullopt;
}

}  // namespace halyard_protocol::command_context

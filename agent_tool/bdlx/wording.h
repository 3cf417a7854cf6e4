// The texts a script call answers with: exit and time-out wording, durations, temporary paths
// hidden behind the script's display name, and the build notes and denial guidance around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_tool::bdlx {

// Bytes of a run's output file that can reach an answer.
inline constexpr std::size_t kInlineOutputCap = 48000;

// "5s" for a whole number of seconds, else "1500ms".
std::string duration_label(std::int64_t milliseconds);
std::string finished_body(std::string_view output, std::int64_t exit_status, bool built_separately);
std::string timeout_head(std::int64_t limit_ms, bool built_separately);

using PathRewrite = std::pair<std::string, std::string>;
std::vector<PathRewrite> temp_path_rewrites(const std::vector<std::string>& directories,
                                            std::string_view display_name);
std::string rewrite_temp_paths(std::string text, const std::vector<std::string>& directories,
                               std::string_view display_name);

std::string with_build_notes(std::string_view notes, std::string text);
std::string with_denial_guidance(std::string text, const std::optional<std::string>& guidance);

// The first kInlineOutputCap bytes of a file decoded with replacement, marked when the cap was
// reached. Raises std::system_error when the file cannot be opened or read.
std::string read_capped(const std::string& path);
// The same from the start of an open file, whatever its offset; `name` is for the error.
std::string read_capped_descriptor(int fd, const std::string& name);

}  // namespace agent_tool::bdlx

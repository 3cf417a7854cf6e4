/*
 * Finds the project directory by climbing from a starting directory, and renders a check run as
 * text.
 */
#include "agent_tool/internal/tarn_check/tarn_check.h"

#include "async/fs.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::internal::tarn_check {

namespace workspace_path = ::internal::workspace_path;

Async<std::optional<std::string>> nearest_project_dir(std::string dir) {
  for (;;) {
    std::string module = workspace_path::join_child(dir, "tarn.mod");
    const bool has_module = co_await async::fs::exists(std::move(module));
    if (has_module) co_return dir;
    // Either file ends the walk, so a "tarn.work" close by wins over a "tarn.mod" further up.
    std::string work = workspace_path::join_child(dir, "tarn.work");
    const bool has_work = co_await async::fs::exists(std::move(work));
    if (has_work) co_return dir;
    std::optional<std::string> parent = workspace_path::parent_dir(dir);
    // A directory that is its own parent would keep the loop going forever, so it ends the walk
    // too.
    if (!parent || *parent == dir) co_return std::nullopt;
    dir = std::move(*parent);
  }
}

std::string format_output(std::optional<int32_t> exit_code, const std::string& output,
                          bool truncated) {
  std::string text = "tarn check:";
  // Exit 0 adds no line; exit 2 with output "x" and no truncation gives "tarn check:\nexit=2\nx".
  if (!exit_code) {
    text += "\nexit=cancelled";
  } else if (*exit_code != 0) {
    text += "\nexit=" + std::to_string(*exit_code);
  }
  if (truncated) text += "\noutput_limit_reached=true";
  if (!output.empty()) text += "\n" + output;
  return text;
}

}  // namespace agent_tool::internal::tarn_check

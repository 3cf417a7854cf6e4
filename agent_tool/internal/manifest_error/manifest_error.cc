/*
 * Picks a rule set by the kind of path and returns the first refusal as text, or nullopt to let
 * the write go on. Content is judged by substring and first-character tests on its trimmed form,
 * not by parsing, and other paths pass unchecked.
 */
#include "agent_tool/internal/manifest_error/manifest_error.h"

#include <string_view>

#include "agent_tool/internal/manifest_path/manifest_path.h"
#include "async/fs.h"
#include "x/text.h"

namespace agent_tool::internal::manifest_error {

async::Async<std::optional<std::string>> write_error(std::string path, std::string content) {
  namespace names = manifest_path;
  const std::string_view text = x::text::trim(content);
  if (names::is_generated_bdli_path(path))
    co_return "*.generated.bdli files are generated; run tarn info instead of editing them";
  if (names::is_tarn_mod_json_path(path)) {
    // Only creating the file is refused; one already there may take whatever content.
    const bool exists = co_await async::fs::exists(std::move(path));
    if (!exists) co_return "tarn.mod.json is legacy; create tarn.mod for new Brindle projects";
    co_return std::nullopt;
  }
  if (names::is_tarn_mod_path(path)) {
    if (text.empty()) co_return "tarn.mod must not be empty";
    // front() relies on the empty check above. The quoted word counts anywhere, even inside a
    // comment.
    if (text.front() == '{' || text.find("\"name\"") != std::string_view::npos)
      co_return "tarn.mod uses current text syntax, not JSON";
    if (text.find("name =") == std::string_view::npos)
      co_return "tarn.mod should include a module `name = ...` entry";
    co_return std::nullopt;
  }
  if (names::is_tarn_pkg_path(path)) {
    if (text.starts_with('#')) co_return "tarn.pkg use // for comment syntax, not #";
    if (text.starts_with('{')) co_return "tarn.pkg uses current text syntax, not JSON";
  }
  co_return std::nullopt;
}

}  // namespace agent_tool::internal::manifest_error

/*
 * Turns the paths of a write into the spellings a diagnostic might use, and matches diagnostics
 * against them. edited_targets asks the file system for the resolved forms, then keeps as build
 * aliases those that tarn_compiles accepts by name or is_build_input finds in a manifest.
 * in_edited_file and absolutize work on the text alone. Failed lookups are not errors: they leave
 * an alias out or count as not consumed.
 */
#include "agent_tool/internal/diagnostic_guard/edited_targets.h"

#include "async/fs.h"
#include "x/utf.h"

namespace agent_tool::internal::diagnostic_guard {

namespace {

Async<std::optional<std::string>> real_path(std::string path) {
  try {
    co_return co_await async::fs::realpath(std::move(path));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Decides by name alone. The suffix must end the path, so "x.bdli" and "x.bdl.mdx" are refused.
bool tarn_compiles(std::string_view path) {
  if (path.ends_with(".bdl") || path.ends_with(".bdl.md")) return true;
  const std::string_view base = last_component(path);
  return base == "tarn.pkg" || base == "tarn.pkg.json" || base == "tarn.mod" ||
         base == "tarn.mod.json" || base == "tarn.work";
}

Async<bool> is_build_input(std::string path) {
  const size_t slash = path.rfind('/');
  // No slash, or a file directly under the root, leaves no directory to look in.
  if (slash == std::string::npos || slash == 0) co_return false;
  const std::string directory = path.substr(0, slash);
  const std::string base = path.substr(slash + 1);
  for (const char* manifest : {"tarn.pkg", "tarn.pkg.json"}) {
    std::string text;
    bool read = true;
    try {
      std::string manifest_path = directory + "/" + manifest;
      text = co_await async::fs::read_file(std::move(manifest_path));
    } catch (const std::exception&) {
      read = false;
    }
    // An unreadable or non-UTF-8 manifest is skipped, and the other one still gets its turn.
    if (!read || !x::utf::is_valid_utf8(text)) continue;
    if (text.find(base) != std::string::npos) co_return true;
  }
  co_return false;
}

Async<std::vector<EditedTarget>> edited_targets(std::vector<std::string> paths) {
  std::vector<EditedTarget> targets;
  for (const std::string& p : paths) {
    EditedTarget target{{p}, p, {}};
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string directory = p.substr(0, slash);
      std::string directory_copy = directory;
      std::optional<std::string> real = co_await real_path(std::move(directory_copy));
      // Resolving just the directory keeps the file's own name, even when that name is a link, and
      // also works for a file that does not exist.
      std::string resolved = real.value_or(directory) + "/" + p.substr(slash + 1);
      target.path = resolved;
      target.aliases.push_back(std::move(resolved));
    }
    std::string whole_path = p;
    std::optional<std::string> whole = co_await real_path(std::move(whole_path));
    if (whole) target.aliases.push_back(std::move(*whole));
    // Each spelling is tested by itself, because a link and its target can differ in name and in
    // the manifest beside them.
    for (const std::string& alias : target.aliases) {
      bool consumed = tarn_compiles(alias);
      if (!consumed) {
        std::string alias_path = alias;
        consumed = co_await is_build_input(std::move(alias_path));
      }
      if (consumed) target.build_aliases.push_back(alias);
    }
    targets.push_back(std::move(target));
  }
  co_return targets;
}

bool in_edited_file(std::string_view site_path, const std::vector<std::string>& aliases) {
  for (const std::string& alias : aliases) {
    if (alias == site_path) return true;
    if (alias.size() > site_path.size() && alias.ends_with(site_path)) {
      // The suffix must begin at a path component: for "/w/src/a.bdl" (12) and "src/a.bdl" (9)
      // this reads index 2, a slash.
      const char before = alias[alias.size() - site_path.size() - 1];
      if (before == '/' || before == '\\') return true;
    }
  }
  return false;
}

std::string absolutize(std::string_view path, const std::optional<std::string>& root) {
  if (path.starts_with('/')) return std::string(path);
  // A drive prefix: the second UTF-16 unit is ":" (never after an astral first character).
  if (!path.empty()) {
    const unsigned char lead = static_cast<unsigned char>(path[0]);
    // Byte length of the first character, taken from its lead byte; 0 marks a four-byte one and
    // rules out a drive prefix.
    const size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 0;
    if (first > 0 && path.size() > first && path[first] == ':') return std::string(path);
  }
  if (root) return *root + "/" + std::string(path);
  return std::string(path);
}

}  // namespace agent_tool::internal::diagnostic_guard

// Test support: the output of `halyard sessions list` as a test reads it, a row of its text form or
// an object of its JSON form by the session's id. Test-only code.
#pragma once

#include <string>
#include <vector>

#include "x/json.h"

namespace testing_support {

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The row of the text listing `out` whose id column is `id` (as the terminal shows it), split at
// its tabs; empty where there is none.
inline std::vector<std::string> session_text_row(const std::string& out, const std::string& id) {
  std::vector<std::string> fields;
  for (const std::string& line : lines_of(out)) {
    if (!line.starts_with(id + "\t")) continue;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
  }
  return fields;
}

// The object of `id` in the JSON listing `rows`, or null.
inline x::json::Json session_json_row(const x::json::Json& rows, const std::string& id) {
  if (!rows.is_array()) return {};
  for (const x::json::Json& row : rows.as_array()) {
    const x::json::Json* found = row.find("id");
    if (found && found->is_string() && found->as_string() == id) return row;
  }
  return {};
}

}  // namespace testing_support

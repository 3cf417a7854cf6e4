// The replace-all preview: every match site of old_string in the line region, with context,
// and a ready multi_edit edits array. The file is never written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tool/edit/region.h"
#include "async/async.h"

namespace agent_tool::edit {

struct PreviewSite {
  int64_t line = 0;
  int64_t end_line = 0;
  int64_t match_count = 1;
  std::string old_string;
  std::string new_string;
  bool has_entry = true;
};

async::Async<ToolAction> preview_replace_all(EditInput input, std::string path);

std::vector<size_t> line_start_index(std::string_view text);
std::string_view line_text_at(std::string_view text, const std::vector<size_t>& starts,
                              int64_t line);
std::string preview_display_line(std::string_view line);
std::string preview_site_header(const PreviewSite& site);
void render_site_context(std::string& out, std::string_view text, const std::vector<size_t>& starts,
                         const PreviewSite& site, int64_t line_count);

}  // namespace agent_tool::edit

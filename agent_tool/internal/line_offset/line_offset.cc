#include "agent_tool/internal/line_offset/line_offset.h"

#include <cstring>

namespace agent_tool::internal::line_offset {

namespace {

// Just past the `count`-th line feed, or none (the text's length) when there are fewer.
size_t past_nth_line_feed(std::string_view text, int64_t count) {
  const char* data = text.data();
  size_t at = 0;
  for (int64_t seen = 0; seen < count; ++seen) {
    const void* found = at < text.size() ? std::memchr(data + at, '\n', text.size() - at) : nullptr;
    if (found == nullptr) return text.size();
    at = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
  }
  return at;
}

}  // namespace

size_t line_start_offset(std::string_view text, int64_t line) {
  if (line < 2) return 0;
  return past_nth_line_feed(text, line - 1);
}

size_t line_end_offset(std::string_view text, int64_t line) {
  if (line < 1) return text.size();
  return past_nth_line_feed(text, line);
}

}  // namespace agent_tool::internal::line_offset

/*
 * Patches a copy of the text in place for system calls, and builds error contexts with quoted
 * paths, the rename form extending the single-path one.
 */
#include "async/internal/os_path.h"

#include "async/os_error.h"

namespace async::internal::os_path {

std::string encode(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    auto b2 = static_cast<unsigned char>(out[i + 2]);
    // ED A0 80 (U+D800) matches, while ED 9F BF (U+D7FF) does not. Pattern and replacement are
    // both three bytes, so the length stays the same.
    if (b0 == 0xED && b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
      out[i] = static_cast<char>(0xEF);
      out[i + 1] = static_cast<char>(0xBF);
      out[i + 2] = static_cast<char>(0xBD);
      i += 2;
    }
  }
  return out;
}

std::string path_context(std::string_view context, std::string_view path) {
  std::string out(context);
  out += ": ";
  out += os_error::quote_string_literal(path);
  return out;
}

std::string rename_context(std::string_view context, std::string_view from, std::string_view to) {
  return path_context(context, from) + " => " + os_error::quote_string_literal(to);
}

}  // namespace async::internal::os_path

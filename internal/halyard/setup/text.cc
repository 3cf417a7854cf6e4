/*
 * Cuts blanks off both ends without copying, so the result is valid only while the caller's text
 * lives.
 */
#include "internal/halyard/setup/text.h"

namespace internal::halyard::setup {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = "\t\n\r ";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace internal::halyard::setup

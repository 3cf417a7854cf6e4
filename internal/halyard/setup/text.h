#pragma once

#include <string_view>

namespace internal::halyard::setup {

// The text without the tabs, line feeds, carriage returns and spaces at both ends.
std::string_view trim_blanks(std::string_view text);

}  // namespace internal::halyard::setup

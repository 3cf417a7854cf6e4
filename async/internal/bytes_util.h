#pragma once

#include <string>
#include <string_view>

namespace async::internal::bytes_util {

// Bytes made printable for a message: tab and carriage return as \t and \r, line feed kept,
// other controls and bytes from 0x7F as \x<hex> without leading zeros.
std::string ascii_to_string(std::string_view bytes);

}  // namespace async::internal::bytes_util

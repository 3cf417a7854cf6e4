/*
 * Escapes raw bytes one at a time so that they can be shown in a message.
 */
#include "async/internal/bytes_util.h"

namespace async::internal::bytes_util {

std::string ascii_to_string(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      out += ch;
    } else {
      out += "\\x";
      // The high digit is written only when it is nonzero: 0x0B becomes \xb, while 0x80 becomes
      // \x80.
      if (byte >= 16) out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace async::internal::bytes_util

/*
 * Checks the arguments of a remove call in a fixed order, object, path, then reason, and fails at
 * the first that does not fit; the blank test on the reason decodes UTF-8 by hand.
 */
#include "agent_tool/remove/internal/decode/decode.h"

#include <cstdint>

#include "agent_tool/agent_tool.h"
#include "x/text.h"

namespace agent_tool::remove::internal::decode {

bool has_non_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    // Length 0 marks a byte that cannot start a sequence. The end check also keeps text[i + k] in
    // bounds below.
    if (length == 0 || i + length > text.size()) return true;
    // Masks off the length bits: for three bytes 0xFF >> 4 is 0x0F, so E3 80 80 becomes U+3000,
    // which is white space.
    uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      code = (code << 6) | (next & 0x3F);
    }
    if (!x::text::is_unicode_white_space(code)) return true;
    i += length;
  }
  return false;
}

RemoveInput decode(const x::json::Json& arguments) {
  const auto* object = arguments.if_object();
  if (object == nullptr) agent_tool::fail("object arguments");
  const x::json::Json* path = object->find("path");
  if (path == nullptr || !path->is_string()) agent_tool::fail("arguments.path");
  const x::json::Json* reason = object->find("reason");
  if (reason == nullptr || !reason->is_string()) agent_tool::fail("arguments.reason");
  if (!has_non_white_space(*reason->if_string()))
    agent_tool::fail("arguments.reason to be a non-empty explanation");
  // The reason is kept as given, surrounding white space included.
  return RemoveInput{agent_tool::path_argument(*path->if_string(), "arguments.path"),
                     *reason->if_string()};
}

}  // namespace agent_tool::remove::internal::decode

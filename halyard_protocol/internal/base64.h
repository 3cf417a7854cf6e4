// Standard-alphabet base64 with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halyard_protocol::internal::base64 {

// Padded standard base64 of the bytes.
std::string encode(std::string_view bytes);
// The bytes, or nothing when a character is outside the alphabet, padding is misplaced or the
// length cannot be a base64 length. Unused trailing bits are not checked.
std::optional<std::string> decode(std::string_view text);

}  // namespace halyard_protocol::internal::base64

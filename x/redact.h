// Keeping credentials out of texts a user or a model reads.
//
//   std::string text = x::redact::redact(std::move(reply), api_key);
//
// Every occurrence of the secret becomes "[redacted]". A secret shorter than
// min_secret_length is left in place: it hides nothing worth hiding, and masking every "x" of
// a message would garble it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace x::redact {

inline constexpr std::string_view mask = "[redacted]";
inline constexpr std::size_t min_secret_length = 8;

std::string redact(std::string text, std::string_view secret);

}  // namespace x::redact

/*
 * Replaces a secret in place from left to right, resuming after each mask so the mask itself is
 * never searched.
 */
#include "x/redact.h"

namespace x::redact {

std::string redact(std::string text, std::string_view secret) {
  if (secret.size() < min_secret_length) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size())) {
    text.replace(at, secret.size(), mask);
  }
  return text;
}

}  // namespace x::redact

/*
 * Wraps the external byte array and its size in a view, so the text is neither copied nor searched
 * for a terminator.
 */
#include "prompt/prompt.h"

#include <cstddef>

namespace prompt {
namespace internal {
extern const char system_prompt_bytes[];
extern const std::size_t system_prompt_size;
}  // namespace internal

std::string_view system_prompt_for_model() {
  return std::string_view(internal::system_prompt_bytes, internal::system_prompt_size);
}

}  // namespace prompt

/*
 * Turns the raw JSON arguments of job_output into a checked JobOutputInput, or raises at the first
 * rule broken, in the order job_id, wait_ms, offset.
 */
#include "agent_tool/job_output/internal/decode.h"

#include <cmath>

namespace agent_tool::job_output::internal::decode {

std::optional<int32_t> offset(const Json& arguments) {
  const Json* value = arguments.find("offset");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) fail("job_output offset must be a number");
  const double number = value->as_double();
  // The range is checked before the cast, since converting a double that does not fit int32_t is
  // undefined; 1.5 differs from its floor and is refused.
  if (!std::isfinite(number) || number < 0 || number > 2147483647.0 ||
      std::floor(number) != number) {
    fail("job_output offset must be a nonnegative integer");
  }
  return static_cast<int32_t>(number);
}

JobOutputInput decode(const Json& arguments) {
  const Json* job_id = arguments.is_object() ? arguments.find("job_id") : nullptr;
  if (job_id == nullptr || !job_id->is_string()) fail("job_output requires a string job_id");
  // Presence alone is refused, so a null wait_ms fails too.
  if (arguments.find("wait_ms") != nullptr) {
    fail("job_output no longer accepts wait_ms; use job_wait with job_ids");
  }
  return JobOutputInput{job_id->as_string(), offset(arguments)};
}

}  // namespace agent_tool::job_output::internal::decode

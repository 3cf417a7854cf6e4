// The read-only resources directory installed beside the program: `share` next to the
// directory that holds the executable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "async/async.h"

namespace resources {

// A `share` path that exists but is not a directory.
class ResourcesError : public std::runtime_error {
 public:
  explicit ResourcesError(const std::string& message) : std::runtime_error(message) {}
};

// The canonical resources directory, or none when nothing is installed there. Raises
// ResourcesError for a `share` that is not a directory, and the OSError of any lookup that
// fails for another reason than a missing path.
async::Async<std::optional<std::string>> directory();

// The candidate for an executable at `exe` (already canonical): its directory joined with
// "../share", normalised.
std::string candidate_for(const std::string& exe);

}  // namespace resources

#pragma once

#include <stdexcept>
#include <string>

namespace internal::halyard::setup {

// A bad command-line value or an unusable workspace, reported as the command's error.
class SetupError : public std::runtime_error {
 public:
  explicit SetupError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace internal::halyard::setup

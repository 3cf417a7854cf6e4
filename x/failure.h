#pragma once

#include <stdexcept>
#include <string>

namespace x {

// The failure that carries only a message of the system's own ("Invalid date", "requires 16
// bytes"); callers that need to tell failures apart use the named error types instead.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  explicit Failure(const char* message) : std::runtime_error(message) {}
};

}  // namespace x

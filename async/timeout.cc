/*
 * Builds the default timeout error on first use, then shares it.
 */
#include "async/timeout.h"

namespace async::internal::timeout {

const std::exception_ptr& default_error() {
  static const std::exception_ptr error = std::make_exception_ptr(TimeoutError{});
  return error;
}

}  // namespace async::internal::timeout

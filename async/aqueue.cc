/*
 * Holds the queue's non-template helpers: the abort on a negative bound and the one exception
 * default closes share.
 */
#include "async/aqueue.h"

namespace async::aqueue::detail {

void abort_negative_bound() {
  std::fputs("queue size must not be negative\n", stdout);
  // abort() need not flush stdio buffers, so the message could be lost without this.
  std::fflush(stdout);
  std::abort();
}

const std::exception_ptr& default_close_error() {
  static const std::exception_ptr error = std::make_exception_ptr(QueueAlreadyClosed{});
  return error;
}

}  // namespace async::aqueue::detail

/*
 * Checks a semaphore's sizes and gives permits back; taking one is inline in the header, and both
 * sides meet in count_ and the waiter queue.
 */
#include "async/semaphore.h"

#include <cstdio>
#include <cstdlib>

namespace async::semaphore {
namespace {

[[noreturn]] void abort_with(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::abort();
}

}  // namespace

Semaphore::Semaphore(int32_t size, std::optional<int32_t> initial)
    : size_(size), count_(initial.value_or(size)) {
  if (size <= 0) abort_with("size of semaphore must be positive");
  if (count_ < 0 || count_ > size) std::abort();
}

void Semaphore::release() {
  if (count_ >= size_) abort_with("semaphore: too many release");
  // A handover leaves count_ at 0, so a later caller cannot take the permit before the woken
  // waiter runs.
  if (Waiter* waiter = waiters_.pop()) {
    internal::coroutine::Coroutine(waiter->coroutine).wake();
  } else {
    ++count_;
  }
}

}  // namespace async::semaphore

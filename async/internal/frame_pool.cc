#include "async/internal/frame_pool.h"

namespace async::internal::frame_pool {
namespace {

// Made on a thread's first kept frame; its destruction at the thread's end empties the pool.
struct ThreadExit {
  ThreadExit() {}  // a constructor of its own: made, and its end arranged, on the first call
  ~ThreadExit() {
    pool.closed = true;
    drain();
  }
};

}  // namespace

void register_thread_exit() noexcept {
  pool.exit_registered = true;
  [[maybe_unused]] thread_local ThreadExit at_exit;
}

void drain() noexcept {
  Pool& p = pool;
  for (std::size_t c = 0; c <= kClasses; ++c) {
    while (Pool::Kept* frame = p.kept[c]) {
      p.kept[c] = frame->next;
      ::operator delete(frame);
    }
    p.counts[c] = 0;
  }
}

}  // namespace async::internal::frame_pool

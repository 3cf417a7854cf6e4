// Storage of the frames of `Async` coroutines. A frame of up to 1 KiB is kept by the thread that
// ends it and handed to the next coroutine of its size class on that thread, so a short
// coroutine called once per line, per record or per write costs no trip through the allocator.
// Each thread keeps at most 16 frames per 64-byte class and gives them back when it ends.
// Sanitizer builds keep nothing: every frame is a fresh allocation the sanitizer can watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace async::internal::frame_pool {

inline constexpr std::size_t kGranule = 64;
inline constexpr std::size_t kClasses = 16;
inline constexpr std::uint16_t kKeptPerClass = 16;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

struct Pool {
  struct Kept {
    Kept* next;
  };
  // Index c holds frames of c * kGranule bytes.
  Kept* kept[kClasses + 1] = {};
  std::uint16_t counts[kClasses + 1] = {};
  bool exit_registered = false;
  bool closed = false;  // the thread is ending: frames go straight back to the allocator
};

// Constant-initialised and trivially destructible: reaching it costs no guard.
inline thread_local Pool pool;

// Arranges for the calling thread's kept frames to be given back when it ends.
void register_thread_exit() noexcept;

inline std::size_t size_class(std::size_t size) {
  return (size + kGranule - 1) / kGranule;
}

inline void* allocate(std::size_t size) {
  const std::size_t c = size_class(size);
  if (!kEnabled || c > kClasses) return ::operator new(size);
  Pool& p = pool;
  if (Pool::Kept* frame = p.kept[c]) {
    p.kept[c] = frame->next;
    --p.counts[c];
    return frame;
  }
  return ::operator new(c* kGranule);
}

inline void release(void* frame, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (kEnabled && c <= kClasses) {
    Pool& p = pool;
    if (p.counts[c] < kKeptPerClass && !p.closed) {
      if (!p.exit_registered) register_thread_exit();
      auto* kept = static_cast<Pool::Kept*>(frame);
      kept->next = p.kept[c];
      p.kept[c] = kept;
      ++p.counts[c];
      return;
    }
  }
  ::operator delete(frame);
}

// Gives every frame the calling thread keeps back to the allocator.
void drain() noexcept;

}  // namespace async::internal::frame_pool

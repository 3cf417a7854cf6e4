// The asynchronous runtime's core vocabulary.
//
// Design:
// - Every asynchronous function returns `async::Async<T>`: a lazy C++20 coroutine that starts
//   when awaited. Nested awaits never touch the scheduler: the awaiter starts the awaited frame
//   in place; when that frame ends without having suspended, the awaiter goes on without
//   suspending (so a long loop of awaits that complete synchronously never grows the stack,
//   whether or not the compiler turns symmetric transfer into tail calls); when it suspended,
//   its end resumes the awaiter by symmetric transfer.
// - A `Coroutine` (async/internal/coroutine.h) is a spawned root: the unit of scheduling. It
//   owns the callable it was spawned with and the chain of `Async` frames below it. Only the
//   leaf primitives (suspend, pause, sleep, readiness and job waits) park it, by storing the
//   innermost frame's handle as its resume action; the scheduler resumes that handle and tells
//   the leaf, through the coroutine record, whether it was resumed cancelled.
// - Cancellation is `async::Cancelled`, thrown at suspension points. It does not derive from
//   std::exception, so `catch (const std::exception&)` never swallows it. Every other failure
//   is a std::exception-derived type with a one-line what().
// - Never co_await inside a catch handler (the language forbids it): remember the outcome in the
//   handler and await after it.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <string>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <type_traits>
#include <utility>

#include "async/internal/frame_pool.h"

namespace async {

// The cancellation error: carries nothing.
struct Cancelled {};

// Where a coroutine was spawned; reported by the dead-lock check.
struct SourceLoc {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;

#if defined(__cpp_lib_source_location)
  static SourceLoc current(std::source_location here = std::source_location::current()) {
    return SourceLoc{here.file_name(), here.line(), here.column(), here.line(), here.column()};
  }
#else
  // Compilers whose library lacks source_location still have the builtins behind it.
  static SourceLoc current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                           uint32_t column = __builtin_COLUMN()) {
    return SourceLoc{file, line, column, line, column};
  }
#endif
  // "<file>:<line>:<column>-<end line>:<end column>@<package>", the file relative to the
  // source tree and the package being the file's folder.
  std::string text() const;
};

template <class T = void>
class Async;

namespace internal::async_detail {

// Where an awaited frame stands relative to its awaiter.
enum class Phase : uint8_t {
  kStarting,    // the awaiter is still inside await_suspend, running the frame in place
  kDetached,    // the frame suspended; the awaiter is suspended too
  kDoneInline,  // the frame ended while the awaiter was still inside await_suspend
};

struct PromiseBase {
  // Frames are recycled per thread (async/internal/frame_pool.h).
  static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    frame_pool::release(frame, size);
  }

  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  Phase phase = Phase::kStarting;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase& promise = self.promise();
      if (promise.phase == Phase::kStarting) {
        promise.phase = Phase::kDoneInline;
        return std::noop_coroutine();  // back into the awaiter's await_suspend
      }
      return promise.continuation;
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  // Storage for the value; constructed only by return_value.
  union {
    T value;
  };
  bool has_value = false;

  Promise() noexcept {}
  ~Promise() {
    if (has_value) value.~T();
  }
  Async<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& result) {
    ::new (static_cast<void*>(&value)) T(std::forward<U>(result));
    has_value = true;
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Async<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace internal::async_detail

// A lazy asynchronous computation producing T. Awaited once; owns its frame.
template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = internal::async_detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Async() noexcept = default;
  explicit Async(Handle handle) noexcept : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    auto& promise = handle_.promise();
    promise.continuation = awaiter;
    promise.phase = internal::async_detail::Phase::kStarting;
    handle_.resume();
    if (promise.phase == internal::async_detail::Phase::kDoneInline) return false;
    promise.phase = internal::async_detail::Phase::kDetached;
    return true;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace internal::async_detail {
template <class T>
Async<T> Promise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Async<void> Promise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace internal::async_detail

// The value type an awaitable produces.
template <class A>
using AwaitResult = decltype(std::declval<A>().await_resume());

}  // namespace async

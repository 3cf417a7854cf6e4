// Coroutines and their scheduler: the unit of scheduling is a spawned root (`Coroutine`), which
// runs one body as a chain of `async::Async` frames. The run queue, the live set, the
// suspension primitives and the rules of cancellation live here.
#pragma once

#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/async.h"
#include "async/internal/intrusive_list.h"

namespace async::internal::coroutine {

enum class State : uint8_t { Done = 0, Failed = 1, Cancelled = 2, Running = 3, Suspended = 4 };

struct CoroutineRecord {
  int32_t id = 0;
  State state = State::Suspended;
  bool shielded = false;
  bool cancelled = false;
  bool ready = false;
  // The Boolean handed to the resume action by the latest resumption: resumed cancelled.
  bool resumed_cancelled = false;
  uint32_t refs = 0;
  // While Suspended: the frame to resume (the resume action).
  std::coroutine_handle<> resume;
  // While Failed: the error.
  std::exception_ptr error;
  ListNode<CoroutineRecord> live_node;
  CoroutineRecord* next_ready = nullptr;
  // Coroutines waiting in Coroutine::wait for this one; the nodes live in their awaiters.
  IntrusiveList<CoroutineRecord> waiters;
  SourceLoc spawn_loc;

  bool finished() const { return state <= State::Cancelled; }
};

// A shared reference to a coroutine record. Equality uses the id.
class Coroutine {
 public:
  Coroutine() noexcept = default;
  explicit Coroutine(CoroutineRecord* record) noexcept : record_(record) { retain(); }
  Coroutine(const Coroutine& other) noexcept : record_(other.record_) { retain(); }
  Coroutine(Coroutine&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  Coroutine& operator=(Coroutine other) noexcept {
    std::swap(record_, other.record_);
    return *this;
  }
  ~Coroutine() { release(); }

  explicit operator bool() const { return record_ != nullptr; }
  CoroutineRecord* record() const { return record_; }
  int32_t id() const { return record_->id; }
  State state() const { return record_->state; }
  bool finished() const { return record_->finished(); }
  bool cancelled() const { return record_->cancelled; }
  bool shielded() const { return record_->shielded; }
  bool ready() const { return record_->ready; }
  const SourceLoc& spawn_loc() const { return record_->spawn_loc; }
  // The error of a Failed coroutine, null otherwise.
  const std::exception_ptr& error() const { return record_->error; }

  // Queue the coroutine when it is suspended and not queued yet.
  void wake() const;
  // Mark it cancelled; queue it when it is suspended, not queued and not shielded.
  void cancel() const;
  // Await the end of the coroutine: false when it ended Done, true when Cancelled; its error
  // when Failed. Raises Cancelled when the waiting coroutine is cancelled meanwhile.
  auto wait() const;
  // The same reading of the outcome without waiting; aborts when not finished.
  bool unwrap() const;

  friend bool operator==(const Coroutine& a, const Coroutine& b) {
    return a.record_ == b.record_ || (a.record_ && b.record_ && a.id() == b.id());
  }

 private:
  void retain() const {
    if (record_) ++record_->refs;
  }
  void release() {
    if (record_ && --record_->refs == 0) destroy_record(record_);
    record_ = nullptr;
  }
  static void destroy_record(CoroutineRecord* record);

  CoroutineRecord* record_ = nullptr;
};

// ---- scheduler ----

// The running coroutine's record, null while the event loop itself runs.
CoroutineRecord* current_record() noexcept;
// The running coroutine; aborts outside a coroutine.
Coroutine current_coroutine();
bool has_immediately_ready_task();
// Resumes, in order, the coroutines queued when it is called.
void reschedule();
// Number of coroutines spawned and not yet finished.
size_t live_count();
// Calls fn(const Coroutine&) for every live coroutine in spawn order.
void for_each_live(const std::function<void(const Coroutine&)>& fn);

namespace detail {

[[noreturn]] void abort_broken_contract();
CoroutineRecord* current_or_abort();
// Makes the record of a new coroutine (id, spawn location) without queueing it.
CoroutineRecord* new_record(const SourceLoc& loc);
// Queues a new coroutine and enters it in the live set.
void start(CoroutineRecord* record, std::coroutine_handle<> start_action);
// Records the outcome of a body, wakes the waiters and leaves the live set.
void finish(CoroutineRecord* record, std::exception_ptr error, bool cancelled);
// Parks the running coroutine at `frame`; aborts when it is not Running.
void park(CoroutineRecord* record, std::coroutine_handle<> frame);
// Parks the running coroutine at `frame` and queues it at the back of the run queue.
void park_ready(CoroutineRecord* record, std::coroutine_handle<> frame);
bool outcome(CoroutineRecord* record);
void test_set_next_id(int32_t next_id);

// The frame of a spawned root: owns the callable and drives its body.
struct RootTask {
  struct promise_type {
    RootTask get_return_object() noexcept {
      return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      // The outcome is in the record already; the frame (with the callable) goes now.
      void await_suspend(std::coroutine_handle<> self) noexcept { self.destroy(); }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class F>
RootTask run_root(CoroutineRecord* record, F body) {
  std::exception_ptr error;
  bool cancelled = false;
  try {
    co_await std::invoke(body);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (...) {
    error = std::current_exception();
  }
  finish(record, std::move(error), cancelled);
}

}  // namespace detail

// Creates a coroutine running `body` (a callable returning an awaitable) and queues it; never
// suspends. The callable is moved into the coroutine and lives until the body has ended.
template <class F>
Coroutine spawn(F body, SourceLoc loc = SourceLoc::current()) {
  CoroutineRecord* record = detail::new_record(loc);
  detail::RootTask root = detail::run_root(record, std::move(body));
  detail::start(record, root.handle);
  return Coroutine(record);
}

// ---- suspension primitives (only inside a coroutine) ----

// co_await: suspend until woken or cancelled; true when resumed cancelled. Already cancelled and
// not shielded: true at once.
struct SuspendCheckCancel {
  CoroutineRecord* self = nullptr;
  bool immediate = false;
  bool await_ready() {
    self = detail::current_or_abort();
    immediate = self->cancelled && !self->shielded;
    return immediate;
  }
  void await_suspend(std::coroutine_handle<> frame) { detail::park(self, frame); }
  bool await_resume() const noexcept { return immediate || self->resumed_cancelled; }
};
inline SuspendCheckCancel suspend_check_cancel() {
  return {};
}

// co_await: as suspend_check_cancel, raising Cancelled instead of answering true.
struct Suspend : SuspendCheckCancel {
  void await_resume() const {
    if (SuspendCheckCancel::await_resume()) throw Cancelled{};
  }
};
inline Suspend suspend() {
  return {};
}

// co_await: yield to every other ready coroutine, resuming on the next turn; raises Cancelled.
struct Pause {
  CoroutineRecord* self = nullptr;
  bool await_ready() {
    self = detail::current_or_abort();
    if (self->cancelled && !self->shielded) throw Cancelled{};
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { detail::park_ready(self, frame); }
  void await_resume() const {
    if (self->resumed_cancelled) throw Cancelled{};
  }
};
inline Pause pause() {
  return {};
}

// co_await: the same yield, shielded while it waits, never raising.
struct PauseNoCancel {
  CoroutineRecord* self = nullptr;
  bool saved_shielded = false;
  bool await_ready() {
    self = detail::current_or_abort();
    saved_shielded = std::exchange(self->shielded, true);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { detail::park_ready(self, frame); }
  void await_resume() noexcept { self->shielded = saved_shielded; }
};
inline PauseNoCancel pause_nocancel() {
  return {};
}

// ---- cancellation queries and scopes ----

bool is_being_cancelled();
void check_cancellation();
// Whether the running coroutine was asked to stop, shielded or not.
bool cancellation_requested();

// Runs `body()` (an awaitable-returning callable) shielded from cancellation.
template <class F>
auto protect_from_cancel(F body) -> Async<AwaitResult<std::invoke_result_t<F&>>> {
  using R = AwaitResult<std::invoke_result_t<F&>>;
  CoroutineRecord* self = detail::current_or_abort();
  if (self->shielded) {
    try {
      co_return co_await std::invoke(body);
    } catch (const Cancelled&) {
      detail::abort_broken_contract();
    }
  }
  self->shielded = true;
  struct Unshield {
    CoroutineRecord* self;
    ~Unshield() { self->shielded = false; }
  } unshield{self};
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::invoke(body);
      co_return;
    } else {
      co_return co_await std::invoke(body);
    }
  } catch (const Cancelled&) {
    detail::abort_broken_contract();
  }
}

// Runs `body()`: its value, or nothing when it ended with Cancelled. Shields nothing.
template <class F>
auto handle_cancellation(F body) -> Async<
    std::optional<std::conditional_t<std::is_void_v<AwaitResult<std::invoke_result_t<F&>>>,
                                     std::monostate, AwaitResult<std::invoke_result_t<F&>>>>> {
  using R = AwaitResult<std::invoke_result_t<F&>>;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::invoke(body);
      co_return std::monostate{};
    } else {
      co_return co_await std::invoke(body);
    }
  } catch (const Cancelled&) {
  }
  co_return std::nullopt;
}

// ---- waiting for a coroutine ----

struct WaitFor {
  Coroutine target;
  CoroutineRecord* self = nullptr;
  bool immediate = false;
  ListNode<CoroutineRecord> node;

  bool await_ready() {
    self = current_record();
    if (self == nullptr || self == target.record()) detail::abort_broken_contract();
    if (target.finished()) return immediate = true;
    if (self->cancelled && !self->shielded) throw Cancelled{};
    node.owner = self;
    target.record()->waiters.push_back(&node);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { detail::park(self, frame); }
  bool await_resume() {
    if (!immediate) {
      if (node.linked()) target.record()->waiters.remove(&node);
      if (self->resumed_cancelled) throw Cancelled{};
      if (!target.finished()) detail::abort_broken_contract();
    }
    return detail::outcome(target.record());
  }
};

inline auto Coroutine::wait() const {
  return WaitFor{*this, nullptr, false, {}};
}

}  // namespace async::internal::coroutine

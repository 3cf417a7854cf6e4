// The mailbox between coroutines: a first-in-first-out queue of values with any number of
// writers and readers. Unbounded, Blocking (writers wait for room) or DropOldest (the oldest
// buffered value gives way). Closing it with an error wakes every waiter; buffered values are
// still delivered unless the close clears them.
#pragma once

#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/async.h"
#include "async/internal/cancellable_queue.h"
#include "async/internal/coroutine.h"
#include "async/internal/ring.h"

namespace async::aqueue {

// The default close error.
struct QueueAlreadyClosed : std::exception {
  const char* what() const noexcept override { return "QueueAlreadyClosed"; }
};

struct Unbounded {};
struct Blocking {
  int32_t bound;
};
struct DropOldest {
  int32_t bound;
};
using QueueKind = std::variant<Unbounded, Blocking, DropOldest>;

template <class T>
struct Waiter : internal::cancellable_queue::Element {
  std::optional<T> value;
  internal::coroutine::CoroutineRecord* coroutine = nullptr;
};

namespace detail {
[[noreturn]] void abort_negative_bound();
const std::exception_ptr& default_close_error();
}  // namespace detail

template <class T>
class Queue {
 public:
  // A bounded kind with a negative bound: "queue size must not be negative" and abort.
  explicit Queue(QueueKind kind = Unbounded{}) : kind_(kind) {
    if (!std::holds_alternative<Unbounded>(kind_)) {
      bound_ = std::visit(
          [](const auto& k) {
            if constexpr (requires { k.bound; }) return k.bound;
            return int32_t{-1};
          },
          kind_);
      if (bound_ < 0) detail::abort_negative_bound();
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const QueueKind& kind() const { return kind_; }
  bool closed() const { return close_error_ != nullptr; }
  int32_t buffered() const { return static_cast<int32_t>(buffer_.size()); }
  int32_t waiting_readers() const { return readers_.count; }
  int32_t waiting_writers() const { return writers_.count; }

  // Delivers without waiting; false when a bounded queue is full (nothing is discarded).
  // Raises the close error.
  bool try_put(T value) {
    if (close_error_) std::rethrow_exception(close_error_);
    return offer(value);
  }

  // Takes the next value without waiting; nothing when there is none. Raises the close error
  // once the buffer is empty.
  std::optional<T> try_get() {
    if (!buffer_.empty()) {
      T front = buffer_.pop_front();
      if (Waiter<T>* writer = writers_.pop()) buffer_.push_back(take_from(writer));
      return front;
    }
    if (Waiter<T>* writer = writers_.pop()) return take_from(writer);
    if (close_error_) std::rethrow_exception(close_error_);
    return std::nullopt;
  }

  // Closes the queue (for good; a later close replaces the error) and wakes every waiter, the
  // writers first. With `clear` the buffered values are dropped.
  void close(std::exception_ptr error = nullptr, bool clear = false) {
    close_error_ = error ? std::move(error) : detail::default_close_error();
    while (Waiter<T>* writer = writers_.pop())
      wake(writer);
    while (Waiter<T>* reader = readers_.pop())
      wake(reader);
    if (clear) buffer_.clear();
  }
  template <class E>
  requires(!std::is_convertible_v<E, std::exception_ptr>) void close(E error, bool clear = false) {
    close(std::make_exception_ptr(std::move(error)), clear);
  }

  struct Put;
  struct Get;
  // co_await: delivers a value, waiting for room in a full Blocking queue. Raises the close
  // error or Cancelled.
  Put put(T value) { return Put{this, std::move(value), {}, {}}; }
  // co_await: the next value, waiting while there is none. Raises the close error or Cancelled.
  Get get() { return Get{this, {}, {}, {}}; }

 private:
  static void wake(Waiter<T>* waiter) { internal::coroutine::Coroutine(waiter->coroutine).wake(); }

  T take_from(Waiter<T>* writer) {
    T value = std::move(*writer->value);
    writer->value.reset();
    wake(writer);
    return value;
  }

  // try_put on an open queue; the value is moved only when it is delivered.
  bool offer(T& value) {
    if (Waiter<T>* reader = readers_.pop()) {
      reader->value.emplace(std::move(value));
      wake(reader);
      return true;
    }
    if (bound_ >= 0 && buffered() >= bound_) return false;
    buffer_.push_back(std::move(value));
    return true;
  }

  QueueKind kind_;
  // -1 for Unbounded.
  int32_t bound_ = -1;
  internal::cancellable_queue::Queue<Waiter<T>> readers_;
  internal::cancellable_queue::Queue<Waiter<T>> writers_;
  internal::Ring<T> buffer_;
  std::exception_ptr close_error_;
};

template <class T>
struct Queue<T>::Put {
  Queue* queue;
  T value;
  Waiter<T> writer;
  internal::coroutine::SuspendCheckCancel suspension;

  bool await_ready() {
    if (queue->close_error_) std::rethrow_exception(queue->close_error_);
    if (queue->offer(value)) return true;
    if (std::holds_alternative<DropOldest>(queue->kind_)) {
      if (queue->bound_ > 0) {
        queue->buffer_.pop_front();
        queue->buffer_.push_back(std::move(value));
      }
      return true;
    }
    if (suspension.await_ready()) throw Cancelled{};
    writer.coroutine = suspension.self;
    writer.value.emplace(std::move(value));
    queue->writers_.push(&writer);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { suspension.await_suspend(frame); }
  void await_resume() {
    if (!writer.coroutine) return;  // served without waiting
    bool cancelled = suspension.await_resume();
    if (writer.value) {
      if (writer.is_queued()) queue->writers_.remove(&writer);
      if (cancelled) throw Cancelled{};
      std::rethrow_exception(queue->close_error_);
    }
    // Delivered; a close since then is still reported, the value stays delivered.
    if (queue->close_error_) std::rethrow_exception(queue->close_error_);
  }
};

template <class T>
struct Queue<T>::Get {
  Queue* queue;
  std::optional<T> ready;
  Waiter<T> reader;
  internal::coroutine::SuspendCheckCancel suspension;

  bool await_ready() {
    ready = queue->try_get();
    if (ready) return true;
    if (suspension.await_ready()) throw Cancelled{};
    reader.coroutine = suspension.self;
    queue->readers_.push(&reader);
    return false;
  }
  void await_suspend(std::coroutine_handle<> frame) { suspension.await_suspend(frame); }
  T await_resume() {
    if (ready) return std::move(*ready);
    if (reader.value) return std::move(*reader.value);
    bool cancelled = suspension.await_resume();
    if (reader.is_queued()) queue->readers_.remove(&reader);
    if (cancelled) throw Cancelled{};
    std::rethrow_exception(queue->close_error_);
  }
};

}  // namespace async::aqueue

// The waiting lists of the blocking primitives: first in, first out, with constant-time removal
// of any member, so that a cancelled waiter leaves at once without a search. The elements carry
// their own links (their slot, the next older and next newer slot), so the queue never allocates
// a node; slots stay dense and only the storage grows.
#pragma once

#include <cstdint>
#include <memory>

namespace async::internal::cancellable_queue {

// The links an element type carries; -1 everywhere while it is not queued.
struct Element {
  int32_t index = -1;
  int32_t prev = -1;
  int32_t next = -1;

  void set_index(int32_t value) { index = value; }
  void set_prev(int32_t value) { prev = value; }
  void set_next(int32_t value) { next = value; }
  bool is_queued() const { return index >= 0; }
};

// A queue of T (a type derived from Element). It refers to its elements; their owners keep them
// alive while they are queued.
template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int32_t count = 0;
  int32_t head = -1;
  int32_t tail = -1;

  int32_t capacity() const { return capacity_; }

  // Appends e, which must not be queued anywhere.
  void push(T* e) {
    if (count >= capacity_) enlarge_to(capacity_ < 16 ? 16 : capacity_ * 2);
    e->index = count;
    e->next = -1;
    e->prev = tail;
    items_[count] = e;
    if (tail >= 0) items_[tail]->next = count;
    tail = count;
    if (head < 0) head = count;
    ++count;
  }

  // The oldest element, taken out; null when the queue is empty.
  T* pop() {
    if (count < 1) return nullptr;
    T* e = items_[head];
    remove(e);
    return e;
  }

  // Takes e out wherever it stands; e must be queued in this queue.
  void remove(T* e) {
    int32_t i = e->index;
    int32_t p = e->prev;
    int32_t n = e->next;
    if (p >= 0) items_[p]->next = n;
    if (n >= 0) items_[n]->prev = p;
    if (i == head) head = n;
    if (i == tail) tail = p;
    --count;
    if (i < count) {
      // Keep the slots dense: the last slot's element moves into the hole, keeping its place
      // in the arrival order.
      T* moved = items_[count];
      items_[i] = moved;
      moved->index = i;
      if (head == count) head = i;
      if (tail == count) tail = i;
      if (moved->prev >= 0) items_[moved->prev]->next = i;
      if (moved->next >= 0) items_[moved->next]->prev = i;
    }
    items_[count] = nullptr;
    e->index = -1;
    e->prev = -1;
    e->next = -1;
  }

  void enlarge_to(int32_t capacity) {
    auto grown = std::make_unique<T*[]>(static_cast<size_t>(capacity));
    for (int32_t i = 0; i < count; ++i)
      grown[i] = items_[i];
    items_ = std::move(grown);
    capacity_ = capacity;
  }

  // The element in a slot, for inspection.
  T* slot(int32_t i) const { return items_[i]; }

 private:
  std::unique_ptr<T*[]> items_;
  int32_t capacity_ = 0;
};

}  // namespace async::internal::cancellable_queue

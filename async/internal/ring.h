// A growable ring buffer: the buffered values of an async queue, oldest at the front.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace async::internal {

// Slots are raw memory: only the size_ slots from head_ onward, wrapping at the end, hold live
// objects.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void push_back(T value) {
    // Growing first also covers the initial state, which has no storage and no usable mask.
    if (size_ == capacity_) grow();
    ::new (slot((head_ + size_) & (capacity_ - 1))) T(std::move(value));
    ++size_;
  }

  // The ring must not be empty, since neither the slot nor size_ is checked.
  T pop_front() {
    T* front = slot(head_);
    T value = std::move(*front);
    front->~T();
    // With capacity 8, head_ 7 moves to 8 & 7 = 0.
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return value;
  }

  void clear() {
    while (size_ > 0)
      pop_front();
    head_ = 0;
  }

 private:
  T* slot(size_t i) { return slots_ + i; }

  void grow() {
    size_t capacity = capacity_ ? capacity_ * 2 : 8;
    T* slots = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < size_; ++i) {
      // The mask needs the old capacity_, so the fields change only after this loop; values at 6,
      // 7, 0 land at 0, 1, 2.
      T* from = slot((head_ + i) & (capacity_ - 1));
      ::new (slots + i) T(std::move(*from));
      from->~T();
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace async::internal

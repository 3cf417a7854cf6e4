// A persistent vector for the append-mostly event log of a session.
//
// Every value is a length view over a shared buffer of fixed-size chunks. Appending to the view
// that ends where the buffer ends writes into the buffer in place (an O(1) step that every older
// view keeps ignoring, since it only reads below its own length); appending to an older view
// starts a new buffer that shares all full chunks and copies only the partial last one. Chunks
// and the two-level directory pages never move once made, so an element reference stays valid
// as long as any value holds the buffer, and a worker thread may read the prefix that a value
// covers while the loop thread appends beyond it.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace agent_session::internal {

template <typename T>
class EventVector {
 public:
  static constexpr std::size_t kChunkSize = 128;
  static constexpr std::size_t kPageChunks = 256;
  static constexpr std::size_t kPages = 512;
  static constexpr std::size_t kMaxSize = kChunkSize * kPageChunks * kPages;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*vector_)[index_]; }
    pointer operator->() const { return &(*vector_)[index_]; }
    reference operator[](difference_type n) const { return (*vector_)[index_ + n]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class EventVector;
    const_iterator(const EventVector* vector, std::size_t index) : vector_(vector), index_(index) {}
    const EventVector* vector_ = nullptr;
    std::size_t index_ = 0;
  };

  EventVector() = default;

  std::size_t size() const noexcept { return length_; }
  bool empty() const noexcept { return length_ == 0; }
  const T& operator[](std::size_t index) const { return buffer_->at(index); }
  const T& back() const { return (*this)[length_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, length_); }

  // A new value holding this one's elements followed by `element`.
  EventVector push_back(T element) const {
    EventVector next;
    if (buffer_ && buffer_->size() == length_) {
      next.buffer_ = buffer_;
    } else {
      next.buffer_ = std::make_shared<Buffer>();
      if (buffer_) next.buffer_->share_prefix(*buffer_, length_);
    }
    next.buffer_->push_back(std::move(element));
    next.length_ = length_ + 1;
    return next;
  }

  // True when both values view the same buffer with the same length: one is a copy of the other.
  bool same_view(const EventVector& other) const noexcept {
    return buffer_ == other.buffer_ && length_ == other.length_;
  }

  // The first `length` elements (all of them when there are fewer), sharing this value's buffer.
  EventVector prefix(std::size_t length) const {
    EventVector view;
    view.length_ = length < length_ ? length : length_;
    if (view.length_ > 0) view.buffer_ = buffer_;
    return view;
  }

  // Appends in place when this value is the buffer's only view past its end; used by builders
  // that own the value being filled.
  void push_back_in_place(T element) { *this = push_back(std::move(element)); }

 private:
  struct Chunk {
    alignas(T) unsigned char storage[kChunkSize * sizeof(T)];
    std::size_t count = 0;

    T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(storage) + i); }
    const T* slot(std::size_t i) const {
      return std::launder(reinterpret_cast<const T*>(storage) + i);
    }
    Chunk() = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() {
      for (std::size_t i = 0; i < count; ++i)
        slot(i)->~T();
    }
  };
  using Page = std::array<std::shared_ptr<Chunk>, kPageChunks>;

  class Buffer {
   public:
    std::size_t size() const noexcept { return size_; }

    const T& at(std::size_t index) const {
      const std::size_t chunk = index / kChunkSize;
      return *(*pages_[chunk / kPageChunks])[chunk % kPageChunks]->slot(index % kChunkSize);
    }

    void push_back(T element) {
      if (size_ == kMaxSize) throw std::length_error("session event log is full");
      const std::size_t chunk = size_ / kChunkSize;
      std::shared_ptr<Chunk>& slot = chunk_slot(chunk);
      if (!slot) slot = std::make_shared<Chunk>();
      ::new (slot->slot(slot->count)) T(std::move(element));
      ++slot->count;
      ++size_;
    }

    // Takes over the first `length` elements of `other`: full chunks are shared, since nobody
    // writes to a full chunk again, and the partial last chunk is copied.
    void share_prefix(const Buffer& other, std::size_t length) {
      const std::size_t full_chunks = length / kChunkSize;
      for (std::size_t chunk = 0; chunk < full_chunks; ++chunk) {
        chunk_slot(chunk) = (*other.pages_[chunk / kPageChunks])[chunk % kPageChunks];
      }
      size_ = full_chunks * kChunkSize;
      for (std::size_t i = size_; i < length; ++i)
        push_back(other.at(i));
    }

   private:
    std::shared_ptr<Chunk>& chunk_slot(std::size_t chunk) {
      std::unique_ptr<Page>& page = pages_[chunk / kPageChunks];
      if (!page) page = std::make_unique<Page>();
      return (*page)[chunk % kPageChunks];
    }

    std::array<std::unique_ptr<Page>, kPages> pages_{};
    std::size_t size_ = 0;
  };

  std::shared_ptr<Buffer> buffer_;
  std::size_t length_ = 0;
};

}  // namespace agent_session::internal

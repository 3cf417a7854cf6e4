// A doubly linked list whose nodes live inside the objects they link: constant-time insertion
// and removal by node, iteration in insertion order, no allocation.
#pragma once

#include <cstddef>

namespace async::internal {

template <class T>
struct ListNode {
  ListNode* prev = nullptr;
  ListNode* next = nullptr;
  T* owner = nullptr;

  bool linked() const { return next != nullptr; }
};

template <class T>
class IntrusiveList {
 public:
  IntrusiveList() { head_.prev = head_.next = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return head_.next == &head_; }
  size_t size() const { return size_; }

  void push_back(ListNode<T>* node) {
    node->prev = head_.prev;
    node->next = &head_;
    head_.prev->next = node;
    head_.prev = node;
    ++size_;
  }
  void remove(ListNode<T>* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = nullptr;
    --size_;
  }
  T* front() const { return empty() ? nullptr : head_.next->owner; }

  // Calls fn(T*) for each member in order; fn may remove the member it is given.
  template <class F>
  void for_each(F&& fn) const {
    for (ListNode<T>* node = head_.next; node != &head_;) {
      ListNode<T>* next = node->next;
      fn(node->owner);
      node = next;
    }
  }

 private:
  ListNode<T> head_;
  size_t size_ = 0;
};

}  // namespace async::internal

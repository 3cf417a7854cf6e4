/*
 * Checks that the queue keeps arrival order while remove() shuffles slots to keep them dense. The
 * tests push named items, take some out, and compare the drained names with the expected order,
 * with expect_consistent walking the links after each removal.
 */
#include "async/internal/cancellable_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace async::internal::cancellable_queue {
namespace {

struct Item : Element {
  char name = '?';
};

// Empties the queue and returns the names in the order they left it.
std::string drain(Queue<Item>& queue) {
  std::string order;
  while (Item* item = queue.pop())
    order += item->name;
  return order;
}

// Walks the links both ways and checks the slot invariants.
void expect_consistent(const Queue<Item>& queue) {
  // Following next from the head must meet every queued element once and end at the tail, with
  // each prev naming the slot just visited.
  int32_t seen = 0;
  int32_t last = -1;
  for (int32_t i = queue.head; i >= 0; i = queue.slot(i)->next) {
    EXPECT_EQ(queue.slot(i)->index, i);
    EXPECT_EQ(queue.slot(i)->prev, last);
    last = i;
    ++seen;
  }
  EXPECT_EQ(last, queue.tail);
  EXPECT_EQ(seen, queue.count);
}

TEST(CancellableQueueTest, EmptyPop) {
  Queue<Item> queue;
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.head, -1);
  EXPECT_EQ(queue.tail, -1);
  EXPECT_EQ(queue.capacity(), 0);
}

TEST(CancellableQueueTest, CapacityGrowsBy16ThenDoubles) {
  Queue<Item> queue;
  // Sized up front, since the queue stores pointers to the items and a reallocation would leave
  // them dangling.
  std::vector<Item> items(33);
  const int32_t expected[] = {16, 32, 64};
  const int pushes[] = {1, 17, 33};
  int pushed = 0;
  for (int step = 0; step < 3; ++step) {
    while (pushed < pushes[step])
      queue.push(&items[pushed++]);
    EXPECT_EQ(queue.capacity(), expected[step]);
  }
  expect_consistent(queue);
  while (queue.pop()) {
  }
  // Draining does not shrink the storage.
  EXPECT_EQ(queue.capacity(), 64);
}

TEST(CancellableQueueTest, RemovalKeepsArrivalOrder) {
  struct Case {
    std::string label;
    std::string pushed;
    std::string removed;
    std::string drained;
  };
  // In "head moves into the hole", removing B puts D in slot 1, leaving A, D, C in slots 0 to 2.
  // Removing A then makes C the head and moves it from slot 2 to slot 0, so head must follow it
  // there for the drain to give CD.
  const Case cases[] = {
      {"pops in order", "ABC", "", "ABC"},
      {"middle", "ABC", "B", "AC"},
      {"only element", "A", "A", ""},
      {"oldest", "ABC", "A", "BC"},
      {"newest (last slot, nothing moves)", "ABC", "C", "AB"},
      {"head moves into the hole", "ABCD", "BA", "CD"},
      {"tail moves into a middle hole", "ABCDE", "B", "ACDE"},
      {"several", "ABCDEF", "DAF", "BCE"},
  };
  for (const Case& c : cases) {
    Queue<Item> queue;
    std::vector<Item> items(c.pushed.size());
    for (size_t i = 0; i < c.pushed.size(); ++i) {
      items[i].name = c.pushed[i];
      queue.push(&items[i]);
    }
    for (char name : c.removed) {
      // Names are unique within a case, so a letter's position in pushed is also its item's index.
      Item& item = items[c.pushed.find(name)];
      ASSERT_TRUE(item.is_queued());
      queue.remove(&item);
      EXPECT_FALSE(item.is_queued());
      EXPECT_EQ(item.prev, -1);
      EXPECT_EQ(item.next, -1);
      expect_consistent(queue);
    }
    EXPECT_EQ(drain(queue), c.drained) << c.label;
    EXPECT_EQ(queue.count, 0);
    EXPECT_EQ(queue.head, -1);
    EXPECT_EQ(queue.tail, -1);
  }
}

TEST(CancellableQueueTest, PoppedElementCanBeQueuedAgain) {
  Queue<Item> first;
  Queue<Item> second;
  Item a;
  a.name = 'A';
  first.push(&a);
  EXPECT_EQ(first.pop(), &a);
  EXPECT_EQ(a.index, -1);
  second.push(&a);
  EXPECT_EQ(second.pop(), &a);
  first.push(&a);
  EXPECT_EQ(drain(first), "A");
}

}  // namespace
}  // namespace async::internal::cancellable_queue

// Test support: the rows of a table run side by side, a few at a time, each on a thread of its
// own. A row that starts a real run spends most of its time waiting on the programs it started
// (the scripted model, git, a child's sandbox), so independent rows, each in a world of its own
// that leaves the test's environment alone, take together little longer than the slowest.
// Test-only code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace testing_support {

// Rows running at once at the most. Each row waits minutes at the most for what it expects;
// more rows at once would stretch each of them on a small, loaded machine.
inline constexpr std::size_t rows_at_once = 3;

// Calls `row(i)` for every i below `count`, rows_at_once of them at a time, and returns when
// every call has returned. GoogleTest records failures from any thread; its traces are kept per
// thread, so a row's SCOPED_TRACE goes inside `row`. An exception ends its row as a failure of
// the test.
template <typename Row>
void side_by_side(std::size_t count, const Row& row) {
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::min(count, rows_at_once); ++i) {
    threads.emplace_back([&] {
      for (std::size_t index = next++; index < count; index = next++) {
        try {
          row(index);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "row " << index << ": " << error.what();
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

}  // namespace testing_support

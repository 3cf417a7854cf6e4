/*
 * Checks when lasting pieces end relative to the code that started them. Words are appended to one
 * string by the bodies, the pieces and the code after them, and the string is compared once the
 * loop has returned, so a lost or badly ordered piece changes the text. Pieces write to it through
 * a reference, so it lives in the test, outside the loop.
 */
#include "async/lasting.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "async/coroutine.h"
#include "async/internal/event_loop.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace async {
namespace {

using internal::event_loop::sleep;
using testing_support::run_body_in_loop;

// A piece that sleeps (cancellation cannot cut it short) and then appends `word` to `log`.
LastingBody piece(std::string& log, const char* word) {
  return [&log, word]() -> Async<void> {
    // The 20 ms delay lets code that does not wait for the piece log first.
    co_await sleep(20);
    log += word;
  };
}

// How a group's deferred clean-up meets its end: the group is over and has no child left, the
// moment a spawn on it would abort the program.
Async<void> group_whose_end_starts(std::string& log) {
  co_await with_task_group([&log](TaskGroup<>& group) -> Async<void> {
    group.add_defer([&log]() -> Async<void> {
      // The deferred action ends at once, so the group's end does not wait out the piece's 20 ms.
      start_lasting(piece(log, "deferred;"));
      co_return;
    });
    co_return;
  });
}

TEST(LastingWork, APieceAGroupsEndStartsEndsBeforeTheBodyReturns) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    co_await with_lasting_work([&]() -> Async<void> {
      co_await group_whose_end_starts(log);
      log += "body;";
    });
    log += "after;";
  });
  EXPECT_EQ(log, "body;deferred;after;");
}

TEST(LastingWork, APieceRunsToItsEndThoughTheBodyIsCancelledOrFails) {
  struct Case {
    const char* name;
    bool fails;
  } cases[] = {{"cancelled", false}, {"failed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    run_body_in_loop([&]() -> Async<void> {
      co_await with_task_group([&](TaskGroup<>& group) -> Async<void> {
        Task<void> inner = group.spawn(
            [&]() -> Async<void> {
              co_await with_lasting_work([&]() -> Async<void> {
                start_lasting(piece(log, "piece;"));
                if (c.fails) throw std::runtime_error("boom");
                co_await sleep(60000);
              });
            },
            false, true);
        // Gives the inner body time to start its piece, yet is shorter than the piece's 20 ms, so
        // the cancellation finds it unfinished.
        co_await sleep(1);
        if (!c.fails) inner.cancel();
        try {
          co_await inner.wait();
        } catch (const WaitedTaskAlreadyCancelled&) {
          log += "cancelled;";
        } catch (const std::runtime_error& error) {
          log += std::string(error.what()) + ";";
        }
      });
    });
    // The piece's word stands first in both cases, as the outcome is raised only after the piece
    // has ended.
    EXPECT_EQ(log, c.fails ? "piece;boom;" : "piece;cancelled;");
  }
}

TEST(LastingWork, OutsideOneAPieceRunsBeforeTheLoopReturns) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    co_await group_whose_end_starts(log);
    log += "body;";
  });
  EXPECT_EQ(log, "body;deferred;");
}

TEST(LastingWork, APiecesFailureIsItsOwn) {
  std::string log;
  run_body_in_loop([&]() -> Async<void> {
    co_await with_lasting_work([&]() -> Async<void> {
      start_lasting([]() -> Async<void> {
        co_await sleep(1);
        throw std::runtime_error("piece failed");
      });
      // Outlasts the piece's 1 ms, so the piece fails while the body still runs; "body;" shows the
      // failure did not cut the body short.
      co_await sleep(20);
      log += "body;";
    });
    log += "after;";
  });
  EXPECT_EQ(log, "body;after;");
}

}  // namespace
}  // namespace async

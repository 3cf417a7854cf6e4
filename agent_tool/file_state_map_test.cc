/*
 * Checks the entry transitions, the digest, the creation of parent directories and the passing of
 * the permit between tasks. The concurrent tests run their tasks in one loop where control changes
 * hands at co_await, so the number of pause() calls decides who reaches the permit first. The
 * order of log entries is the evidence that bodies did or did not overlap, and a final
 * free_permits() of 1 shows that the permit was neither lost nor released twice.
 */
#include "agent_tool/file_state_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "async/coroutine.h"
#include "async/fs.h"
#include "async/task_group.h"
#include "testing/loop.h"

namespace agent_tool {
namespace {

using async::pause;

TEST(FileStateMap, EntryTransitions) {
  FileStateMap map;
  map.record_modified("new", "d1");
  EXPECT_EQ(map.get("new"), FileState::Modified);
  map.record_created("c", "d1");
  // The state stays Created while the stored digest becomes "d2", which is why the check with "d1"
  // below fails.
  map.record_modified("c", "d2");
  EXPECT_EQ(map.get("c"), FileState::Created);
  EXPECT_TRUE(map.created_and_unchanged("c", "d2"));
  EXPECT_FALSE(map.created_and_unchanged("c", "d1"));
  // The digest matches here; the answer is false because the state is Modified.
  EXPECT_FALSE(map.created_and_unchanged("new", "d1"));
  EXPECT_FALSE(map.created_and_unchanged("missing", "d1"));

  // This edit starts from the stored "d2", so Created survives and "d3" is stored. The next one
  // starts from "other", which is not "d3", and Created is lost.
  map.record_edited("c", "d2", "d3");
  EXPECT_EQ(map.get("c"), FileState::Created);
  map.record_edited("c", "other", "d4");
  EXPECT_EQ(map.get("c"), FileState::Modified);
  // An edit of a path without an entry cannot claim that the agent created the file.
  map.record_edited("fresh", "x", "y");
  EXPECT_EQ(map.get("fresh"), FileState::Modified);

  map.forget("c");
  EXPECT_FALSE(map.get("c").has_value());
  map.record_created_directory("dir");
  EXPECT_TRUE(map.created_directory("dir"));
  map.forget_directory("dir");
  EXPECT_FALSE(map.created_directory("dir"));
}

TEST(ContentDigest, Utf8Bytes) {
  EXPECT_EQ(content_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This is the well-known SHA-256 test value for "abc", so it pins the algorithm as well as the
  // lower-case form.
  EXPECT_EQ(content_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // U+1F600 hashes as its four UTF-8 bytes F0 9F 98 80.
  EXPECT_EQ(content_digest("\U0001F600"), content_digest(std::string("\xF0\x9F\x98\x80")));
}

TEST(FileStateMap, CreateParentDirectories) {
  testing_support::TempDir dir;
  FileStateMap map;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // The temporary directory already exists, so the climb stops at the first parent and records
    // nothing.
    co_await map.create_parent_directories(dir / "file.txt");
    EXPECT_TRUE(map.created_directories().empty());
    co_await map.create_parent_directories(dir / "a/b/c/file.txt");
  });
  // The keys are the full paths as spelled in the call, and the temporary directory itself is
  // absent because it was there before.
  EXPECT_EQ(map.created_directories(),
            (std::set<std::string, std::less<>>{dir / "a", dir / "a/b", dir / "a/b/c"}));
  struct stat info {};
  EXPECT_EQ(stat((dir / "a/b/c").c_str(), &info), 0);
}

TEST(FileStateMap, RelativeBareNameCreatesNothing) {
  FileStateMap map;
  // The parent of a bare name is ".", which exists, so the loop ends before anything is collected.
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { co_await map.create_parent_directories("file.txt"); });
  EXPECT_TRUE(map.created_directories().empty());
}

TEST(FileStateMap, PermitServesInOrderAndSurvivesFailure) {
  auto map = std::make_shared<FileStateMap>();
  std::vector<std::string> log;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      for (int i = 0; i < 3; ++i) {
        group.spawn([&, i]() -> async::Async<void> {
          try {
            co_await map->with_access([&, i](AccessPermit&) -> async::Async<void> {
              log.push_back("start " + std::to_string(i));
              // Gives the other two tasks a turn while the permit is held; without the permit
              // their "start" lines would land between this task's "start" and "end".
              co_await pause();
              log.push_back("end " + std::to_string(i));
              // The exception unwinds through with_access, which must still release the permit,
              // and is caught inside the task so that the group does not fail.
              if (i == 0) throw std::runtime_error("first fails");
            });
          } catch (const std::runtime_error&) {
            log.push_back("raised");
          }
        });
      }
      co_return;
    });
  });
  // "raised" comes before "start 1" because the release only makes the next waiter ready; the
  // failing task first runs on into its catch block.
  EXPECT_EQ(log, (std::vector<std::string>{"start 0", "end 0", "raised", "start 1", "end 1",
                                           "start 2", "end 2"}));
  EXPECT_EQ(map->free_permits(), 1);
}

TEST(FileStateMap, CancelledWaiterNeverRunsItsBody) {
  FileStateMap map;
  bool second_ran = false;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      group.spawn([&]() -> async::Async<void> {
        co_await map.with_access([&](AccessPermit&) -> async::Async<void> {
          // Holds the permit for five turns, so the second task is still queued when it is
          // cancelled after one.
          for (int i = 0; i < 5; ++i)
            co_await pause();
        });
      });
      // The handle is kept so that only this task is cancelled and the holder finishes normally.
      auto second = group.spawn([&]() -> async::Async<void> {
        co_await map.with_access([&](AccessPermit&) -> async::Async<void> {
          second_ran = true;
          co_return;
        });
      });
      // Lets both tasks start, so that the cancellation meets a task already waiting for the
      // permit and not one that has yet to run.
      co_await pause();
      second.cancel();
    });
  });
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(map.free_permits(), 1);
}

TEST(FileStateMap, WithoutAccessLetsAnotherToolRun) {
  FileStateMap map;
  std::vector<std::string> log;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      group.spawn([&]() -> async::Async<void> {
        co_await map.with_access([&](AccessPermit& permit) -> async::Async<void> {
          log.push_back("first holds");
          // The permit is free while this inner body runs, and the value 7 is handed back only
          // once the permit has been taken again.
          int answer = co_await map.without_access(permit, [&]() -> async::Async<int> {
            log.push_back("first waits for approval");
            // Four turns leave room for the second task, which starts one turn late, to take the
            // permit, log and release it.
            for (int i = 0; i < 4; ++i)
              co_await pause();
            co_return 7;
          });
          log.push_back("first resumes " + std::to_string(answer));
        });
      });
      group.spawn([&]() -> async::Async<void> {
        // The delay lets the first task get the permit first; otherwise "second runs" could open
        // the log.
        co_await pause();
        co_await map.with_access([&](AccessPermit&) -> async::Async<void> {
          log.push_back("second runs");
          co_return;
        });
      });
      co_return;
    });
  });
  EXPECT_EQ(log, (std::vector<std::string>{"first holds", "first waits for approval", "second runs",
                                           "first resumes 7"}));
  EXPECT_EQ(map.free_permits(), 1);
}

TEST(FileStateMap, SerializeWrapsAllButSelfSerialized) {
  auto map = std::make_shared<FileStateMap>();
  auto make = [](std::string name, bool self_serialized) {
    AgentToolDefinition definition;
    definition.name = std::move(name);
    definition.program_callable = true;
    definition.self_serialized = self_serialized;
    // The executor starts out synchronous, so is_async() tells a wrapped definition from one
    // returned unchanged.
    definition.executor = ToolExecutor::sync([](const Json&) { return respond("ok"); });
    return definition;
  };
  AgentToolDefinition plain = make("edit", false);
  AgentToolDefinition own = make("write", true);
  AgentToolDefinition wrapped = FileStateMap::serialize(map, plain);
  EXPECT_TRUE(wrapped.executor.is_async());
  EXPECT_TRUE(wrapped.program_callable);
  EXPECT_EQ(wrapped.name, "edit");
  EXPECT_FALSE(FileStateMap::serialize(map, own).executor.is_async());

  std::string seen;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> async::Async<void> {
      group.spawn([&]() -> async::Async<void> {
        co_await map->with_access([&](AccessPermit&) -> async::Async<void> {
          // The holder appends only after three turns, while the wrapped call begins after one. If
          // the wrapper ignored the permit, "ok" would come before "holder ".
          for (int i = 0; i < 3; ++i)
            co_await pause();
          seen += "holder ";
        });
      });
      group.spawn([&]() -> async::Async<void> {
        co_await pause();
        ToolAction action = co_await wrapped.executor.run(Json());
        seen += action.if_output()->text;
      });
      co_return;
    });
  });
  EXPECT_EQ(seen, "holder ok");
}

}  // namespace
}  // namespace agent_tool

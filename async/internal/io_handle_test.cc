/*
 * Checks descriptor handles against real pipes, temporary files and /dev/null, on both the
 * readiness path and the worker path. A typical test runs a coroutine body in a loop through
 * run_body_in_loop, records what it sees in locals captured by reference, and compares them once
 * the loop has ended. Where two sides must interleave, a second coroutine is spawned and sleeps
 * hand it the loop, so the order of sleeps, writes and closes decides which path a read takes.
 * Spawned coroutines borrow the body's locals and are therefore awaited before the body returns,
 * except where the process is expected to die.
 */
#include "async/internal/io_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "testing/loop.h"

namespace async::internal::event_loop {
namespace {

using coroutine::Coroutine;
using coroutine::spawn;

using testing_support::run_body_in_loop;

// Returns the read end first, then the write end, as pipe2 fills them. The ends are plain numbers
// with no owner: each must be passed to a handle or closed by the test.
std::pair<int, int> make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/io_handle_test.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// Makes a single read, so the result is whatever that one attempt yields, and an empty string
// means end of input. The buffer lives in this coroutine's frame, which keeps it valid until the
// await ends, as read() demands.
Async<std::string> read_text(IoHandle& handle, int32_t count) {
  std::string out(count, '\0');
  int32_t n =
      co_await handle.read(reinterpret_cast<uint8_t*>(out.data()), 0, count, "@test.read()");
  // Drops the unused tail: asking for 16 bytes and getting "ready" leaves 5.
  out.resize(n);
  co_return out;
}

// Only a view is held across the await, so the caller's characters must outlive it; the literals
// used here do. The result may be less than the size of the text, as with write() itself.
Async<int32_t> write_text(IoHandle& handle, std::string_view text) {
  co_return co_await handle.write(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                  static_cast<int32_t>(text.size()), "@test.write()");
}

TEST(IoHandle, RegisteredPipeReadsReadyDataWaitsForMoreAndSeesTheEnd) {
  std::vector<std::string> reads;
  bool waiter_untouched = false;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    auto reader = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    auto writer = IoHandle::from_fd(w, FileKind::Pipe, true, false);
    EXPECT_TRUE(reader->registered);
    co_await write_text(*writer, "ready");
    // The five bytes are already in the pipe, so this read completes without waiting. It is also a
    // short read, 5 of 16, which makes the next one wait for the loop's report.
    reads.push_back(co_await read_text(*reader, 16));
    waiter_untouched = reader->read_waiter.tag == IoWaiter::Tag::Idle;
    // The pipe is empty when the next read starts, so that read stays suspended until "later" is
    // written. The read after it is ended by the close, which it sees as 0 bytes and hence "".
    Coroutine late = spawn([&]() -> Async<void> {
      co_await sleep(5);
      co_await write_text(*writer, "later");
      co_await sleep(5);
      writer->close();
    });
    reads.push_back(co_await read_text(*reader, 16));
    reads.push_back(co_await read_text(*reader, 16));
    co_await late.wait();
    reader->close();
  });
  EXPECT_EQ(reads, (std::vector<std::string>{"ready", "later", ""}));
  EXPECT_TRUE(waiter_untouched);
}

TEST(IoHandle, ShortReadsStillSeeLaterDataAndTheEnd) {
  // After a read that took less than asked, the next read waits for the loop's report at once;
  // data and the writer's end must still arrive, however they interleave with the loop's waits.
  struct Case {
    const char* name;
    bool turn_before_first_read;  // the loop collects the events before the first read
    bool close_before_first_read;
  };
  for (Case c : {Case{"close then read", false, true}, Case{"events collected", true, true},
                 Case{"close later", false, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reads;
    run_body_in_loop([&]() -> Async<void> {
      auto [r, w] = make_pipe();
      auto reader = IoHandle::from_fd(r, FileKind::Pipe, true, true);
      EXPECT_EQ(write(w, "ab", 2), 2);
      // Data and hang-up are now both pending before any read. The hang-up is reported only once,
      // so the second read must not wait for another report.
      if (c.close_before_first_read) close(w);
      // Lets the loop take the report while no coroutine is waiting. The handle has to remember
      // the hang-up, or the read after the short one would be suspended for ever.
      if (c.turn_before_first_read) co_await sleep(1);
      // Takes 2 bytes of the 64 asked for, the short read that all three cases build on.
      reads.push_back(co_await read_text(*reader, 64));
      if (!c.close_before_first_read) {
        Coroutine late = spawn([&, w = w]() -> Async<void> {
          co_await sleep(2);
          EXPECT_EQ(write(w, "cd", 2), 2);
          co_await sleep(2);
          close(w);
        });
        reads.push_back(co_await read_text(*reader, 64));
        co_await late.wait();
      }
      reads.push_back(co_await read_text(*reader, 64));
      reader->close();
    });
    if (c.close_before_first_read) {
      EXPECT_EQ(reads, (std::vector<std::string>{"ab", ""}));
    } else {
      EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cd", ""}));
    }
  }
}

TEST(IoHandle, ReadinessFollowedByAWouldBlockReadRaises) {
  int32_t error_number = 0;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    auto reader = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    Coroutine waiting = spawn([&]() -> Async<void> {
      try {
        co_await read_text(*reader, 1);
      } catch (const os_error::OSError& e) {
        error_number = e.error_number;
      }
    });
    // Gives the spawned coroutine its turn: its first attempt finds the pipe empty, and it must be
    // suspended as the waiter before the report below is made.
    co_await sleep(0);
    // A readiness report whose data someone else has taken meanwhile (the kernel queue here
    // re-checks readiness itself, so the report is made by hand).
    curr_loop()->handle_event({r, platform::event_bus::kReadable});
    co_await waiting.wait();
    reader->close();
    close(w);
  });
  // Nothing was ever written, so the retry after the report would block again. That error reaches
  // the caller as EAGAIN instead of starting a second wait.
  EXPECT_EQ(error_number, EAGAIN);
}

TEST(IoHandle, RegularFilePositionsAreSeparateAndAppendUsesTheDescriptorOffset) {
  TempDir dir;
  std::string path = dir.path + "/f";
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, "0123456789abcdefghij", 20), 20);
    close(fd);
  }
  std::vector<std::string> reads;
  run_body_in_loop([&]() -> Async<void> {
    auto file =
        IoHandle::from_fd(open(path.c_str(), O_RDWR | O_CLOEXEC), FileKind::Regular, false, false);
    EXPECT_FALSE(file->registered);
    EXPECT_EQ(file->read_position, 0);
    reads.push_back(co_await read_text(*file, 10));
    reads.push_back(co_await read_text(*file, 10));
    // The two reads have consumed bytes 0 to 19, but writing keeps its own position, still 0, so
    // "XY" replaces "01" and the write position becomes 2.
    co_await write_text(*file, "XY");
    EXPECT_EQ(file->write_position, 2);
    file->close();
    auto appender = IoHandle::from_fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC),
                                      FileKind::Regular, false, false);
    // A position of -1 leaves the offset to the descriptor, and O_APPEND then puts the bytes at
    // the end of the file.
    appender->write_position = -1;
    co_await write_text(*appender, "END");
    appender->close();
  });
  EXPECT_EQ(reads, (std::vector<std::string>{"0123456789", "abcdefghij"}));
  char content[64] = {};
  int fd = open(path.c_str(), O_RDONLY);
  // The 20 original bytes plus the 3 of "END"; "XY" overwrote and added nothing. The array is
  // zeroed and larger than the file, so the text is terminated for the comparison below.
  ASSERT_EQ(read(fd, content, sizeof content), 23);
  close(fd);
  EXPECT_EQ(std::string(content), "XY23456789abcdefghijEND");
}

TEST(IoHandle, AlreadyCancelledMakesNoSystemCall) {
  // The handle's descriptor is closed: any call would fail with EBADF instead.
  int cancelled = 0;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    auto handle = IoHandle::from_fd(r, FileKind::Pipe, true, false);
    handle->close();
    close(w);
    coroutine::current_coroutine().cancel();
    // Both directions are tried under one cancel() call: catching Cancelled does not use the
    // cancellation up, so the second round must raise it too.
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) co_await read_text(*handle, 1);
        if (i == 1) co_await write_text(*handle, "x");
      } catch (const Cancelled&) {
        ++cancelled;
      }
    }
  });
  EXPECT_EQ(cancelled, 2);
}

TEST(IoHandle, RegularFileReadRunsToItsEndUnderCancellation) {
  TempDir dir;
  std::string path = dir.path + "/big";
  std::string data(1 << 20, 'z');
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  int32_t got = 0;
  bool cancelled_after = false;
  run_body_in_loop([&]() -> Async<void> {
    auto file =
        IoHandle::from_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC), FileKind::Regular, false, true);
    Coroutine reader = spawn([&]() -> Async<void> {
      // A worker thread fills this buffer, so it must stay alive until the job ends; returning
      // early on cancellation would leave the worker writing into a dead frame.
      std::string buffer(data.size(), '\0');
      got = co_await file->read(reinterpret_cast<uint8_t*>(buffer.data()), 0,
                                static_cast<int32_t>(buffer.size()), "@test.read()");
      // The read returns its full count in spite of the cancel, which stays pending and is raised
      // at this next suspension.
      try {
        co_await coroutine::pause();
      } catch (const Cancelled&) {
        cancelled_after = true;
      }
    });
    do {  // until a worker has taken the reader's job (a job still queued is withdrawn)
      co_await sleep(0);
    } while (native::pool_counts().queued != 0);
    reader.cancel();
    co_await reader.wait();
    file->close();
  });
  EXPECT_EQ(got, static_cast<int32_t>(data.size()));
  EXPECT_TRUE(cancelled_after);
}

TEST(IoHandle, ClosingWhileAJobHoldsTheDescriptorKeepsItsNumberUntilTheJobEnds) {
  std::string read_back;
  bool number_reused = true;
  bool closed_after = false;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    int old_fd = r;
    // With `watch` false even a pipe is read by a blocking job on a worker, which is what holds
    // the descriptor while the handle is closed.
    auto reader = IoHandle::from_fd(r, FileKind::Pipe, false, true);
    Coroutine job = spawn([&]() -> Async<void> { read_back = co_await read_text(*reader, 8); });
    do {  // until a worker has taken the read's job, however long that takes
      co_await sleep(1);
    } while (native::pool_counts().queued != 0);
    reader->close();
    EXPECT_EQ(reader->fd, -1);
    // open() hands out the lowest free number, so had close() released the old one already, this
    // call would be likely to receive it and the blocked read would be aimed at another file.
    int fresh = open("/dev/null", O_RDONLY | O_CLOEXEC);
    number_reused = fresh == old_fd;
    close(fresh);
    // Unblocks the worker's read; the postponed close happens when that job ends, so the old
    // number is checked only after the job has been awaited.
    EXPECT_EQ(write(w, "data", 4), 4);
    co_await job.wait();
    closed_after = fcntl(old_fd, F_GETFD) < 0 && errno == EBADF;
    close(w);
  });
  EXPECT_EQ(read_back, "data");
  EXPECT_FALSE(number_reused);
  EXPECT_TRUE(closed_after);
}

TEST(IoHandle, ClosingWhileACoroutineWaitsForReadinessWakesItWithBadDescriptor) {
  int32_t error_number = 0;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    auto reader = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    Coroutine waiting = spawn([&]() -> Async<void> {
      try {
        co_await read_text(*reader, 1);
      } catch (const os_error::OSError& e) {
        error_number = e.error_number;
      }
    });
    // Time for the reader to find the pipe empty and suspend, so that the close meets a real
    // waiter.
    co_await sleep(1);
    reader->close();
    reader->close();  // harmless
    co_await waiting.wait();
    close(w);
  });
  EXPECT_EQ(error_number, EBADF);
}

TEST(IoHandle, LoopCleanupClosesAttachedDescriptors) {
  int fd = -1;
  std::shared_ptr<IoHandle> kept;
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    fd = r;
    close(w);
    // The outer pointer keeps the handle object alive past the loop, so its `fd` can still be
    // checked after the clean-up has closed the descriptor.
    kept = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    co_return;
  });
  EXPECT_LT(fcntl(fd, F_GETFD), 0);
  EXPECT_EQ(kept->fd, -1);
}

TEST(IoHandle, DetachedDescriptorCanBeAttachedAgain) {
  run_body_in_loop([&]() -> Async<void> {
    auto [r, w] = make_pipe();
    auto first = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    // Removes the entry from the loop's map but keeps the descriptor open; without this the second
    // from_fd would abort because the number is attached already.
    first->detach_from_event_loop();
    auto second = IoHandle::from_fd(r, FileKind::Pipe, true, true);
    EXPECT_TRUE(second->registered);
    EXPECT_EQ(write(w, "k", 1), 1);
    EXPECT_EQ(co_await read_text(*second, 1), "k");
    second->close();
    close(w);
  });
}

TEST(IoHandle, RegistrationFailureClosesTheDescriptorAndRaises) {
  std::string context;
  run_body_in_loop([&]() -> Async<void> {
    try {
      // `watch` must be true here: an unwatched handle is not registered with the kernel queue, so
      // there would be no registration to fail.
      IoHandle::from_fd(987654, FileKind::Pipe, true, false);
    } catch (const os_error::OSError& e) {
      context = e.context;
    }
    co_return;
  });
  // The descriptor was never open, so closing it fails too, which names the attach.
  EXPECT_EQ(context, "@event_loop.IoHandle::from_fd()");
}

TEST(IoHandle, UnwatchableDescriptorTakesTheWorkerPath) {
  run_body_in_loop([&]() -> Async<void> {
    // The kernel queue refuses to watch /dev/null. Unlike the bad number in the previous test,
    // this refusal is no error: the handle stays unregistered and its reads and writes become
    // worker jobs.
    auto null_device =
        IoHandle::from_fd(open("/dev/null", O_RDWR | O_CLOEXEC), FileKind::CharDevice, true, false);
    EXPECT_FALSE(null_device->registered);
    EXPECT_EQ(co_await write_text(*null_device, "gone"), 4);
    EXPECT_EQ(co_await read_text(*null_device, 4), "");
    null_device->close();
  });
}

TEST(IoHandleDeathTest, BrokenContractsAbort) {
  // EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run;
  // the empty pattern accepts any message. This first case waits for readiness on a closed handle.
  EXPECT_DEATH(run_body_in_loop([&]() -> Async<void> {
                 auto [r, w] = make_pipe();
                 auto handle = IoHandle::from_fd(r, FileKind::Pipe, true, true);
                 handle->close();
                 co_await handle->wait_read();
               }),
               "");
  EXPECT_DEATH(run_body_in_loop([&]() -> Async<void> {
                 auto [r, w] = make_pipe();
                 // The returned pointer is dropped at once, yet the descriptor still counts as
                 // attached to the loop, so the next call must abort.
                 IoHandle::from_fd(r, FileKind::Pipe, true, true);
                 IoHandle::from_fd(r, FileKind::Pipe, true, true);
                 co_return;
               }),
               "");
  EXPECT_DEATH(run_body_in_loop([&]() -> Async<void> {
                 auto [r, w] = make_pipe();
                 auto handle = IoHandle::from_fd(r, FileKind::Pipe, true, true);
                 spawn([&]() -> Async<void> { co_await read_text(*handle, 1); });
                 // A handle has one waiter slot for reading, so a second reader on the empty pipe
                 // breaks the contract. The sleep below lets both coroutines reach their reads.
                 spawn([&]() -> Async<void> { co_await read_text(*handle, 1); });
                 co_await sleep(10);
               }),
               "");
}

TEST(Stdio, SetupOnceAttachedToEveryLoopNeverClosed) {
  auto first = setup_stdio(2, "initialize `stderr`");
  auto again = setup_stdio(2, "initialize `stderr`");
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->read_position, -1);
  EXPECT_EQ(first->write_position, -1);
  EXPECT_FALSE(first->registered);
  // Two loops in turn show that the clean-up of the first detaches the handle without closing
  // descriptor 2, so the second can attach the same handle again.
  for (int loop = 0; loop < 2; ++loop) {
    bool attached = false;
    run_body_in_loop([&]() -> Async<void> {
      attached = curr_loop()->fds.count(2) == 1;
      co_await write_text(*first, "");
    });
    EXPECT_TRUE(attached);
    EXPECT_FALSE(first->attached());
    EXPECT_GE(fcntl(2, F_GETFD), 0);
  }
}

TEST(Stdio, KindOfDescriptors) {
  auto [r, w] = make_pipe();
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(kind_of_fd_sync(r, "ctx"), FileKind::Pipe);
  EXPECT_EQ(kind_of_fd_sync(null_fd, "ctx"), FileKind::CharDevice);
  close(r);
  close(w);
  close(null_fd);
  try {
    // The number was closed just above and names nothing now. No descriptor may be opened in
    // between, or it could take this number and the call would succeed.
    kind_of_fd_sync(r, "initialize `stdin`");
    FAIL();
  } catch (const os_error::OSError& e) {
    EXPECT_EQ(e.error_number, EBADF);
    EXPECT_EQ(e.context, "initialize `stdin`");
  }
}

}  // namespace
}  // namespace async::internal::event_loop

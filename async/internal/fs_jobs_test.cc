/*
 * Exercises the status queries and file-system jobs on real temporary files inside an event loop.
 * Expected failures go through failure_of, which turns a thrown OSError into a value, so that a
 * test can compare both the error number and the exact context text.
 */
#include "async/internal/fs_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "async/internal/file_status.h"
#include "async/os_error.h"
#include "testing/loop.h"

namespace {

namespace el = async::internal::event_loop;
using async::Async;
using async::os_error::OSError;
using testing_support::run_in_loop;
using testing_support::TempDir;

// The error of an awaited operation, or nullopt when it succeeded.
template <class T>
Async<std::optional<OSError>> failure_of(Async<T> work) {
  // Only OSError becomes a value; another exception, such as a cancellation, passes through to the
  // test.
  try {
    co_await std::move(work);
  } catch (const OSError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

TEST(FileStatusTest, PathAndDescriptorQueries) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the five bytes are in the file
  // before its size is asked for.
  std::ofstream(dir / "f") << "12345";
  // The link points at the directory itself, so its kind is SymLink when not followed and
  // Directory when followed.
  ASSERT_EQ(::symlink((dir.path).c_str(), (dir / "link").c_str()), 0);
  run_in_loop([&]() -> Async<void> {
    using K = async::internal::fd_util::FileKind;
    EXPECT_EQ(co_await el::file_kind_by_path(dir / "link", -1, false, "@fs.kind()"), K::SymLink);
    EXPECT_EQ(co_await el::file_kind_by_path(dir / "link", -1, true, "@fs.kind()"), K::Directory);
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(co_await el::file_size(fd, "@fs.File::size()"), 5);
    struct stat st;
    ::fstat(fd, &st);
    el::FileTime t = co_await el::mtime(fd, "@fs.File::mtime()");
    EXPECT_EQ(t.seconds, st.st_mtim.tv_sec);
    EXPECT_EQ(t.nanoseconds, st.st_mtim.tv_nsec);
    ::close(fd);
    auto missing = co_await failure_of(el::mtime_by_path("/no/such", true, "@fs.mtime()"));
    EXPECT_TRUE(missing && missing->error_number == ENOENT);
    EXPECT_EQ(missing->context, "@fs.mtime(): \"/no/such\"");
    // Relies on descriptor 987 not being open in the test process.
    auto closed = co_await failure_of(el::file_size(987, "@fs.File::size()"));
    EXPECT_TRUE(closed && closed->error_number == EBADF);
    EXPECT_EQ(closed->context, "@fs.File::size()");
  });
}

TEST(FsJobsTest, ErrorsNameThePath) {
  TempDir dir;
  std::ofstream(dir / "a") << "A";
  std::ofstream(dir / "b") << "B";
  run_in_loop([&]() -> Async<void> {
    auto e = co_await failure_of(el::remove("/no/such", "@fs.remove()"));
    EXPECT_EQ(e->error_number, ENOENT);
    EXPECT_EQ(e->context, "@fs.remove(): \"/no/such\"");
    e = co_await failure_of(el::access("/no/\"such\"\n", 0, "@fs.exists()"));
    // The raw quote and newline in the path appear escaped in the message, which keeps it on one
    // line.
    EXPECT_EQ(e->context, "@fs.exists(): \"/no/\\\"such\\\"\\n\"");
    // The refused rename must leave both files in place, because the next one moves the same `a`
    // over `b`.
    e = co_await failure_of(el::rename(dir / "a", dir / "b", false, "@fs.rename()"));
    EXPECT_EQ(e->error_number, EEXIST);
    EXPECT_EQ(e->context, "@fs.rename(): \"" + (dir / "a") + "\" => \"" + (dir / "b") + "\"");
    co_await el::rename(dir / "a", dir / "b", true, "@fs.rename()");
    char cwd[4096];
    // getcwd also gives an absolute path without symbolic links, so the two must agree.
    EXPECT_EQ(co_await el::realpath(".", "@fs.realpath()"), std::string(getcwd(cwd, sizeof cwd)));
    co_await el::mkdir(dir / "d", 0700, "@fs.mkdir()");
    co_await el::chmod(dir / "d", 0755, "@fs.chmod()");
    e = co_await failure_of(el::mkdir(dir / "d", 0700, "@fs.mkdir()"));
    EXPECT_EQ(e->error_number, EEXIST);
    // A lone surrogate is an ordinary missing name, not a stop of the process.
    e = co_await failure_of(el::access(dir / "x\xed\xa0\x80y", 0, "@fs.exists()"));
    EXPECT_EQ(e->error_number, ENOENT);
  });
}

TEST(FsJobsTest, RemovalRunsForACancelledCoroutine) {
  TempDir dir;
  std::ofstream(dir / "gone") << "x";
  run_in_loop([&]() -> Async<void> {
    // The coroutine cancels itself before the removal, which is shielded and still runs to its
    // end.
    async::internal::coroutine::current_coroutine().cancel();
    bool cancelled = false;
    try {
      co_await el::remove(dir / "gone", "@fs.remove()");
      // Gives the pending cancellation a suspension at which to take effect.
      co_await el::sleep(1);
    } catch (const async::Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  });
  // Checked outside the loop: the file must be gone although the coroutine was cancelled.
  EXPECT_NE(::access((dir / "gone").c_str(), F_OK), 0);
}

}  // namespace

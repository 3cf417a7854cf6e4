/*
 * Exercises async::fs against the real file system. Tests set up their fixtures with blocking
 * POSIX calls and std::ofstream, usually inside a TempDir, then await the fs operations in a
 * coroutine driven by run_in_loop. Results are mostly checked by a route that bypasses fs, such as
 * slurp or stat, so a fault shared by fs reading and writing cannot hide. Expected kernel errors
 * pass through failure_of, which turns a raised OSError into a value whose error number and
 * context can be compared. Tests that need a second party spawn a task or a child process in a
 * task group and wait for it there.
 */
#include "async/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "async/internal/event_loop.h"
#include "async/os_error.h"
#include "async/process.h"
#include "async/task_group.h"
#include "testing/locks.h"
#include "testing/loop.h"
#include "x/failure.h"

namespace {

namespace fs = async::fs;
using async::Async;
using async::os_error::OSError;
using testing_support::run_in_loop;
using testing_support::TempDir;

// Reads with a blocking std::ifstream, independent of fs. A file that cannot be opened yields an
// empty string, so an empty result alone does not prove that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `work` and returns the OSError it raised (nullopt when it succeeded).
template <class T>
Async<std::optional<OSError>> failure_of(Async<T> work) {
  // The result of a successful operation is dropped. Only OSError becomes a value; any other
  // exception leaves through the awaiting test, which is why other error types need a try block of
  // their own.
  try {
    co_await std::move(work);
  } catch (const OSError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

TEST(FsFileTest, OpenErrorsNameThePath) {
  TempDir dir;
  std::ofstream(dir / "exists") << "x";
  run_in_loop([&]() -> Async<void> {
    auto missing = co_await failure_of(fs::read_file("/no/such"));
    EXPECT_EQ(missing->error_number, ENOENT);
    // The context quotes the path, and what() quotes the context again, so the same quotation
    // marks appear there with a backslash in front.
    EXPECT_EQ(missing->context, "@fs.open(): \"/no/such\"");
    EXPECT_NE(std::string(missing->what())
                  .find("@fs.open(): \\\"/no/such\\\": No such file or directory"),
              std::string::npos)
        << missing->what();
    auto clash =
        co_await failure_of(fs::write_file(dir / "exists", "y", fs::CreateMode::CreateNew));
    EXPECT_EQ(clash->error_number, EEXIST);
    // The refused CreateNew must leave the old content alone: neither truncated nor replaced by
    // "y".
    EXPECT_EQ(slurp(dir / "exists"), "x");
    // A directory can be opened for reading, so the failure comes only from the read that follows.
    // The context therefore names read() and carries no path.
    auto directory = co_await failure_of(fs::read_file(dir.path));
    EXPECT_EQ(directory->error_number, EISDIR);
    EXPECT_EQ(directory->context, "@fs.File::read()");
  });
}

TEST(FsFileTest, WholeFilesAndStreams) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    const std::string path = dir / "f";
    co_await fs::write_file(path, "line one\nline two\n");
    struct stat st;
    ::stat(path.c_str(), &st);
    // The kernel removes the umask bits from the requested mode: with a umask of 027, 0644 becomes
    // 0640.
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
          // umask can be read only by setting it, so the old value is put back at once.
          mode_t m = umask(0);
          umask(m);
          return m;
        }());
    // The final true asks for appending. Without it "tail" would not land after the two lines
    // already in the file.
    co_await fs::write_file(path, "tail", fs::CreateMode::CreateIfMissing, 0644,
                            fs::SyncMode::NoSync, true);
    EXPECT_EQ(co_await fs::read_file(path), "line one\nline two\ntail");

    fs::File file = co_await fs::open(path, fs::Mode::ReadOnly, fs::SyncMode::NoSync, false,
                                      fs::CreateMode::OpenExisting);
    EXPECT_EQ(file.kind(), fs::FileKind::Regular);
    // The separator is consumed but not returned, so the following read_all starts at "line two".
    EXPECT_EQ(co_await file.read_until("\n"), "line one");
    EXPECT_EQ(co_await file.read_all(), "line two\ntail");  // buffered bytes first
    // The arguments are a length and then an offset: 4 bytes from offset 5 are "one" and the
    // newline. They ignore the stream position, which read_all has already moved to the end.
    EXPECT_EQ(co_await file.read_exactly_at(4, 5), "one\n");
    // A read of zero bytes succeeds even at offset 100, past the end of the file.
    EXPECT_EQ(co_await file.read_exactly_at(0, 100), "");
    bool short_read = false;
    try {
      // The file has 9 + 9 + 4 = 22 bytes, so only 2 remain from offset 20. Fewer than the 10
      // requested must raise, not return a short string.
      co_await file.read_exactly_at(10, 20);
    } catch (const async::io::ReaderClosed&) {
      short_read = true;
    }
    EXPECT_TRUE(short_read);
    EXPECT_EQ(co_await file.size(), 22);
    file.close();
    // A second close must do nothing; the descriptor stays at -1.
    file.close();
    EXPECT_EQ(file.fd(), -1);

    // In append mode Linux puts positioned writes at the end whatever their offset, so write_at
    // has to refuse instead of writing to the wrong place.
    fs::File appender = co_await fs::open(path, fs::Mode::WriteOnly, fs::SyncMode::NoSync, true,
                                          fs::CreateMode::OpenExisting);
    bool refused = false;
    try {
      co_await appender.write_at("x", 0);
    } catch (const x::Failure& e) {
      refused = std::string(e.what()) ==
                "`write_at` is not supported on non-regular file or file opened in append mode";
    }
    EXPECT_TRUE(refused);
    co_await appender.write("!");
    appender.close();
    EXPECT_EQ(slurp(path), "line one\nline two\ntail!");

    fs::File rw = co_await fs::open(path, fs::Mode::ReadWrite, fs::SyncMode::NoSync, false,
                                    fs::CreateMode::OpenExisting);
    // Four bytes are overwritten in place and the rest stays, since OpenExisting with ReadWrite
    // does not truncate.
    co_await rw.write_at("LINE", 0);
    co_await rw.sync(false);
    rw.close();
    EXPECT_EQ(slurp(path).substr(0, 9), "LINE one\n");
  });
}

TEST(FsFileTest, ShortPositionedWriteIsCompletedOrRaised) {
  TempDir dir;
  // A file-size limit makes the kernel accept only part of a write, then refuse the rest.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG; the signal's default action
  // would end the test process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops. The hard limit stays, so the old value can be restored without
  // privileges. The limit covers the whole process, hence the restore right after the loop.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  run_in_loop([&]() -> Async<void> {
    fs::File file = co_await fs::open(dir / "limited", fs::Mode::WriteOnly, fs::SyncMode::NoSync,
                                      false, fs::CreateMode::CreateNew);
    // Of the 20 bytes the kernel accepts the first 10, up to the limit, and refuses the other 10
    // at offset 10. The partial success must surface as the error.
    auto refused = co_await failure_of(file.write_at(std::string(20, 'w'), 0));
    EXPECT_TRUE(refused && refused->error_number == EFBIG);
    EXPECT_EQ(refused->context, "@fs.File::write_at()");
    co_await file.write_at("12345", 0);  // within the limit: written whole
    file.close();
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Only the prefix is compared, because bytes accepted from the refused write may still follow
  // it.
  EXPECT_EQ(slurp(dir / "limited").substr(0, 5), "12345");
}

TEST(FsFileTest, ReadAllOfFilesWithoutAUsableSize) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  run_in_loop([&]() -> Async<void> {
    // /proc files report size 0 yet hold bytes.
    std::string status = co_await fs::read_file("/proc/self/status");
    EXPECT_NE(status.find("Pid:"), std::string::npos);
    EXPECT_EQ(co_await fs::read_file("/dev/null"), "");
    // The temporary stream creates the file and closes it within this statement, so it exists,
    // empty, before the read.
    std::ofstream(dir / "empty");
    EXPECT_EQ(co_await fs::read_file(dir / "empty"), "");
    // Opening either end of a FIFO blocks until the other end is opened too. The writer therefore
    // has to be a separate process, started before the read is awaited.
    std::vector<std::string> args = {"-c", "printf fifo-bytes > '" + (dir / "fifo") + "'"};
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto writer = co_await async::process::spawn(group, "/bin/sh", args);
      // The read ends when the shell closes its end, which is the only end-of-file a FIFO has.
      EXPECT_EQ(co_await fs::read_file(dir / "fifo"), "fifo-bytes");
      EXPECT_EQ(co_await writer.wait(), 0);
    });
  });
}

// Opening a FIFO that no process writes blocks its worker; cancelling the caller ends the open
// and frees the worker for the next job.
TEST(FsFileTest, CancelledOpenOfAFifoWithoutWriter) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  bool cancelled = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto reader = group.spawn([&]() { return fs::read_file(dir / "fifo"); });
      // Gives the spawned read time to reach its blocking open, so that the cancellation hits the
      // open and not a task that has yet to start.
      co_await async::sleep(50);
      reader.cancel();
      try {
        // Waiting for a cancelled task raises, which is how the test learns that the open ended by
        // cancellation.
        co_await reader.wait();
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancelled = true;
      }
    });
    std::ofstream(dir / "after") << "still served";
    EXPECT_EQ(co_await fs::read_file(dir / "after"), "still served");
  });
  EXPECT_TRUE(cancelled);
}

// Locks are tested first against another process, then between separately opened files in this
// one. An flock(2) lock belongs to the open file, not to the process, so both cases conflict.
TEST(FsFileTest, LocksBetweenProcesses) {
  TempDir dir;
  std::ofstream(dir / "lock") << "";
  run_in_loop([&]() -> Async<void> {
    fs::File file = co_await fs::open(dir / "lock", fs::Mode::ReadOnly, fs::SyncMode::NoSync, false,
                                      fs::CreateMode::OpenExisting);
    // flock(1) holds the lock until the test creates `release`.
    const std::string release = dir / "release";
    // flock(1) runs the command only once it has the lock, so the line "held" proves that the lock
    // is taken.
    std::vector<std::string> args = {
        "-x", dir / "lock", "-c",
        "echo held; while [ ! -e '" + release + "' ]; do sleep 0.01; done"};
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto [reader, output] = async::process::read_from_process();
      async::process::SpawnOptions options;
      options.stdout = output;
      auto holder = co_await async::process::spawn(group, "flock", args, std::move(options));
      // Waiting for this line removes the race between the child's start and the try_lock calls
      // below.
      EXPECT_EQ(co_await reader.read_until("\n"), "held");
      reader.close();
      // True asks for an exclusive lock. The child holds one, so either kind of request must be
      // refused.
      EXPECT_FALSE(file.try_lock(true));
      EXPECT_TRUE(file.try_lock(false) == false);
      // The lock waits until flock(1) lets go: it is seen blocked, and ends after the release.
      auto locking = group.spawn([&]() { return file.lock(true); });
      // Polls until the kernel shows a waiter. Creating `release` earlier could let the lock
      // succeed without ever having blocked.
      while (testing_support::lock_waiters(dir / "lock") == 0)
        co_await async::sleep(1);
      std::ofstream(release) << "";
      co_await locking.wait();
      EXPECT_EQ(co_await holder.wait(), 0);
      file.unlock();
      EXPECT_TRUE(file.try_lock(false));
      file.unlock();
    });
    // A lock wait is cancellable and leaves no lock behind.
    fs::File other = co_await fs::open(dir / "lock", fs::Mode::ReadOnly, fs::SyncMode::NoSync,
                                       false, fs::CreateMode::OpenExisting);
    // `other` was opened separately, so its lock blocks `file` although both belong to this
    // process.
    EXPECT_TRUE(other.try_lock(true));
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      auto waiting = group.spawn([&]() { return file.lock(true); });
      while (testing_support::lock_waiters(dir / "lock") == 0)  // blocked behind `other`
        co_await async::sleep(1);
      waiting.cancel();
      bool cancelled = false;
      try {
        co_await waiting.wait();
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
    });
    // Closing drops the lock with the descriptor, so `file` can take it next and hold it against
    // `third`.
    other.close();
    EXPECT_TRUE(file.try_lock(true));
    // A bounded wait gives up while another holds the lock, and takes it once it is free.
    fs::File third = co_await fs::open(dir / "lock", fs::Mode::ReadOnly, fs::SyncMode::NoSync,
                                       false, fs::CreateMode::OpenExisting);
    const bool while_held = co_await third.lock_within(true, 20);
    EXPECT_FALSE(while_held);
    // Here the close stands in for unlock: `file` still holds the exclusive lock taken above.
    file.close();
    const bool once_free = co_await third.lock_within(true, 60'000);
    EXPECT_TRUE(once_free);
    third.close();
  });
}

TEST(FsPathTest, PathOperations) {
  TempDir dir;
  std::ofstream(dir / "file.txt") << "f";
  // The link points back at the directory holding it, so "dirlink/file.txt" and "file.txt" name
  // the same file.
  ASSERT_EQ(::symlink(dir.path.c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  run_in_loop([&]() -> Async<void> {
    EXPECT_TRUE(co_await fs::exists(dir / "file.txt"));
    EXPECT_FALSE(co_await fs::exists(dir / "nothing"));
    // exists follows links, so a link whose target is missing counts as absent.
    EXPECT_FALSE(co_await fs::exists(dir / "dangling"));
    // Not every failed lookup means false: a path that goes through a regular file raises ENOTDIR.
    auto below_file = co_await failure_of(fs::exists(dir / "file.txt/child"));
    EXPECT_EQ(below_file->error_number, ENOTDIR);
    // The flag says whether to follow a final link: false describes the link itself, true its
    // target.
    EXPECT_EQ(co_await fs::kind(dir / "dirlink", false), fs::FileKind::SymLink);
    EXPECT_EQ(co_await fs::kind(dir / "dirlink", true), fs::FileKind::Directory);
    EXPECT_EQ(co_await fs::kind("/dev/null", true), fs::FileKind::CharDevice);
    auto missing = co_await failure_of(fs::kind("/no/such", true));
    EXPECT_EQ(missing->context, "@fs.kind(): \"/no/such\"");
    char resolved[4096];
    // The expected path is resolved as well, since the temporary directory may itself lie behind a
    // link.
    EXPECT_EQ(co_await fs::realpath(dir / "dirlink/file.txt"),
              std::string(::realpath(dir.path.c_str(), resolved)) + "/file.txt");
    co_await fs::rename(dir / "file.txt", dir / "moved.txt", false);
    EXPECT_EQ(slurp(dir / "moved.txt"), "f");
    co_await fs::chmod(dir / "moved.txt", 0755);
    struct stat st;
    ::stat((dir / "moved.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto t = co_await fs::mtime(dir / "moved.txt", true);
    // The stat came after the chmod, which is harmless here: chmod changes the ctime and leaves
    // the mtime alone.
    EXPECT_EQ(t.seconds, st.st_mtim.tv_sec);
    co_await fs::remove(dir / "moved.txt");
    EXPECT_FALSE(co_await fs::exists(dir / "moved.txt"));
  });
}

TEST(FsDirTest, ListingCreatingAndRemoving) {
  TempDir dir;
  ::mkdir((dir / "list").c_str(), 0755);
  for (const char* name : {"b", "aa", "a", ".hidden", "bad\xff"})
    std::ofstream(dir / "list/" + name);
  ::mkdir((dir / "outside").c_str(), 0755);
  std::ofstream(dir / "outside/keep") << "k";
  run_in_loop([&]() -> Async<void> {
    // Shorter names sort first, then by content, so "b" precedes "aa". The byte 0xff is not valid
    // UTF-8 and comes back as U+FFFD, three bytes long. ".hidden" is left out.
    std::vector<std::string> sorted = {"a", "b", "aa", "bad\xef\xbf\xbd"};
    EXPECT_EQ(co_await fs::readdir(dir / "list", false, false, true), sorted);
    auto all = co_await fs::readdir(dir / "list", true, true, true);
    // The five created files plus "." and "..".
    EXPECT_EQ(all.size(), 7u);
    auto not_dir = co_await failure_of(fs::readdir(dir / "list/a", true, false, false));
    EXPECT_EQ(not_dir->error_number, ENOTDIR);
    EXPECT_EQ(not_dir->context, "@fs.readdir(): \"" + (dir / "list/a") + "\"");

    co_await fs::mkdir(dir / "x/y/z", 0700, true, false);
    struct stat st;
    ::stat((dir / "x/y").c_str(), &st);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Creating missing parents does not by itself excuse an existing final directory; the last
    // flag does, as the next call shows.
    auto again = co_await failure_of(fs::mkdir(dir / "x/y/z", 0700, true, false));
    EXPECT_EQ(again->error_number, EEXIST);
    co_await fs::mkdir(dir / "x/y/z", 0700, false, true);
    // That flag accepts an existing directory only, so a regular file in its place still raises
    // EEXIST.
    auto over_file = co_await failure_of(fs::mkdir(dir / "list/a", 0700, false, true));
    EXPECT_EQ(over_file->error_number, EEXIST);
    auto bare = co_await failure_of(fs::mkdir("no-parent-here-xyz/child", 0700, false, false));
    EXPECT_EQ(bare->error_number, ENOENT);

    // The tree to be removed contains a link to a directory outside it. Removal must delete the
    // link without descending; "keep" would vanish otherwise.
    EXPECT_EQ(::symlink((dir / "outside").c_str(), (dir / "x/y/link").c_str()), 0);
    // A hidden entry must be removed too, or the final removal of "x" would fail with ENOTEMPTY.
    std::ofstream(dir / "x/.hidden");
    auto non_empty = co_await failure_of(fs::rmdir(dir / "x", false));
    EXPECT_EQ(non_empty->error_number, ENOTEMPTY);
    co_await fs::rmdir(dir / "x///", true);
    EXPECT_FALSE(co_await fs::exists(dir / "x"));
    EXPECT_EQ(slurp(dir / "outside/keep"), "k");
    EXPECT_EQ(::symlink((dir / "outside").c_str(), (dir / "toplink").c_str()), 0);
    // A link given as the root is refused outright, even with trailing contents reachable through
    // it.
    auto top = co_await failure_of(fs::rmdir(dir / "toplink", true));
    EXPECT_EQ(top->error_number, ENOTDIR);
    EXPECT_EQ(slurp(dir / "outside/keep"), "k");
  });
}

TEST(FsDirTest, TemporaryDirectories) {
  run_in_loop([&]() -> Async<void> {
    std::string a = co_await fs::tmpdir("p-");
    std::string b = co_await fs::tmpdir("p-");
    EXPECT_NE(a, b);
    // The name is the prefix, a dot, the process id, a dot and lower-case hex digits. The last
    // part keeps two calls with the same prefix apart.
    std::regex shape("/tmp/p-\\." + std::to_string(::getpid()) + "\\.[0-9a-f]+");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    struct stat st;
    ::stat(a.c_str(), &st);
    EXPECT_EQ(
        st.st_mode & 0777, 0700u & ~[] {
          mode_t m = umask(0);
          umask(m);
          return m;
        }());
    // These directories lie directly in /tmp, outside any TempDir, so the test has to remove them
    // itself.
    co_await fs::rmdir(a, true);
    co_await fs::rmdir(b, true);
  });
}

// A spawned call starts after the spawning expression has ended: the temporary path must live
// in the call, not in the caller's statement.
TEST(FsFileTest, SpawnedCallsOwnTheirTemporaryPaths) {
  TempDir dir;
  std::string content;
  bool exists = false;
  run_in_loop([&]() -> Async<void> {
    co_await fs::write_file(dir / "x", std::string("spawned"));
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      // The path string dies when this lambda returns, before the read has necessarily run.
      auto read = group.spawn([&] { return fs::read_file(dir / "x"); });
      auto found = group.spawn([&] { return fs::exists(dir / "x"); });
      content = co_await read.wait();
      exists = co_await found.wait();
    });
  });
  EXPECT_EQ(content, "spawned");
  EXPECT_TRUE(exists);
}

TEST(FsPathTest, LinksNonEmptyDirectoriesAndNoReplace) {
  TempDir dir;
  ::mkdir((dir / "full").c_str(), 0755);
  std::ofstream(dir / "full/inside") << "i";
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  ASSERT_EQ(::symlink((dir / "full").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target", (dir / "dangling").c_str()), 0);
  run_in_loop([&]() -> Async<void> {
    // Removing a link to a directory removes the link only.
    co_await fs::remove(dir / "link");
    EXPECT_FALSE(co_await fs::exists(dir / "link"));
    EXPECT_TRUE(co_await fs::exists(dir / "full/inside"));
    auto not_empty = co_await failure_of(fs::rmdir(dir / "full", false));
    // Should the call wrongly succeed, the substitute error number 0 fails the comparison instead
    // of an empty optional being read.
    EXPECT_EQ(not_empty.value_or(OSError(0, "")).error_number, ENOTEMPTY);
    EXPECT_NE(std::string(not_empty.value_or(OSError(0, "")).what()).find("Directory not empty"),
              std::string::npos);
    auto no_replace = co_await failure_of(fs::rename(dir / "a", dir / "b", false));
    EXPECT_EQ(no_replace.value_or(OSError(0, "")).error_number, EEXIST);
    EXPECT_EQ(slurp(dir / "b"), "b");
    // A new file never goes through a dangling link.
    auto through_link =
        co_await failure_of(fs::open(dir / "dangling", fs::Mode::WriteOnly, fs::SyncMode::NoSync,
                                     false, fs::CreateMode::CreateNew));
    // Exclusive creation fails on the link itself, whether or not its target exists.
    EXPECT_EQ(through_link.value_or(OSError(0, "")).error_number, EEXIST);
    EXPECT_FALSE(co_await fs::exists(dir / "missing-target"));
  });
}

TEST(FsDirTest, ListingPastOneBatchOfEntries) {
  TempDir dir;
  // Long names: 600 entries fill far more than one 32 KiB batch of directory records.
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    // Numbers from 1000 to 1599 keep every name at 6 + 80 + 1 + 4 = 91 bytes. With equal lengths,
    // the length-first order of readdir matches the plain std::sort below.
    std::string name = "entry-" + std::string(80, 'n') + "-" + std::to_string(1000 + i);
    std::ofstream(dir / name) << "";
    expected.push_back(name);
  }
  std::vector<std::string> listed;
  run_in_loop(
      [&]() -> Async<void> { listed = co_await fs::readdir(dir.path, false, false, true); });
  std::sort(expected.begin(), expected.end());
  // An entry lost or repeated where one batch ends and the next begins would make the lists
  // differ.
  EXPECT_EQ(listed, expected);
}

}  // namespace

#include "platform/state_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_namespace.h"
#include "platform/user_state_dir.h"
#include "testing/loop.h"

namespace state_locks_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A descriptor closed at the end of the test.
struct Fd {
  int fd;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_store_file(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::string lock_file_of(const std::string& store_file) {
  struct stat st;
  EXPECT_EQ(::stat(store_file.c_str(), &st), 0);
  return *platform::state_locks::lock_dir() + "/" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
}

// What someone else may have left at the fallback folder's place before the first run.
struct Planted {
  const char* name;
  std::function<void(const std::string& at, const std::string& dir)> plant;
  bool usable;
  bool needs_root;
};

}  // namespace

// The fallback folder is used only as a real folder of this user's; the home's folder first.
TEST(StateLocks, TheStateFolderIsARealFolderOfTheUsersOrNone) {
  const std::vector<Planted> cases = {
      {"nothing there yet", [](const std::string&, const std::string&) {}, true, false},
      {"a folder of ours open to all, closed again",
       [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       },
       true, false},
      {"a folder of ours left without rights",
       [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0);
       },
       true, false},
      {"a link to a folder",
       [](const std::string& at, const std::string& dir) {
         fs::create_directory(dir + "/elsewhere");
         fs::create_directory_symlink(dir + "/elsewhere", at);
       },
       false, false},
      {"a FIFO", [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0600); },
       false, false},
      {"a file", [](const std::string& at, const std::string&) { Fd made(open_store_file(at)); },
       false, false},
      {"another user's folder",
       [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         EXPECT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped \"%s\": the test does not run as root\n", c.name);
      continue;
    }
    TempDir dir;
    const std::string fallback = dir.path + "/halyard-fallback";
    c.plant(fallback, dir.path);
    std::string absence;
    const std::optional<std::string> chosen =
        platform::choose_state_dir(dir.path + "/no-such-home", fallback, absence);
    if (!c.usable) {
      EXPECT_FALSE(chosen) << *chosen;
      EXPECT_NE(absence.find(fallback), std::string::npos) << absence;
      continue;
    }
    ASSERT_TRUE(chosen) << absence;
    EXPECT_EQ(*chosen, fs::canonical(fallback).string());
    struct stat st;
    ASSERT_EQ(::lstat(chosen->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0722, 0700u) << std::oct << st.st_mode;
  }
  // A home of the user's holds it, whatever the fallback is.
  TempDir dir;
  std::string absence;
  const std::optional<std::string> chosen =
      platform::choose_state_dir(dir.path, dir.path + "/unused", absence);
  ASSERT_TRUE(chosen) << absence;
  EXPECT_EQ(*chosen, fs::canonical(dir.path).string() + "/.local/state/halyard");
  EXPECT_FALSE(fs::exists(dir.path + "/unused"));
}

// Two descriptors of one store file, or of its hard link, exclude each other whoever holds the
// store file's own flock; the lock file goes once the last holder lets go.
TEST(StateLocks, EveryNameOfTheStoreReachesOneLockNoFlockOfTheStoreHoldsIt) {
  ASSERT_TRUE(platform::state_locks::lock_dir()) << platform::user_state_dir_absence();
  TempDir dir;
  const std::string store = dir.path + "/session.lock";
  const std::string copy = dir.path + "/copy.lock";
  Fd first(open_store_file(store));
  ASSERT_EQ(::link(store.c_str(), copy.c_str()), 0);
  Fd second(open_store_file(copy));
  // A script's read-only flock of the store file holds nothing of ours.
  Fd script(::open(store.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(script.fd, LOCK_EX | LOCK_NB), 0);

  platform::state_locks::Held held;
  ASSERT_EQ(platform::state_locks::try_lock(first.fd, true, held), 0) << strerror(errno);
  platform::state_locks::Held other;
  EXPECT_EQ(platform::state_locks::try_lock(second.fd, false, other), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  const std::string lock_file = lock_file_of(store);
  struct stat st;
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  held.release();

  platform::state_locks::Held shared;
  ASSERT_EQ(platform::state_locks::try_lock(first.fd, false, shared), 0);
  ASSERT_EQ(platform::state_locks::try_lock(second.fd, false, other), 0);
  shared.release();
  EXPECT_TRUE(fs::exists(lock_file)) << "removed under a holder";
  other.release();
  EXPECT_FALSE(fs::exists(lock_file));
}

// The lock a process started by InChild holds.
platform::state_locks::Held& held_in_child() {
  static platform::state_locks::Held held;
  return held;
}

// A process of its own that runs `body` at once, hands its answer over, and keeps what it took
// until the test lets it go (its end lets go of every lock it held).
class InChild {
 public:
  explicit InChild(const std::function<int()>& body) {
    int answer[2];
    int release[2];
    if (::pipe2(answer, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(answer[0]);
      ::close(release[1]);
      const int result = body();
      if (::write(answer[1], &result, sizeof result) != sizeof result) ::_exit(1);
      char byte;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      // As a run lets go: its lock file in the folder goes with it.
      held_in_child().release();
      ::_exit(0);
    }
    ::close(answer[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ < 0 || ::read(answer[0], &answer_, sizeof answer_) != sizeof answer_) answer_ = -2;
    ::close(answer[0]);
  }
  InChild(const InChild&) = delete;
  InChild& operator=(const InChild&) = delete;
  ~InChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // What `body` returned; -2 where the child could not be started or ended without a word.
  int answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int answer_ = -2;
};

// -1 where the mount namespace could not be made.
constexpr int not_set_up = -1;

// A run's lock of the store file at `store` in a process of its own, which sees the lock folder as
// usual or, as in a container with a read-only volume, read-only: 0 while it holds it, else the
// errno it was refused with.
int holder(const std::string& store, bool exclusive, bool folder_read_only) {
  if (folder_read_only) {
    const std::string folder = *platform::state_locks::lock_dir();
    if (platform::enter_private_mount_namespace() != 0 ||
        platform::bind_mount_over_itself(folder.c_str()) != 0 ||
        platform::add_mount_attributes(AT_FDCWD, folder.c_str(), platform::mount_read_only,
                                       false) != 0)
      return not_set_up;
  }
  const int fd = open_store_file(store);
  return platform::state_locks::try_lock(fd, exclusive, held_in_child()) == 0 ? 0 : errno;
}

// A process that only reads the store file (a script that reached it, any reader of the user's)
// and holds a read lock over the whole file and past its end: a process's record lock, kept in a
// process of its own, or an open file's, kept by the test.
struct ReaderLock {
  const char* name;
  int command;
};

int read_lock_everything(int fd, int command) {
  struct flock everything {};
  everything.l_type = F_RDLCK;
  everything.l_whence = SEEK_SET;
  return ::fcntl(fd, command, &everything) == 0 ? 0 : errno;
}

// Nor does a read lock that a process takes on the store file through a descriptor that only
// reads, by either kind of record lock, ever let two runs hold one store, whatever each sees of the
// lock folder: one with the folder read-only falls back to the store file, the other takes the
// folder's lock, and each is refused at once with its own errno (it cannot be sure it is the only
// holder), never left to wait on the reader. A shared lock, which only reads, is still had beside
// it. Without a reader the two views exclude each other.
TEST(StateLocks, NoReadLockOfTheStoreFileHoldsALock) {
  ASSERT_TRUE(platform::state_locks::lock_dir()) << platform::user_state_dir_absence();
  const platform::MountNamespaceTry possible = platform::private_mount_namespace_possible();
  if (possible.answer != 1) {
    std::fprintf(stderr, "left out every row: no private mount namespace here (%s: %s)\n",
                 possible.call ? possible.call : "?", strerror(possible.error));
    return;
  }
  const std::vector<ReaderLock> readers = {{"no reader", 0},
                                           {"a process's read lock", F_SETLK},
                                           {"an open file's read lock", F_OFD_SETLK}};
  for (const ReaderLock& reader : readers) {
    for (const bool read_only_first : {true, false}) {
      SCOPED_TRACE(std::string(reader.name) +
                   (read_only_first ? ", the read-only view first" : ", the usual view first"));
      TempDir dir;
      const std::string store = dir.path + "/session.lock";
      Fd made(open_store_file(store));
      // A lock file a killed holder of an earlier store of the same inode left: the read-only
      // view would take it, as it takes one a live holder keeps.
      ::unlink(lock_file_of(store).c_str());
      Fd read_only(::open(store.c_str(), O_RDONLY | O_CLOEXEC));
      std::optional<InChild> process_lock;
      if (reader.command == F_SETLK) {
        process_lock.emplace([&] { return read_lock_everything(read_only.fd, F_SETLK); });
        ASSERT_EQ(process_lock->answer(), 0) << strerror(process_lock->answer());
      } else if (reader.command == F_OFD_SETLK) {
        ASSERT_EQ(read_lock_everything(read_only.fd, F_OFD_SETLK), 0);
      }

      {
        InChild first([&] { return holder(store, true, read_only_first); });
        InChild second([&] { return holder(store, true, !read_only_first); });
        ASSERT_NE(first.answer(), not_set_up);
        ASSERT_NE(second.answer(), not_set_up);
        EXPECT_FALSE(first.answer() == 0 && second.answer() == 0) << "both hold the store";
        if (reader.command == 0) {
          EXPECT_EQ(first.answer(), 0) << strerror(first.answer());
          EXPECT_EQ(second.answer(), EWOULDBLOCK) << strerror(second.answer());
          continue;
        }
        EXPECT_EQ(first.answer(), platform::state_locks::unsure_of_holders)
            << strerror(first.answer());
        EXPECT_EQ(second.answer(), platform::state_locks::unsure_of_holders)
            << strerror(second.answer());
      }
      platform::state_locks::Held shared;
      EXPECT_EQ(platform::state_locks::try_lock(made.fd, false, shared), 0) << strerror(errno);
    }
  }
}

// One who opened the lock file just before its holder let go and removed it holds, once it gets
// the flock, a file no one else will open: the next lock goes to a new file, so the late opener's
// flock excludes no one and no one believes it holds the lock through it.
TEST(StateLocks, ALockFileRemovedOnReleaseIsNotTakenForTheLock) {
  ASSERT_TRUE(platform::state_locks::lock_dir());
  TempDir dir;
  const std::string store = dir.path + "/session.lock";
  Fd file(open_store_file(store));
  platform::state_locks::Held held;
  ASSERT_EQ(platform::state_locks::try_lock(file.fd, true, held), 0);
  const std::string lock_file = lock_file_of(store);
  Fd late(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(late.fd, 0);
  held.release();
  ASSERT_EQ(::flock(late.fd, LOCK_EX | LOCK_NB), 0);
  platform::state_locks::Held next;
  ASSERT_EQ(platform::state_locks::try_lock(file.fd, true, next), 0);
  struct stat late_st;
  struct stat named;
  ASSERT_EQ(::fstat(late.fd, &late_st), 0);
  ASSERT_EQ(::stat(lock_file.c_str(), &named), 0);
  EXPECT_NE(late_st.st_ino, named.st_ino);
}

// What a script of ours (where modes are not protected) or someone else left in the lock folder:
// a lock file without rights, a FIFO, a link, a folder. The lock is still had, on a regular file.
TEST(StateLocks, WhatWasLeftInTheLockFolderIsPutRight) {
  ASSERT_TRUE(platform::state_locks::lock_dir());
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"a file without rights",
       [](const std::string& at) {
         Fd made(open_store_file(at));
         ::chmod(at.c_str(), 0);
       }},
      {"a FIFO", [](const std::string& at) { ::mkfifo(at.c_str(), 0600); }},
      {"a link", [](const std::string& at) { ::symlink("/etc/passwd", at.c_str()); }},
      {"a folder", [](const std::string& at) { ::mkdir(at.c_str(), 0700); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string store = dir.path + "/session.lock";
    Fd file(open_store_file(store));
    const std::string lock_file = lock_file_of(store);
    plant(lock_file);
    platform::state_locks::Held held;
    ASSERT_EQ(platform::state_locks::try_lock(file.fd, true, held), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    held.release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file)));
  }
}

}  // namespace state_locks_test

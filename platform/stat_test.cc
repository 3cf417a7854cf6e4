/*
 * Tests the status query on real files, links, pipes and devices. The helpers build a target, and
 * ask() runs it on a zeroed area and decodes the header and slots, so the tests compare plain
 * numbers. The fixture gives each test a fresh folder and removes it afterwards.
 */
#include "platform/stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Answer {
  int rc = 0;
  int err = 0;
  int32_t needed = 0;
  int32_t returned = 0;
  std::vector<int64_t> slots;
};

// The default of 112 bytes holds the full 104-byte answer plus one spare slot. The area starts
// zeroed, so an attribute that was not written reads as 0.
Answer ask(const platform::StatTarget& target, uint32_t mask, int size = 112) {
  std::vector<char> area(size, 0);
  Answer a;
  a.rc = platform::generic_stat(target, mask, area.data(), size);
  // Read straight after the call, before the code below can change errno.
  a.err = a.rc == 0 ? 0 : errno;
  if (size >= 8) {
    std::memcpy(&a.needed, area.data(), 4);
    std::memcpy(&a.returned, area.data() + 4, 4);
  }
  for (int off = 8; off + 8 <= size; off += 8) {
    int64_t v;
    std::memcpy(&v, area.data() + off, 8);
    a.slots.push_back(v);
  }
  return a;
}

platform::StatTarget fd_target(int fd) {
  platform::StatTarget t;
  t.fd = fd;
  return t;
}

// The target keeps only the pointer into `path`, so the string must outlive the use of the target.
platform::StatTarget path_target(const std::string& path, bool follow) {
  platform::StatTarget t;
  t.is_path = true;
  t.path = path.c_str();
  t.follow_links = follow;
  return t;
}

class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/stat_test.XXXXXX";
    dir_ = ::mkdtemp(templ);
    file_ = dir_ + "/file";
    int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    // The first link leads back to the folder that holds it, so following it gives a directory;
    // the second names a file that is never made.
    ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_, file_;
};

TEST_F(StatTest, BadRequestsAreRefused) {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  // 256 is the first mask past the eight request bits; it is refused before the header is written.
  Answer too_big = ask(fd_target(fd), 256);
  EXPECT_EQ(too_big.err, EINVAL);
  EXPECT_EQ(too_big.needed, 0);  // untouched
  // Seven bytes cannot hold even the 8-byte header, so ask() leaves both header fields at 0.
  Answer tiny = ask(fd_target(fd), 1, 7);
  EXPECT_EQ(tiny.err, EINVAL);
  // The 48-byte area has room for the header but not for the answer, so the needed size comes back
  // with nothing returned.
  Answer short_area = ask(fd_target(fd), 255, 48);
  EXPECT_EQ(short_area.err, EINVAL);
  EXPECT_EQ(short_area.needed, 104);
  EXPECT_EQ(short_area.returned, 0);
  Answer nothing = ask(fd_target(fd), 0, 8);
  EXPECT_EQ(nothing.rc, 0);
  EXPECT_EQ(nothing.needed, 8);
  EXPECT_EQ(nothing.returned, 0);
  ::close(fd);
}

TEST_F(StatTest, SlotsFollowTheRequestBits) {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // 13 is kind 1, device 4 and file id 8; the size is not requested and leaves no gap, so the
  // device sits in slot 1.
  Answer a = ask(fd_target(fd), 13);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.needed, 32);
  EXPECT_EQ(a.returned, 13);
  EXPECT_EQ(a.slots[0], platform::kind_regular);
  EXPECT_EQ(a.slots[1], static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(a.slots[2], static_cast<int64_t>(st.st_ino));

  Answer all = ask(fd_target(fd), 255);
  ASSERT_EQ(all.rc, 0);
  EXPECT_EQ(all.slots[1], 5);  // size
  // With every bit set, kind, size, device and file id fill slots 0 to 3 and the access time 4 and
  // 5, which puts the modification time at 6 and 7.
  EXPECT_EQ(all.slots[6], st.st_mtim.tv_sec);
  EXPECT_EQ(all.slots[7], st.st_mtim.tv_nsec);
  // Requested alone, the same time moves to slots 0 and 1.
  Answer mtime = ask(fd_target(fd), 32);
  EXPECT_EQ(mtime.slots[0], st.st_mtim.tv_sec);
  EXPECT_EQ(mtime.slots[1], st.st_mtim.tv_nsec);
  ::close(fd);
}

TEST_F(StatTest, KindsOfDescriptorsAndPaths) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(ask(fd_target(p[0]), 1).slots[0], platform::kind_pipe);
  ::close(p[0]);
  ::close(p[1]);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(ask(fd_target(null_fd), 1).slots[0], platform::kind_char_device);
  ::close(null_fd);

  struct Case {
    const char* name;
    std::string path;
    bool follow;
    int64_t kind;
    int err;
  } cases[] = {
      {"file", file_, false, platform::kind_regular, 0},
      {"directory", dir_, true, platform::kind_directory, 0},
      {"link not followed", dir_ + "/link", false, platform::kind_symlink, 0},
      {"link followed", dir_ + "/link", true, platform::kind_directory, 0},
      {"dangling followed", dir_ + "/dangling", true, 0, ENOENT},
      {"missing", dir_ + "/no/such", true, 0, ENOENT},
      {"device", "/dev/null", true, platform::kind_char_device, 0},
  };
  for (const Case& c : cases) {
    Answer a = ask(path_target(c.path, c.follow), 1);
    EXPECT_EQ(a.err, c.err) << c.name;
    if (c.err == 0) {
      EXPECT_EQ(a.slots[0], c.kind) << c.name;
    }
  }
}

TEST_F(StatTest, RelativePathAgainstDirectory) {
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name = "file";
  platform::StatTarget t = path_target(name, false);
  // A descriptor set on a path target is the directory that the relative name starts from.
  t.fd = dfd;
  Answer a = ask(t, 3);
  EXPECT_EQ(a.slots[0], platform::kind_regular);
  EXPECT_EQ(a.slots[1], 5);
  ::close(dfd);
}

TEST_F(StatTest, ClosedDescriptorFails) {
  std::vector<char> area(16, 0);
  // Descriptor 1000 is expected not to be open. EBADF is not among the errors that lead to fstat,
  // so it reaches the caller unchanged.
  EXPECT_EQ(platform::fstatx_sync(1000, 1, area.data(), 16), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace

/*
 * Exercises bounded file copies and reads on real files in a scratch directory that each test gets
 * for itself and that is removed afterwards. The refusal and cancellation tests walk a table of
 * cases, clearing errno before each call so that a value left by an earlier case cannot satisfy
 * the check. The copies use a cap of 64 bytes, which the sources are sized to fall under or
 * exceed.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/regular_file.h"

namespace {

class BoundedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array rather
    // than a string literal.
    char templ[] = "/tmp/bounded_read_test.XXXXXX";
    root_ = ::mkdtemp(templ);
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  bool exists(const std::string& name) const {
    // lstat, so that even a dangling link left at the target would count as existing.
    struct stat found {};
    return ::lstat(at(name).c_str(), &found) == 0;
  }
  std::string root_;
};

// The copy holds the bytes and the modification time of the original.
TEST_F(BoundedCopyTest, CopyKeepsContentAndModificationTime) {
  std::ofstream(at("from")) << "index bytes";
  // The first entry is the access time and the second the modification time; only the second is
  // checked on the copy.
  const struct timespec stamps[2] = {{1'000'000, 5}, {1'234'567, 890}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("from").c_str(), stamps, 0), 0);
  ASSERT_EQ(platform::copy_bounded_file(at("from").c_str(), at("to").c_str(), 64), 0);
  std::ifstream in(at("to"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "index bytes");
  struct stat copied {};
  ASSERT_EQ(::stat(at("to").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1'234'567);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 890);
  EXPECT_EQ(copied.st_mode & 07777, 0600u);
}

// A link, a FIFO, a file over the cap and a target already there are refused, and no copy is
// left behind; a missing source is ENOENT.
TEST_F(BoundedCopyTest, RefusalsLeaveNoCopy) {
  // 100 bytes exceed the cap of 64, while the one byte of "small" does not, so its refusal can
  // only come from the target being taken.
  std::ofstream(at("big")) << std::string(100, 'x');
  ASSERT_EQ(::symlink(at("big").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  std::ofstream(at("small")) << "x";
  std::ofstream(at("taken")) << "kept";
  struct Case {
    const char* from;
    const char* to;
    int answer;
    int error_number;
  };
  const Case cases[] = {
      {"link", "to-link", -1, ELOOP},
      {"fifo", "to-fifo", platform::open_not_regular, 0},
      {"big", "to-big", platform::read_too_large, 0},
      {"small", "taken", -1, EEXIST},
      {"missing", "to-missing", -1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    errno = 0;
    EXPECT_EQ(platform::copy_bounded_file(at(c.from).c_str(), at(c.to).c_str(), 64), c.answer);
    if (c.error_number != 0) {
      EXPECT_EQ(errno, c.error_number);
    }
    // "taken" existed before the call, so it is judged by its content after the loop instead.
    if (std::string(c.to) != "taken") {
      EXPECT_FALSE(exists(c.to));
    }
  }
  std::ifstream in(at("taken"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// A read asked to stop before its next piece fails with ECANCELED and keeps nothing; one that is
// let go on reads the whole file, in pieces.
TEST_F(BoundedCopyTest, AReadStopsWhenItsCallerNoLongerWantsIt) {
  std::ofstream(at("long")) << std::string(3 << 20, 'x');
  // Static storage lets the lambdas below count without a capture.
  static int asked = 0;
  struct Case {
    const char* what;
    platform::KeepReading keep_reading;
    int answer;
    size_t size;
  };
  // In the second case the asks count 1 and 2, which go on, then 3, which stops the read with two
  // pieces already read; the expected size 0 shows that those are dropped.
  const Case cases[] = {
      {"stopped at once", [] { return ++asked < 1; }, -1, 0},
      {"stopped after two pieces", [] { return ++asked <= 2; }, -1, 0},
      {"let go on", [] { return ++asked > 0; }, 0, size_t{3} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked = 0;
    std::string out;
    errno = 0;
    EXPECT_EQ(platform::read_bounded_file(at("long").c_str(), 8 << 20, out, c.keep_reading),
              c.answer);
    if (c.answer != 0) {
      EXPECT_EQ(errno, ECANCELED);
    }
    EXPECT_EQ(out.size(), c.size);
  }
  EXPECT_GE(asked, 4) << "a read let go on asks before each piece of at most 1 MiB";
}

}  // namespace

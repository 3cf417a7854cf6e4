/*
 * Checks both writers on real files, in a directory the fixture makes before each test and removes
 * after it. Results are judged by the return value, errno, the descriptor's position and the
 * content read back through a separate stream.
 */
#include "platform/write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class WriteAll : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("platform_write_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::filesystem::path dir_;
};

TEST_F(WriteAll, WritesEveryByteAtThePositionOrTheOffset) {
  std::string path = dir_ / "file";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(platform::write_all(fd, "head:"), 0);
  EXPECT_EQ(platform::write_all(fd, big), 0);
  EXPECT_EQ(platform::pwrite_all(fd, "HEAD", 0), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), off_t(5 + big.size()));  // pwrite leaves the position
  EXPECT_EQ(platform::write_all(fd, ""), 0);
  ::close(fd);
  // "HEAD" covers the four letters at offset 0; the colon of the first write stays.
  EXPECT_EQ(read("file"), "HEAD:" + big);
}

TEST_F(WriteAll, FailuresReturnMinusOneWithErrno) {
  // Cleared first, so the EBADF checked below cannot be a leftover.
  errno = 0;
  EXPECT_EQ(platform::write_all(-1, "x"), -1);
  EXPECT_EQ(errno, EBADF);
  std::string path = dir_ / "read-only";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(platform::pwrite_all(fd, "x", 0), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
}

}  // namespace

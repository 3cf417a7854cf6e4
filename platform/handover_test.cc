#include "platform/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

// A sealed profile is seen as it was sent, from where its descriptor stands, however large; a
// memory file that could still change, or one past the limit, is refused, and the descriptor is
// closed on every path.
TEST(SealedHandover, IsSeenAsSentAndRefusedWhereItCouldChange) {
  std::string sent(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>('a' + i % 26);

  int fd = platform::sealed_handover_file(sent.data(), sent.size());
  ASSERT_GT(fd, 2);
  std::string_view seen;
  ASSERT_EQ(platform::map_sealed_handover(fd, seen, sent.size()), 0);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";

  fd = platform::sealed_handover_file(sent.data(), sent.size());
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  ASSERT_EQ(platform::map_sealed_handover(fd, seen, sent.size()), 0);
  EXPECT_EQ(seen, std::string_view(sent).substr(5));

  fd = platform::sealed_handover_file("", 0);
  ASSERT_EQ(platform::map_sealed_handover(fd, seen, 10), 0);
  EXPECT_TRUE(seen.empty());

  fd = platform::sealed_handover_file(sent.data(), sent.size());
  EXPECT_EQ(platform::map_sealed_handover(fd, seen, sent.size() - 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  const int open_file = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(open_file, 0);
  ASSERT_EQ(::write(open_file, "rules", 5), 5);
  EXPECT_EQ(platform::map_sealed_handover(open_file, seen, 100), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::fcntl(open_file, F_GETFD), -1);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  EXPECT_EQ(platform::map_sealed_handover(ends[0], seen, 100), -1);
  EXPECT_EQ(errno, EPERM);
}

}  // namespace

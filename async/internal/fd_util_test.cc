/*
 * Tests the descriptor helpers on real pipes and the buffer and string helpers on small byte
 * patterns. Buffer tests compare storage addresses as well as contents, which tells compaction in
 * place from reallocation. The string tests use input with embedded zeros or broken UTF-8, so
 * lengths are passed explicitly where a C string would end too early.
 */
#include "async/internal/fd_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "async/internal/bytes_util.h"
#include "async/internal/c_buffer.h"
#include "async/internal/io_buffer.h"
#include "async/internal/os_string.h"
#include "async/os_error.h"

namespace async::internal {
namespace {

// cmd must suit the flag: O_NONBLOCK is among the status flags of F_GETFL, FD_CLOEXEC among the
// descriptor flags of F_GETFD.
bool has_flag(int fd, int cmd, int flag) {
  return (::fcntl(fd, cmd) & flag) != 0;
}

TEST(FdUtilTest, PipeFlags) {
  // The two arguments differ so that a mix-up of the ends would show.
  auto [read_end, write_end] = fd_util::pipe(true, false, "@test.pipe()");
  EXPECT_TRUE(has_flag(read_end, F_GETFL, O_NONBLOCK));
  EXPECT_FALSE(has_flag(write_end, F_GETFL, O_NONBLOCK));
  EXPECT_TRUE(has_flag(read_end, F_GETFD, FD_CLOEXEC));
  EXPECT_TRUE(has_flag(write_end, F_GETFD, FD_CLOEXEC));
  char byte = 'x';
  EXPECT_EQ(wrenfold_async_write(write_end, &byte, 0, 1), 1);
  char got[4] = {};
  // Asks for two bytes while the pipe holds one: the read returns 1 instead of waiting, and offset
  // 2 puts the byte in got[2].
  EXPECT_EQ(wrenfold_async_read(read_end, got, 2, 2), 1);
  EXPECT_EQ(got[2], 'x');
  fd_util::close(read_end, "@test.close()");
  fd_util::close(write_end, "@test.close()");
}

TEST(FdUtilTest, FailuresRaiseWithContext) {
  try {
    // A negative number is never an open descriptor, so the call fails with EBADF and cannot close
    // one that is in use.
    fd_util::close(-5, "@test.close()");
    FAIL();
  } catch (const os_error::OSError& error) {
    EXPECT_EQ(error.error_number, EBADF);
    EXPECT_EQ(error.context, "@test.close()");
  }
  EXPECT_THROW(fd_util::set_cloexec(-5, "c"), os_error::OSError);
  EXPECT_THROW(fd_util::set_nonblocking(-5, "c"), os_error::OSError);
}

TEST(FdUtilTest, FileKinds) {
  using fd_util::FileKind;
  struct Case {
    FileKind kind;
    bool polls;
    std::string_view name;
  };
  const Case cases[] = {
      {FileKind::Unknown, false, "Unknown"},
      {FileKind::Regular, false, "Regular"},
      {FileKind::Directory, false, "Directory"},
      {FileKind::SymLink, false, "SymLink"},
      {FileKind::Socket, true, "Socket"},
      {FileKind::Pipe, true, "Pipe"},
      {FileKind::BlockDevice, false, "BlockDevice"},
      {FileKind::CharDevice, true, "CharDevice"},
      {FileKind::Console, true, "Console"},
  };
  // Each row checks both functions, and the name is printed with a failed polling check to
  // identify the row.
  for (const Case& c : cases) {
    EXPECT_EQ(fd_util::can_poll(c.kind), c.polls) << c.name;
    EXPECT_EQ(fd_util::to_repr(c.kind), c.name);
  }
}

// The live bytes are the len bytes from start on. enlarge_to(n) makes room for n bytes counted
// from start, live ones included, and picks the cheapest way: nothing, a move to the front, or new
// storage.
TEST(IoBufferTest, EnlargeAndDrop) {
  io_buffer::Buffer buffer(1024);
  EXPECT_EQ(buffer.capacity, 1024);
  buffer.start = 1000;
  buffer.len = 10;
  std::memcpy(buffer.data.get() + 1000, "0123456789", 10);
  const char* storage = buffer.data.get();

  // 1000 + 24 is exactly the capacity of 1024, so this is the largest request that fits without a
  // move.
  buffer.enlarge_to(24);  // fits: nothing moves
  EXPECT_EQ(buffer.data.get(), storage);
  EXPECT_EQ(buffer.start, 1000);

  // 1000 + 100 passes the end, but 100 bytes fit in 1024 once the live bytes are at the front.
  buffer.enlarge_to(100);  // compaction within the same storage
  EXPECT_EQ(buffer.data.get(), storage);
  EXPECT_EQ(buffer.start, 0);
  EXPECT_EQ(buffer.live(), "0123456789");

  // Moves the live bytes away from the front again, so that the growth below has to copy from
  // start and not from the beginning of the storage.
  buffer.start = 100;
  std::memmove(buffer.data.get() + 100, "0123456789", 10);
  buffer.enlarge_to(1500);  // growth to the next whole KiB
  EXPECT_EQ(buffer.capacity, 2048);
  EXPECT_EQ(buffer.start, 0);
  EXPECT_EQ(buffer.live(), "0123456789");

  buffer.drop(3);
  EXPECT_EQ(buffer.start, 3);
  EXPECT_EQ(buffer.live(), "3456789");
  // Dropping the last live byte sets start back to 0 instead of 10, which makes the whole capacity
  // usable again.
  buffer.drop(7);
  EXPECT_EQ(buffer.start, 0);
  EXPECT_EQ(buffer.len, 0);
  buffer.drop(0);
  EXPECT_EQ(buffer.start, 0);
  // Dropping more than len aborts. It happens in the death test's child process, so buffer is
  // unchanged here.
  EXPECT_DEATH(buffer.drop(1), "");
  buffer.clear();
  EXPECT_EQ(buffer.capacity, 0);
  EXPECT_EQ(buffer.data, nullptr);
}

TEST(IoBufferTest, GrowthRoundsToKiB) {
  struct Case {
    int32_t n;
    int32_t capacity;
  };
  // Starts with no storage at all. 1024 stays at one KiB and 1025 needs a second, so exact
  // multiples are not rounded up further.
  for (Case c : {Case{1, 1024}, Case{1024, 1024}, Case{1025, 2048}}) {
    io_buffer::Buffer buffer(0);
    buffer.enlarge_to(c.n);
    EXPECT_EQ(buffer.capacity, c.capacity) << c.n;
  }
}

TEST(BytesUtilTest, AsciiToString) {
  // The length is given because the zero byte would end the literal early. A tab is escaped but a
  // newline is kept, and hex codes are not padded: 0 becomes \x0.
  EXPECT_EQ(bytes_util::ascii_to_string(std::string_view("A\t\n\x00\xFF", 5)), "A\\t\n\\x0\\xff");
  EXPECT_EQ(bytes_util::ascii_to_string("\x05\x1b\r\x7f~"), "\\x5\\x1b\\r\\x7f~");
  EXPECT_EQ(bytes_util::ascii_to_string(""), "");
}

TEST(OsStringTest, DecodeStopsAtZeroUnlessLengthGiven) {
  auto block = c_buffer::Buffer::make(8);
  // Fills all 8 bytes: a, b, zero, c, d, the lead byte C3, z, z. C3 needs a continuation byte, and
  // z is none.
  block.blit_from_bytes(0, "ab\0cd\xC3zz", 0, 8);
  EXPECT_EQ(os_string::decode(block.address, 0, std::nullopt), "ab");
  EXPECT_EQ(os_string::decode(block.address, 1, 4), std::string("b\0cd", 4));
  // Takes c, d, C3 and z: the lone C3 becomes U+FFFD, and the z after it is kept, not swallowed.
  EXPECT_EQ(os_string::decode(block.address, 3, 4), "cd\xEF\xBF\xBDz");
  char back[3] = {};
  block.blit_to_bytes(3, back, 1, 2);
  EXPECT_EQ(std::string_view(back + 1, 2), "cd");
  block.free();
  EXPECT_TRUE(wrenfold_async_pointer_is_null(block.address));
}

// A broken sequence gives one replacement as long as its bytes are a valid beginning, as with E2
// 82. ED allows only 80 to 9F as its second byte, so in ED A0 80 each byte is replaced by itself,
// three in all.
TEST(OsStringTest, SanitizeReplacesEachInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // stray continuations: one each
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},                // four-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases)
    EXPECT_EQ(os_string::sanitize_utf8(c.in), c.out);
}

// ED A0 80 would be the surrogate U+D800. sanitize_utf8 replaces such bytes, while encode ends the
// process. The dup2 runs in the death test's child, so the output of the test program itself is
// not redirected.
TEST(OsStringTest, EncodeKeepsTextAndRefusesLoneSurrogate) {
  EXPECT_EQ(os_string::encode("h\xC3\xA9"), "h\xC3\xA9");
  // The message goes to standard output; the death test reads standard error.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        os_string::encode("a\xED\xA0\x80");
      },
      "invalid surrogate pair");
}

}  // namespace
}  // namespace async::internal

/*
 * Checks the shared stream operations against in-memory fakes, without an event loop. A test hands
 * an operation's Async to run, which starts a small coroutine that awaits it, then returns the
 * result or rethrows the exception it ended with. FakeReader feeds scripted pieces to the reading
 * code and logs what was asked of it, and FakeWriter collects output and can accept less than it
 * is offered. The expectations therefore cover the bytes delivered and also how many reads were
 * made, their sizes and what stays buffered. This works only while the awaited code finishes
 * without suspending.
 */
#include "async/io.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "x/failure.h"

namespace {

using async::Async;
using async::io::Data;
using async::io::ReaderBuffer;

// Runs a computation whose awaits all complete at once (the fakes below never suspend).
template <class T>
struct Driver {
  struct promise_type {
    Driver get_return_object() { return {}; }
    // Neither end suspends: the body starts inside the call to drive, and the frame frees itself
    // when the body ends, so the empty Driver needs no handle.
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Reached only if something escapes the catch blocks in drive or drive_void, which store
    // exceptions for run to rethrow.
    void unhandled_exception() { std::terminate(); }
  };
};

// The outcome goes through the references, so both must outlive the coroutine; run's locals do,
// because the body has finished by the time the call returns.
template <class T>
Driver<T> drive(Async<T> work, std::optional<T>& out, std::exception_ptr& error) {
  try {
    out.emplace(co_await std::move(work));
  } catch (...) {
    error = std::current_exception();
  }
}

Driver<int> drive_void(Async<void> work, std::exception_ptr& error) {
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
}

// Precondition: the work completes synchronously. If it suspended, drive would return with both
// out and error unset, and the dereference below would read an empty optional.
template <class T>
T run(Async<T> work) {
  std::optional<T> out;
  std::exception_ptr error;
  drive(std::move(work), out, error);
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void run(Async<void> work) {
  std::exception_ptr error;
  drive_void(std::move(work), error);
  if (error) std::rethrow_exception(error);
}

// A stream that delivers its pieces one per read (a piece larger than the request is split).
struct FakeReader : async::io::Reader {
  std::deque<std::string> pieces;
  std::vector<int32_t> asked;
  // Distinct buffer addresses seen at read time, a measure of how often the storage was
  // reallocated; an address used again counts once.
  std::set<const char*> storages;
  ReaderBuffer buffer;

  // Pieces must not be empty: one would make _direct_read return 0, which callers take as the end
  // of the stream.
  explicit FakeReader(std::vector<std::string> p) : pieces(p.begin(), p.end()) {}
  ReaderBuffer& _get_internal_buffer() override { return buffer; }
  Async<int32_t> _direct_read(char* dest, int32_t max_len) override {
    // Logged before the end check, so a read that finds the stream finished is counted too.
    asked.push_back(max_len);
    if (buffer.data) storages.insert(buffer.data.get());
    if (pieces.empty()) co_return 0;
    std::string& piece = pieces.front();
    auto n = static_cast<int32_t>(std::min<size_t>(piece.size(), max_len));
    std::memcpy(dest, piece.data(), n);
    // What did not fit stays at the front for the next read: a 3000-byte piece asked for 1024
    // leaves 1976.
    piece.erase(0, n);
    if (piece.empty()) pieces.pop_front();
    co_return n;
  }
};

struct FakeWriter : async::io::Writer {
  // Most bytes one write_once accepts; lowering it forces partial writes.
  int32_t limit = 1 << 30;
  std::string written;
  std::vector<int32_t> offered;
  Async<int32_t> write_once(const char* src, int32_t len) override {
    offered.push_back(len);
    int32_t n = std::min(len, limit);
    written.append(src, n);
    co_return n;
  }
};

TEST(ReaderBufferTest, TryEnsureGrowsInBlocksAndMovesToFront) {
  FakeReader r({std::string(3000, 'a')});
  // Asking for nothing is met at once, without allocating storage.
  EXPECT_TRUE(run(async::io::try_ensure(r.buffer, 0, r)));
  EXPECT_EQ(r.buffer.capacity, 0);
  EXPECT_TRUE(run(async::io::try_ensure(r.buffer, 1, r)));
  EXPECT_EQ(r.buffer.capacity, 1024);
  EXPECT_EQ(r.asked, std::vector<int32_t>{1024});
  // Places 10 live bytes near the end of the 1024-byte block. Needing 100 would run to offset
  // 1100, so they move to the front and the read is offered the free 1024 - 10 = 1014 bytes; the
  // block itself does not grow.
  r.buffer.start = 1000;
  r.buffer.len = 10;
  EXPECT_TRUE(run(async::io::try_ensure(r.buffer, 100, r)));
  EXPECT_EQ(r.buffer.start, 0);
  EXPECT_EQ(r.buffer.capacity, 1024);
  EXPECT_EQ(r.asked.back(), 1014);
  // 1500 no longer fits in one block, so the capacity rises to the next multiple of 1024.
  EXPECT_TRUE(run(async::io::try_ensure(r.buffer, 1500, r)));
  EXPECT_EQ(r.buffer.capacity, 2048);
}

TEST(ReaderBufferTest, FindsSeparatorSplitAcrossReads) {
  FakeReader r({"ab", "cd"});
  EXPECT_EQ(run(async::io::find_opt(r.buffer, "bc", r)), 1);
  FakeReader none({"abc"});
  EXPECT_EQ(run(async::io::find_opt(none.buffer, "x", none)), std::nullopt);
  // The failed search consumed nothing: the three bytes are still buffered.
  EXPECT_EQ(none.buffer.len, 3);
  FakeReader empty({"abc"});
  // An empty separator matches at position 0 before any read is made.
  EXPECT_EQ(run(async::io::find_opt(empty.buffer, "", empty)), 0);
  EXPECT_TRUE(empty.asked.empty());
}

TEST(ReaderTest, ReadTakesBufferedBytesFirst) {
  FakeReader r({"0123456789", "rest"});
  EXPECT_EQ(run(r.drop(4)), 4);
  EXPECT_EQ(r.buffer.len, 6);
  char dest[10];
  // Returns the 6 buffered bytes although 10 were wanted: a read does not go on to the stream once
  // the buffer has supplied something.
  EXPECT_EQ(run(r.read(dest, 10)), 6);
  EXPECT_EQ(std::string(dest, 6), "456789");
  EXPECT_EQ(r.asked.size(), 1u);
  EXPECT_EQ(run(r.read(dest + 5, 3)), 3);  // straight from the stream, asked for 3
  EXPECT_EQ(r.asked.back(), 3);
}

TEST(ReaderTest, DropCases) {
  FakeReader r({std::string(30, 'x')});
  EXPECT_EQ(run(r.drop(0)), 0);
  EXPECT_TRUE(r.asked.empty());
  // The stream ends after 30 bytes, so the count returned is short and nothing is thrown.
  EXPECT_EQ(run(r.drop(100)), 30);
  EXPECT_EQ(run(r.drop(5)), 0);
  FakeReader big({std::string(5000, 'x')});
  EXPECT_EQ(run(big.drop(4000)), 4000);
  EXPECT_EQ(big.buffer.capacity, 1024);  // the storage is reused chunk by chunk
}

TEST(ReaderTest, ReadExactly) {
  FakeReader r({"ab", "cde", "f"});
  EXPECT_EQ(run(r.read_some(1)), "a");
  // Joins the "b" left in the buffer by read_some(1) with the two later pieces.
  EXPECT_EQ(run(r.read_exactly(5)), "bcdef");
  EXPECT_EQ(run(r.read_exactly(0)), "");
  FakeReader short_stream({"abcd"});
  EXPECT_THROW(run(short_stream.read_exactly(5)), async::io::ReaderClosed);
  // The failed read_exactly used up the four bytes it had, so nothing is left to read.
  EXPECT_EQ(run(short_stream.read_some()), std::nullopt);
}

TEST(ReaderTest, ReadSome) {
  FakeReader r({"0123456789"});
  EXPECT_EQ(run(r.read_some(4)), "0123");
  EXPECT_EQ(run(r.read_some(4)), "4567");
  // The first call filled a whole 1024-byte block, so the second was served from the buffer
  // without a new read.
  EXPECT_EQ(r.asked.size(), 1u);
  EXPECT_EQ(r.asked[0], 1024);
  EXPECT_EQ(run(r.read_some()), "89");
  EXPECT_EQ(run(r.read_some()), std::nullopt);
  FakeReader large({std::string(6000, 'y')});
  EXPECT_EQ(run(large.read_some(5000))->size(), 5000u);
  // 5000 rounds up to five blocks of 1024, or 5120 bytes; the 120 beyond the request stay
  // buffered.
  EXPECT_EQ(large.asked[0], 5120);
  EXPECT_EQ(large.buffer.len, 120);
}

TEST(ReaderTest, ReadUntilTable) {
  struct Case {
    const char* name;
    std::vector<std::string> stream;
    std::string separator;
    std::vector<std::optional<std::string>> expected;
  } cases[] = {
      {"two lines", {"a\nb\n"}, "\n", {"a", "b", std::nullopt}},
      {"last without separator", {"a\nb"}, "\n", {"a", "b", std::nullopt}},
      {"only separator", {"\n"}, "\n", {"", std::nullopt}},
      {"empty stream", {}, "\n", {std::nullopt}},
      {"cr at end", {"x\r"}, "\r\n", {"x\r", std::nullopt}},
      {"crlf split", {"x\r", "\ny"}, "\r\n", {"x", "y", std::nullopt}},
      {"non-ascii separator", {"caf\xc3\xa9\xc2\xa7z"}, "\xc2\xa7", {"caf\xc3\xa9", "z"}},
      {"byte order mark kept", {"\xef\xbb\xbfhi\n"}, "\n", {"\xef\xbb\xbfhi"}},
      {"empty separator", {"abc"}, "", {"", ""}},
  };
  // The expected values of a case are successive calls on one reader. The empty separator yields
  // "" twice because it consumes nothing, and a lone "\r" at the end is returned as text, not
  // taken for half of "\r\n".
  for (const Case& c : cases) {
    FakeReader r(c.stream);
    for (const auto& want : c.expected)
      EXPECT_EQ(run(r.read_until(c.separator)), want) << c.name;
  }
}

TEST(ReaderTest, MalformedPieceStaysBuffered) {
  FakeReader r({"a\xff\nrest"});
  EXPECT_THROW(run(r.read_until("\n")), async::io::MalformedUtf8);
  try {
    // The first failure left the line in place, so the same call fails again; the carried bytes
    // stop before the separator.
    run(r.read_until("\n"));
  } catch (const async::io::MalformedUtf8& e) {
    EXPECT_EQ(e.bytes, "\xff");
  }
  EXPECT_EQ(run(r.read_some()), "a\xff\nrest");
}

// Lines of a one-byte separator are checked for UTF-8 in the pass that finds the separator:
// faults and non-ASCII text before, inside and after the blocks that pass scans at once.
TEST(ReaderTest, ReadUntilChecksEveryLineWhereverItsBytesFall) {
  // Long enough to put what follows it beyond a 32-byte block.
  const std::string a40(40, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> stream;
    // A line, or "!" followed by the bytes MalformedUtf8 carries (the last entry).
    std::vector<std::string> expected;
  } cases[] = {
      {"character split across reads", {"caf\xc3", "\xa9\nnext\n"}, {"caf\xc3\xa9", "next"}},
      {"separator in the next read", {a40 + "\xc3\xa9", "\n"}, {a40 + "\xc3\xa9"}},
      {"non-ASCII past a clean block",
       {a40 + "\xc3\xa9" + std::string(30, 'b') + "\nz"},
       {a40 + "\xc3\xa9" + std::string(30, 'b'), "z"}},
      {"non-ASCII in the block of the separator",
       {"\xe2\x82\xac\n\xc3\xa9\n"},
       {"\xe2\x82\xac", "\xc3\xa9"}},
      {"fault far into a line",
       {std::string(50, 'a') + "\xff" + "bb\nok\n"},
       {"!\xff"
        "bb"}},
      {"fault in a short line", {"ab\xe2\x82\n"}, {"!\xe2\x82"}},
      {"cut sequence before the separator", {std::string(17, 'a') + "\xc3\nrest\n"}, {"!\xc3"}},
      {"fault after good lines", {"one\ntwo\n\xc0\xaf\n"}, {"one", "two", "!\xc0\xaf"}},
      {"fault in a line over two reads", {"x\xed\xa0", "\x80y\n"}, {"!\xed\xa0\x80y"}},
      {"fault in the last line", {"ok\n" + a40 + "\xf4\x90\x80\x80"}, {"ok", "!\xf4\x90\x80\x80"}},
  };
  for (const Case& c : cases) {
    FakeReader r(c.stream);
    for (const std::string& want : c.expected) {
      if (want.starts_with("!")) {
        try {
          run(r.read_until("\n"));
          ADD_FAILURE() << c.name << ": no MalformedUtf8";
        } catch (const async::io::MalformedUtf8& e) {
          EXPECT_EQ(e.bytes, want.substr(1)) << c.name;
        }
      } else {
        EXPECT_EQ(run(r.read_until("\n")), want) << c.name;
      }
    }
    // A malformed line stays buffered and would throw again, so the end of the stream is checked
    // only for cases without a fault.
    if (!c.expected.back().starts_with("!")) {
      EXPECT_EQ(run(r.read_until("\n")), std::nullopt) << c.name;
    }
  }
}

TEST(ReaderTest, LongLineGrowsGeometrically) {
  // 128 pieces of 64 KiB make an 8 MiB line. Growing by 1024 bytes would take about 8192 steps,
  // while doubling from 1024 takes 13.
  std::vector<std::string> pieces(128, std::string(64 * 1024, 'j'));
  pieces.push_back("\nnext");
  FakeReader r(pieces);
  auto line = run(r.read_until("\n"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 8u * 1024 * 1024);
  EXPECT_LT(r.storages.size(), 40u);  // not one storage per 1024-byte step
  EXPECT_EQ(run(r.read_until("\n")), "next");
}

TEST(ReadAllTest, Cases) {
  FakeReader empty({});
  EXPECT_EQ(run(empty.read_all()), "");
  // The length is an exact multiple of the default chunk size, so the end of the stream falls on a
  // chunk boundary.
  FakeReader exact({std::string(3 * 4096, 'e')});
  EXPECT_EQ(run(exact.read_all()).size(), 3u * 4096);
  FakeReader bytes({"a", "b", "c", "d"});
  EXPECT_EQ(run(bytes.read_all()), "abcd");
  FakeReader buffered({"first\nsecond"});
  EXPECT_EQ(run(buffered.read_until("\n")), "first");
  // "second" arrived with the first line and sits in the buffer, so read_all has to start from
  // there.
  EXPECT_EQ(run(buffered.read_all()), "second");
  FakeReader prefixed({"12345"});
  std::string_view prefix[] = {"abc", "d"};
  EXPECT_EQ(run(async::io::read_all(prefixed, prefix)), "abcd12345");
}

TEST(WriterTest, WriteOffersTheRestUntilDone) {
  FakeWriter w;
  w.limit = 3;
  run(w.write(std::string("abcdefgh")));
  EXPECT_EQ(w.written, "abcdefgh");
  // Each call takes 3 bytes and the remainder is offered again: 8, then 5, then 2.
  EXPECT_EQ(w.offered, (std::vector<int32_t>{8, 5, 2}));
  FakeWriter quiet;
  run(quiet.write(""));
  EXPECT_TRUE(quiet.offered.empty());
  std::string whole = "xxHELLOxx";
  FakeWriter view;
  // The view has no terminator after "HELLO", so the write must go by its length.
  run(view.write(std::string_view(whole).substr(2, 5)));
  EXPECT_EQ(view.written, "HELLO");
}

TEST(WriterTest, WriteReaderCopiesBufferedThenRest) {
  FakeReader r({"head\ntail", std::string(3000, 'z')});
  // Leaves "tail" buffered, which write_reader must send before it reads the stream again.
  EXPECT_EQ(run(r.read_until("\n")), "head");
  FakeWriter w;
  run(w.write_reader(r));
  EXPECT_EQ(w.written, "tail" + std::string(3000, 'z'));
  EXPECT_EQ(r.buffer.len, 0);
  FakeReader fresh({"abc"});
  FakeWriter w2;
  run(w2.write_reader(fresh));
  EXPECT_EQ(fresh.asked[0], 1024);
  EXPECT_EQ(w2.written, "abc");
}

TEST(DataTest, BytesAndText) {
  EXPECT_EQ(Data(std::string("\xef\xbb\xbf"
                             "a"))
                .text(),
            "\xef\xbb\xbf"
            "a");
  EXPECT_THROW(Data("\xff").text(), async::io::MalformedUtf8);
  Data owned(std::string(100, 'o'));
  Data moved = std::move(owned);
  EXPECT_EQ(moved.to_bytesview(), std::string(100, 'o'));
  // A string this short is normally stored inside the string object, so a view copied unchanged by
  // the move would still point into the old Data; the view has to follow the new owner.
  Data small(std::string("sso"));
  Data small_moved = std::move(small);
  EXPECT_EQ(small_moved.to_bytesview(), "sso");
  struct Case {
    std::string bytes;
    size_t bad;
  } cases[] = {
      {"plain ascii text", std::string::npos},
      {"\xed\xa0\x80", 0},      // encoded surrogate
      {"ok\xc0\xaf", 2},        // overlong
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", std::string::npos},
      {"abcdefgh\xe2\x82", 8},  // truncated
      // Past the 32-byte blocks of ASCII: the fault is found in the block that holds it.
      {std::string(70, 'a') + "\xff" + std::string(40, 'b'), 70},
      {std::string(31, 'a') + "\xc3\xa9" + std::string(64, 'c'), std::string::npos},
      {std::string(96, 'a') + "\xe2\x82", 96},
  };
  // bad is the offset where the ill-formed sequence starts, not where it is noticed: the cut
  // sequence after "abcdefgh" reports 8.
  for (const Case& c : cases)
    EXPECT_EQ(async::io::find_malformed_utf8(c.bytes), c.bad) << c.bytes;
}

}  // namespace

namespace {

TEST(DataTest, JsonIsWrittenCompact) {
  // In the raw literal, \n is a backslash and an n, a JSON escape that parses to a newline and
  // must be written escaped again; the spaces between tokens disappear.
  x::json::Json value = x::json::parse(R"({"b": [1, 2.5, "x\n"], "a": null})");
  EXPECT_EQ(Data(value).to_bytesview(), R"({"b":[1,2.5,"x\n"],"a":null})");
}

}  // namespace

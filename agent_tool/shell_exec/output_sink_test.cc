/*
 * Drives ShellOutputSink through small caps, split characters, spill failures and long mixed-width
 * text, and compares its memory, counters and file with known results. Each test runs a coroutine
 * inside run_in_loop, since most of the sink's calls have to be awaited. Spilling tests call
 * finish or a reader before they look at the file, because spill text may still be gathered in
 * memory. The long-text tests go through feed, which exercises both ways of appending, and check
 * windows against page, a plain cut of the whole text.
 */
#include "agent_tool/shell_exec/output_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "agent_tool/shell_exec/utf8_text.h"
#include "testing/loop.h"

namespace agent_tool::shell_exec {
namespace {

using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Feeds `bytes` in chunks of `chunk`, alternating the fast and the locked path.
Async<void> feed(ShellOutputSink& sink, std::string_view bytes, size_t chunk) {
  bool fast = true;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string_view piece = bytes.substr(at, chunk);
    // A false return means the piece was not taken, so the same bytes go to append_chunk. Without
    // that they would be missing from the result.
    if (!(fast && sink.try_append(piece))) co_await sink.append_chunk(piece);
    fast = !fast;
  }
}

TEST(ShellOutputSinkTest, CharacterSplitBetweenChunksIsDecodedWhole) {
  run_in_loop([]() -> Async<void> {
    ShellOutputSink sink(100, 100, std::nullopt);
    // C3 opens a two-byte sequence, so it is carried and the head shows three characters. The next
    // chunk's A9 completes it, giving five characters in all and no replacement.
    co_await sink.append_chunk("caf\xC3");
    EXPECT_EQ(sink.head(), "caf");
    co_await sink.append_chunk("\xA9!");
    co_await sink.finish();
    EXPECT_EQ(sink.head(), "caf\xC3\xA9!");
    EXPECT_EQ(sink.total_chars(), 5);
    EXPECT_FALSE(sink.invalid_utf8());
  });
}

TEST(ShellOutputSinkTest, InvalidBytesBecomeReplacementCharacters) {
  run_in_loop([]() -> Async<void> {
    struct Case {
      const char* name;
      std::string bytes;
      // Only the first case leaves bytes for finish to replace. E0 needs a second byte from A0 to
      // BF, so E0 80 is already ill-formed and gives two replacements; C0, F5 and FF cannot begin
      // any sequence and are replaced while the chunk is decoded.
      std::string text;
    } cases[] = {
        {"stream ends inside a sequence", "ok\xC3", "ok\xEF\xBF\xBD"},
        {"E0 80 is not carried", "\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"C0 carries nothing", "a\xC0", "a\xEF\xBF\xBD"},
        {"F5 carries nothing", "a\xF5", "a\xEF\xBF\xBD"},
        {"FF carries nothing", "a\xFF", "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
      ShellOutputSink sink(100, 100, std::nullopt);
      co_await sink.append_chunk(c.bytes);
      co_await sink.finish();
      EXPECT_EQ(sink.head(), c.text) << c.name;
      EXPECT_TRUE(sink.invalid_utf8()) << c.name;
    }
  });
}

TEST(ShellOutputSinkTest, InlineAndHardCaps) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    // Ten characters meet a hard cap of 8 and an inline cap of 5: eight are counted and spilled,
    // the first five also stay in memory, and the last two are dropped.
    ShellOutputSink spilling(5, 8, dir / "a.out");
    co_await spilling.append_chunk("abcdefghij");
    co_await spilling.finish();
    EXPECT_EQ(spilling.head(), "abcde");
    EXPECT_EQ(spilling.total_chars(), 8);
    EXPECT_TRUE(spilling.truncated());
    EXPECT_EQ(spilling.spill_bytes(), 8);
    EXPECT_EQ(co_await spilling.read_all(), "abcdefgh");
    EXPECT_EQ(file_text(dir / "a.out"), "abcdefgh");
    co_await spilling.close();

    ShellOutputSink memory(5, 8, std::nullopt);
    co_await memory.append_chunk("abcdefghij");
    EXPECT_EQ(memory.head(), "abcde");
    EXPECT_EQ(memory.total_chars(), 8);
    EXPECT_TRUE(memory.truncated());
    // Without a spill path, characters 6 to 8 are counted but stored nowhere, so the text read
    // back is shorter than total_chars.
    EXPECT_EQ(co_await memory.read_all(), "abcde");
    EXPECT_EQ(co_await memory.read_tail(3), "cde");
  });
}

TEST(ShellOutputSinkTest, SpillFileAppearsOnlyPastTheInlineCap) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    ShellOutputSink sink(4, 100, dir / "b.out");
    co_await sink.append_chunk("ab");
    // Two and two make exactly the inline cap of 4, which still fits in memory. The fifth
    // character is the first to need a file.
    co_await sink.append_chunk("cd");
    EXPECT_FALSE(sink.spilled());
    EXPECT_FALSE(file_exists(dir / "b.out"));
    // The fast path leaves the file's creation to the locked one.
    EXPECT_FALSE(sink.try_append("e"));
    co_await sink.append_chunk("e");
    co_await sink.append_chunk("f");
    EXPECT_TRUE(sink.spilled());
    co_await sink.finish();
    EXPECT_EQ(file_text(dir / "b.out"), "abcdef");
    EXPECT_EQ(sink.head(), "abcd");
    co_await sink.close();
  });
}

TEST(ShellOutputSinkTest, EmojiCountsOnceAndTakesFourBytes) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    ShellOutputSink sink(1, 2, dir / "c.out");
    // Three characters of four bytes each: the hard cap of 2 keeps two of them, so the file has 8
    // bytes while the head holds one character. Caps counted in bytes would cut inside the first.
    co_await sink.append_chunk("\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82");
    co_await sink.finish();
    EXPECT_EQ(sink.total_chars(), 2);
    EXPECT_EQ(sink.head(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(sink.spill_bytes(), 8);
    EXPECT_TRUE(sink.truncated());
    co_await sink.close();
  });
}

TEST(ShellOutputSinkTest, CapsBelowOneCountAsOne) {
  run_in_loop([]() -> Async<void> {
    ShellOutputSink sink(0, -5, std::nullopt);
    EXPECT_EQ(sink.inline_cap(), 1);
    EXPECT_EQ(sink.hard_cap(), 1);
    co_await sink.append_chunk("xy");
    EXPECT_EQ(sink.head(), "x");
    EXPECT_TRUE(sink.truncated());
  });
}

TEST(ShellOutputSinkTest, DiscardRemovesTheFileAndReadsFromMemory) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    ShellOutputSink sink(3, 100, dir / "d.out");
    co_await sink.append_chunk("abcdef");
    co_await sink.finish();
    // The same request is answered from the file here and from the three-character head after the
    // discard, so "ef" turns into "bc".
    EXPECT_EQ(co_await sink.read_tail(2), "ef");
    co_await sink.discard();
    EXPECT_FALSE(sink.spilled());
    EXPECT_FALSE(file_exists(dir / "d.out"));
    EXPECT_EQ(co_await sink.read_tail(2), "bc");
    EXPECT_EQ(co_await sink.read_all(), "abc");
    EXPECT_EQ(co_await sink.read_tail(0), "");
  });
}

TEST(ShellOutputSinkTest, MaterializeWritesWhatWasCaptured) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    ShellOutputSink sink(100, 100, dir / "e.out");
    co_await sink.append_chunk("short");
    // The five characters are far below the inline cap, so only this call creates the file. The
    // later text has to follow at byte 5 without writing the head again.
    co_await sink.materialize();
    EXPECT_TRUE(sink.spilled());
    co_await sink.append_chunk(" and more");
    co_await sink.finish();
    EXPECT_EQ(file_text(dir / "e.out"), "short and more");
    co_await sink.close();
  });
}

TEST(ShellOutputSinkTest, SpillFailureBecomesTheCaptureError) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    // The parent directory does not exist, so opening the file fails. "ab" fills the inline cap of
    // 2 without needing it, and "cd" is the first text that does.
    ShellOutputSink sink(2, 100, dir / "missing/f.out");
    co_await sink.append_chunk("ab");
    std::string raised;
    try {
      co_await sink.append_chunk("cd");
    } catch (const CaptureFailure& failure) {
      raised = failure.what();
    }
    EXPECT_EQ(raised, sink.capture_error().value_or("none"));
    EXPECT_TRUE(raised.starts_with("failed to create output log: ")) << raised;
    // The file is opened before the new text is committed, so "cd" does not reach the count.
    EXPECT_EQ(sink.total_chars(), 2);
    bool again = false;
    try {
      co_await sink.append_chunk("x");
    } catch (const CaptureFailure&) {
      again = true;
    }
    EXPECT_TRUE(again);
    EXPECT_FALSE(sink.try_append("x"));
    bool materialize_raised = false;
    try {
      co_await sink.materialize();
    } catch (const CaptureFailure&) {
      materialize_raised = true;
    }
    EXPECT_TRUE(materialize_raised);
    // What was captured before the failure is still readable.
    EXPECT_EQ(co_await sink.read_all(), "ab");
    EXPECT_EQ(co_await sink.read_tail(5), "ab");
  });
}

// Mixed-width text long enough to span several checkpoints.
std::string long_text(size_t chars) {
  const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n", "z"};
  std::string out;
  // The index repeats every nine characters as 0, 1, 2, 4, 5, 0, 2, 3, 4, which makes 17 bytes. A
  // cut at byte 1000 falls two bytes into a four-byte character, so the chunks of the window test
  // do split characters.
  for (size_t i = 0; i < chars; ++i)
    out += pieces[(i * 7 + i / 3) % 6];
  return out;
}

std::string page(std::string_view text, size_t offset, size_t count) {
  std::string_view rest = text.substr(prefix_chars(text, offset).size());
  return std::string(prefix_chars(rest, count));
}

TEST(ShellOutputSinkTest, WindowsReadThroughCheckpointsMatchTheWholeText) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    // These 197842 characters need checkpoints at 0, 65536, 131072 and 196608. They take 373701
    // bytes, more than kSpillFlushBytes, so part of the file is written while the feed still runs.
    const std::string text = long_text(3 * 65536 + 1234);
    ShellOutputSink sink(12000, 1 << 30, dir / "g.out");
    co_await feed(sink, text, 1000);
    co_await sink.finish();
    EXPECT_FALSE(sink.invalid_utf8());
    EXPECT_EQ(sink.total_chars(), 3 * 65536 + 1234);
    const std::string whole = co_await sink.read_all();
    EXPECT_EQ(whole, text);
    // The offsets sit on both sides of the inline cap and of a checkpoint, and one window runs
    // across a checkpoint. At 3 * 65536 + 1230 only four characters are left; the last two offsets
    // are at and past the end and must give empty text.
    const int64_t offsets[] = {0,
                               1,
                               11999,
                               12000,
                               65535,
                               65536,
                               65537,
                               2 * 65536 - 5,
                               3 * 65536,
                               3 * 65536 + 1230,
                               3 * 65536 + 1234,
                               10 * 65536};
    for (int64_t offset : offsets) {
      EXPECT_EQ(co_await sink.read_window(offset, 12000),
                page(whole, static_cast<size_t>(offset), 12000))
          << offset;
    }
    EXPECT_EQ(co_await sink.read_tail(12000), std::string(last_chars(whole, 12000)));
    EXPECT_EQ(co_await sink.read_tail(1), std::string(last_chars(whole, 1)));
    co_await sink.close();
    // Reads after the close still go to the file.
    EXPECT_EQ(co_await sink.read_window(65536, 10), page(whole, 65536, 10));
  });
}

TEST(ShellOutputSinkTest, WindowsOfAMemoryOnlySink) {
  run_in_loop([]() -> Async<void> {
    ShellOutputSink sink(6, 100, std::nullopt);
    // The literal is split because a hex escape takes in every hex digit after it: an "f" right
    // behind \xA9 would become part of the escape.
    co_await sink.append_chunk(
        "abc\xC3\xA9"
        "fghij");
    EXPECT_EQ(co_await sink.read_window(2, 3),
              "c\xC3\xA9"
              "f");
    // The head is "abc", the accented letter, "f" and "g". Position 5 is its last character, so
    // two of the three requested ones are absent.
    EXPECT_EQ(co_await sink.read_window(5, 3), "g");
    EXPECT_EQ(co_await sink.read_window(6, 3), "");
  });
}

TEST(ShellOutputSinkTest, LargeSpillIsWrittenInPiecesAndWhole) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    std::string text;
    // The lines add up to 428890 bytes, so the gathered text passes kSpillFlushBytes once during
    // the feed and finish writes the remainder. A wrong offset in either write would show in the
    // comparison.
    for (int i = 0; i < 40000; ++i)
      text += "line " + std::to_string(i) + "\n";
    ShellOutputSink sink(100, 1 << 30, dir / "h.out");
    co_await feed(sink, text, 1024);
    co_await sink.finish();
    co_await sink.close();
    EXPECT_EQ(file_text(dir / "h.out"), text);
    EXPECT_EQ(sink.spill_bytes(), static_cast<int64_t>(text.size()));
    EXPECT_EQ(co_await sink.read_tail(11), "line 39999\n");
  });
}

}  // namespace
}  // namespace agent_tool::shell_exec

/*
 * Pins down the inbox as a file of JSON lines: what post appends, what a Reader hands out, and
 * which paths are refused. Small helpers run the coroutines to their end in an event loop, so the
 * tests read as plain steps, while write_raw puts down bytes that post itself would not leave. A
 * Reader keeps state between takes, so several tests take repeatedly from one Reader to show that
 * a message comes out once. The last test sets two processes posting to the same file.
 */
#include "agent_subrun/inbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/loop.h"
#include "testing/process_run.h"

namespace {

namespace inbox = agent_subrun::inbox;
using testing_support::read_whole;
using testing_support::run_in_loop;
using testing_support::TempDir;

// With append the bytes follow what is already there, which lets a test complete a torn line. The
// stream closes on return, so the bytes are written out before a reader looks.
void write_raw(const std::string& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

// The coroutine fills a local by reference, which relies on run_in_loop returning only after it
// has ended.
std::vector<inbox::Message> take(inbox::Reader& reader) {
  std::vector<inbox::Message> taken;
  run_in_loop([&]() -> async::Async<void> { taken = co_await reader.take(); });
  return taken;
}

std::vector<std::string> texts(const std::vector<inbox::Message>& messages) {
  std::vector<std::string> out;
  for (const inbox::Message& message : messages)
    out.push_back(message.text);
  return out;
}

// False means that there was no inbox to post to. The message is taken by value, so a caller can
// still compare its own copy with the file.
bool post_now(const std::string& path, inbox::Message message) {
  bool posted = false;
  run_in_loop(
      [&]() -> async::Async<void> { posted = co_await inbox::post(path, std::move(message)); });
  return posted;
}

void open_inbox(const std::string& path) {
  run_in_loop([&]() -> async::Async<void> { co_await inbox::open(path); });
}

// Adds the braces and the line feed; without the line feed a Reader holds the line back.
std::string line(const std::string& fields) {
  return "{" + fields + "}\n";
}

TEST(Inbox, ReaderTakesTheDecodableCompleteLines) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> expected;
  };
  // Leaves out "v" so that each case can put its own version in front, or none.
  const std::string good = R"("id":"m1-1","from":"p","kind":"instruction","text":"go")";
  // A bad line is skipped without stopping the good ones after it. The version is compared as a
  // number, so 1.0 and 1e0 pass and "1" does not. Repeats are judged by id and sender together:
  // m1-1 from p twice gives one "go", but m1-1 from p and then from q gives two.
  const std::vector<Case> cases = {
      {"a good line", line(R"("v":1,)" + good), {"go"}},
      {"v written as 1.0 and 1e0",
       line(R"("v":1.0,)" + good) +
           line(R"("v":1e0,"id":"m2","from":"p","kind":"instruction","text":"b")"),
       {"go", "b"}},
      {"keys in another order and extra keys",
       line(R"("text":"x","kind":"instruction","extra":[1],"from":"p","id":"m","v":1)"),
       {"x"}},
      {"v 2", line(R"("v":2,)" + good), {}},
      {"v as a string", line(R"("v":"1",)" + good), {}},
      {"no v", line(good), {}},
      {"kind other than instruction",
       line(R"("v":1,"id":"m","from":"p","kind":"note","text":"t")"),
       {}},
      {"no from", line(R"("v":1,"id":"m","kind":"instruction","text":"t")"), {}},
      {"text a number", line(R"("v":1,"id":"m","from":"p","kind":"instruction","text":3)"), {}},
      {"not an object", "[1]\n", {}},
      {"not JSON, then a good line", "{oops\n" + line(R"("v":1,)" + good), {"go"}},
      {"invalid UTF-8",
       "{\"v\":1,\"id\":\"m\",\"from\":\"p\",\"kind\":\"instruction\",\"text\":\"\xff\"}\n",
       {}},
      {"a byte-order mark", "\xEF\xBB\xBF" + line(R"("v":1,)" + good), {}},
      {"empty lines between", "\n\n" + line(R"("v":1,)" + good) + "\n", {"go"}},
      {"a cut-off line kept apart by a later post",
       R"({"v":1,"id":"m0","from":"p","kin)"
       "\n" +
           line(R"("v":1,)" + good),
       {"go"}},
      {"a final line without its line feed", "{\"v\":1," + good + "}", {}},
      {"the same line twice", line(R"("v":1,)" + good) + line(R"("v":1,)" + good), {"go"}},
      {"the same id from another sender",
       line(R"("v":1,)" + good) +
           line(R"("v":1,"id":"m1-1","from":"q","kind":"instruction","text":"go")"),
       {"go", "go"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_raw(dir / "inbox.jsonl", c.file);
    inbox::Reader reader(dir / "inbox.jsonl");
    EXPECT_EQ(texts(take(reader)), c.expected) << c.name;
    // This holds for the unterminated line too, since nothing has completed it between the takes.
    EXPECT_TRUE(take(reader).empty()) << c.name << ": a second take hands out nothing";
  }
}

TEST(Inbox, TornFinalLineIsTakenOnceComplete) {
  TempDir dir;
  const std::string path = dir / "inbox.jsonl";
  write_raw(path, line(R"("v":1,"id":"a","from":"p","kind":"instruction","text":"first")") +
                      R"({"v":1,"id":"b","from":"p","kind":"instr)");
  // One Reader serves the whole test, because it must pass over "first" and still come back to the
  // start of the torn line.
  inbox::Reader reader(path);
  EXPECT_EQ(texts(take(reader)), std::vector<std::string>{"first"});
  // The line is now valid JSON but has no line feed, so it still counts as unfinished.
  write_raw(path, R"(uction","text":"second"})", true);
  EXPECT_TRUE(take(reader).empty());
  write_raw(path, "\n", true);
  EXPECT_EQ(texts(take(reader)), std::vector<std::string>{"second"});
  EXPECT_TRUE(take(reader).empty());
}

TEST(Inbox, MissingFileReadsAsNothing) {
  TempDir dir;
  inbox::Reader reader(dir / "inbox.jsonl");
  EXPECT_TRUE(take(reader).empty());
  // Unlike take, which gives an empty list, read marks a missing file with an empty optional.
  std::optional<std::vector<inbox::Message>> read;
  run_in_loop([&]() -> async::Async<void> { read = co_await inbox::read(dir / "inbox.jsonl"); });
  EXPECT_FALSE(read.has_value());
}

TEST(Inbox, PostBeforeOpenCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "s/inbox.jsonl";
  EXPECT_FALSE(post_now(path, inbox::Message("p", "early")));
  // Checks the parent directory, since post must not make that either; creating it is the work of
  // open.
  EXPECT_FALSE(std::filesystem::exists(dir / "s"));
}

TEST(Inbox, OpenMakesPrivateFilesAndKeepsExistingMessages) {
  TempDir dir;
  const std::string path = dir / "sessions/c/inbox.jsonl";
  open_inbox(path);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "sessions/c").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may enter the
  // directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_whole(path), "");

  ASSERT_TRUE(post_now(path, inbox::Message("p", "kept")));
  const std::string before = read_whole(path);
  // Opening again must not truncate: a message posted earlier has to survive it.
  open_inbox(path);
  EXPECT_EQ(read_whole(path), before);
  inbox::Reader reader(path);
  EXPECT_EQ(texts(take(reader)), std::vector<std::string>{"kept"});
}

// Only a regular file named directly is an inbox: one that was replaced by a link is neither
// written through nor read through, and a FIFO holds neither side. Every operation refuses it
// at once.
TEST(Inbox, OnlyAPlainFileIsAnInbox) {
  TempDir dir;
  const std::string target = dir / "target";
  write_raw(target, "");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link", [&](const std::string& path) { std::filesystem::create_symlink(target, path); }},
      {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
  };
  using Operation = std::function<async::Async<void>(std::string)>;
  // Each operation owns its path by value, so the string lives as long as the coroutine that uses
  // it.
  const std::pair<const char*, Operation> operations[] = {
      {"post",
       [](std::string path) -> async::Async<void> {
         co_await inbox::post(std::move(path), inbox::Message("p", "through"));
       }},
      {"open", [](std::string path) { return inbox::open(std::move(path)); }},
      {"read",
       [](std::string path) -> async::Async<void> { co_await inbox::read(std::move(path)); }},
  };
  for (const Case& c : cases) {
    // Separate names let the link and the FIFO stand in the same directory. The std::string makes
    // this a comparison of text rather than of pointers.
    const std::string path = dir / (std::string(c.name) == "a link" ? "link" : "fifo");
    c.make(path);
    for (const auto& [name, operation] : operations) {
      bool refused = false;
      run_in_loop([&]() -> async::Async<void> {
        // A refusal arrives as an exception. A plain blocking open of a FIFO would wait for the
        // other side, so an operation that did so would hang here instead of setting refused.
        try {
          co_await operation(path);
        } catch (const std::exception&) {
          refused = true;
        }
      });
      EXPECT_TRUE(refused) << c.name << ", " << name;
    }
  }
  // A post that followed the link would have left its line in the target.
  EXPECT_EQ(read_whole(target), "");
}

TEST(Inbox, PostWritesOneLineAndMendsACutOffOne) {
  TempDir dir;
  const std::string path = dir / "inbox.jsonl";
  open_inbox(path);
  inbox::Message first("p", "one \"quoted\"");
  inbox::Message second("p", "two");
  EXPECT_TRUE(first.id.starts_with("m"));
  // Reads the number after the last dash of the id, so "m1-1" gives 1.
  const auto counter = [](const inbox::Message& message) {
    return std::stoll(message.id.substr(message.id.rfind('-') + 1));
  };
  // Holds because no other message is made in this process between the two.
  EXPECT_EQ(counter(second), counter(first) + 1);
  EXPECT_EQ(second.receipt(), second.id + "@p");

  ASSERT_TRUE(post_now(path, first));
  const std::string expected_first = R"({"v":1,"id":")" + first.id +
                                     R"(","from":"p","kind":"instruction","text":"one \"quoted\""})"
                                     "\n";
  EXPECT_EQ(read_whole(path), expected_first) << "an empty file gets no leading line feed";

  // Leaves a line without its line feed. The next post has to end it first, or its own message
  // would be joined to the fragment and lost with it.
  write_raw(path, R"({"v":1,"id":"cut)", true);
  ASSERT_TRUE(post_now(path, second));
  EXPECT_EQ(read_whole(path), expected_first +
                                  R"({"v":1,"id":"cut)"
                                  "\n" +
                                  inbox::line_of(second));
  inbox::Reader reader(path);
  std::vector<inbox::Message> taken = take(reader);
  // The file now has three lines, but the mended fragment does not decode, so two messages come
  // out.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].receipt(), first.receipt());
  EXPECT_EQ(taken[1].receipt(), second.receipt());
  EXPECT_EQ(taken[1].text, "two");
}

TEST(Inbox, TwoProcessesPostingAtOnceLoseAndMixNothing) {
  TempDir dir;
  const std::string path = dir / "inbox.jsonl";
  open_inbox(path);
  const std::string probe = std::string(HALYARD_BINARY_DIR) + "/agent_subrun/post_probe";
  const int count = 200;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<testing_support::ProgramRun> runs(2);
  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i) {
    // The index is copied because the loop changes i while the thread may still be starting.
    posters.emplace_back([&, i] {
      runs[i] = testing_support::run_program(
          probe, {path, i == 0 ? "p" : "q", std::to_string(count), "6000"});
    });
  }
  // Joining comes before the assertions: leaving the test with a joinable thread would end the
  // process.
  for (std::thread& poster : posters)
    poster.join();
  for (const testing_support::ProgramRun& run : runs)
    ASSERT_EQ(run.status, 0) << run.err;

  const std::string bytes = read_whole(path);
  size_t lines = 0;
  for (char c : bytes)
    lines += c == '\n';
  EXPECT_EQ(lines, 2u * count) << "every post is one whole line";
  inbox::Reader reader(path);
  std::map<std::string, std::vector<int>> order;
  for (const inbox::Message& message : take(reader)) {
    ASSERT_EQ(message.text.size(), 6000u);
    // std::stoi stops at the space before the filler, so "17 xxx" gives 17.
    order[message.from].push_back(std::stoi(message.text));
  }
  // Comparing with 0 to 199 catches a lost, repeated or reordered message within one sender; how
  // the two senders interleave is left open.
  for (const char* from : {"p", "q"}) {
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i)
      expected[i] = i;
    EXPECT_EQ(order[from], expected) << from << "'s messages arrive whole and in order";
  }
}

}  // namespace

/*
 * Runs a separate probe program through the shell and compares what it prints, and mostly its exit
 * status, with fixed expectations. A separate process is needed because a case can start with a
 * standard descriptor closed, redirected to a file or connected to a pipe that breaks.
 */
#include "async/stdio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/loop.h"

namespace {

const std::string probe = std::string(HALYARD_BINARY_DIR) + "/async/stdio_probe";

struct Outcome {
  int status;
  std::string out;
};

// Runs a shell command line and collects its standard output and exit status.
Outcome shell(const std::string& command) {
  Outcome o{};
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    o.out.append(buf, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status; it gives -1, a value no case expects.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// In the file case echo and the probe share one open file, so "hello" must land at offset 6, after
// "first" and its newline; a write at offset 0 would replace that line. In the closed stdout case
// 2>&1 stands before 1>&- so that standard error keeps the pipe; the 9 is EBADF.
TEST(StdioTest, Cases) {
  testing_support::TempDir dir;
  const std::string file = dir / "out";
  struct Case {
    const char* name;
    std::string command;
    std::string out;
    int status;
  } cases[] = {
      {"pipe", probe + " write 2>&1", "hello\nerr\n", 0},
      {"to a file at its offset",
       "(echo first; " + probe + " write) >" + file + " 2>/dev/null; cat " + file, "first\nhello\n",
       0},
      {"closed stdout", probe + " write-closed 2>&1 1>&-", "initialize `stdout`|9\n", 0},
      {"closed stdin", probe + " read-closed 2>&1 0<&-", "initialize `stdin`|9\n", 0},
      {"lines", "printf 'a\\nb\\n\\nc' | " + probe + " cat", "[a][b][][c]end\n", 0},
      {"empty input", probe + " cat </dev/null", "end\n", 0},
      {"exit while tasks wait", probe + " exit", "bye\n", 1},
      {"writers at once take turns", probe + " together > " + file + "; cat " + file,
       [] {
         std::string lines;
         for (int i = 0; i < 20; ++i)
           lines += "line\n";
         return lines;
       }(),
       0},
  };
  for (const Case& c : cases) {
    Outcome o = shell(c.command);
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
  }
}

TEST(StdioTest, BrokenPipeIsAnError) {
  // The probe's standard output is a pipe whose reader leaves after one byte; the probe must
  // report EPIPE on standard error instead of dying by SIGPIPE.
  testing_support::TempDir dir;
  const std::string err = dir / "err";
  shell(probe + " epipe 2>" + err + " | head -c 1 >/dev/null");
  std::ifstream in(err);
  std::string reported(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(reported, "@stdio.Output::write()|32\n");
}

}  // namespace

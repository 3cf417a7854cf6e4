/*
 * Builds small directory trees in temporary directories and compares the whole outline text, so
 * order, indentation and the cut mark are checked together. outline() runs the coroutine with the
 * limits most tests share, three levels and 100 lines. The case of an unreadable directory needs a
 * process without root's rights, so outline_as_plain_user() computes it in a forked child and
 * passes the text back through a pipe. The last tests check the name filter and the name cleaning
 * by themselves.
 */
#include "internal/halyard/setup/outline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/loop.h"
#include "testing/plain_user.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

std::optional<std::string> outline(const std::string& root, int32_t depth = 3,
                                   int32_t lines = 100) {
  std::optional<std::string> text;
  testing_support::run_in_loop(
      [&]() -> async::Async<void> { text = co_await setup::dir_outline(root, depth, lines); });
  return text;
}

void dirs(const testing_support::TempDir& t, std::initializer_list<const char*> paths) {
  for (const char* path : paths)
    stdfs::create_directories(t / path);
}

TEST(DirOutline, FilesAndHiddenDirectoriesOnlyGiveNone) {
  testing_support::TempDir t;
  std::ofstream(t / "a.txt") << "x";
  dirs(t, {".git/objects", ".cache"});
  EXPECT_EQ(outline(t.path), std::nullopt);
}

TEST(DirOutline, ShorterNamesFirstDepthFirst) {
  testing_support::TempDir t;
  dirs(t, {"bb", "c/d", "a"});
  // Length decides before spelling, so "c" and its child come before "bb".
  EXPECT_EQ(outline(t.path), "a/\nc/\n  d/\nbb/");
}

TEST(DirOutline, ThreeLevelsAndNoDeeper) {
  testing_support::TempDir t;
  dirs(t, {"a/b/c/d/e"});
  // Lines are made at depths 0, 1 and 2; the call for depth 3 returns before it lists "c".
  EXPECT_EQ(outline(t.path), "a/\n  b/\n    c/");
}

TEST(DirOutline, SkippedNamesAtEveryDepthAndLinksNeverEntered) {
  testing_support::TempDir t;
  dirs(t, {"node_modules/x", "_build", "target", "Target", "build", "src/.hidden/x",
           "src/node_modules", "real/inner"});
  stdfs::create_directory_symlink(t / "real", t / "link");
  // The lengths 3, 4, 5 and 6 give this order. "Target" stays because the filter is
  // case-sensitive, "src" has only skipped children, and "link" is absent because it is a symbolic
  // link.
  EXPECT_EQ(outline(t.path), "src/\nreal/\n  inner/\nbuild/\nTarget/");
}

TEST(DirOutline, ControlCharactersInNamesBecomeQuestionMarks) {
  testing_support::TempDir t;
  stdfs::create_directory(t / "a\tb\nc");
  EXPECT_EQ(outline(t.path), "a?b?c/");
}

TEST(DirOutline, MarkerExactlyWhenTheLimitIsReached) {
  testing_support::TempDir t;
  // The names d1000 to d1098 have equal length and give one line each: 99 lines, one below the
  // limit.
  for (int i = 0; i < 99; ++i)
    stdfs::create_directory(t / std::string("d").append(std::to_string(1000 + i)));
  std::optional<std::string> text = outline(t.path);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\u2026"));
  // Sorts after the others and becomes the hundredth line, which brings the mark.
  stdfs::create_directory(t / "d9999");
  text = outline(t.path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("d9999/\n  \u2026")) << *text;
  // Sorts after "d9999", so it falls beyond the limit and the text must not change.
  stdfs::create_directory(t / "e9999");
  EXPECT_EQ(outline(t.path), text) << "the hundredth line is the last";
}

// The outline of `root` computed by a child process running as the plain user, for whom a
// directory without permissions cannot be listed (root lists everything).
std::string outline_as_plain_user(const std::string& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  // A separate process is needed because giving up root cannot be undone, and the tests after this
  // one keep their rights.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first, since after setuid the process may no longer change it.
    if (::getuid() == 0 && (::setgid(testing_support::plain_group_id) != 0 ||
                            ::setuid(testing_support::plain_user_id) != 0))
      ::_exit(2);
    // A temporary directory below a private one cannot be reached at all.
    if (::access(root.c_str(), X_OK) != 0) ::_exit(4);
    const std::string text = outline(root).value_or("<none>");
    const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe and
  // never exit. The end is seen only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return "unreachable";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

TEST(DirOutline, UnlistableDirectoryKeepsItsLineButNoChildren) {
  testing_support::TempDir t;
  dirs(t, {"a/inner", "locked/inner", "zz"});
  // Lets other users enter and list the temporary directory, so that only "locked" is closed to
  // the child.
  stdfs::permissions(t.path, stdfs::perms::owner_all | stdfs::perms::group_read |
                                 stdfs::perms::group_exec | stdfs::perms::others_read |
                                 stdfs::perms::others_exec);
  stdfs::permissions(t / "locked", stdfs::perms::none);
  const std::string text = outline_as_plain_user(t.path);
  if (text == "unreachable") GTEST_SKIP() << "the temporary directory lies below a private one";
  EXPECT_EQ(text, "a/\n  inner/\nzz/\nlocked/");
  // Without its permissions back, an owner other than root could not delete what is inside.
  stdfs::permissions(t / "locked", stdfs::perms::owner_all);
}

TEST(DirOutline, MissingRootGivesNone) {
  EXPECT_EQ(outline("/no/such/root"), std::nullopt);
}

TEST(SkipOutlineDir, Names) {
  for (const char* name : {".git", ".x", "node_modules", "_build", "target"})
    EXPECT_TRUE(setup::skip_outline_dir(name)) << name;
  for (const char* name : {"Target", "build", "src", "node_modules2"})
    EXPECT_FALSE(setup::skip_outline_dir(name)) << name;
}

TEST(SanitizeName, LengthInCodePoints) {
  const std::string sixty_four(64, 'n');
  EXPECT_EQ(setup::sanitize_name(sixty_four), sixty_four);
  EXPECT_EQ(setup::sanitize_name(sixty_four + "x"), sixty_four + "\u2026");
  // A character outside the Basic Multilingual Plane counts once.
  const std::string wide = std::string(63, 'n') + "\U0001F600";
  EXPECT_EQ(setup::sanitize_name(wide), wide);
  EXPECT_EQ(setup::sanitize_name(""), "");
  // The two one-byte controls are replaced, while U+0085, two bytes in UTF-8, passes through.
  EXPECT_EQ(setup::sanitize_name("a\x7f\x01\u0085"), "a??\u0085");
}

}  // namespace

/*
 * Checks how --dir values become workspace roots, on real temporary directories. The path helpers
 * are called directly, while prepare runs the whole coroutine from a chosen working directory and
 * collects the emitted events beside the result. Most tests therefore check two things: which root
 * or error comes back, and whether a creation was announced.
 */
#include "internal/halyard/setup/workspace_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "async/os_error.h"
#include "halyard_protocol/emit.h"
#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;
namespace setup = internal::halyard::setup;

// Runs prepare_workspace_root from `cwd`; returns the root or "error: " and the failure, and the
// JSON lines of the events emitted meanwhile.
struct Outcome {
  std::string root;
  std::vector<std::string> events;
};

Outcome prepare(const std::string& cwd, std::optional<std::string> dir, bool announce) {
  // The working directory belongs to the whole process, so it is saved here and put back after the
  // loop, for the relative paths of later tests.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(cwd);
  Outcome outcome;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    halyard_protocol::emit::open();
    async::Async<void> drained = halyard_protocol::emit::drain(
        [&](const halyard_protocol::Event& event) -> async::Async<void> {
          outcome.events.push_back(halyard_protocol::emit::event_line(event));
          co_return;
        });
    try {
      outcome.root = co_await setup::prepare_workspace_root(dir, announce);
    } catch (const std::exception& error) {
      outcome.root = std::string("error: ") + error.what();
    }
    // Also reached after a failure, as the handler above keeps the exception. The stream is closed
    // before the drain is awaited, so the events are complete when the loop ends.
    halyard_protocol::emit::close();
    co_await std::move(drained);
  });
  stdfs::current_path(before);
  return outcome;
}

std::string canonical(const std::string& path) {
  return stdfs::canonical(path).string();
}

TEST(TrimTrailingPathSeparators, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Trimming stops at the first root it meets: three backslashes lose one and leave the
  // two-character root. "/\" mixes its separators, is no root, and so shrinks to "/".
  const Case cases[] = {
      {"/", "/"},         {"\\", "\\"},          {"C:/", "C:/"},     {"C:\\", "C:\\"},
      {"C:\\\\", "C:\\"}, {"a//", "a"},          {"////", "//"},     {"a/\\", "a"},
      {"", ""},           {"./work/", "./work"}, {"\\\\\\", "\\\\"}, {"/\\", "/"},
      {"x:/y/", "x:/y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(setup::trim_trailing_path_separators(c.input), c.expected) << c.input;
}

TEST(IsPathRoot, MixedSeparatorsAreNoRoot) {
  EXPECT_TRUE(setup::is_path_root("//"));
  // A pair counts as a root only when both characters are the same.
  EXPECT_FALSE(setup::is_path_root("/\\"));
  EXPECT_TRUE(setup::is_windows_drive_root("?:/"));
  EXPECT_FALSE(setup::is_windows_drive_root("C:"));
  EXPECT_FALSE(setup::is_windows_drive_root("C:/x"));
}

TEST(PrepareWorkspaceRoot, BlanksAndTrailingSeparatorAroundAnExistingDirectory) {
  testing_support::TempDir t;
  stdfs::create_directory(t / "work");
  // The relative path is resolved from the temporary directory that prepare makes current.
  const Outcome outcome = prepare(t.path, "  ./work/  ", true);
  EXPECT_EQ(outcome.root, canonical(t / "work"));
  EXPECT_TRUE(outcome.events.empty());
}

TEST(PrepareWorkspaceRoot, CreatesTheLastComponentAndAnnouncesIt) {
  testing_support::TempDir t;
  ::umask(022);
  const Outcome outcome = prepare(t.path, "fresh", true);
  EXPECT_EQ(outcome.root, canonical(t / "fresh"));
  struct stat status;
  ASSERT_EQ(::stat((t / "fresh").c_str(), &status), 0);
  // The umask of 022 clears only write bits that 0755 does not have, so the mode must arrive in
  // full.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  ASSERT_EQ(outcome.events.size(), 1u);
  EXPECT_EQ(outcome.events[0],
            "{\"event\":\"workspace_created\",\"dir\":\"" + outcome.root + "\"}\n");
  // A second command finds it and says nothing.
  const Outcome again = prepare(t.path, "fresh", true);
  EXPECT_EQ(again.root, outcome.root);
  EXPECT_TRUE(again.events.empty());
}

TEST(PrepareWorkspaceRoot, CreatedQuietlyWithoutAnnouncement) {
  testing_support::TempDir t;
  const Outcome outcome = prepare(t.path, "quiet", false);
  EXPECT_EQ(outcome.root, canonical(t / "quiet"));
  EXPECT_TRUE(outcome.events.empty());
}

TEST(PrepareWorkspaceRoot, Failures) {
  testing_support::TempDir t;
  std::ofstream(t / "file") << "x";
  struct Case {
    std::optional<std::string> dir;
    std::string expected;
  };
  // The blank value is trimmed to nothing and fails the empty test. For "a/b/c" the message names
  // the parent, a/b, not the value given.
  const Case cases[] = {
      {std::nullopt, "error: missing parsed argument: dir"},
      {" \t\n ", "error: --dir must not be empty"},
      {"file", "error: --dir is not a directory: file"},
      {"a/b/c", "error: parent directory for --dir does not exist: a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prepare(t.path, c.dir, true).root, c.expected);
  }
  // Not even the first of the missing components may be left behind.
  EXPECT_FALSE(stdfs::exists(t / "a"));
}

TEST(PrepareWorkspaceRoot, BelowARegularFileTheExistenceTestFails) {
  testing_support::TempDir t;
  std::ofstream(t / "file") << "x";
  // A lookup below a regular file fails with "not a directory" instead of "no such file", so the
  // existence test throws where it would otherwise answer false.
  const Outcome outcome = prepare(t.path, "file/sub/new", true);
  EXPECT_TRUE(outcome.root.starts_with("error: OSError(\"@fs.exists()")) << outcome.root;
}

TEST(PrepareWorkspaceRoot, LinkToADirectoryGivesItsTarget) {
  testing_support::TempDir t;
  stdfs::create_directory(t / "target-dir");
  stdfs::create_directory_symlink(t / "target-dir", t / "link");
  // The root is canonical, so the link's own name does not appear in it.
  EXPECT_EQ(prepare(t.path, t / "link", true).root, canonical(t / "target-dir"));
}

}  // namespace

/*
 * Runs replace_file_content and create_file_whole on real files and compares both the reported
 * outcome and what the directory holds afterwards. Each test works in a temporary directory of its
 * own, and replacements mostly go through one helper that fills in a request, runs it and returns
 * it with its answer. Failures are brought about by small mounted file systems and by a limit on
 * file size. The tests that need a mount are skipped where it cannot be made.
 */
#include "platform/file_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "platform/regular_file.h"
#include "testing/file_faults.h"
#include "testing/files.h"
#include "testing/loop.h"

namespace {

using platform::ContentReplacement;
using platform::Creation;
using platform::ReplaceOutcome;
using testing_support::read_whole;
using testing_support::TempDir;
using testing_support::write_text;

// Compares as a set because a directory lists its entries in no fixed order. Hidden names are
// included, so a file left beside the target shows up whatever it is called.
std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}
using testing_support::ScratchMount;

// The returned job still views the caller's `content`. Where that was a temporary, only the answer
// fields may be read once the calling statement ends.
ContentReplacement replace(const std::string& path, std::string_view content,
                           Creation creation = Creation::IfMissing) {
  ContentReplacement job;
  job.path = path;
  job.content = content;
  job.creation = creation;
  platform::replace_file_content(job);
  return job;
}

// Follows links. A failed stat marks the test as failed but does not stop it, and the caller then
// gets an all-zero status.
struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(FileContent, ReplacesInPlaceKeepingTheInodeAndItsLinks) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The sizes move both ways: 6 bytes grow to 100,000, and 100,000 shrink to 5, where a missing
  // truncation would leave old bytes behind the new ones.
  const Case cases[] = {
      {"grows", "short\n", std::string(100'000, 'g')},
      {"shrinks", std::string(100'000, 's'), "tiny\n"},
      {"same length", "abcdef", "ghijkl"},
      {"empties", "something", ""},
      {"fills an empty file", "", "now there is text\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / "file", c.before, 0640);
    ASSERT_EQ(::link((dir / "file").c_str(), (dir / "other-name").c_str()), 0);
    const struct stat before = status_of(dir / "file");
    ContentReplacement job = replace(dir / "file", c.after);
    EXPECT_EQ(job.outcome, ReplaceOutcome::Replaced) << c.name << ": " << job.error_number;
    EXPECT_EQ(read_whole(dir / "file"), c.after) << c.name;
    // The second name shows the new content only if the bytes went into the shared inode; a rename
    // over "file" would leave the old content here.
    EXPECT_EQ(read_whole(dir / "other-name"), c.after) << c.name;
    const struct stat after = status_of(dir / "file");
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_nlink, 2u) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0640u) << c.name;
  }
}

TEST(FileContent, CreatesWhatIsMissingAndHonoursTheCreationRule) {
  TempDir dir;
  EXPECT_EQ(replace(dir / "new", "fresh", Creation::IfMissing).outcome, ReplaceOutcome::Replaced);
  EXPECT_EQ(read_whole(dir / "new"), "fresh");
  EXPECT_EQ(replace(dir / "new2", "fresh", Creation::Exclusive).outcome, ReplaceOutcome::Replaced);

  // "new" exists since the first call above, so the exclusive creation must fail and leave "fresh"
  // in it.
  ContentReplacement taken = replace(dir / "new", "again", Creation::Exclusive);
  EXPECT_EQ(taken.outcome, ReplaceOutcome::Unopened);
  EXPECT_EQ(taken.error_number, EEXIST);
  EXPECT_EQ(read_whole(dir / "new"), "fresh");

  ContentReplacement missing = replace(dir / "absent", "x", Creation::Existing);
  EXPECT_EQ(missing.outcome, ReplaceOutcome::Unopened);
  EXPECT_EQ(missing.error_number, ENOENT);
  EXPECT_FALSE(testing_support::path_exists(dir / "absent"));
}

TEST(FileContent, WritesOnlyOverTheExpectedBytes) {
  TempDir dir;
  write_text(dir / "file", "someone else's text");
  ContentReplacement job;
  job.path = dir / "file";
  job.content = "ours";
  job.creation = Creation::Existing;
  // `job.expected` is only a view, so the string needs a name that outlives the call.
  const std::string expected = "what we wrote";
  job.expected = expected;
  platform::replace_file_content(job);
  EXPECT_EQ(job.outcome, ReplaceOutcome::Differs);
  EXPECT_EQ(job.found, "someone else's text");
  EXPECT_EQ(read_whole(dir / "file"), "someone else's text");
}

TEST(FileContent, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // With links followed, this name leads to a character device, so the check has to apply to the
  // link's target.
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  for (const char* name : {"fifo", "null", "directory"}) {
    // Opening a FIFO can block until its other end is opened, so a plain open could hang here.
    // Even Exclusive must answer NotRegular rather than EEXIST.
    for (Creation creation : {Creation::Existing, Creation::IfMissing, Creation::Exclusive}) {
      EXPECT_EQ(replace(dir / name, "x", creation).outcome, ReplaceOutcome::NotRegular) << name;
    }
    platform::RegularFile found;
    EXPECT_EQ(platform::open_regular_file((dir / name).c_str(), O_RDONLY, 0, found),
              platform::open_not_regular)
        << name;
  }
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  // Content renamed over the device would have left a regular file at this path.
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(FileContent, AFullDiskLeavesTheFileWhole) {
  TempDir dir;
  ScratchMount disk(dir / "disk", "tmpfs", "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  const std::string text = testing_support::numbered_lines("file");
  write_text(disk / "big.txt", text);
  testing_support::fill_file_system(disk.path());

  // One more page than the file holds: the reservation cannot be made, nothing is written.
  const std::string grown = "a longer first line" + std::string(8192, '!') + "\n" + text;
  // `grown` is 19 + 8192 + 1 = 8212 bytes longer than the file, which the full disk cannot supply.
  ContentReplacement job = replace(disk / "big.txt", grown);
  EXPECT_EQ(job.outcome, ReplaceOutcome::Untouched);
  EXPECT_EQ(job.error_number, ENOSPC);
  EXPECT_EQ(read_whole(disk / "big.txt"), text);

  // A file made for the content is taken away again.
  ContentReplacement fresh = replace(disk / "fresh.txt", grown, Creation::Exclusive);
  EXPECT_EQ(fresh.outcome, ReplaceOutcome::Untouched);
  EXPECT_FALSE(testing_support::path_exists(disk / "fresh.txt"));

  // A shorter content fits in the blocks the file has.
  const std::string shorter = text.substr(0, text.size() / 2);
  // Reserving blocks that are already allocated takes no free space, so this succeeds although the
  // disk is still full.
  EXPECT_EQ(replace(disk / "big.txt", shorter).outcome, ReplaceOutcome::Replaced);
  EXPECT_EQ(read_whole(disk / "big.txt"), shorter);
}

TEST(FileContent, AWriteThatFailsPartWayPutsTheEarlierBytesBack) {
  TempDir dir;
  const std::string text = testing_support::numbered_lines("file");
  write_text(dir / "big.txt", text);
  const struct stat before = status_of(dir / "big.txt");
  const std::string grown = std::string(64 * 1024, '#') + text;
  ContentReplacement job;
  {
    // The limit is 4096 bytes past the old end while `grown` needs 65,536 more, so writing can
    // start and must then fail. The earlier text still fits under the limit and can be put back
    // while it holds.
    testing_support::FileSizeLimit limit(text.size() + 4096);
    job = replace(dir / "big.txt", grown);
  }
  EXPECT_EQ(job.outcome, ReplaceOutcome::Restored);
  EXPECT_EQ(job.error_number, EFBIG);
  EXPECT_EQ(read_whole(dir / "big.txt"), text);
  EXPECT_EQ(status_of(dir / "big.txt").st_ino, before.st_ino);

  // A file the call made is removed rather than left part-written.
  ContentReplacement fresh;
  {
    testing_support::FileSizeLimit limit(4096);
    fresh = replace(dir / "fresh.txt", grown, Creation::Exclusive);
  }
  // For a file the call created, the earlier state is its absence, so removing it counts as
  // Restored.
  EXPECT_EQ(fresh.outcome, ReplaceOutcome::Restored);
  EXPECT_FALSE(testing_support::path_exists(dir / "fresh.txt"));
}

TEST(FileContent, WithoutReservationsTheContentIsRenamedInKeepingModeAndOwner) {
  TempDir dir;
  // ramfs has no fallocate, which forces the path that does without a reservation.
  ScratchMount disk(dir / "disk", "ramfs", "mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  write_text(disk / "file", "old content\n", 0640);
  // A new file starts with its creator's ids, so these numbers survive a rename only if the owner
  // was carried over.
  ASSERT_EQ(::chown((disk / "file").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::symlink("file", (disk / "link").c_str()), 0);

  // The replacement goes through the link. The rename must land on the link's target, or the link
  // itself would become a regular file.
  ContentReplacement job = replace(disk / "link", "new content, longer than before\n");
  EXPECT_EQ(job.outcome, ReplaceOutcome::Replaced) << job.error_number;
  EXPECT_EQ(read_whole(disk / "file"), "new content, longer than before\n");
  struct stat link {};
  ASSERT_EQ(::lstat((disk / "link").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  const struct stat after = status_of(disk / "file");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 8765u);
  // Nothing is left beside it.
  EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"file", "link"}));

  // A file with a second name is written in place, so both names see the new content.
  ASSERT_EQ(::link((disk / "file").c_str(), (disk / "second").c_str()), 0);
  // Read only now, because the rename above gave the file a new inode.
  const ino_t inode = status_of(disk / "file").st_ino;
  EXPECT_EQ(replace(disk / "file", "both names\n").outcome, ReplaceOutcome::Replaced);
  EXPECT_EQ(read_whole(disk / "second"), "both names\n");
  EXPECT_EQ(status_of(disk / "file").st_ino, inode);
}

// A file made whole or not at all: never over an entry that exists, never left part-written,
// and nothing left beside it either way.
TEST(FileContent, CreatesAWholeFileOrNone) {
  TempDir dir;
  // An O_PATH descriptor serves for looking up names but cannot be read or synced, so
  // create_file_whole has to manage with that.
  const int directory = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const std::string text = testing_support::numbered_lines("file");
  EXPECT_EQ(platform::create_file_whole(directory, "new.txt", text, 0644), 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
  EXPECT_TRUE(read_whole(dir / "new.txt") == text) << "new.txt differs";

  write_text(dir / "taken.txt", "first\n");
  errno = 0;
  EXPECT_EQ(platform::create_file_whole(directory, "taken.txt", text, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_whole(dir / "taken.txt"), "first\n");

  int result = 0;
  int error = 0;
  {
    testing_support::FileSizeLimit limit(4096);
    result = platform::create_file_whole(directory, "cut.txt", text, 0644);
    // Copied before the block ends, since lifting the limit may change errno.
    error = errno;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EFBIG);
  ::close(directory);
  // Neither "cut.txt" nor any file made beside a target may remain after the three calls.
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"new.txt", "taken.txt"}));
}

}  // namespace

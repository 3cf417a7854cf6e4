/*
 * Runs the script store against real temporary directories: reading snapshots, saving, refusing,
 * and failing part-way. Two helpers run the coroutines in a loop and turn each outcome into a
 * string, so a test can compare a result or an error in one line. Saves then get checked twice, by
 * the returned text and by what is on disk or in the file state map.
 */
#include "agent_tool/bdlx/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/file_faults.h"
#include "testing/files.h"
#include "testing/loop.h"

namespace agent_tool::bdlx {
namespace {

using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

// A file that cannot be opened reads as "", the same as an empty one, so the tests compare against
// text that is not empty or check absence by other means.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement,
// which flushes and closes the file before the helper returns.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The snapshot, or "error: " + the failure's one-line text.
std::string snapshot(FileStateMap& files, const std::string& path) {
  std::string result;
  run_in_loop([&]() -> Async<void> {
    try {
      std::string target = path;
      result = co_await read_script_snapshot(files, std::move(target));
    } catch (const Failure& failure) {
      result = "error: " + failure.message();
    } catch (const std::exception& error) {
      result = std::string("error: ") + error.what();
    }
  });
  return result;
}

// Holds one call's arguments under a single name for the coroutine in save, which passes copies of
// them on to save_script.
struct SaveCase {
  std::string root;
  std::string filename;
  std::string source;
  bool read_only;
  std::optional<std::string> worker_root;
  std::optional<std::string> scratch;
};

// "" when saved, else the failure's message.
std::string save(FileStateMap& files, std::string root, std::string filename, std::string source,
                 bool read_only = false, std::optional<std::string> worker_root = std::nullopt,
                 std::optional<std::string> scratch = std::nullopt) {
  const SaveCase c{std::move(root), std::move(filename),    std::move(source),
                   read_only,       std::move(worker_root), std::move(scratch)};
  std::string result;
  run_in_loop([&]() -> Async<void> {
    try {
      std::optional<write_scope::WriteScope> worker;
      if (c.worker_root) {
        std::string root = *c.worker_root;
        auto created = co_await write_scope::WriteScope::create(std::move(root));
        // If the scope could not be created, std::get throws and the test sees an "os: " text
        // instead of a result that looks like a save.
        worker = std::get<write_scope::WriteScope>(std::move(created));
      }
      co_await save_script(c.root, c.filename, c.source, c.read_only, files, std::move(worker),
                           c.scratch);
    } catch (const Failure& failure) {
      // A refusal comes back as its bare message, while other exceptions get the "os: " prefix
      // below, so tests can tell a worded refusal from a system error.
      result = failure.message();
    } catch (const std::exception& error) {
      result = std::string("os: ") + error.what();
    }
  });
  return result;
}

TEST(BdlxStore, SnapshotReadsOnlySmallRegularFiles) {
  TempDir dir;
  FileStateMap files;
  // The byte order mark must come back unchanged: the snapshot is the file's exact bytes.
  write_text(dir / "bom.bdlx",
             "\xEF\xBB\xBF"
             "fn main { }");
  EXPECT_EQ(snapshot(files, dir / "bom.bdlx"),
            "\xEF\xBB\xBF"
            "fn main { }");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test. The
  // device on the next lines would never reach an end of file.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(snapshot(files, dir / "fifo"), "error: " + (dir / "fifo") + " is not a regular file");
  EXPECT_EQ(snapshot(files, "/dev/zero"), "error: /dev/zero is not a regular file");
  // The two sides of the limit: 1,048,577 bytes are refused, and 1,048,576 further down are read
  // whole.
  write_text(dir / "big.bdlx", std::string(kScriptReadLimit + 1, 'a'));
  EXPECT_EQ(snapshot(files, dir / "big.bdlx"),
            "error: " + (dir / "big.bdlx") + " is larger than 1 MiB");
  write_text(dir / "limit.bdlx", std::string(kScriptReadLimit, 'a'));
  EXPECT_EQ(snapshot(files, dir / "limit.bdlx").size(), kScriptReadLimit);
  // The byte 0xFF occurs nowhere in valid UTF-8.
  write_text(dir / "bad.bdlx", "\xFF");
  EXPECT_TRUE(snapshot(files, dir / "bad.bdlx").starts_with("error: "));
  EXPECT_TRUE(snapshot(files, dir / "missing.bdlx").starts_with("error: "));
  // The one permit is back after all the failures above, so a throwing read does not keep it.
  EXPECT_EQ(files.free_permits(), 1);
}

TEST(BdlxStore, SaveCreatesRecordsAndReuses) {
  TempDir dir;
  FileStateMap files;
  // The scripts directory does not exist yet; the save has to create it, and the map must list it
  // as created as well.
  EXPECT_EQ(save(files, dir.path, "scripts/x.bdlx", "fn main { }"), "");
  EXPECT_EQ(read_text(dir / "scripts/x.bdlx"), "fn main { }");
  struct stat info {};
  ASSERT_EQ(stat((dir / "scripts/x.bdlx").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_TRUE(files.get(dir / "scripts/x.bdlx"));
  EXPECT_EQ(*files.get(dir / "scripts/x.bdlx"), FileState::Created);
  EXPECT_TRUE(files.created_and_unchanged(dir / "scripts/x.bdlx", content_digest("fn main { }")));
  EXPECT_TRUE(files.created_directory(dir / "scripts"));

  // Identical text: nothing written, the map keeps what another tool recorded.
  write_text(dir / "y.bdlx", "same");
  // A record a save would visibly disturb: had the identical save recorded the file, the state
  // would read Created and not Modified.
  files.record_modified(dir / "y.bdlx", "digest");
  EXPECT_EQ(save(files, dir.path, "y.bdlx", "same"), "");
  EXPECT_EQ(*files.get(dir / "y.bdlx"), FileState::Modified);

  EXPECT_EQ(save(files, dir.path, "scripts/x.bdlx", "other"),
            "scripts/x.bdlx already exists with different content; nothing was overwritten or "
            "run. Use the edit tool to change it, choose a new filename, or omit source to run "
            "the existing file");
  // Four bytes on disk against one in the source: the mark counts as different content, so the
  // save is refused.
  write_text(dir / "bom.bdlx",
             "\xEF\xBB\xBF"
             "a");
  EXPECT_TRUE(save(files, dir.path, "bom.bdlx", "a").starts_with("bom.bdlx already exists"));
}

TEST(BdlxStore, SaveRefusals) {
  TempDir dir;
  TempDir scratch;
  TempDir outside;
  FileStateMap files;
  // The workspace is a subdirectory so that "../out.bdlx" would land in dir, where the test can
  // look for it.
  mkdir((dir / "ws").c_str(), 0755);
  const std::string root = dir / "ws";
  // The name is one that would be refused by itself, as the next check shows. Getting the
  // read-only message proves that this check comes first.
  EXPECT_EQ(save(files, root, "@builtin/x.bdlx", "s", true),
            "this read-only tool cannot save scripts. Run an existing filename without source, "
            "or use source alone");
  EXPECT_TRUE(
      save(files, root, "@builtin/x.bdlx", "s").starts_with("@builtin/x.bdlx is a namespaced"));
  EXPECT_TRUE(save(files, root, "../out.bdlx", "s").starts_with("save blocked: "));
  EXPECT_EQ(access((dir / "out.bdlx").c_str(), F_OK), -1);
  // The scratch directory admits an absolute path the workspace refuses.
  EXPECT_EQ(save(files, root, scratch / "s.bdlx", "s", false, std::nullopt, scratch.path), "");
  EXPECT_EQ(read_text(scratch / "s.bdlx"), "s");
  // A worker's own scope has the last word.
  mkdir((root + "/mine").c_str(), 0755);
  // other.bdlx lies in the workspace, which admits it, but outside the worker's "mine" directory,
  // so the refusal can come only from the worker's scope.
  const std::string refused = save(files, root, "other.bdlx", "s", false, root + "/mine");
  EXPECT_TRUE(refused.starts_with("save blocked: ")) << refused;
  EXPECT_EQ(access((root + "/other.bdlx").c_str(), F_OK), -1);
}

// A save that fails part-way leaves no file, so the same name can be saved again.
TEST(BdlxStore, AFailedSaveLeavesNoFile) {
  TempDir dir;
  FileStateMap files;
  const std::string big = "fn main { }\n" + testing_support::numbered_lines("// script");
  std::string failed;
  {
    // Caps file sizes at 40,960 bytes, below the size of the script, so that writing breaks off in
    // the middle. The block ends the limit before the second save.
    testing_support::FileSizeLimit limit(40'960);
    failed = save(files, dir.path, "scripts/big.bdlx", big);
  }
  EXPECT_TRUE(failed.starts_with("os: ")) << failed;
  // The system's text for EFBIG, which shows that the write hit the limit and the save did not
  // fail earlier for another reason.
  EXPECT_NE(failed.find("File too large"), std::string::npos) << failed;
  EXPECT_FALSE(testing_support::path_exists(dir / "scripts/big.bdlx"));
  // Recording comes after creation, so a failed save must leave the map without an entry too.
  EXPECT_FALSE(files.get(dir / "scripts/big.bdlx"));
  EXPECT_EQ(save(files, dir.path, "scripts/big.bdlx", big), "");
  // Compared inside EXPECT_TRUE so that a mismatch prints the short note and not both long texts.
  EXPECT_TRUE(read_text(dir / "scripts/big.bdlx") == big) << "big.bdlx differs";
  // Scripts are first written beside their final name. Exactly one entry means that neither
  // attempt left such a partial file behind.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "scripts")) {
    EXPECT_EQ(entry.path().filename(), "big.bdlx");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(BdlxStore, SaveFollowsNoLinkOutOfTheWorkspace) {
  TempDir dir;
  TempDir outside;
  FileStateMap files;
  // By its name "link/x.bdlx" lies in the workspace, but the link leads to another directory.
  ASSERT_EQ(symlink(outside.path.c_str(), (dir / "link").c_str()), 0);
  const std::string refused = save(files, dir.path, "link/x.bdlx", "s");
  // Any error will do here, since more than one step can stop this path; what counts is that
  // nothing appears in the outside directory.
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(access((outside / "x.bdlx").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace agent_tool::bdlx

/*
 * Exercises the write scope against real directories, links and mounted file systems, checking
 * both how a path is judged and which bytes a confined write leaves behind. The coroutine calls
 * are driven to their end by run_in_loop, and small helpers turn the results into plain strings so
 * that a table row can compare a whole text. A typical test builds a tree, creates a scope on its
 * root, judges or writes a path, then reads the files back. Tests share nothing but the hook
 * between check and open, which the one test that sets it clears again.
 */
#include "agent_tool/write_scope/write_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/os_error.h"
#include "testing/file_faults.h"
#include "testing/files.h"
#include "testing/loop.h"

namespace agent_tool::write_scope {
namespace {

using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// there for the next call.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The coroutine fills `created` by reference, so it may be read only after run_in_loop returns. On
// an error the text is recorded as a failure, and std::get then throws, which keeps the test from
// going on with a scope that was never made.
WriteScope make_scope(const std::string& root, std::vector<std::string> allowed = {}) {
  std::variant<WriteScope, std::string> created;
  run_in_loop([&]() -> Async<void> {
    std::string given = root;
    created = co_await WriteScope::create(std::move(given), std::move(allowed));
  });
  if (auto* error = std::get_if<std::string>(&created)) ADD_FAILURE() << *error;
  return std::get<WriteScope>(created);
}

// An unexpected success comes back as "<created>", which equals none of the expected errors and so
// shows up plainly in the comparison.
std::string create_error(const std::string& root, std::vector<std::string> allowed) {
  std::variant<WriteScope, std::string> created;
  run_in_loop([&]() -> Async<void> {
    std::string given = root;
    created = co_await WriteScope::create(std::move(given), std::move(allowed));
  });
  auto* error = std::get_if<std::string>(&created);
  return error ? *error : "<created>";
}

// The judgement as one text: "admitted", "refused: ..." or "invalid: ...".
std::string judge(const WriteScope& scope, const std::string& path) {
  Judgement judgement;
  run_in_loop([&]() -> Async<void> {
    std::string target = path;
    judgement = co_await scope.check(std::move(target));
  });
  // Both prefixes are nine characters long. AttackTable relies on that when it cuts them off with
  // substr(9) to get the bare text that write returns.
  switch (judgement.kind) {
    case Judgement::Kind::Admitted:
      return "admitted";
    case Judgement::Kind::Refused:
      return "refused: " + judgement.text;
    case Judgement::Kind::InvalidTarget:
      return "invalid: " + judgement.text;
  }
  // Reached only for a value outside the enum; it gives the function a return on that path too.
  return "";
}

// "written" or the failure text.
std::string write(const WriteScope& scope, const std::string& path, const std::string& content) {
  // Stays "written" unless the write raises. The exception is caught inside the coroutine by its
  // common base, as write_confined can fail with several error types and the tests only compare
  // their texts.
  std::string outcome = "written";
  run_in_loop([&]() -> Async<void> {
    try {
      std::string target = path;
      std::string text = content;
      co_await scope.write_confined(std::move(target), std::move(text));
    } catch (const std::exception& error) {
      outcome = error.what();
    }
  });
  return outcome;
}

// The rows also fix the order of the checks and their reach: "///" is reported as absolute, not as
// having empty components, one trailing slash is dropped, and `.git` is refused as the first
// component of .git/hooks but accepted in sub/.git. The NUL row gives its length, since a plain
// literal would end at the NUL.
TEST(WriteScopeTest, AllowedPathEntries) {
  struct Case {
    std::string entry;
    std::string outcome;  // the components joined by "|", or the error
  } cases[] = {
      {"src/", "src"},
      {"src/a/b", "src|a|b"},
      {"sub/.git", "sub|.git"},
      {"./src", "allowed_paths entries must not contain empty, `.`, or `..` components: ./src"},
      {"src//x", "allowed_paths entries must not contain empty, `.`, or `..` components: src//x"},
      {"src/..", "allowed_paths entries must not contain empty, `.`, or `..` components: src/.."},
      {"", "allowed_paths entries must be non-empty relative paths"},
      {"/", "allowed_paths entries must be relative, got: /"},
      {"///", "allowed_paths entries must be relative, got: ///"},
      {"/abs", "allowed_paths entries must be relative, got: /abs"},
      {std::string("a\0b", 3), "allowed_paths entry contains a NUL byte"},
      {".git/hooks",
       "allowed_paths entries must not target git or worktree bookkeeping: .git/hooks"},
      {".worktrees",
       "allowed_paths entries must not target git or worktree bookkeeping: .worktrees"},
      {"\\abs\\x", "allowed_paths entries must not contain backslashes on this platform: \\abs\\x"},
  };
  for (const Case& c : cases) {
    auto validated = validate_prefix(c.entry);
    std::string outcome;
    if (auto* error = std::get_if<std::string>(&validated)) {
      outcome = *error;
    } else {
      // Joining with "|" makes the component borders visible: src, a and b become "src|a|b", which
      // differs from a single component holding slashes.
      for (const std::string& part : std::get<std::vector<std::string>>(validated))
        outcome += (outcome.empty() ? "" : "|") + part;
    }
    EXPECT_EQ(outcome, c.outcome) << c.entry;
  }
}

TEST(WriteScopeTest, CreateErrors) {
  TempDir dir;
  // Root and entry are both bad here, and the root's error is the one expected, so it takes
  // precedence over the entries.
  EXPECT_EQ(create_error(dir / "missing", {"/bad"}),
            "write scope root does not resolve: " + dir / "missing");
  // The first entry is good, so this shows that later entries are checked too and that the text
  // names the offending one.
  EXPECT_EQ(create_error(dir.path, {"ok", "../up"}),
            "allowed_paths entries must not contain empty, `.`, or `..` components: ../up");
  ::mkdir((dir / "real").c_str(), 0755);
  ::symlink((dir / "real").c_str(), (dir / "via").c_str());
  // realpath fills a buffer that must hold PATH_MAX bytes, which is 4096 on Linux.
  char real_root[4096];
  ASSERT_NE(::realpath((dir / "real").c_str(), real_root), nullptr);
  // A root given through a link and with a trailing slash is stored as its real path, the form
  // that resolved targets are compared with.
  EXPECT_EQ(make_scope(dir / "via/").root(), real_root);
  WriteScope scope = make_scope(dir.path, {"src/", "docs"});
  // The display text keeps the entries as they were given, slash included, while the stored
  // prefixes are split into components.
  EXPECT_EQ(scope.allowed_display(), "src/, docs");
}

// The attack table: each row builds a world below the test directory and judges one target.
TEST(WriteScopeTest, AttackTable) {
  // The expected texts contain the root, and the scope reports its resolved form, so the whole
  // tree is built on the real path of the temporary directory.
  TempDir dir;
  char real[4096];
  ASSERT_NE(::realpath(dir.path.c_str(), real), nullptr);
  const std::string base = real;
  const std::string root = base + "/root";
  const std::string outside = base + "/outside";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  ::mkdir((outside + "/dir").c_str(), 0755);
  ::mkdir((root + "/src").c_str(), 0755);
  ::mkdir((root + "/inner").c_str(), 0755);
  write_text(root + "/src/a.bdl", "a");
  write_text(outside + "/secret", "s");
  ::symlink(outside.c_str(), (root + "/linkout").c_str());
  ::symlink((outside + "/dir").c_str(), (root + "/linkdeep").c_str());
  ::symlink((root + "/inner").c_str(), (root + "/linkin").c_str());
  ::symlink((outside + "/secret").c_str(), (root + "/filelinkout").c_str());
  ::symlink((root + "/src/a.bdl").c_str(), (root + "/filelinkin").c_str());
  ::symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str());
  ::symlink((root + "/src/a.bdl").c_str(), (outside + "/pointsin").c_str());
  WriteScope scope = make_scope(root);
  // Expected for paths whose real destination is outside. For example linkdeep/../x: linkdeep
  // leads to outside/dir, ".." climbs to outside, and the target is outside/x. Cancelling the text
  // "linkdeep/.." first would have given root/x and admitted it.
  const std::string escaped =
      "refused: path resolves outside the writable root " + root + " (through a symlink or ..)";
  const std::string unresolved =
      "invalid: path does not resolve to a real location under the writable root (dangling or "
      "unreadable symlink)";
  // Two rows are easy to misread. The link outside that points in is refused with a text of its
  // own although its destination is inside the root. /proc/self/root is a Linux link to the
  // process's root directory, so a path through it lands where the rest of the path says.
  struct Case {
    const char* name;
    std::string path;
    std::string judgement;
  } cases[] = {
      {"plain file", "src/a.bdl", "admitted"},
      {"new file in new directories", "new/deeper/x.bdl", "admitted"},
      {"empty path is the root", "", "admitted"},
      {"relative ..", "../outside/secret", escaped},
      {".. inside the path", "src/../../outside/x", escaped},
      {".. in the missing tail stays inside", "new/../src/b.bdl", "admitted"},
      {".. after a link climbs from the link's target", "linkdeep/../x", escaped},
      {"plain path outside", outside + "/x", escaped},
      {"directory link to outside", "linkout/x", escaped},
      {"directory link inside", "linkin/x", "admitted"},
      {"file link to outside", "filelinkout", escaped},
      {"file link inside", "filelinkin", "admitted"},
      {"link outside pointing in", outside + "/pointsin",
       "refused: path is outside the writable root " + root},
      {"dangling link", "dangling", unresolved},
      {"dangling link on the way", "dangling/x", unresolved},
      {"/proc/self/root into the root", "/proc/self/root" + root + "/src/a.bdl", "admitted"},
      {"/proc/self/root out of the root", "/proc/self/root" + outside + "/secret", escaped},
      {"backslash", "src\\a.bdl",
       "invalid: path contains a backslash, which this platform treats as a filename byte; "
       "confined writes refuse it"},
      {"long name", std::string(300, 'n') + ".bdl", "admitted"},
  };
  // All judgements run before the first write, because the rows with `new` expect that directory
  // to be missing and the writes below create it.
  for (const Case& c : cases)
    EXPECT_EQ(judge(scope, c.path), c.judgement) << c.name;

  // Writers go to the checked real destination.
  EXPECT_EQ(write(scope, "linkin/new.bdl", "n"), "written");
  EXPECT_EQ(file_text(root + "/inner/new.bdl"), "n");
  EXPECT_EQ(write(scope, "new/deeper/x.bdl", "x"), "written");
  EXPECT_EQ(file_text(root + "/new/deeper/x.bdl"), "x");
  // The write before this one created `new`, so ".." now climbs from a real directory, where the
  // table judged it in a missing tail. Both lead to src/b.bdl.
  EXPECT_EQ(write(scope, "new/../src/b.bdl", "b"), "written");
  EXPECT_EQ(file_text(root + "/src/b.bdl"), "b");
  // The link is resolved by the check, so the open gets the real file src/a.bdl and has no link to
  // follow.
  EXPECT_EQ(write(scope, "filelinkin", "through"), "written");
  EXPECT_EQ(file_text(root + "/src/a.bdl"), "through");
  EXPECT_EQ(write(scope, "linkout/x", "x"), escaped.substr(9));
  EXPECT_EQ(write(scope, "dangling", "x"), unresolved.substr(9));
  // The name has 304 bytes, above the 255 that Linux file systems commonly allow. The check admits
  // it, as nothing by that name exists, and the failure comes only with the write.
  EXPECT_NE(write(scope, std::string(300, 'n') + ".bdl", "x"), "written");
  EXPECT_EQ(file_text(outside + "/secret"), "s");
}

// A hard link has no target to resolve: root/alias.txt is an ordinary name for the same file as
// outside.txt. Only the link count gives it away, so the refusal comes from the write and not from
// the path.
TEST(WriteScopeTest, HardLinkedFilesAreRefused) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  write_text(dir / "outside.txt", "keep");
  // Asserted because without the link alias.txt would be a new file and the write would rightly
  // succeed.
  ASSERT_EQ(::link((dir / "outside.txt").c_str(), (dir / "root/alias.txt").c_str()), 0);
  WriteScope scope = make_scope(dir / "root");
  EXPECT_EQ(write(scope, "alias.txt", "changed"), kHardLinkRefusal);
  EXPECT_EQ(file_text(dir / "outside.txt"), "keep");
}

// A confined write that cannot finish leaves the earlier bytes and says so, below the root and
// at a granted destination outside it alike.
TEST(WriteScopeTest, AFullDiskLeavesTheFileWhole) {
  TempDir dir;
  testing_support::ScratchMount disk(dir / "disk", "tmpfs", "size=1m");
  // Where the mount is not possible the test is skipped with the mount's own explanation, since
  // the full disk cannot be staged otherwise.
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  const std::string root = disk / "root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((disk / "outside").c_str(), 0755);
  const std::string text = testing_support::numbered_lines("file");
  write_text(root + "/big.txt", text);
  write_text(disk / "outside/granted.txt", text);
  // Must come after the files are written, as there is no room for them afterwards.
  testing_support::fill_file_system(disk.path());
  WriteScope scope = make_scope(root).with_grants({{"granted.txt", disk / "outside/granted.txt"}});
  // The new content is 8212 bytes longer than the old (19 + 8192 + 1), so it cannot fit in the
  // space the file already holds and needs blocks that the full disk does not have.
  const std::string grown = "a longer first line" + std::string(8192, '!') + "\n" + text;
  for (const std::string& path : {std::string("big.txt"), std::string("granted.txt")}) {
    const std::string outcome = write(scope, path, grown);
    EXPECT_NE(outcome.find("No space left on device"), std::string::npos) << path << outcome;
    // "left as it was" means that the old bytes were not touched, unlike "put back as it was" in
    // the next test, where writing had begun and was undone.
    EXPECT_TRUE(outcome.ends_with("; the file was left as it was")) << path << outcome;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(testing_support::read_whole(root + "/big.txt") == text) << "big.txt changed";
  EXPECT_TRUE(testing_support::read_whole(disk / "outside/granted.txt") == text)
      << "granted.txt changed";
  // A new file that does not fit is not left behind part-written.
  EXPECT_NE(write(scope, "sub/new.txt", grown), "written");
  EXPECT_FALSE(testing_support::path_exists(root + "/sub/new.txt"));
}

TEST(WriteScopeTest, AWriteStoppedPartWayPutsTheFileBack) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  const std::string text = testing_support::numbered_lines("file");
  write_text(dir / "root/big.txt", text);
  WriteScope scope = make_scope(dir / "root");
  std::string outcome;
  {
    // The limit is 4096 bytes above the old size while the content is 65536 bytes above it, so the
    // write starts and is stopped 61440 bytes short. The limit ends with the block, before the
    // file is read back.
    testing_support::FileSizeLimit limit(text.size() + 4096);
    outcome = write(scope, "big.txt", std::string(64 * 1024, '#') + text);
  }
  EXPECT_NE(outcome.find("File too large"), std::string::npos) << outcome;
  EXPECT_TRUE(outcome.ends_with("; the file was put back as it was")) << outcome;
  EXPECT_TRUE(testing_support::read_whole(dir / "root/big.txt") == text) << "big.txt changed";
}

// Where the file system cannot reserve space, the content is written beside the file and
// renamed over it, still below the root.
TEST(WriteScopeTest, WithoutReservationsTheContentIsRenamedIntoPlace) {
  TempDir dir;
  testing_support::ScratchMount disk(dir / "disk", "ramfs", "mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << disk.problem();
  ::mkdir((disk / "root").c_str(), 0755);
  ::mkdir((disk / "root/src").c_str(), 0755);
  write_text(disk / "root/src/a.txt", "old\n");
  WriteScope scope = make_scope(disk / "root");
  EXPECT_EQ(write(scope, "src/a.txt", "new content\n"), "written");
  EXPECT_EQ(testing_support::read_whole(disk / "root/src/a.txt"), "new content\n");
  int entries = 0;
  // A leftover temporary file would show here as a second name.
  for (const auto& entry : std::filesystem::directory_iterator(disk / "root/src")) {
    EXPECT_EQ(entry.path().filename(), "a.txt");
    ++entries;
  }
  // Also catches an empty directory, for which the loop body would never run.
  EXPECT_EQ(entries, 1);
}

TEST(WriteScopeTest, DirectorySwappedForALinkAfterTheCheck) {
  TempDir dir;
  char real[4096];
  ASSERT_NE(::realpath(dir.path.c_str(), real), nullptr);
  const std::string root = std::string(real) + "/root";
  const std::string outside = std::string(real) + "/outside";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/sub").c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  write_text(outside + "/x.bdl", "outside");
  WriteScope scope = make_scope(root);
  // The check has seen `sub` as a real directory; the hook then moves it away and puts a link to
  // `outside` in its place. An open by the full path would now reach outside/x.bdl.
  before_confined_open_hook() = [&](const std::string& destination) {
    EXPECT_EQ(destination, root + "/sub/x.bdl");
    ::rename((root + "/sub").c_str(), (root + "/moved").c_str());
    ::symlink(outside.c_str(), (root + "/sub").c_str());
  };
  const std::string outcome = write(scope, "sub/x.bdl", "redirected?");
  // The hook refers to this test's locals, so it must be cleared before they go away and before
  // another test writes.
  before_confined_open_hook() = nullptr;
  // Only the failure is required, not its wording; the untouched outside file is the real proof.
  EXPECT_NE(outcome, "written");
  EXPECT_EQ(file_text(outside + "/x.bdl"), "outside");
}

TEST(WriteScopeTest, AllowedPathsAndGrants) {
  TempDir dir;
  char real[4096];
  ASSERT_NE(::realpath(dir.path.c_str(), real), nullptr);
  const std::string root = std::string(real) + "/root";
  const std::string outside = std::string(real) + "/outside";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/src").c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  ::mkdir((outside + "/other").c_str(), 0755);
  write_text(outside + "/granted.txt", "g");
  ::symlink(outside.c_str(), (root + "/out").c_str());
  WriteScope scope = make_scope(root, {"src"});
  const std::string not_allowed = "refused: path is outside allowed_paths (src)";
  EXPECT_EQ(judge(scope, "src/a.bdl"), "admitted");
  EXPECT_EQ(judge(scope, "src"), "admitted");
  // Prefixes match by whole components: "srcx" starts with the letters of "src" but is another
  // component, so it is refused.
  EXPECT_EQ(judge(scope, "srcx/a.bdl"), not_allowed);
  // The empty path is the root itself, which lies above `src` and not under it.
  EXPECT_EQ(judge(scope, ""), not_allowed);

  // with_grants returns a new scope and leaves `scope` as it was, which the later check on `scope`
  // confirms. The grant ties the path to one real destination.
  WriteScope granted = scope.with_grants({{"out/granted.txt", outside + "/granted.txt"}});
  EXPECT_EQ(judge(granted, "out/granted.txt"), "admitted");
  EXPECT_EQ(judge(scope, "out/granted.txt").substr(0, 8), "refused:");
  EXPECT_EQ(write(granted, "out/granted.txt", "new"), "written");
  EXPECT_EQ(file_text(outside + "/granted.txt"), "new");
  // The link now leads elsewhere: the grant no longer matches.
  ::unlink((root + "/out").c_str());
  ::symlink((outside + "/other").c_str(), (root + "/out").c_str());
  // The path now resolves to outside/other/granted.txt, which is not the destination granted. A
  // grant therefore does not follow its path when a link on it changes.
  EXPECT_EQ(judge(granted, "out/granted.txt").substr(0, 8), "refused:");
  // A later grant for the same path wins.
  WriteScope twice = scope.with_grants({{"a.txt", "/one"}, {root + "/a.txt", "/two"}});
  // "a.txt" and the absolute path normalise to the same key, so the second pair replaces the
  // first.
  EXPECT_EQ(twice.grants().at(root + "/a.txt"), "/two");
}

TEST(WriteScopeTest, DestinationAndDenyReason) {
  TempDir dir;
  ::mkdir((dir / "root").c_str(), 0755);
  ::symlink((dir / "root/none").c_str(), (dir / "root/dangling").c_str());
  WriteScope scope = make_scope(dir / "root");
  run_in_loop([&]() -> Async<void> {
    std::string dangling = "dangling";
    std::optional<std::string> reason = co_await scope.deny_reason(std::move(dangling));
    EXPECT_EQ(reason.value_or(""),
              "path does not resolve to a real location under the writable root (dangling or "
              "unreadable symlink)");
    std::string fine = "fine.txt";
    std::optional<std::string> none = co_await scope.deny_reason(std::move(fine));
    EXPECT_FALSE(none);
    std::string climbing = "a/../b.txt";
    // `a` does not exist, so the ".." cancels it and the destination is b.txt directly under the
    // root.
    std::string destination = co_await scope.destination(std::move(climbing));
    EXPECT_EQ(destination, scope.root() + "/b.txt");
    bool raised = false;
    try {
      std::string again = "dangling";
      co_await scope.destination(std::move(again));
    } catch (const WriteScopeError& error) {
      raised = std::string(error.what()).starts_with("path does not resolve");
    }
    // The flag is needed because a call that raises nothing would skip the catch block and leave
    // its check unrun.
    EXPECT_TRUE(raised);
  });
  // absolutize works on the text alone and does not confine: with a root of /t/root, "../x"
  // becomes /t/x, which is outside.
  EXPECT_EQ(scope.absolutize("../x"), scope.root().substr(0, scope.root().rfind('/')) + "/x");
}

}  // namespace
}  // namespace agent_tool::write_scope

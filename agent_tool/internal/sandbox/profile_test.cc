/*
 * Checks how the source-write profile is built for a workspace: the escaping and the two regexes,
 * the scan that finds directories holding protected sources, and the cache in front of it. The
 * scan yields literals, which become deny lines and denial subjects, and watched directories,
 * whose modification times decide whether a cached profile is still served. Tests that touch the
 * disk work in a temporary directory and drive the coroutines through profile_of and scan_of. A
 * scan that could not read everything still gives a profile, but one that is not cached.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "testing/loop.h"

namespace agent_tool::internal::sandbox {
namespace {

using testing_support::TempDir;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The path goes through a shell in single quotes, so it must not contain one itself. A failed
// ASSERT returns only from this helper, not from the calling test.
void make_dirs(const std::string& path) {
  ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0) << path;
}

// The parent directory must already exist, since a stream that fails to open reports nothing here.
void make_file(const std::string& path) {
  std::ofstream(path) << "x";
}

SourceWriteProfileData profile_of(const std::string& root,
                                  std::optional<std::string> subtree = std::nullopt) {
  SourceWriteProfileData data;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    // The parameters are const references, so the coroutine makes its own copies to move into the
    // call. The result is assigned to the outer variable, which is returned after the loop has
    // run.
    std::string scanned = root;
    std::optional<std::string> writable = subtree;
    data = co_await source_write_readonly_profile_data(std::move(scanned), std::move(writable));
  });
  return data;
}

ProtectedSourceTreeProfileScan scan_of(const std::string& root) {
  ProtectedSourceTreeProfileScan scan;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    std::string scanned = root;
    scan = co_await protected_source_tree_profile_scan(std::move(scanned));
  });
  return scan;
}

TEST(SandboxProfileTest, Escaping) {
  EXPECT_EQ(regex_escape("/ws/app"), R"(\/ws\/app)");
  // The hyphen is the one punctuation mark here left unescaped; the slash is escaped although many
  // regex dialects do not need it.
  EXPECT_EQ(regex_escape("a$()*+./?[\\]^{|}-z"), R"(a\$\(\)\*\+\.\/\?\[\\\]\^\{\|\}-z)");
  EXPECT_EQ(regex_escape("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(sbpl_string_escape("a\tb\nc\rd\"e\\f\xc3\xa9"), "a\\tb\\nc\\rd\\\"e\\\\f\xc3\xa9");
}

TEST(SandboxProfileTest, Regexes) {
  EXPECT_EQ(
      source_write_regex("/ws/app"),
      R"(^\/ws\/app(/|$)(.*/)?([^/]*(\.bdl\.md|\.bdl|\.bdli)|(tarn\.mod\.json|tarn\.pkg\.json|tarn\.mod|tarn\.pkg|tarn\.work))$)");
  // The closing "(/|$)" matches the directory itself and everything inside it, but not a longer
  // name such as "_builder".
  EXPECT_EQ(source_write_build_carveout_regex("/ws/app"),
            R"x(^\/ws\/app/(.*/)?(_build|\.tarnhub)(/|$))x");
  // Trailing slashes on the root are dropped, so both spellings give one regex.
  EXPECT_EQ(source_write_regex("/ws/app//"), source_write_regex("/ws/app"));
  EXPECT_EQ(source_write_build_carveout_regex("/w.s+x"),
            R"x(^\/w\.s\+x/(.*/)?(_build|\.tarnhub)(/|$))x");
}

TEST(SandboxProfileTest, Pruning) {
  // Only paths below the root are pruned, not the root or paths elsewhere. A name must match a
  // whole component, so .gitignore stays, and "worktrees" counts only directly under .claude. A
  // backslash separates components as a slash does.
  struct Case {
    const char* path;
    bool prune;
  } cases[] = {
      {"/ws/app", false},
      {"/elsewhere/.git", false},
      {"/ws/app/node_modules", true},
      {"/ws/app/pkg/.git", true},
      {"/ws/app/.hg", true},
      {"/ws/app/.jj/x", true},
      {"/ws/app/a/.svn", true},
      {"/ws/app/.worktrees", true},
      {"/ws/app/.claude/worktrees", true},
      {"/ws/app/.claude/worktrees/w1", true},
      {"/ws/app/.claude/x/worktrees", false},
      {"/ws/app/worktrees", false},
      {"/ws/app/src\\.git", true},
      {"/ws/app/.gitignore", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(should_prune_profile_scan_path("/ws/app", c.path), c.prune) << c.path;
}

TEST(SandboxProfileTest, DenialSubjects) {
  // Each path is followed by its last component; "rel" has no slash, so it appears once.
  EXPECT_EQ(source_write_denial_subjects({"/ws/app/src/lib", "/ws/app/src", "rel"}),
            (std::vector<std::string>{"/ws/app/src/lib", "lib", "/ws/app/src", "src", "rel"}));
}

TEST(SandboxProfileTest, ExampleProfileWithWritableSubtree) {
  TempDir tmp;
  // The dot in the name makes the root's regex form differ from its plain form, so mixing up the
  // two escapings would fail the comparison.
  const std::string root = tmp / "ws.app";
  make_dirs(root + "/src/lib");
  make_dirs(root + "/out");
  make_file(root + "/src/lib/a.bdl");
  const std::string example =
      "(version 1)\n"
      "(allow default)\n"
      R"x((deny file-write* (regex "^\\/ws\\/app(/|$)(.*/)?([^/]*(\\.bdl\\.md|\\.bdl|\\.bdli)|(tarn\\.mod\\.json|tarn\\.pkg\\.json|tarn\\.mod|tarn\\.pkg|tarn\\.work))$")))x"
      "\n"
      R"x((allow file-write* (regex "^\\/ws\\/app/(.*/)?(_build|\\.tarnhub)(/|$)")))x"
      "\n"
      "(deny file-write* (literal \"/ws/app/src/lib\"))\n"
      "(deny file-write* (literal \"/ws/app/src\"))\n"
      "(allow file-write* (subpath \"/ws/app/out\"))\n";
  // The example's root, moved to the test's directory: once as escaped regex, once as a path.
  std::string expected =
      replace_all(example, "\\\\/ws\\\\/app", sbpl_string_escape(regex_escape(root)));
  // This touches only the plain paths: in the regexes, backslashes stand between "/ws" and "/app",
  // so the search text does not occur there.
  expected = replace_all(expected, "/ws/app", root);
  // Both paths are passed with a trailing slash, while the expected text has none.
  const SourceWriteProfileData data = profile_of(root + "/", root + "/out/");
  EXPECT_EQ(data.profile, expected);
  // The deeper directory comes first, and the root itself gets no literal although a source lies
  // below it.
  EXPECT_EQ(data.denial_subjects,
            (std::vector<std::string>{root + "/src/lib", "lib", root + "/src", "src"}));
}

TEST(SandboxProfileTest, ScanLiteralsAndPruning) {
  TempDir tmp;
  const std::string root = tmp / "ws";
  make_dirs(root + "/a/b");
  make_file(root + "/a/b/c.bdl");
  make_file(root + "/tarn.mod");     // directly in the root: no literal
  make_dirs(root + "/x.bdl/inner");  // a protected entry, not entered
  make_file(root + "/x.bdl/inner/y.bdl");
  make_dirs(root + "/linked");
  make_file(root + "/linked/z.bdl");
  make_dirs(root + "/notes");
  make_file(root + "/notes/readme.txt");
  // If the scan followed this link it would find z.bdl, and "notes" would gain a literal.
  ASSERT_EQ(symlink((root + "/linked").c_str(), (root + "/notes/link").c_str()), 0);
  // Each pruned directory gets a source file, so entering one by mistake would add literals and
  // break the count below.
  for (const char* pruned :
       {"node_modules", "pkg/.git", ".claude/worktrees", "_build", "a/.tarnhub"}) {
    make_dirs(root + "/" + pruned);
    make_file(root + "/" + pruned + "/s.bdl");
  }
  make_dirs(root + "/worktrees");
  make_file(root + "/worktrees/w.bdli");

  const ProtectedSourceTreeProfileScan scan = scan_of(root + "//");
  EXPECT_TRUE(scan.complete);
  std::vector<std::string> literals = scan.literals;
  // a/b before a; linked and worktrees in listing order.
  auto position = [&](const std::string& path) {
    // A path that is not found gives the list's size, which is why the checks below compare with
    // that size to show presence.
    return std::find(literals.begin(), literals.end(), path) - literals.begin();
  };
  // The four are a/b, a, linked and worktrees; the last is scanned because it does not lie under
  // .claude.
  EXPECT_EQ(literals.size(), 4u) << testing::PrintToString(literals);
  EXPECT_LT(position(root + "/a/b"), position(root + "/a"));
  EXPECT_LT(position(root + "/linked"), static_cast<long>(literals.size()));
  EXPECT_LT(position(root + "/worktrees"), static_cast<long>(literals.size()));
  std::vector<std::string> watched;
  for (const auto& dir : scan.watched_dirs)
    watched.push_back(dir.path);
  EXPECT_EQ(watched.front(), root);
  for (const char* never : {"/node_modules", "/pkg/.git", "/.claude/worktrees", "/_build",
                            "/a/.tarnhub", "/x.bdl", "/notes/link"}) {
    EXPECT_EQ(std::find(watched.begin(), watched.end(), root + never), watched.end()) << never;
  }
  // The parents of pruned directories are still listed and watched, even though they hold no
  // source of their own.
  EXPECT_NE(std::find(watched.begin(), watched.end(), root + "/pkg"), watched.end());
  EXPECT_NE(std::find(watched.begin(), watched.end(), root + "/.claude"), watched.end());
}

TEST(SandboxProfileTest, WorkspaceWithoutSourcesHasFourLines) {
  TempDir tmp;
  make_dirs(tmp / "ws/docs");
  make_file(tmp / "ws/docs/readme.md");
  const SourceWriteProfileData data = profile_of(tmp / "ws");
  // The four lines are the version, the default, the regex deny and the build carve-out; each
  // literal would add one more.
  EXPECT_EQ(std::count(data.profile.begin(), data.profile.end(), '\n'), 4);
  EXPECT_TRUE(data.denial_subjects.empty());
  // A missing root gives the same four lines, uncached.
  const std::string missing = tmp / "missing";
  const std::string missing_profile = profile_of(missing).profile;
  EXPECT_EQ(std::count(missing_profile.begin(), missing_profile.end(), '\n'), 4);
  EXPECT_FALSE(scan_of(missing).complete);
  EXPECT_EQ(source_write_profile_cache().count(missing), 0u);
}

void set_mtime(const std::string& path, const struct timespec& time) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, time};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec mtime_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0);
  return status.st_mtim;
}

TEST(SandboxProfileTest, CacheServesUntilAWatchedDirectoryChanges) {
  TempDir tmp;
  const std::string root = tmp / "ws";
  // "deep" starts without a source, so it gets no literal at first but is watched all the same.
  make_dirs(root + "/src/deep");
  make_file(root + "/src/a.bdl");
  // The root's time lies in the past, so that a change made in it later moves its time however
  // soon it comes.
  set_mtime(root, {1'000'000'000, 0});
  const SourceWriteProfileData first = profile_of(root);
  EXPECT_EQ(first.denial_subjects, (std::vector<std::string>{root + "/src", "src"}));
  ASSERT_EQ(source_write_profile_cache().count(root), 1u);

  // A new source whose directory keeps its time is not seen: the cached text is served without
  // listing anything.
  const struct timespec before = mtime_of(root + "/src/deep");
  make_file(root + "/src/deep/b.bdl");
  // Creating the file moved the directory's modification time, and this puts it back. The change
  // time cannot be restored this way, so the cache check must not depend on it.
  set_mtime(root + "/src/deep", before);
  // The trailing slash also shows that both spellings of the root share one cache entry.
  EXPECT_EQ(profile_of(root + "/").profile, first.profile);

  // Once the directory's time moves, the next call scans again.
  set_mtime(root + "/src/deep", {before.tv_sec + 5, before.tv_nsec});
  const SourceWriteProfileData second = profile_of(root);
  EXPECT_NE(second.profile, first.profile);
  EXPECT_NE(second.profile.find("(literal \"" + root + "/src/deep\")"), std::string::npos);

  // A real change: a new subdirectory lands in the root.
  make_dirs(root + "/lib");
  make_file(root + "/lib/c.bdli");
  // The new directory was not watched before; it is found because creating it moved the root's own
  // time.
  const SourceWriteProfileData third = profile_of(root);
  EXPECT_NE(third.profile.find("(literal \"" + root + "/lib\")"), std::string::npos);
}

// A directory whose path is longer than the system accepts cannot be read by path: the scan
// goes on without it and its result is not cached. (Permission bits would not stop root.)
TEST(SandboxProfileTest, UnreadableDirectoryYieldsAnUncachedProfile) {
  TempDir tmp;
  const std::string root = tmp / "ws";
  make_dirs(root + "/src");
  make_file(root + "/src/a.bdl");
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  // 24 levels of 201 characters add 4824 to the path, beyond Linux's limit of 4096. Working
  // relative to an open descriptor passes only one 200-character name per call, so the tree can be
  // made although its full path cannot be used.
  for (int depth = 0; depth < 24; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  close(openat(fd, "deep.bdl", O_WRONLY | O_CREAT, 0644));
  close(fd);
  const SourceWriteProfileData data = profile_of(root);
  EXPECT_NE(data.profile.find("(literal \"" + root + "/src\")"), std::string::npos);
  // Four fixed lines and the literal for src. Had the scan reached deep.bdl, the directories above
  // it would have added lines of their own.
  EXPECT_EQ(std::count(data.profile.begin(), data.profile.end(), '\n'), 5);
  EXPECT_EQ(source_write_profile_cache().count(root), 0u);
}

TEST(SandboxProfileTest, RootWithMetacharactersAndBackslash) {
  const std::string root = "/w.s+a\\b";
  // The backslash is escaped by the regex escaping, and again by the string escaping.
  const std::string line = sbpl_string_escape(source_write_regex(root));
  // The dot becomes "\." and then "\\.", while the root's single backslash doubles twice and ends
  // as four.
  const std::string expected = R"x(^\\/w\\.s\\+a\\\\b(/|$))x";
  EXPECT_EQ(line.substr(0, expected.size()), expected);
}

}  // namespace
}  // namespace agent_tool::internal::sandbox

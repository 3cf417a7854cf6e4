/*
 * Pins down the cache and directory helpers of a script call: how a path becomes a cache key,
 * which generation directories survive, that call directories are distinct, and when staged source
 * is rewritten. The key checks are plain calls, while the filesystem checks run coroutines inside
 * run_in_loop against a TempDir and then look at the disk directly. Captures are by reference, so
 * each test keeps its locals alive until run_in_loop returns.
 */
#include "agent_tool/bdlx/call_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_tool/agent_tool.h"
#include "testing/loop.h"

namespace agent_tool::bdlx {
namespace {

using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

// A path that cannot be examined gives false, so the same helper can assert that a directory was
// removed.
bool is_dir(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

TEST(BdlxCallDir, CacheRootAndKeys) {
  EXPECT_FALSE(build_cache_root(std::nullopt, std::nullopt));
  EXPECT_EQ(build_cache_root("/jobs", "/lab"), "/jobs/bdlx-cache");
  EXPECT_EQ(build_cache_root(std::nullopt, "/lab"), "/lab/bdlx-cache");
  EXPECT_EQ(hex(fnv1a64("abc")), "e71fa2190541574b");
  EXPECT_EQ(hex(fnv1a64("")), "cbf29ce484222325");
  // One step per code point: é (U+00E9) is one step, not two bytes.
  EXPECT_EQ(fnv1a64("\u00e9"), (0xcbf29ce484222325ull ^ 0xe9u) * 0x100000001b3ull);
  EXPECT_EQ(cache_key(std::nullopt), "snippet");
  EXPECT_EQ(cache_key(std::string()), "named--cbf29ce484222325");
  // The base name is "é!.x"; é and ! each become one "_", although é takes two bytes, which gives
  // "__.x".
  EXPECT_EQ(cache_key(std::string("a b/\u00e9!.x")), "named-__.x-" + hex(fnv1a64("a b/\u00e9!.x")));
  EXPECT_EQ(cache_key(std::string("dir/abcdefghijklmnop.bdlx")),
            "named-abcdefghijkl-" + hex(fnv1a64("dir/abcdefghijklmnop.bdlx")));
  // Both base names are x.bdlx, so only the hash of the whole path keeps the keys apart.
  EXPECT_NE(cache_key(std::string("a/x.bdlx")), cache_key(std::string("b/x.bdlx")));
  EXPECT_EQ(cache_key(std::string("\U0001F600.b")), "named-_.b-" + hex(fnv1a64("\U0001F600.b")));
}

TEST(BdlxCallDir, GenerationsKeepOnlyTheCurrentOne) {
  TempDir dir;
  const std::string key = dir / "cache/named-x";
  auto counters = std::make_shared<GenerationCounters>();
  EXPECT_EQ(current_generation(*counters, key), 0);
  run_in_loop([&]() -> Async<void> {
    std::string first = co_await open_generation(dir.path, key, 0);
    EXPECT_EQ(first, key + "/gen-0");
    std::ofstream(first + "/snippet.bdlx") << "x";
    std::string again = co_await open_generation(dir.path, key, 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(access((first + "/snippet.bdlx").c_str(), F_OK), 0);
    // "gen-x" has the prefix but no number and must still be swept; "cache" lacks the prefix and
    // must stay.
    mkdir((key + "/gen-x").c_str(), 0755);
    mkdir((key + "/cache").c_str(), 0755);
    // The first call only builds the action; the second pair of parentheses runs it and moves the
    // counter from 0 to 1.
    invalidate_action(counters, key)();
    EXPECT_EQ(current_generation(*counters, key), 1);
    std::string next = co_await open_generation(dir.path, key, current_generation(*counters, key));
    EXPECT_EQ(next, key + "/gen-1");
  });
  EXPECT_FALSE(is_dir(key + "/gen-0"));
  EXPECT_FALSE(is_dir(key + "/gen-x"));
  EXPECT_TRUE(is_dir(key + "/cache"));
  EXPECT_TRUE(is_dir(key + "/gen-1"));
}

TEST(BdlxCallDir, FreshCallDirectories) {
  TempDir dir;
  run_in_loop([&]() -> Async<void> {
    std::string root = dir / "jobs";
    std::string a = co_await fresh_call_dir(root, "snippet-");
    std::string b = co_await fresh_call_dir(root, "snippet-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with(root + "/snippet-"));
    // One for the slash, 8 for "snippet-" and 8 for the UUID characters.
    EXPECT_EQ(a.size(), root.size() + 1 + 8 + 8);
    EXPECT_TRUE(is_dir(a));
  });
}

TEST(BdlxCallDir, StagingRewritesOnlyWhatDiffers) {
  TempDir dir;
  const std::string path = dir / "snippet.bdlx";
  run_in_loop([&]() -> Async<void> {
    std::string source = "fn main { }";
    co_await stage_source(dir.path, path, source);
    struct stat before {};
    stat(path.c_str(), &before);
    EXPECT_EQ(before.st_mode & 0777, 0644u);
    // A time in the past that no write now can give the file: a rewrite would move it.
    const struct timespec staged[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), staged, 0), 0);
    co_await stage_source(dir.path, path, source);
    struct stat after {};
    stat(path.c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, staged[1].tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, staged[1].tv_nsec);
    // A lone 0xFF byte is not valid UTF-8, so staging must replace content that it cannot read as
    // text.
    std::ofstream(path, std::ios::binary) << "\xFF";
    co_await stage_source(dir.path, path, source);
  });
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "fn main { }");
}

}  // namespace
}  // namespace agent_tool::bdlx

/*
 * Pins the exact wording of answers, the replacement of temporary paths and the limits of capped
 * reading. Whole strings are compared, so a change to any of these texts has to be made here too.
 * Only the test of read_capped uses the disk.
 */
#include "agent_tool/bdlx/wording.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/loop.h"

namespace agent_tool::bdlx {
namespace {

// Zero and negative values follow the same rule as the rest: -2000 % 1000 is 0 in C++, which gives
// -2s, while 1500 leaves 500 and stays in milliseconds.
TEST(BdlxWording, DurationLabels) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {5000, "5s"},   {300000, "300s"}, {1500, "1500ms"}, {0, "0s"},
      {-2000, "-2s"}, {999, "999ms"},   {60000, "60s"}};
  for (const auto& [ms, label] : cases)
    EXPECT_EQ(duration_label(ms), label) << ms;
}

// White space alone counts as no output. A negative status is treated like any other failure.
TEST(BdlxWording, FinishedBodies) {
  const struct {
    const char* output;
    std::int64_t status;
    bool separately;
    std::string body;
  } cases[] = {
      {"", 0, true, "bdlx: program exited 0 with no output"},
      {" \n\t", 0, false, "bdlx: program exited 0 with no output"},
      {"hi\n", 0, true, "hi\n"},
      {"", 3, true, "bdlx: the build succeeded, then the run exited 3 with no output"},
      {"\n", 3, false, "bdlx: program exited 3 with no output"},
      {"boom", 2, true,
       "[bdlx: exited 2 at RUNTIME \u2014 the build succeeded; this failure is from the run, not "
       "the build]\nboom"},
      {"boom", -1, false, "[bdlx: exited -1]\nboom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finished_body(c.output, c.status, c.separately), c.body) << c.output << c.status;
  }
}

TEST(BdlxWording, TimeoutHeads) {
  EXPECT_EQ(timeout_head(300000, true),
            "bdlx: timed out after 300s and was cancelled \u2014 the build had already "
            "succeeded, so it is the PROGRAM that did not finish (an infinite loop, or waiting "
            "on something that never arrived).");
  EXPECT_EQ(timeout_head(1500, false),
            "bdlx: timed out after 1500ms and was cancelled \u2014 the program did not finish "
            "(an infinite loop, or a build that never completed).");
}

TEST(BdlxWording, TemporaryPathsBecomeTheDisplayName) {
  // Two directories, two separators and four file patterns give 16 pairs.
  EXPECT_EQ(temp_path_rewrites({"/a", "/b"}, "source").size(), 16u);
  const std::vector<std::string> dirs{"/a", "/b"};
  EXPECT_EQ(rewrite_temp_paths("/a/snippet.bdlx:3:1", dirs, "source"), "source:3:1");
  // Backslash paths are replaced as well, whatever platform the test runs on.
  EXPECT_EQ(rewrite_temp_paths("/b\\_build\\snippet.bdl", dirs, "source"), "source");
  // Two different patterns occur in one text, and what follows a path, here `:1`, must survive.
  // The display name itself contains `.bdlx` and must not be altered by a later pair.
  EXPECT_EQ(rewrite_temp_paths("/a/_build/_build/snippet.bdl:1 /a/snippet.bdl", dirs, "x.bdlx"),
            "x.bdlx:1 x.bdlx");
  // A directory that is not in the list keeps its path.
  EXPECT_EQ(rewrite_temp_paths("/c/snippet.bdlx", dirs, "source"), "/c/snippet.bdlx");
}

TEST(BdlxWording, AttachmentsAroundTheCoreText) {
  EXPECT_EQ(with_build_notes("\n\n", "core"), "core");
  EXPECT_EQ(with_build_notes(" warn ", "core"), " warn \ncore");
  EXPECT_EQ(with_denial_guidance("core", std::nullopt), "core");
  // An empty guidance is still a guidance, so the blank line is added.
  EXPECT_EQ(with_denial_guidance("core", std::string()), "core\n\n");
}

// The sizes lie on both sides of the cap: 47999 bytes come back unmarked, 48000 already carry the
// marker. In the last read the cap falls after the first byte of a two-byte character, so one
// replacement character takes its place.
TEST(BdlxWording, ReadCappedStopsAtTheCap) {
  testing_support::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path + "/" + name, std::ios::binary) << bytes;
    return dir.path + "/" + name;
  };
  EXPECT_EQ(read_capped(write("empty", "")), "");
  EXPECT_EQ(read_capped(write("under", std::string(47999, 'a'))), std::string(47999, 'a'));
  const std::string marker = "\n[bdlx: output truncated at 48000 bytes]";
  EXPECT_EQ(read_capped(write("exact", std::string(48000, 'a'))), std::string(48000, 'a') + marker);
  EXPECT_EQ(read_capped(write("mega", std::string(1 << 20, 'b'))),
            std::string(48000, 'b') + marker);
  // A two-byte character cut by the cap.
  EXPECT_EQ(read_capped(write("cut", std::string(47999, 'a') + "\u00e9")),
            std::string(47999, 'a') + "\ufffd" + marker);
  EXPECT_THROW(read_capped(dir.path + "/missing"), std::system_error);
}

}  // namespace
}  // namespace agent_tool::bdlx

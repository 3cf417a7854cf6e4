/*
 * Checks the build step against a FakeToolchain, which the `//@` lines in the snippet source steer
 * to warn, fail, sleep or report an artifact. The `build` helper stages the source, runs
 * build_snippet in an event loop and flattens the outcome into a BuildRun for the assertions. The
 * argument, report and notes functions are tested directly, without a child process. A null
 * Confine is passed, so the builds here run unconfined.
 */
#include "agent_tool/bdlx/build.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/fake_toolchain.h"

namespace agent_tool::bdlx {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using async::Async;
using testing_support::run_in_loop;

// `built` is set on success and `answer` otherwise; `invalidated` counts the calls of the callback
// given to build_snippet.
struct BuildRun {
  std::optional<Built> built;
  std::string answer;
  int invalidated = 0;
};

// Stages `source` as <dir>/b/snippet.bdlx and builds it there.
BuildRun build(FakeToolchain& fake, const std::string& source, std::int64_t deadline_ms = 20000,
               bool warnings = false) {
  // One directory serves as both run and build directory, so the log lands beside the snippet.
  const std::string dir = fake.dir.path + "/b";
  fake.write("b/snippet.bdlx", source);
  fake.write("b/stdin.empty", "");
  // Each call's log is a new file in its own run directory.
  ::unlink((dir + "/build.log").c_str());
  BuildRun result;
  run_in_loop([&]() -> Async<void> {
    std::function<void()> invalidate = [&] { ++result.invalidated; };
    std::vector<std::string> rewrite{dir};
    std::string run_dir = dir;
    std::string build_dir = dir;
    // build_snippet only borrows this descriptor, so the helper closes it once the build has
    // ended.
    const int stdin_fd = ::open((dir + "/stdin.empty").c_str(), O_RDONLY | O_CLOEXEC);
    std::string display = "source";
    BuildOutcome outcome =
        co_await build_snippet(fake.dir.path, std::move(run_dir), std::move(build_dir),
                               std::move(invalidate), std::nullopt, warnings, deadline_ms, stdin_fd,
                               std::move(rewrite), std::move(display), nullptr);
    ::close(stdin_fd);
    if (auto* built = std::get_if<Built>(&outcome)) {
      result.built = *built;
    } else {
      // The error flag and brief are checked here, for each answer the tests below receive.
      const ToolOutput* output = std::get<Answer>(outcome).action.if_output();
      EXPECT_TRUE(output->is_error);
      EXPECT_EQ(output->brief, "bdlx build");
      result.answer = output->text;
    }
  });
  return result;
}

TEST(BdlxBuild, ArgumentVectors) {
  EXPECT_EQ(build_arguments("/b", true),
            (std::vector<std::string>{"run", "-q", "/b/snippet.bdlx", "--build-only",
                                      "--target-dir", "/b/_build"}));
  const auto quiet = build_arguments("/b", false);
  // The six arguments common to both forms come first, so the warning list lands at positions 6
  // and 7.
  ASSERT_EQ(quiet.size(), 8u);
  EXPECT_EQ(quiet[6], "--warn-list");
  EXPECT_EQ(quiet[7], kWarnList);
}

TEST(BdlxBuild, ReportLinesAndNotes) {
  // The second report is indented and has a trailing space: lines are trimmed before matching, and
  // the last usable one wins.
  EXPECT_EQ(
      parse_artifacts_path("{\"artifacts_path\":[\"/a\"]}\n  {\"artifacts_path\":[\"/b\"]} \n"),
      "/b");
  // A later broken report leaves the earlier path in place.
  EXPECT_EQ(parse_artifacts_path("{\"artifacts_path\":[\"/a\"]}\n{\"artifacts_path\" broken\n"),
            "/a");
  // Neither an empty array nor a first element that is a number counts as a path.
  EXPECT_FALSE(parse_artifacts_path("{\"artifacts_path\":[]}\n{\"artifacts_path\":[1]}"));
  // The broken report is still removed, and the blank lines at both ends are trimmed away.
  EXPECT_EQ(strip_artifact_report("\nwarn 1\n{\"artifacts_path\" broken\nwarn 2\n\n"),
            "warn 1\nwarn 2");
  const std::string marker = "\n[bdlx: build warnings truncated at 8000 characters]";
  // Exactly 8000 units pass unchanged; one more brings the cut and the marker.
  EXPECT_EQ(cap_build_notes(std::string(8000, 'a')), std::string(8000, 'a'));
  EXPECT_EQ(cap_build_notes(std::string(8001, 'a')), std::string(8000, 'a') + marker);
  // The emoji takes two units, 8001 in all, so it is dropped whole and 7999 letters stay.
  EXPECT_EQ(cap_build_notes(std::string(7999, 'a') + "\U0001F600"),
            std::string(7999, 'a') + marker);
}

TEST(BdlxBuild, BuildsThroughTheToolchainWithoutProviderKeys) {
  // The keys set next are in this process's environment while the build runs; the child must see
  // none of them.
  FakeToolchain fake;
  ::setenv("KIMI", "secret", 1);
  ::setenv("OTHER_API_KEY", "secret", 1);
  const BuildRun first = build(fake, "//@ build-warn unused x\nfn main { println(1) }\n");
  ::unsetenv("KIMI");
  ::unsetenv("OTHER_API_KEY");
  ASSERT_TRUE(first.built) << first.answer;
  EXPECT_EQ(first.built->artifact, fake.dir.path + "/b/_build/wasm/debug/build/single/single.wasm");
  EXPECT_EQ(first.built->notes, "warning: unused x");
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(x::json::to_string(runs[0].at("provider_keys")), "[]");
  // With warnings off build_arguments gives eight arguments, and the program name makes nine.
  EXPECT_EQ(runs[0].at("argv").as_array().size(), 9u);
  EXPECT_EQ(first.invalidated, 0);
}

TEST(BdlxBuild, Answers) {
  FakeToolchain fake;
  const std::string dir = fake.dir.path + "/b";
  // The staged path becomes the display name "source", while the line and column after it stay.
  EXPECT_EQ(build(fake, "//@ build-fail bad token at " + dir + "/snippet.bdlx:2:1\n").answer,
            "[bdlx: BUILD failed (exit 1) \u2014 the program never ran; the output below is the "
            "build's]\nerror: bad token at source:2:1\n");
  EXPECT_EQ(build(fake, "//@ build-fail\n").answer,
            "bdlx: the BUILD failed (exit 1) with no output \u2014 the program never ran");
  // No report names a path here, so the message shows the fallback location, unrewritten.
  EXPECT_EQ(build(fake, "//@ build-no-artifact\n").answer,
            "bdlx: the build reported success but its artifact is missing (" + dir +
                "/_build/wasm/debug/build/single/single.wasm) \u2014 a toolchain fault, not a "
                "problem in `source`; retry, and report it if it persists.");
  // The report names an existing file away from the fallback path. The check asks only for
  // existence, so an empty file will do.
  const BuildRun reported = build(fake, "//@ build-report " + dir + "/stdin.empty\n");
  ASSERT_TRUE(reported.built);
  EXPECT_EQ(reported.built->artifact, dir + "/stdin.empty");
  EXPECT_EQ(reported.built->notes, "");
  // The sleep outlasts the 300 ms deadline, so the timeout answer comes back.
  const BuildRun slow = build(fake, "//@ build-sleep 30\n", 300);
  EXPECT_EQ(slow.answer,
            "bdlx: the BUILD did not finish within 300ms and was cancelled \u2014 the program "
            "never ran. Compilation or a dependency download stalled; retrying is faster than it "
            "looks (downloaded modules are cached).");
  // A timeout calls the callback exactly once; the successful build above leaves the count at 0.
  EXPECT_EQ(slow.invalidated, 1);
}

}  // namespace
}  // namespace agent_tool::bdlx

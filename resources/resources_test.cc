/*
 * Tests the lookup mostly from outside: the probe is copied into a temporary prefix, run there,
 * and its one line of output compared. This is needed because the answer depends on where the
 * running executable lies. The path arithmetic and the case of the test program itself are checked
 * in process.
 */
#include "resources/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/loop.h"

namespace {

namespace stdfs = std::filesystem;

// Copies the probe into <prefix>/bin (a copy, not a link: a link would resolve back to the build
// tree) and returns what it prints.
std::string run_installed_probe(const std::string& prefix) {
  stdfs::create_directories(prefix + "/bin");
  const std::string exe = prefix + "/bin/resources_probe";
  stdfs::copy_file(std::string(HALYARD_BINARY_DIR) + "/resources/resources_probe", exe,
                   stdfs::copy_options::overwrite_existing);
  // popen goes through the shell; the quotes keep a path with spaces in one word.
  FILE* pipe = ::popen(("'" + exe + "'").c_str(), "r");
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  ::pclose(pipe);
  // The probe ends its line with a line feed, which the expected texts leave out.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The program answers with resolved paths, so expected ones are resolved too, in case the
// temporary directory is itself reached through a link.
std::string canonical(const std::string& path) {
  return stdfs::canonical(path).string();
}

TEST(ResourcesDirectory, CandidateIsShareBesideTheBinDirectory) {
  EXPECT_EQ(resources::candidate_for("/opt/x/bin/halyard"), "/opt/x/share");
  // The parent of the root is the root, so ".." has no effect here.
  EXPECT_EQ(resources::candidate_for("/halyard"), "/share");
}

TEST(ResourcesDirectory, FoundBesideAnInstalledProgram) {
  testing_support::TempDir t;
  stdfs::create_directories(t / "share/doc");
  EXPECT_EQ(run_installed_probe(t.path), canonical(t / "share"));
}

TEST(ResourcesDirectory, AbsentWhenNothingIsInstalled) {
  testing_support::TempDir t;
  EXPECT_EQ(run_installed_probe(t.path), "none");
}

TEST(ResourcesDirectory, ShareThatIsAFileFails) {
  testing_support::TempDir t;
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // probe runs.
  std::ofstream(t / "share") << "x";
  // The message names the candidate, built from the resolved executable, so only the prefix needs
  // resolving here.
  EXPECT_EQ(run_installed_probe(t.path),
            "error: bundled resources path is not a directory: " + canonical(t.path) + "/share");
}

TEST(ResourcesDirectory, ShareLinkedToADirectoryResolves) {
  testing_support::TempDir t;
  stdfs::create_directories(t / "real-share");
  stdfs::create_directory_symlink(t / "real-share", t / "share");
  // The answer is the link's target and not the link, since the directory found is resolved before
  // it is returned.
  EXPECT_EQ(run_installed_probe(t.path), canonical(t / "real-share"));
}

TEST(ResourcesDirectory, TestProgramItselfHasNone) {
  // The build tree has no share directory beside its package folders.
  testing_support::run_in_loop([]() -> async::Async<void> {
    std::optional<std::string> directory = co_await resources::directory();
    EXPECT_FALSE(directory.has_value());
  });
}

}  // namespace

/*
 * Compares the embedded scripts with their source files and pins how built-in names, foreign
 * namespaces and workspace paths are told apart. The messages are compared in full, since they
 * tell the reader which name to use instead.
 */
#include "agent_tool/bdlx/filename.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent_tool/agent_tool.h"

namespace agent_tool::bdlx {
namespace {

// Gives an empty string when nothing is raised, so a call that wrongly succeeds shows up as a
// mismatch with the expected message.
std::string failure_of(std::string_view filename) {
  try {
    bundled_source(filename);
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "";
}

TEST(BdlxStore, EveryBuiltinEmbedsItsFileByteForByte) {
  const auto names = bundled_workflow_names();
  // Stops the test on a wrong count; otherwise an empty table would let the loop pass with nothing
  // compared.
  ASSERT_EQ(names.size(), 12u);
  for (std::string_view name : names) {
    // The files are read from the source tree at run time, so the test needs that tree in place.
    // Binary mode keeps line endings unchanged for the comparison.
    std::ifstream in(std::string(HALYARD_SOURCE_DIR) + "/resources/workflow/" + std::string(name),
                     std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(bundled_source("@builtin/" + std::string(name)), file.str()) << name;
    EXPECT_FALSE(file.str().empty());
  }
}

TEST(BdlxStore, BuiltinNamesMatchWhole) {
  EXPECT_FALSE(bundled_source("read.bdlx"));
  EXPECT_FALSE(bundled_source("./@builtin/read.bdlx"));
  EXPECT_TRUE(bundled_workflow("repo-map.bdlx"));
  // A missing extension, a different letter case and an empty name all pass the prefix check and
  // then miss in the table.
  for (const char* name : {"@builtin/read", "@builtin/READ.bdlx", "@builtin/"}) {
    EXPECT_EQ(failure_of(name), "no bundled workflow named " + std::string(name) + "." +
                                    std::string(bundled_workflow_hint));
  }
  // A lone @ lacks the full prefix, so it gets the namespace message and not the one for an
  // unknown script.
  for (const char* name : {"@tools/x.bdlx", "@"}) {
    EXPECT_EQ(failure_of(name), "unknown script namespace in " + std::string(name) +
                                    ". Only @builtin/ is supported. Use ./" + std::string(name) +
                                    " for a literal workspace path");
  }
}

TEST(BdlxStore, ResolveFilename) {
  EXPECT_EQ(resolve_filename("/ws", "scripts/x.bdlx"), "/ws/scripts/x.bdlx");
  EXPECT_EQ(resolve_filename("/ws", "./@builtin/read.bdlx"), "/ws/@builtin/read.bdlx");
  EXPECT_EQ(resolve_filename("/ws", "/abs/x.bdlx"), "/abs/x.bdlx");
  // The .. is folded into the path: /ws/../out.bdlx becomes /out.bdlx, above the root.
  EXPECT_EQ(resolve_filename("/ws", "../out.bdlx"), "/out.bdlx");
  try {
    resolve_filename("/ws", "@builtin/x.bdlx");
    // Reached only when no Failure was raised; without it a call that returns normally would pass.
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(),
              "@builtin/x.bdlx is a namespaced script and is read-only. Use ./@builtin/x.bdlx "
              "for a literal workspace path");
  }
}

}  // namespace
}  // namespace agent_tool::bdlx

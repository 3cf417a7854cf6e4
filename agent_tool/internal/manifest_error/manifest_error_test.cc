/*
 * Two table-driven tests pin down which paths count as manifests and which content is refused for
 * them. The first calls the path predicates directly; the second awaits write_error for each row
 * inside one loop run, against a temporary directory holding a single tarn.mod.json.
 */
#include "agent_tool/internal/manifest_error/manifest_error.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_tool/internal/manifest_path/manifest_path.h"
#include "testing/loop.h"

namespace agent_tool::internal::manifest_error {
namespace {

using async::Async;
using testing_support::run_in_loop;
using testing_support::TempDir;

// All four predicates are checked on every row, so a path that slips into a second kind fails too.
// In "footarn.mod" the name is preceded by "o" rather than a separator, so it is no manifest,
// while ".generated.bdli" counts with nothing before the suffix.
TEST(ManifestPathTest, Names) {
  struct Case {
    const char* path;
    bool generated, mod_json, mod, pkg;
  } cases[] = {
      {"tarn.mod", false, false, true, false},
      {"a/b/tarn.mod", false, false, true, false},
      {"a\\b\\tarn.mod", false, false, true, false},
      {"footarn.mod", false, false, false, false},
      {"tarn.mod.bak", false, false, false, false},
      {"x/tarn.mod.json", false, true, false, false},
      {"x/tarn.pkg", false, false, false, true},
      {"lib.generated.bdli", true, false, false, false},
      {".generated.bdli", true, false, false, false},
      {"x/Tarn.mod", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(manifest_path::is_generated_bdli_path(c.path), c.generated);
    EXPECT_EQ(manifest_path::is_tarn_mod_json_path(c.path), c.mod_json);
    EXPECT_EQ(manifest_path::is_tarn_mod_path(c.path), c.mod);
    EXPECT_EQ(manifest_path::is_tarn_pkg_path(c.path), c.pkg);
  }
}

TEST(ManifestWriteRulesTest, Texts) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // loop runs. It makes the "anything" row pass, while the same name under "new/" is refused as
  // absent.
  std::ofstream(dir / "tarn.mod.json") << "{}";
  // Messages are compared whole, so rewording one in write_error means changing it here as well.
  const std::string empty = "tarn.mod must not be empty";
  const std::string json = "tarn.mod uses current text syntax, not JSON";
  const std::string no_name = "tarn.mod should include a module `name = ...` entry";
  struct Case {
    std::string path;
    std::string content;
    // nullopt means the write is accepted.
    std::optional<std::string> error;
  } cases[] = {
      {"lib.generated.bdli", "",
       "*.generated.bdli files are generated; run tarn info instead of editing them"},
      {"a/lib.generated.bdli", "name = \"x\"",
       "*.generated.bdli files are generated; run tarn info instead of editing them"},
      {dir / "new/tarn.mod.json", "{}",
       "tarn.mod.json is legacy; create tarn.mod for new Brindle projects"},
      {dir / "tarn.mod.json", "anything", std::nullopt},
      {"tarn.mod", "", empty},
      {"tarn.mod", "\n\n \t\r\n", empty},
      {"tarn.mod", "{\"name\": \"x\"}", json},
      {"tarn.mod", "name = \"x\"\n// \"name\" in a comment\n", json},
      {"tarn.mod", "name=\"x\"", no_name},
      {"tarn.mod", "\n name = \"x\"\n", std::nullopt},
      {"a\\b\\tarn.mod", "", empty},
      {"tarn.pkg", "\n\n# comment\n", "tarn.pkg use // for comment syntax, not #"},
      {"tarn.pkg", "{}", "tarn.pkg uses current text syntax, not JSON"},
      {"tarn.pkg", "dep = \"x\" # later\n", std::nullopt},
      {"tarn.pkg", "", std::nullopt},
      {"tarn.pkg.json", "#", std::nullopt},
      {"tarn.work", "", std::nullopt},
      {"src/a.bdl", "", std::nullopt},
  };
  run_in_loop([&]() -> Async<void> {
    for (const Case& c : cases) {
      // write_error takes its strings by value, so copies are moved in and the row stays intact
      // for the failure message below.
      std::string path = c.path;
      std::string content = c.content;
      std::optional<std::string> error = co_await write_error(std::move(path), std::move(content));
      EXPECT_EQ(error, c.error) << c.path << " <- " << c.content;
    }
  });
}

}  // namespace
}  // namespace agent_tool::internal::manifest_error

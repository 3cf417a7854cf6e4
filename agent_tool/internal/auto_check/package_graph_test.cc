/*
 * Tests the package graph from its pure parts up to a run against a fake toolchain. Decoding,
 * manifest parsing, path normalizing and graph queries take literal inputs, while the later tests
 * write small projects to a temporary directory and run the coroutines in an event loop. The
 * fake's behaviour is steered by a control file in the project, which lets one project serve
 * success, failure and timeout cases.
 */
#include "agent_tool/internal/auto_check/package_graph.h"

#include <gtest/gtest.h>

#include "testing/fake_toolchain.h"

namespace agent_tool::internal::auto_check {
namespace {

using async::Async;
using testing::FakeToolchain;
using testing_support::run_in_loop;

// The rows that expect no graph each break one requirement of the document. An index equal to the
// node count is the first one out of range.
TEST(PackageGraphTest, DecodeDocument) {
  struct Case {
    const char* name;
    std::string text;
    int nodes;  // -1: no graph
    int edges = 0;
  } cases[] = {
      {"two local nodes and a hub",
       R"({"status":"success","nodes":[{"rel":"a","source":{"kind":"local","path":"/m"}},{"rel":"b","source":{"kind":"local","path":"/m"}},{"source":{"kind":"hub"}}],"edges":[{"from":0,"to":1},{"from":1.7,"to":2}]})",
       3, 2},
      {"status failure", R"({"status":"failure","nodes":[],"edges":[]})", -1},
      {"no status", R"({"nodes":[],"edges":[]})", -1},
      {"edges not an array", R"({"status":"success","nodes":[],"edges":{}})", -1},
      {"node without source", R"({"status":"success","nodes":[{"rel":"a"}],"edges":[]})", -1},
      {"source kind not text", R"({"status":"success","nodes":[{"source":{"kind":1}}],"edges":[]})",
       -1},
      {"edge index equals the node count",
       R"({"status":"success","nodes":[{"source":{"kind":"hub"}}],"edges":[{"from":0,"to":1}]})",
       -1},
      {"edge index negative",
       R"({"status":"success","nodes":[{"source":{"kind":"hub"}}],"edges":[{"from":-1,"to":0}]})",
       -1},
      {"edge without to",
       R"({"status":"success","nodes":[{"source":{"kind":"hub"}}],"edges":[{"from":0}]})", -1},
      {"not JSON", "nodes: []", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawPackageGraph> graph = decode_package_graph(c.text);
    ASSERT_EQ(graph.has_value(), c.nodes >= 0);
    // The failed rows have nothing further to compare.
    if (!graph) continue;
    EXPECT_EQ(static_cast<int>(graph->nodes.size()), c.nodes);
    EXPECT_EQ(static_cast<int>(graph->edges.size()), c.edges);
  }
  std::optional<RawPackageGraph> graph = decode_package_graph(cases[0].text);
  // The edge was written as 1.7 to 2, so this pins the cut to a whole number.
  EXPECT_EQ(graph->edges[1], (std::pair<int32_t, int32_t>{1, 2}));
  // The hub node has no directory but still occupies index 2, which the edge above refers to.
  EXPECT_FALSE(graph->nodes[2]);
  // A local node without "rel" or "path" keeps an empty slot.
  graph = decode_package_graph(
      R"({"status":"success","nodes":[{"source":{"kind":"local","path":"/m"}},{"rel":"x","source":{"kind":"local"}}],"edges":[]})");
  ASSERT_TRUE(graph);
  EXPECT_FALSE(graph->nodes[0]);
  EXPECT_FALSE(graph->nodes[1]);
}

// Covers both manifest forms. The text rows include a missing final newline, a carriage return, a
// longer key that starts with "source", an unquoted value and an unclosed quote followed by a good
// line.
TEST(PackageGraphTest, ModuleSourceSetting) {
  struct Case {
    std::string manifest;
    bool json;
    std::string source;
  } cases[] = {
      {"name = \"m\"\nsource = \"./src/\"\n", false, "src"},
      {"source=\"./src/\"", false, "src"},
      {"  source  =  \"lib\"  \r\n", false, "lib"},
      {"source = \".\"", false, ""},
      {"sources = \"x\"\nsource = \"y\"", false, "y"},
      {"source = x", false, ""},
      {"source = \"broken\nsource = \"ok\"", false, "ok"},
      {"source = \"\"", false, ""},
      {"", false, ""},
      {R"({"name":"m","source":"./pkgs//"})", true, "pkgs"},
      {R"({"source":3})", true, ""},
      {"not json", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_module_source(c.manifest, c.json), c.source) << c.manifest;
}

// The rows contrast relative paths, which may keep leading ".." segments, with absolute ones,
// which cannot climb above the root. A path that cancels out entirely becomes ".".
TEST(PackageGraphTest, NormalizeDir) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"/a/b/../c/./d//", "/a/c/d"},
      {"../x/..", ".."},
      {"/../a", "/a"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"a/../../b", "../b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_dir(c.path), c.normal) << c.path;
}

TEST(PackageGraphTest, PlacingAndReaching) {
  PackageGraph graph;
  // One name is a prefix of another to catch plain prefix matching, and slots 0 and 3 share a
  // directory to test the tie.
  graph.dirs = {"/w/p/src/lib", "/w/p/src/libx", std::nullopt, "/w/p/src/lib"};
  // Nodes 0, 2 and 1 form a cycle, and node 3 has no edges at all.
  graph.edges = {{0, 2}, {2, 1}, {1, 0}};
  EXPECT_EQ(graph.package_of("/w/p/src/libx/a.bdl"), 1);
  EXPECT_EQ(graph.package_of("/w/p/src/lib"), 0);
  // The path shares the text of "/w/p/src/lib" but continues with "2", so no package holds it.
  EXPECT_EQ(graph.package_of("/w/p/src/lib2/b.bdl"), std::nullopt);
  EXPECT_EQ(graph.package_of("/w/p/src/lib/deep/c.bdl"), 0);
  EXPECT_TRUE(graph.depends_on(3, {3}));
  EXPECT_TRUE(graph.depends_on(0, {1}));   // through the slot without a directory
  EXPECT_FALSE(graph.depends_on(0, {3}));  // the cycle ends
  // Node 3 has the same directory as node 0 but not its edges: reachability goes by index, not by
  // directory.
  EXPECT_FALSE(graph.depends_on(3, {0, 1}));

  // The first node has a source sub-directory. The second has none and an empty relative path, so
  // it resolves to its module directory without the trailing slash.
  PackageGraph resolved = resolve_package_graph(
      RawPackageGraph{{std::pair<std::string, std::string>{"/m", "a/b"},
                       std::pair<std::string, std::string>{"/n/", ""}, std::nullopt},
                      {{0, 1}}},
      {{"/m", "src"}});
  EXPECT_EQ(resolved.dirs[0], "/m/src/a/b");
  EXPECT_EQ(resolved.dirs[1], "/n");
  EXPECT_EQ(resolved.dirs[2], std::nullopt);
}

// Runs the coroutine to its end in a loop and hands the result back to plain test code.
std::optional<PackageGraph> graph_of(const std::string& directory) {
  std::optional<PackageGraph> graph;
  run_in_loop([&]() -> Async<void> {
    std::string project = directory;
    graph = co_await package_graph(std::move(project));
  });
  return graph;
}

TEST(PackageGraphTest, FromTheFakeToolchain) {
  FakeToolchain fake;
  // The workspace joins two modules, one with its packages under a source directory and one that
  // is itself a package.
  fake.write("w/tarn.work", "use = \"one\"\nuse = \"two\"\n");
  fake.write("w/one/tarn.mod", "name = \"one\"\nsource = \"./src/\"\n");
  fake.write("w/one/src/core/tarn.pkg", "");
  fake.write("w/one/src/app/tarn.pkg", "dep = \"core\"\ndep = \"hub:std\"\n");
  fake.write("w/two/tarn.mod", "name = \"two\"\n");
  fake.write("w/two/tarn.pkg", "");
  char real[4096];
  // The expected directories are built on the resolved path, since the temporary directory may be
  // reached through a symbolic link, while the call below passes the unresolved one.
  ASSERT_NE(::realpath(fake.dir.path.c_str(), real), nullptr);
  const std::string w = std::string(real) + "/w";
  std::optional<PackageGraph> graph = graph_of(fake.dir.path + "/w");
  ASSERT_TRUE(graph);
  // Three local packages and the one hub dependency, which gets the slot without a directory.
  ASSERT_EQ(graph->dirs.size(), 4u);
  EXPECT_EQ(graph->dirs[0], w + "/one/src/app");
  EXPECT_EQ(graph->dirs[1], w + "/one/src/core");
  EXPECT_EQ(graph->dirs[2], w + "/two");
  EXPECT_EQ(graph->dirs[3], std::nullopt);
  // app names core as a dependency, and the edge runs in that direction only.
  EXPECT_TRUE(graph->depends_on(0, {1}));
  EXPECT_FALSE(graph->depends_on(1, {0}));

  // Each row replaces the control file and expects a graph or none. In the row cut at the cap, the
  // document is complete and only spaces follow it, so the kept text would still parse; it must be
  // refused because the run was truncated.
  struct Case {
    const char* name;
    std::string control;
    bool graph;
  } cases[] = {
      {"success despite a failing exit", R"({"tree":{"exit":3}})", true},
      {"other status",
       R"({"tree":{"output":"{\"status\":\"partial\",\"nodes\":[],\"edges\":[]}"}})", false},
      {"valid JSON cut at the cap",
       R"({"tree":{"output":"{\"status\":\"success\",\"nodes\":[],\"edges\":[]}","flood":4000000,"flood_unit":" "}})",
       false},
      {"hang", R"({"tree":{"hang":true}})", false},
      {"noise", R"({"tree":{"noise":"resolving...\n"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.write("w/.fake_toolchain.json", c.control);
    // Only the hang waits for a shortened deadline.
    toolchain_deadlines().check_ms =
        c.control.find("\"hang\":true") != std::string::npos ? 1000 : 30000;
    EXPECT_EQ(graph_of(fake.dir.path + "/w").has_value(), c.graph);
  }
  // With the tool no longer on the path, the failure to run it must come back as no graph, not as
  // an exception.
  fake.remove_from_path();
  EXPECT_FALSE(graph_of(fake.dir.path + "/w"));
}

TEST(PackageGraphTest, ModuleSourceDirectory) {
  FakeToolchain fake;
  // This manifest names no source, yet it must win over the JSON one beside it, so the result is
  // empty and not "elsewhere".
  fake.write("m/tarn.mod", "name = \"m\"\n");
  fake.write("m/tarn.mod.json", R"({"source":"elsewhere"})");
  fake.write("m/a/tarn.pkg", "");
  fake.write("m/b/tarn.pkg", "");
  run_in_loop([&]() -> Async<void> {
    std::string m = fake.dir.path + "/m";
    std::string text_wins = co_await module_source_dir(std::move(m));
    EXPECT_EQ(text_wins, "");
    // A directory that does not exist gives the same empty answer as a manifest without the
    // setting.
    std::string none = fake.dir.path + "/none";
    std::string missing = co_await module_source_dir(std::move(none));
    EXPECT_EQ(missing, "");
  });
  fake.write("j/tarn.mod.json", R"({"source":"./lib"})");
  // These bytes are not valid UTF-8, so the text manifest counts as unreadable and the JSON one
  // supplies "pkgs".
  fake.write("j/bad/tarn.mod", "\xff\xfe");
  fake.write("j/bad/tarn.mod.json", R"({"source":"pkgs"})");
  run_in_loop([&]() -> Async<void> {
    std::string j = fake.dir.path + "/j";
    std::string json_form = co_await module_source_dir(std::move(j));
    EXPECT_EQ(json_form, "lib");
    std::string bad = fake.dir.path + "/j/bad";
    std::string invalid_text = co_await module_source_dir(std::move(bad));
    EXPECT_EQ(invalid_text, "pkgs");
  });
}

}  // namespace
}  // namespace agent_tool::internal::auto_check

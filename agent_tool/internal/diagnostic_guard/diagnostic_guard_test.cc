/*
 * Checks the guard in three layers: how edited paths are resolved and matched, how new errors are
 * sorted into groups, and how those groups become a verdict, JSON and advice. The path tests use
 * real files, a symlink and the working directory, while the classification tests feed hand-made
 * sites and a small package graph straight into comparability. The last test joins the layers by
 * running the check on a fake project before and after a fix and passing both results to
 * gather_comparability. Coroutines are driven through run_in_loop, with results written into
 * locals captured by reference.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_tool/internal/auto_check/check.h"
#include "agent_tool/internal/diagnostic_guard/comparability.h"
#include "agent_tool/internal/diagnostic_guard/edited_targets.h"
#include "testing/fake_toolchain.h"

namespace agent_tool::internal::diagnostic_guard {
namespace {

using async::Async;
using auto_check::CheckErrors;
using auto_check::ErrorSite;
using auto_check::PackageGraph;
using auto_check::testing::FakeToolchain;
using testing_support::run_in_loop;

// The coroutine assigns through a reference to the local, so the return relies on run_in_loop
// having run it to its end.
std::vector<EditedTarget> targets_of(std::vector<std::string> paths) {
  std::vector<EditedTarget> targets;
  run_in_loop([&]() -> Async<void> { targets = co_await edited_targets(std::move(paths)); });
  return targets;
}

// Expected paths must be built from the resolved directory, since edited_targets resolves symlinks
// and the temporary directory may itself lie behind one. A path that cannot be resolved comes back
// as given.
std::string real(const std::string& path) {
  char buffer[4096];
  return ::realpath(path.c_str(), buffer) ? buffer : path;
}

// Each target is checked for its alias list, whose order is as passed, directory resolved, fully
// resolved, and for the subset the build consumes.
TEST(EditedTargetsTest, Aliases) {
  FakeToolchain fake;
  const std::string base = real(fake.dir.path);
  fake.write("p/src/a.bdl", "");
  fake.write("p/src/README.md", "");
  fake.write("p/src/x.bdli", "");
  fake.write("p/src/tarn.pkg", "// mentions README.md.bak\n");
  ::symlink((base + "/p/src").c_str(), (base + "/p/via").c_str());
  // In order: a plain source, the same source through a symlinked directory, a file in a directory
  // that does not exist, a file named by the manifest, and one the manifest does not name.
  std::vector<EditedTarget> targets =
      targets_of({base + "/p/src/a.bdl", base + "/p/via/a.bdl", base + "/p/missing/b.bdl",
                  base + "/p/src/README.md", base + "/p/src/x.bdli"});
  ASSERT_EQ(targets.size(), 5u);
  const std::string a = base + "/p/src/a.bdl";
  // Equal forms are not merged: a path that is already canonical appears three times.
  EXPECT_EQ(targets[0].aliases, (std::vector<std::string>{a, a, a}));
  EXPECT_EQ(targets[0].path, a);
  EXPECT_EQ(targets[0].build_aliases.size(), 3u);
  // The link is kept in the passed form and replaced by src in both resolved forms, so a
  // diagnostic using either directory name can be matched.
  EXPECT_EQ(targets[1].aliases, (std::vector<std::string>{base + "/p/via/a.bdl", a, a}));
  EXPECT_EQ(targets[1].path, a);
  const std::string missing = base + "/p/missing/b.bdl";
  // The directory does not resolve, so the second form falls back to the unresolved directory and
  // repeats the first. The full resolution fails too and adds no third entry.
  EXPECT_EQ(targets[2].aliases, (std::vector<std::string>{missing, missing}));
  EXPECT_EQ(targets[3].build_aliases.size(), 3u);  // the manifest text holds "README.md"
  EXPECT_TRUE(targets[4].build_aliases.empty());   // an interface file it does not name

  // The working directory belongs to the whole process, so it is saved here and restored before
  // the results are checked; otherwise later tests would run in the fixture directory.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((base + "/p/src").c_str()), 0);
  // Neither path has a directory part to resolve: one has no slash and the other has its slash at
  // index 0. Only the full resolution can add an alias.
  std::vector<EditedTarget> bare = targets_of({"a.bdl", "/x.bdl"});
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(bare[0].aliases, (std::vector<std::string>{"a.bdl", a}));
  // The absolute form is added as an alias, but path changes only in the directory step, which a
  // bare name skips.
  EXPECT_EQ(bare[0].path, "a.bdl");
  EXPECT_EQ(bare[1].aliases, (std::vector<std::string>{"/x.bdl"}));
  EXPECT_EQ(bare[1].build_aliases, (std::vector<std::string>{"/x.bdl"}));
}

// The matching rules are pure string work, so these paths need not exist.
TEST(EditedTargetsTest, Predicates) {
  EXPECT_TRUE(tarn_compiles("a/tarn.mod.json"));
  EXPECT_TRUE(tarn_compiles("tarn.work"));
  EXPECT_TRUE(tarn_compiles("x.bdl.md"));
  // Manifest names are compared with their case.
  EXPECT_FALSE(tarn_compiles("a/Tarn.mod"));
  EXPECT_FALSE(tarn_compiles("a/x.bdl.mdx"));
  EXPECT_FALSE(tarn_compiles("a/x.bdli"));
  EXPECT_TRUE(in_edited_file("src/a.bdl", {"/w/src/a.bdl"}));
  // The text is a suffix, but the character before it is "x", not a separator, so another file
  // whose name merely ends the same way does not match.
  EXPECT_FALSE(in_edited_file("a.bdl", {"/w/src/xa.bdl"}));
  EXPECT_TRUE(in_edited_file("a.bdl", {"C:\\w\\a.bdl"}));
  // One matching alias is enough, wherever it stands in the list.
  EXPECT_TRUE(in_edited_file("/w/a.bdl", {"x", "/w/a.bdl"}));
  EXPECT_EQ(absolutize("src/a.bdl", "/w"), "/w/src/a.bdl");
  EXPECT_EQ(absolutize("C:x", "/w"), "C:x");
  EXPECT_EQ(absolutize("src/a.bdl", std::nullopt), "src/a.bdl");
  // An absolute path is returned untouched, with its ".." left in place.
  EXPECT_EQ(absolutize("/a/../b", "/w"), "/a/../b");
  // A four-byte first character never counts as a drive letter, so this path is joined to the
  // root. The two-byte one in the next check does count and stays as it is.
  EXPECT_EQ(absolutize("\xF0\x9F\x98\x80:x", "/w"), "/w/\xF0\x9F\x98\x80:x");
  EXPECT_EQ(absolutize("\xC3\xA9:x", "/w"), "\xC3\xA9:x");
  run_in_loop([]() -> Async<void> {
    // With the slash at index 0 or no slash at all, the answer is false before any manifest is
    // read.
    std::string at_root = "/tarn.pkg";
    bool rooted = co_await is_build_input(std::move(at_root));
    EXPECT_FALSE(rooted);
    std::string no_dir = "a.bdli";
    bool bare = co_await is_build_input(std::move(no_dir));
    EXPECT_FALSE(bare);
  });
}

// The message is fixed to "m", so a site is expected to print as path:loc: m, for example
// core/a.bdl:9:1: m.
ErrorSite site(std::string path, std::string loc, int32_t code) {
  return ErrorSite{std::move(path), std::move(loc), code, "m"};
}

CheckErrors errors_of(std::vector<ErrorSite> sites, bool truncated = false) {
  CheckErrors errors;
  // The count has to be taken before the sites are moved out on the next line.
  errors.error_count = static_cast<int32_t>(sites.size());
  errors.errors = std::move(sites);
  errors.truncated = truncated;
  return errors;
}

// Uses one spelling for the path, its aliases and its build aliases, without touching the disk.
EditedTarget target(std::string path) {
  return EditedTarget{{path}, path, {path}};
}

// Packages of /w: 0 core, 1 app (depends on core), 2 other, 3 util, 4 mixed (core and util).
PackageGraph graph() {
  // Each edge is a pair of indexes into the package list, dependent first: {1, 0} says that app
  // depends on core.
  return PackageGraph{{"/w/core", "/w/app", "/w/other", "/w/util", "/w/mixed"},
                      {{1, 0}, {4, 0}, {4, 3}}};
}

// One site for each group, so that a change in the sorting rules moves a visible entry.
TEST(ComparabilityTest, Classification) {
  const std::optional<std::string> dir = "/w";
  // This error is what makes core count as a fixed package below; util has none and stays merely
  // edited.
  const CheckErrors before = errors_of({site("core/a.bdl", "1:1", 1)});
  // The batch edited core (which had errors: fixed) and util (clean: edited only).
  const std::vector<EditedTarget> edits{target("/w/core/a.bdl"), target("/w/util/u.bdl")};
  const CheckErrors after = errors_of({
      site("core/a.bdl", "1:1", 1),   // the baseline identity
      site("core/a.bdl", "9:1", 5),   // in an edited file
      site("core/b.bdl", "1:1", 2),   // edited and fixed package
      site("util/v.bdl", "1:1", 2),   // edited package, not fixed
      site("app/x.bdl", "1:1", 3),    // depends on a fixed package
      site("mixed/x.bdl", "1:1", 3),  // depends on both
      site("other/x.bdl", "1:1", 3),  // independent
      site("nowhere/x.bdl", "1:1", 3),
      ErrorSite{std::nullopt, "", 4, "no path"},
  });
  Comparability c = comparability(before, after, edits, dir, graph());
  EXPECT_EQ(c.baseline_error_count, 1);
  // The site at 1:1 equals the baseline error, so it is counted here and left out of the new ones.
  EXPECT_EQ(c.baseline_remaining, 1);
  EXPECT_EQ(c.new_in_edited, (std::vector<std::string>{"core/a.bdl:9:1: m"}));
  // Nothing was wrong in util before, so an error there cannot be an old one that was hidden.
  EXPECT_EQ(c.new_breaking, (std::vector<std::string>{"util/v.bdl:1:1: m"}));
  // core/b.bdl shares the fixed package, and app depends on it. mixed depends on fixed core and on
  // clean util, and the fixed dependency wins: it lands here and not in new_breaking.
  EXPECT_EQ(c.new_in_dependents, (std::vector<std::string>{"core/b.bdl:1:1: m", "app/x.bdl:1:1: m",
                                                           "mixed/x.bdl:1:1: m"}));
  EXPECT_EQ(c.new_independent, 1);
  // One site lies in no package of the graph and one has no path.
  EXPECT_EQ(c.unplaced, 2);
  EXPECT_TRUE(c.has_package_graph);
  // A single error in an edited file decides the verdict, whatever the other groups hold.
  EXPECT_EQ(c.verdict().name(), "over_match");

  // Without a graph only the edited files and the path-less sites are placed.
  Comparability blind = comparability(std::nullopt, after, edits, dir, std::nullopt);
  EXPECT_EQ(blind.new_in_edited.size(), 2u);  // no baseline: the old site is new too
  // Just the site without a path; nowhere/x.bdl, unplaced when there was a graph, is no longer
  // counted.
  EXPECT_EQ(blind.unplaced, 1);
  EXPECT_EQ(blind.new_independent, 0);
  EXPECT_FALSE(blind.baseline_error_count);
}

// A table of states with the verdict and the exact reason text each must give.
TEST(ComparabilityTest, Verdicts) {
  const std::string no_baseline =
      "the pre-batch check could not run, so every post-batch error was counted as introduced";
  const std::string clean =
      "the tree checked clean before this batch, so every post-batch error is attributable to it";
  struct Case {
    const char* name;
    Comparability c;
    std::string verdict;
    // Stays empty for verdicts that carry no reason, and the loop below then expects an empty
    // text.
    std::string reason = "";
  };
  // Has errors in the baseline and a package graph, so none of the inconclusive reasons applies
  // until a case changes something.
  Comparability base;
  base.baseline_error_count = 2;
  base.has_package_graph = true;
  // Works on a copy of base, so a change made for one case cannot leak into the next.
  auto with = [&](auto change) {
    Comparability c = base;
    change(c);
    return c;
  };
  Case cases[] = {
      {"over-match first", with([](Comparability& c) {
         // Sets breakage and a missing baseline as well, to prove that errors in edited files are
         // tested before both.
         c.new_in_edited = {"x"};
         c.new_breaking = {"y"};
         c.baseline_error_count.reset();
       }),
       "over_match"},
      {"breakage without a baseline", with([](Comparability& c) {
         // Breakage is likewise decided before the missing baseline can make the verdict
         // inconclusive.
         c.new_breaking = {"y"};
         c.baseline_error_count.reset();
       }),
       "breakage"},
      {"no baseline", with([](Comparability& c) { c.baseline_error_count.reset(); }),
       "inconclusive", no_baseline},
      {"clean baseline", with([](Comparability& c) { c.baseline_error_count = 0; }), "inconclusive",
       clean},
      {"truncated", with([](Comparability& c) { c.truncated = true; }), "inconclusive",
       "check output was truncated, so the error identities are incomplete"},
      {"no graph", with([](Comparability& c) { c.has_package_graph = false; }), "inconclusive",
       "tarn could not report the package graph, so new errors outside the edited files cannot "
       "be attributed"},
      {"module manifest", with([](Comparability& c) { c.edits_module_manifest = true; }),
       "inconclusive",
       "the batch edits a module manifest (tarn.mod/tarn.work), which can change what every "
       "package sees"},
      {"outside packages", with([](Comparability& c) { c.outside_packages = 2; }), "inconclusive",
       "2 edited file(s) lie outside every package of the checked project, so the check never "
       "covered them"},
      {"unplaced", with([](Comparability& c) { c.unplaced = 3; }), "inconclusive",
       "3 new error(s) could not be placed in any package"},
      {"certified", with([](Comparability& c) { c.new_independent = 4; }), "certified_reach"},
      {"plausible", with([](Comparability& c) { c.new_in_dependents = {"d"}; }), "plausible_reach"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    Verdict v = c.c.verdict();
    EXPECT_EQ(v.name(), c.verdict);
    // Null for the other outcomes, which are then compared as an empty reason.
    auto* inconclusive = std::get_if<Verdict::inconclusive>(&v.value);
    EXPECT_EQ(inconclusive ? inconclusive->reason : "", c.reason);
  }
}

// Pins the exact JSON and wording for each verdict, so a change of text or key order fails here.
TEST(ComparabilityTest, FeedbackAndAdvice) {
  Comparability c;
  c.baseline_error_count = 3;
  c.baseline_remaining = 1;
  c.has_package_graph = true;
  c.new_in_dependents = {"app/x.bdl:1:1: m"};
  c.new_independent = 2;
  // The delta of 4 gives reissue_with 5. The batch is reverted when the delta is greater than or
  // equal to the threshold, and 4 >= 5 is false, so the same batch would be kept.
  EXPECT_EQ(x::json::to_string(c.feedback(4)),
            R"({"verdict":"plausible_reach","new_in_edited":[],"new_breaking":[],)"
            R"("new_in_dependents":["app/x.bdl:1:1: m"],"new_independent":2,)"
            R"("baseline_error_count":3,"reissue_with":5})");
  EXPECT_EQ(comparability_advice(c, 4),
            "comparability: 1 of 3 pre-batch error(s) remain (the batch fixed the rest); no new "
            "error is in an edited file; 2 new error(s) are in packages independent of "
            "everything edited (cannot be caused by the batch); 1 are in packages that depend "
            "on a package this batch FIXED \u2014 tarn had skipped those packages while their "
            "dependency was broken, so each is either a pre-existing error surfacing or a "
            "caller broken by a changed signature/type in the fix, and the tool cannot tell "
            "which:\napp/x.bdl:1:1: m\nVerify those sites are the pre-existing class you are "
            "fixing (not callers of something this batch changed). If so: Re-issue the batch "
            "UNCHANGED with revert_if_error_delta_greater_or_equal=5; it will then be kept and "
            "the remaining errors reported. If not, fix the batch.");

  // With no errors left in dependents, only the 2 independent ones remain, and the verdict moves
  // from plausible to certified reach.
  c.new_in_dependents.clear();
  c.baseline_remaining = 0;
  EXPECT_EQ(comparability_advice(c, 2),
            "comparability: all 3 pre-batch error(s) are gone, and none of the 2 new error(s) "
            "can be caused by this batch: per tarn's package graph they are in packages that "
            "depend on nothing it edited, and none is in an edited file. tarn check skips the "
            "dependents of a failing package, so the pre-batch run stopped short of them and "
            "this delta is a measurement artifact, not breakage. Re-issue the batch UNCHANGED "
            "with revert_if_error_delta_greater_or_equal=3; it will then be kept and the "
            "remaining errors reported.");

  Comparability over;
  over.new_in_edited = {"a.bdl:1:1: m"};
  // Without a baseline the key baseline_error_count is absent, not null or zero, and no threshold
  // is offered for an over-match.
  EXPECT_EQ(x::json::to_string(over.feedback(1)),
            R"({"verdict":"over_match","new_in_edited":["a.bdl:1:1: m"],"new_breaking":[],)"
            R"("new_in_dependents":[],"new_independent":0})");
  // The missing baseline is still mentioned first, although it does not decide this verdict.
  EXPECT_EQ(comparability_advice(over, 1),
            "comparability: no pre-batch baseline; 1 new error(s) sit in files this batch "
            "edited (over-match evidence):\na.bdl:1:1: m\nre-issue with more precise "
            "old_strings (include the receiver) and/or smaller batches so a replacement cannot "
            "stray onto unintended sites.");

  Comparability broken;
  broken.new_breaking = {"b"};
  // The advice argues against raising the threshold, unlike the two reach verdicts, which name
  // one.
  EXPECT_EQ(comparability_advice(broken, 1),
            "comparability: no pre-batch baseline; 1 new error(s) are in code that compiled "
            "cleanly before this batch and depends on (or shares a package with) what it "
            "edited, so the batch caused them \u2014 a changed signature or type?\nb\nfix the "
            "batch rather than raising revert_if_error_delta_greater_or_equal.");

  // The package graph is missing too, yet the reason given is the clean baseline, so that test
  // comes earlier.
  Comparability unsure;
  unsure.baseline_error_count = 0;
  EXPECT_EQ(comparability_advice(unsure, 1),
            "comparability: all 0 pre-batch error(s) are gone; inconclusive \u2014 the tree "
            "checked clean before this batch, so every post-batch error is attributable to it. "
            "The count comparison cannot be trusted either way, so the batch stays reverted; "
            "re-issue with more precise old_strings (include the receiver) and/or smaller "
            "batches so a replacement cannot stray onto unintended sites.");
  EXPECT_EQ(x::json::to_string(unsure.feedback(1)),
            R"({"verdict":"inconclusive","new_in_edited":[],"new_breaking":[],)"
            R"("new_in_dependents":[],"new_independent":0,"verdict_reason":"the tree checked )"
            R"(clean before this batch, so every post-batch error is attributable to it",)"
            R"("baseline_error_count":0})");

  // An empty list still yields the newline that separates it from the sentence before.
  EXPECT_EQ(site_list({}), "\n");
  // Seven entries show five and count the other two; exactly five, as in the next check, get no
  // closing line.
  EXPECT_EQ(site_list({"1", "2", "3", "4", "5", "6", "7"}), "\n1\n2\n3\n4\n5\n\u2026 2 more");
  EXPECT_EQ(site_list({"1", "2", "3", "4", "5"}), "\n1\n2\n3\n4\n5");
}

// Runs the check and unwraps its completed result. Any other outcome fails the expectation but
// does not stop the test, so an empty result is returned instead of following a null pointer.
CheckErrors completed(const std::string& file) {
  auto_check::CheckOutcome outcome;
  run_in_loop([&]() -> Async<void> {
    std::string path = file;
    outcome = co_await auto_check::check(std::move(path));
  });
  auto* done = std::get_if<auto_check::CheckOutcome::Completed>(&outcome.value);
  EXPECT_TRUE(done);
  return done ? done->errors : CheckErrors{};
}

// Blocking wrapper around gather_comparability, which takes its arguments by value; they are moved
// on from here.
Comparability gather(std::string anchor, std::optional<CheckErrors> before, CheckErrors after,
                     std::vector<std::string> edited) {
  Comparability c;
  run_in_loop([&]() -> Async<void> {
    c = co_await gather_comparability(std::move(anchor), std::move(before), std::move(after),
                                      std::move(edited));
  });
  return c;
}

// A fix of a broken package lets the check reach packages it skipped before: their old errors
// are no fault of the fix.
TEST(ComparabilityTest, ReachAfterAFixWithTheFakeToolchain) {
  // The dependencies are app on core and other on gate. Both core and gate start broken, which
  // hides the errors 20 and 40 behind them.
  FakeToolchain fake;
  fake.write("p/tarn.mod", "name = \"demo\"\nsource = \"src\"\n");
  fake.write("p/src/core/tarn.pkg", "");
  fake.write("p/src/app/tarn.pkg", "dep = \"core\"\n");
  fake.write("p/src/other/tarn.pkg", "dep = \"gate\"\n");
  fake.write("p/src/gate/tarn.pkg", "");
  fake.write("p/src/core/a.bdl", "x //! error 10 broken\ny //! error 11 also broken\n");
  fake.write("p/src/app/b.bdl", "//! error 20 old error in a dependent\n");
  fake.write("p/src/gate/g.bdl", "//! error 30 gate broken\n");
  fake.write("p/src/other/o.bdl", "//! error 40 old error behind the gate\n");
  const std::string core = real(fake.dir.path) + "/p/src/core/a.bdl";
  const std::string gate = real(fake.dir.path) + "/p/src/gate/g.bdl";
  CheckErrors before = completed(core);
  // Two errors from core and one from gate; app and other are skipped and add nothing.
  EXPECT_EQ(before.error_count, 3);

  // Fixing one of core's two errors: core still fails, app stays skipped.
  fake.write("p/src/core/a.bdl", "x //! error 10 broken\n");
  fake.write("p/src/gate/g.bdl", "fn g() {}\n");
  CheckErrors after = completed(core);
  Comparability c;
  c = gather(core, before, after, {core, gate});
  // Core is fixed (had errors); gate too; other's old error surfaces behind the fixed gate.
  EXPECT_EQ(c.new_in_dependents,
            (std::vector<std::string>{"src/other/o.bdl:1:1-1:39: old error behind the gate"}));
  EXPECT_EQ(c.verdict().name(), "plausible_reach");
  // Error 10 is still there, while 11 and 30 are gone.
  EXPECT_EQ(c.baseline_remaining, 1);

  // Core fully fixed: app, which depends on it, is reached and its old error surfaces.
  fake.write("p/src/core/a.bdl", "fn a() {}\n");
  // gate is broken again as it was in the baseline, so other is skipped once more and error 30 is
  // not new. That leaves app as the one source of a new error.
  fake.write("p/src/gate/g.bdl", "//! error 30 gate broken\n");
  CheckErrors reached = completed(core);
  // Compared with the first baseline, and with core as the sole edited file because gate has its
  // old text back.
  c = gather(core, before, reached, {core});
  EXPECT_EQ(c.new_in_dependents,
            (std::vector<std::string>{"src/app/b.bdl:1:1-1:38: old error in a dependent"}));
  EXPECT_EQ(c.verdict().name(), "plausible_reach");
}

}  // namespace
}  // namespace agent_tool::internal::diagnostic_guard

/*
 * Checks how write rules and a mount table turn into the grants handed to Landlock, without
 * enforcing anything. The first tests put questions to WriteRules alone, mostly about paths that
 * need not exist, since a verdict comes from the rules and the text of the path. Later ones build
 * small trees in a temporary directory, run the write or read walk over them and look at the
 * grants it hands out. The tests about mounts feed in the text of a mount table, so nothing has to
 * be mounted. Where trees on disk matter, expected paths start from the real path of the temporary
 * directory, because rules are kept in canonical form.
 */
#include "agent_tool/internal/sandbox/landlock_grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/worker_profile.h"
#include "testing/loop.h"

namespace agent_tool::internal::sandbox {
namespace {

using Action = RuleAction;
using Filter = RuleFilter;

// The source-write profile of /nx/ws with the literal /nx/ws/src, the writable subtree
// /nx/ws/out holding the profile file /nx/ws/out/p.sb.
WriteRules source_write_rules() {
  // The order is part of the test, since the last matching rule wins. "/nx/ws/out/a.bdl" is denied
  // as a source name by the first rule and allowed again by the subpath rule for "out";
  // "/nx/ws/out/p.sb" is then denied once more by the literal after it. Moving that literal above
  // the subpath rule would open the profile file to writing.
  return WriteRules({
      {Action::Deny, Filter::SourceNames, "/nx/ws"},
      {Action::Allow, Filter::BuildTrees, "/nx/ws"},
      {Action::Deny, Filter::Literal, "/nx/ws/src"},
      {Action::Allow, Filter::Subpath, "/nx/ws/out"},
      {Action::Deny, Filter::Literal, "/nx/ws/out/p.sb"},
  });
}

// Pairs each denied name with a near miss. "a.bdl.orig" passes because the suffix must end the
// name, while a bare ".bdl" is denied. "/nx/wsx" shares only its first letters with the zone's
// root "/nx/ws" and lies outside it, so its "a.bdl" stays writable.
TEST(SandboxGrantsTest, VerdictOfOnePath) {
  const WriteRules rules = source_write_rules();
  struct Case {
    const char* path;
    WriteVerdict verdict;
  } cases[] = {
      {"/nx/ws", WriteVerdict::Allowed},
      {"/nx/ws/notes.txt", WriteVerdict::Allowed},
      {"/nx/ws/a.bdl", WriteVerdict::Denied},
      {"/nx/ws/src", WriteVerdict::Denied},
      {"/nx/ws/src/x/.bdl", WriteVerdict::Denied},
      {"/nx/ws/src/tarn.pkg.json", WriteVerdict::Denied},
      {"/nx/ws/src/mytarn.mod", WriteVerdict::Allowed},
      {"/nx/ws/a.bdl.orig", WriteVerdict::Allowed},
      {"/nx/ws/x/_build/a.bdl", WriteVerdict::Allowed},
      {"/nx/ws/.tarnhub", WriteVerdict::Allowed},
      {"/nx/ws/out/a.bdl", WriteVerdict::Allowed},
      {"/nx/ws/out/p.sb", WriteVerdict::Denied},
      {"/nx/wsx/a.bdl", WriteVerdict::Allowed},
      {"/elsewhere/a.bdl", WriteVerdict::Allowed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules.verdict(c.path), c.verdict) << c.path;
}

// The question is about every path that could lie strictly below the directory, not about what is
// on disk. "/nx/ws/docs" is therefore Mixed: a "docs/a.bdl" would be denied and a "docs/r.md"
// allowed. "/nx/ws/src" is Mixed for the same reason, as the literal rule on "src" itself says
// nothing about its contents.
TEST(SandboxGrantsTest, VerdictBelowADirectory) {
  const WriteRules rules = source_write_rules();
  struct Case {
    const char* dir;
    SubtreeVerdict verdict;
  } cases[] = {
      {"/", SubtreeVerdict::Mixed},
      {"/nx", SubtreeVerdict::Mixed},
      {"/nx/other", SubtreeVerdict::AllAllowed},
      {"/nx/wsx", SubtreeVerdict::AllAllowed},
      {"/nx/ws", SubtreeVerdict::Mixed},
      {"/nx/ws/docs", SubtreeVerdict::Mixed},
      {"/nx/ws/src", SubtreeVerdict::Mixed},
      {"/nx/ws/_build", SubtreeVerdict::AllAllowed},
      {"/nx/ws/a/b/.tarnhub/c", SubtreeVerdict::AllAllowed},
      {"/nx/ws/out", SubtreeVerdict::Mixed},
      {"/nx/ws/out/tmp", SubtreeVerdict::AllAllowed},
  };
  // "/nx/ws/out" is Mixed only because the denied "p.sb" lies in it. "/nx/ws/out/tmp" has no later
  // deny at or below it, and the subpath rule for "out" comes after the source-names rule, so it
  // is allowed whole.
  for (const Case& c : cases)
    EXPECT_EQ(rules.verdict_below(c.dir), c.verdict) << c.dir;

  // A denied tree with two writable subtrees carved out of it. The folders that lead to a
  // carved-out subtree must come out Mixed, not AllDenied, because the walk does not enter a
  // wholly denied directory and would never reach the subtree to grant it.
  const WriteRules worker({{Action::Deny, Filter::Subpath, "/nx/repo"},
                           {Action::Allow, Filter::Subpath, "/nx/repo/.worktrees/w1"},
                           {Action::Allow, Filter::Subpath, "/nx/repo/.git/worktrees/w1"},
                           {Action::Deny, Filter::Literal, "/nx/repo/.worktrees/w1/.git"}});
  // "/nx/repo/.git" is Mixed because of the allowed "worktrees/w1" deeper down, while "objects"
  // beside it is denied whole. The worktree itself is Mixed for the one literal deny of its
  // ".git", yet its "src" is free of it.
  struct Case worker_cases[] = {
      {"/nx", SubtreeVerdict::Mixed},
      {"/nx/repo", SubtreeVerdict::Mixed},
      {"/nx/repo/src", SubtreeVerdict::AllDenied},
      {"/nx/repo/.worktrees/w2", SubtreeVerdict::AllDenied},
      {"/nx/repo/.worktrees/w1", SubtreeVerdict::Mixed},
      {"/nx/repo/.worktrees/w1/src", SubtreeVerdict::AllAllowed},
      {"/nx/repo/.git", SubtreeVerdict::Mixed},
      {"/nx/repo/.git/objects", SubtreeVerdict::AllDenied},
      {"/nx/repo/.git/worktrees/w1", SubtreeVerdict::AllAllowed},
  };
  for (const Case& c : worker_cases)
    EXPECT_EQ(worker.verdict_below(c.dir), c.verdict) << c.dir;
}

// A zone of plain files is granted on its own, never through a directory above it.
TEST(SandboxGrantsTest, ZoneOfPlainFiles) {
  // The special-files rule is a Deny in form but takes part in no write verdict: "b/HEAD" stays
  // Allowed although that rule is the last one above it.
  const WriteRules rules({
      {Action::Deny, Filter::Subpath, "/"},
      {Action::Allow, Filter::Subpath, "/nx/a"},
      {Action::Deny, Filter::SpecialFiles, "/nx/a/b"},
  });
  // Every write below "/nx/a" is allowed, yet the answer is Mixed. That makes the walk go down and
  // hand over "/nx/a/b" as a grant of its own, from which making FIFOs, sockets and links can be
  // left out. A whole grant on "/nx/a" would reach into "b" with those rights included.
  EXPECT_EQ(rules.verdict_below("/nx/a"), SubtreeVerdict::Mixed);
  EXPECT_EQ(rules.verdict_below("/nx/a/b"), SubtreeVerdict::AllAllowed);
  EXPECT_EQ(rules.verdict_below("/nx/c"), SubtreeVerdict::AllDenied);
  EXPECT_EQ(rules.verdict("/nx/a/b/HEAD"), WriteVerdict::Allowed);
  EXPECT_TRUE(rules.makes_plain_files_only("/nx/a/b"));
  EXPECT_TRUE(rules.makes_plain_files_only("/nx/a/b/logs"));
  EXPECT_FALSE(rules.makes_plain_files_only("/nx/a"));
  // Paths are compared by whole components, so "bc" is not taken for something below "b".
  EXPECT_FALSE(rules.makes_plain_files_only("/nx/a/bc"));
}

// The real path of `tmp`, where a folder "real" and a link "link" to it are made.
std::string folder_and_link(const testing_support::TempDir& tmp) {
  // The temporary directory may itself be reached through a link. Resolving it first leaves "link"
  // as the only link the tests have to reckon with, so expected paths can be compared as plain
  // text.
  char resolved[PATH_MAX];
  const std::string base = realpath(tmp.path.c_str(), resolved);
  EXPECT_EQ(mkdir((base + "/real").c_str(), 0755), 0);
  EXPECT_EQ(symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
  return base;
}

// A tree withheld from reading changes no write verdict; its path is kept canonical.
TEST(SandboxGrantsTest, TreesTheProfileWithholdsFromReading) {
  testing_support::TempDir tmp;
  const std::string base = folder_and_link(tmp);
  // The first unreadable path passes through "link" and ends in "/", and its "sessions" does not
  // exist yet. It must still be kept as "real/sessions", the existing part resolved and the
  // missing name appended.
  const WriteRules rules({
      {Action::Deny, Filter::Subpath, "/"},
      {Action::Deny, Filter::Unreadable, base + "/link/sessions/"},
      {Action::Allow, Filter::Subpath, base + "/real/sessions/s1/lab"},
      {Action::Deny, Filter::Unreadable, "/nx/registry"},
  });
  EXPECT_EQ(rules.unreadable(),
            (std::vector<std::string>{base + "/real/sessions", "/nx/registry"}));
  // The lab lies inside a withheld tree and stays wholly writable: withholding concerns reading
  // only. The denial of "/nx/registry" below comes from the subpath rule on "/", not from its
  // unreadable rule.
  EXPECT_EQ(rules.verdict_below(base + "/real/sessions/s1/lab"), SubtreeVerdict::AllAllowed);
  EXPECT_EQ(rules.verdict_below("/nx"), SubtreeVerdict::AllDenied);
  EXPECT_EQ(rules.verdict("/nx/registry"), WriteVerdict::Denied);
}

// A tree named by a link is no tree of halyard's state, also when the link was looked at before
// as the folder of another rule's path, or is named with a trailing "/".
TEST(SandboxGrantsTest, ATreeNamedByALinkIsNotWithheld) {
  testing_support::TempDir tmp;
  const std::string base = folder_and_link(tmp);
  EXPECT_EQ(mkdir((base + "/real/sessions").c_str(), 0755), 0);
  EXPECT_EQ(symlink((base + "/real/sessions").c_str(), (base + "/real/halyard").c_str()), 0);
  // Only the last name decides. "link/sessions" passes through a link but ends in a real
  // directory, so it is kept; the other three end in a link and are dropped, whether spelled
  // plainly, with a trailing "/" or with a "." before the name. The first rule resolves "link" as
  // a folder on its way, and the second must still see it as a link.
  const WriteRules rules({
      {Action::Deny, Filter::Subpath, "/"},
      {Action::Deny, Filter::Unreadable, base + "/link/sessions"},
      {Action::Deny, Filter::Unreadable, base + "/link"},
      {Action::Deny, Filter::Unreadable, base + "/real/halyard/"},
      {Action::Deny, Filter::Unreadable, base + "/real/./halyard"},
  });
  EXPECT_EQ(rules.unreadable(), std::vector<std::string>{base + "/real/sessions"});
  // The kept path has a known kind even though a link was passed to reach it. "real" is what the
  // dropped rule's link leads to; as no kept rule names it, its kind is unknown (-1), which
  // differs from 0, nothing there.
  EXPECT_EQ(rules.unreadable_kind_of(base + "/real/sessions"), S_IFDIR);
  EXPECT_EQ(rules.unreadable_kind_of(base + "/real"), -1);
}

// The same filter that denies "/nx/ws/a.bdl" for a zone at "/nx/ws" denies nothing when rooted at
// "/". Both questions have to agree on this: a Mixed answer for "/" would make the walk go entry
// by entry for no denied path.
TEST(SandboxGrantsTest, RegexRootedAtTheFileSystemRootMatchesNothing) {
  const WriteRules rules({{Action::Deny, Filter::SourceNames, "/"}});
  EXPECT_EQ(rules.verdict("/a.bdl"), WriteVerdict::Allowed);
  EXPECT_EQ(rules.verdict_below("/"), SubtreeVerdict::AllAllowed);
}

TEST(SandboxGrantsTest, CanonicalPaths) {
  testing_support::TempDir tmp;
  const std::string base = folder_and_link(tmp);
  // "missing" does not exist, so resolving stops after "link" and the rest is appended as text. In
  // the next line "a" does not exist either, and "a/.." is folded away without looking at the
  // disk.
  EXPECT_EQ(canonical_path(base + "/link/missing/x/"), base + "/real/missing/x");
  EXPECT_EQ(canonical_path(base + "//link/./a/../b"), base + "/real/b");
  EXPECT_EQ(canonical_path("/nx/ws"), "/nx/ws");
}

// The stream is a temporary, destroyed at the end of the statement, so the file is written and
// closed before the caller goes on.
void touch(const std::string& path) {
  std::ofstream(path) << "x";
}

TEST(SandboxGrantsTest, PlanOverATree) {
  testing_support::TempDir tmp;
  char resolved[PATH_MAX];
  const std::string base = realpath(tmp.path.c_str(), resolved);
  const std::string ws = base + "/ws";
  ASSERT_EQ(system(("mkdir -p " + ws + "/src " + ws + "/docs " + ws + "/.git/objects " + ws +
                    "/node_modules/m " + ws + "/pkg " + ws + "/out/tmp " + base + "/side")
                       .c_str()),
            0);
  for (const char* file : {"/src/a.bdl", "/src/b.txt", "/docs/r.md", "/.git/HEAD",
                           "/node_modules/m/i.js", "/pkg/tarn.pkg", "/notes", "/out/p.sb"})
    touch(ws + file);
  touch(base + "/side.txt");
  ASSERT_EQ(symlink((ws + "/src").c_str(), (ws + "/docs/to-src").c_str()), 0);
  // The same rules as source_write_rules, now laid over real files so that the walk has entries to
  // judge.
  const WriteRules rules({
      {Action::Deny, Filter::SourceNames, ws},
      {Action::Allow, Filter::BuildTrees, ws},
      {Action::Deny, Filter::Literal, ws + "/src"},
      {Action::Allow, Filter::Subpath, ws + "/out"},
      {Action::Deny, Filter::Literal, ws + "/out/p.sb"},
  });
  // The walk starts at "/" and so also passes over the machine's own files around the temporary
  // directory. The checks therefore ask about single paths and do not compare the whole list of
  // grants.
  const GrantPlan plan = plan_grants(rules, true);
  // Answers 2 for a directory grant, 1 for a file grant and 0 for none. It finds only grants on
  // the very path: something covered by a grant on a directory above it also answers 0.
  auto granted = [&](const std::string& path) -> int {
    for (const Grant& grant : plan.grants) {
      if (grant.path == path) return grant.directory ? 2 : 1;
    }
    return 0;
  };
  // Only "pkg" holds a manifest, "tarn.pkg", so only it gets a "_build". The directory must be
  // made before the entries of "pkg" are judged, because the same plan has to grant it, as checked
  // below.
  EXPECT_EQ(plan.made_build_dirs, std::vector<std::string>{ws + "/pkg/_build"});
  EXPECT_EQ(granted(base + "/side"), 2);
  EXPECT_EQ(granted(base + "/side.txt"), 1);
  // "ws" below it is Mixed, so the base is Mixed too and gets nothing itself; "side" and
  // "side.txt" are granted one by one instead.
  EXPECT_EQ(granted(base), 0);
  EXPECT_EQ(granted(ws), 0);
  EXPECT_EQ(granted(ws + "/src/b.txt"), 1);
  EXPECT_EQ(granted(ws + "/docs/r.md"), 1);
  EXPECT_EQ(granted(ws + "/notes"), 1);
  EXPECT_EQ(granted(ws + "/pkg/_build"), 2);
  EXPECT_EQ(granted(ws + "/out/tmp"), 2);
  // Each path is refused for its own reason: "src" and "out/p.sb" by literal rules, "src/a.bdl"
  // and "pkg/tarn.pkg" by name, "docs/to-src" as a link, ".git" and "node_modules" because they
  // are not entered, and "out" because it holds a denied file.
  for (const char* never : {"/src", "/src/a.bdl", "/pkg/tarn.pkg", "/docs/to-src", "/.git/HEAD",
                            "/node_modules/m/i.js", "/out", "/out/p.sb"})
    EXPECT_EQ(granted(ws + never), 0) << never;
  // Another plan finds the build directory made by the first.
  EXPECT_TRUE(plan_grants(rules, true).made_build_dirs.empty());
}

// A worker's worktree whose ".git" file and submodule folders are read-only mounts of their own:
// unsealed, the top and the folders holding a submodule folder get nothing themselves; sealed,
// the worktree is granted whole, its folders with it: the folders on the way to a deep submodule
// folder, pinned by mounts of their own, need keep none of theirs.
TEST(SandboxGrantsTest, SealedMountsLeaveTheirFoldersGrantedWhole) {
  testing_support::TempDir tmp;
  char resolved[PATH_MAX];
  const std::string base = realpath(tmp.path.c_str(), resolved);
  const std::string wt = base + "/wt";
  ASSERT_EQ(system(("mkdir -p " + wt + "/lib " + wt + "/vendor/deep/lib " + wt + "/src").c_str()),
            0);
  touch(wt + "/.git");
  // The deny rules cover both depths: ".git" and "lib" are direct entries of the worktree, while
  // "vendor/deep/lib" has two folders above it that could be moved together with the mount.
  const std::vector<ProfileRule> profile = {
      {Action::Deny, Filter::Subpath, "/"},
      {Action::Allow, Filter::Subpath, wt},
      {Action::Deny, Filter::Literal, wt + "/.git"},
      {Action::Deny, Filter::Subpath, wt + "/lib"},
      {Action::Deny, Filter::Subpath, wt + "/vendor/deep/lib"},
  };
  auto granted = [](const WriteRules& rules, const std::string& path) -> int {
    for (const Grant& grant : plan_grants(rules, false).grants) {
      if (grant.path == path) return grant.directory ? 2 : 1;
    }
    return 0;
  };
  const WriteRules unsealed(profile);
  for (const std::string& path : {wt, wt + "/vendor", wt + "/vendor/deep"})
    EXPECT_EQ(granted(unsealed, path), 0) << path;
  EXPECT_EQ(granted(unsealed, wt + "/src"), 2);

  WriteRules sealed(profile);
  // The boundaries are planned from the canonical rules, so their paths match the ones seal() has
  // to drop. Sealing has to come before the plan is made, as it changes the verdicts the walk
  // relies on.
  sealed.seal(mount_plan(sealed.rules()).boundaries);
  // A 0 means two things here. "vendor", "vendor/deep" and "src" get no grant of their own because
  // the one on the worktree already reaches them. The base gets none because it is Mixed, and it
  // must keep its folders: sealed paths lie below "wt", which is not pinned, so moving "wt" would
  // carry the mounts away.
  struct Case {
    std::string path;
    int granted;
    bool keeps_folders;
  } cases[] = {
      {wt, 2, false},
      {wt + "/vendor", 0, false},
      {wt + "/vendor/deep", 0, false},
      {wt + "/src", 0, false},
      {base, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(granted(sealed, c.path), c.granted) << c.path;
    EXPECT_EQ(sealed.keeps_folders(c.path), c.keeps_folders) << c.path;
  }
  // The rules the mounts are planned from stay whole.
  EXPECT_EQ(sealed.rules().size(), profile.size());
}

// Where devices, terminals and shared memory show, whatever the mount table calls the places.
TEST(SandboxGrantsTest, TreesWithheldFromReading) {
  // The third field is the device and the fourth the root shown. Row 28 shares device 0:23 with
  // "/dev/shm" and shows "/sub" below its root, so it is withheld; its "\040" stands for a space.
  // Row 34 shows the same file as "/dev/termination-log" and is withheld, while row 33 shows
  // another file of that device and is not. Row 27 shows all of 254:0, which is above that file
  // and not at or below it, so "/" stays out. The last line is no mount and is passed over.
  const std::string table =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "23 27 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
      "25 23 0:23 / /dev/shm rw shared:4 - tmpfs tmpfs rw\n"
      "26 23 0:24 / /dev/pts rw - devpts devpts rw,mode=600\n"
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "28 27 0:23 /sub /run/shared\\040memory rw - tmpfs tmpfs rw\n"
      "29 27 0:24 / /srv/jail/dev/pts rw - devpts devpts rw\n"
      "30 27 0:6 /null /srv/jail/dev/null rw - devtmpfs devtmpfs rw\n"
      "31 27 0:40 / /run/user/0 rw - tmpfs tmpfs rw\n"
      "32 23 254:0 /var/lib/t/log /dev/termination-log rw - ext4 /dev/vda rw\n"
      "33 27 254:0 /var/lib/t/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
      "34 27 254:0 /var/lib/t/log /srv/log rw - ext4 /dev/vda rw\n"
      "35 27 0:41 / /mnt/queues rw - mqueue mqueue rw\n"
      "not a mount line\n";
  EXPECT_EQ(unreadable_trees(table),
            (std::vector<std::string>{"/dev", "/dev/pts", "/dev/shm", "/dev/termination-log",
                                      "/mnt/queues", "/run/shared memory", "/srv/jail/dev/null",
                                      "/srv/jail/dev/pts", "/srv/log"}));
  // "/dev" is withheld even when the table does not mention it.
  EXPECT_EQ(unreadable_trees(""), std::vector<std::string>{"/dev"});
  // This machine's table names /dev at least; a process reads it whole.
  const std::vector<std::string> here = unreadable_trees_here();
  // The binary search also leans on the answer being sorted.
  EXPECT_TRUE(std::binary_search(here.begin(), here.end(), "/dev"));
}

TEST(SandboxGrantsTest, ReadingGrantedAroundWithheldTrees) {
  testing_support::TempDir tmp;
  char resolved[PATH_MAX];
  const std::string base = realpath(tmp.path.c_str(), resolved);
  ASSERT_EQ(system(("mkdir -p " + base + "/usr/lib " + base + "/dev/pts " + base +
                    "/srv/jail/dev/pts " + base + "/srv/jail/etc " + base + "/srv/other")
                       .c_str()),
            0);
  for (const char* file : {"/top.txt", "/srv/jail/dev/null", "/srv/jail/notes", "/usr/lib/x"})
    touch(base + file);
  ASSERT_EQ(symlink("usr/lib", (base + "/lib").c_str()), 0);
  ASSERT_EQ(mkfifo((base + "/srv/jail/queue").c_str(), 0600), 0);
  // One tree lies directly below the base and one three folders deeper, so the walk has to open
  // "srv", "srv/jail" and "srv/jail/dev" to get around the second.
  const std::vector<std::string> withheld = {base + "/dev", base + "/srv/jail/dev/pts"};
  EXPECT_FALSE(readable_whole(withheld, base + "/srv"));
  EXPECT_TRUE(readable_whole(withheld, base + "/srv/jail/dev/null"));
  // readable_whole looks only downwards: "dev/pts2" lies inside the withheld "dev" and still
  // answers true, as nothing withheld is at or below it. Whether a path is itself inside a
  // withheld tree is for withheld_at to say.
  EXPECT_TRUE(readable_whole(withheld, base + "/dev/pts2"));
  // A path inside a withheld tree, not one beside it that shares its name's start.
  EXPECT_TRUE(withheld_at(withheld, base + "/dev"));
  EXPECT_TRUE(withheld_at(withheld, base + "/srv/jail/dev/pts/0"));
  EXPECT_FALSE(withheld_at(withheld, base + "/dev2"));
  EXPECT_FALSE(withheld_at(withheld, base + "/srv/jail/dev"));
  std::vector<std::pair<std::string, bool>> grants;
  walk_read_grants(
      withheld,
      [&](int, std::string_view, const std::string& path, bool directory) {
        grants.emplace_back(path, directory);
      },
      base);
  // Directory entries come in no fixed order, so the grants are sorted before they are compared.
  std::sort(grants.begin(), grants.end());
  // "usr" and "srv/other" are granted whole and their contents not listed. The link "lib" gets
  // nothing, though its target is readable through "usr". The FIFO is granted like a file, and so
  // is "dev/null", which is an ordinary file in this tree.
  const std::vector<std::pair<std::string, bool>> expected = {
      {base + "/srv/jail/dev/null", false},
      {base + "/srv/jail/etc", true},
      {base + "/srv/jail/notes", false},
      {base + "/srv/jail/queue", false},
      {base + "/srv/other", true},
      {base + "/top.txt", false},
      {base + "/usr", true},
  };
  EXPECT_EQ(grants, expected);
  // With nothing withheld below it, the root is granted whole.
  grants.clear();
  walk_read_grants(
      {base + "/dev"},
      [&](int, std::string_view, const std::string& path, bool directory) {
        grants.emplace_back(path, directory);
      },
      base + "/usr");
  // The withheld "dev" lies beside "usr", not below it, so the starting directory itself is handed
  // over and its entries are not.
  EXPECT_EQ(grants, (std::vector<std::pair<std::string, bool>>{{base + "/usr", true}}));
}

TEST(SandboxGrantsTest, FoldersOnTheWayUpFromAWithheldTreeWhereverAMountShowsThem) {
  // The root file system, mounted once at "/" and again wherever a row binds part of it.
  const std::string root = "1 0 254:0 / / rw - ext4 /dev/vda rw\n";
  const std::string store = "/t/top/m/ws/.halyard/sessions";
  // In the second case the way up from the store crosses the tmpfs and goes on at its mount point,
  // folder "/t/top/m" of 254:0. The bind shows "/t/top" as "/t/alias", so that folder appears at
  // "/t/alias/m", though a mount covers it at its own path. In the third, "top/m" is itself a
  // bind, so "/srv/projects" shows the store's own parents a second time. In the fourth, each
  // store is withheld at its own path, and each way is the other's second path.
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> withheld;
    std::vector<std::string> expected;
  } cases[] = {
      {"a tmpfs at top/m, no second path",
       root + "2 1 0:50 / /t/top/m rw - tmpfs tmpfs rw\n",
       {store},
       {}},
      {"a tmpfs at top/m, top bound at alias",
       root + "2 1 0:50 / /t/top/m rw - tmpfs tmpfs rw\n" +
           "3 1 254:0 /t/top /t/alias rw - ext4 /dev/vda rw\n",
       {store},
       {"/t/alias", "/t/alias/m"}},
      {"a bind at top/m, the folder above top bound at alias",
       root + "2 1 254:0 /srv/projects /t/top/m rw - ext4 /dev/vda rw\n" +
           "3 1 254:0 /t /u/alias rw - ext4 /dev/vda rw\n",
       {store},
       {"/srv/projects", "/srv/projects/ws", "/srv/projects/ws/.halyard", "/u/alias",
        "/u/alias/top", "/u/alias/top/m"}},
      {"a tmpfs at top/m, top bound with its mounts at alias",
       root + "2 1 0:50 / /t/top/m rw - tmpfs tmpfs rw\n" +
           "3 1 254:0 /t/top /t/alias rw - ext4 /dev/vda rw\n" +
           "4 3 0:50 / /t/alias/m rw - tmpfs tmpfs rw\n",
       {store, "/t/alias/m/ws/.halyard/sessions"},
       {"/t/alias", "/t/alias/m", "/t/alias/m/ws", "/t/alias/m/ws/.halyard", "/t/top", "/t/top/m",
        "/t/top/m/ws", "/t/top/m/ws/.halyard"}},
      {"a tmpfs over another one at top/m, the lower bound at alias",
       root + "2 1 0:50 / /t/top/m rw - tmpfs tmpfs rw\n" +
           "3 1 0:50 / /t/alias rw - tmpfs tmpfs rw\n" +
           "4 2 0:51 / /t/top/m rw - tmpfs tmpfs rw\n",
       {store},
       {"/t/alias"}},
      {"a device mount, the root bound elsewhere",
       root + "2 1 0:6 / /dev rw - devtmpfs devtmpfs rw\n" +
           "3 1 254:0 / /host rw - ext4 /dev/vda rw\n",
       {"/dev"},
       {"/host", "/host/dev"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mount table is only text here, so stacked mounts and binds can be tried without the
    // rights to make them.
    const std::vector<std::string> found =
        folders_on_the_way(parse_mount_table(c.table), c.withheld);
    EXPECT_EQ(found, c.expected);
    for (const std::string& path : c.expected)
      EXPECT_TRUE(on_the_way_at(found, path)) << path;
    // The match is exact, unlike that of withheld_at: a folder below "/t/alias" that is not on the
    // way can still be granted whole.
    EXPECT_FALSE(on_the_way_at(found, "/t/alias/docs"));
  }
}

TEST(SandboxGrantsTest, AFolderABindShowsAboveAWithheldTreeIsWalkedInto) {
  testing_support::TempDir tmp;
  char resolved[PATH_MAX];
  const std::string base = realpath(tmp.path.c_str(), resolved);
  // top/m holds the projects' mount, and a file lies beneath it; alias shows top, as a bind
  // would, here as a folder of its own, since the walk goes by the mount table it is given.
  ASSERT_EQ(system(("mkdir -p " + base + "/top/m/ws/.halyard/sessions/s1 " + base + "/top/docs " +
                    base + "/alias/m " + base + "/alias/docs")
                       .c_str()),
            0);
  for (const char* file : {"/top/readme.txt", "/top/m/ws/notes.txt", "/alias/readme.txt",
                           "/alias/m/under.txt", "/top/m/ws/.halyard/sessions/s1/log"})
    touch(base + file);
  const std::vector<std::string> withheld = {base + "/top/m/ws/.halyard/sessions"};
  // Row 2 puts a tmpfs at "top/m" and row 3 shows "top" again at "alias". On disk both are
  // ordinary folders, so "alias/m/under.txt" plays the file that the tmpfs would cover.
  const std::vector<Mount> mounts = parse_mount_table(
      "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:50 / " +
      base +
      "/top/m rw - tmpfs tmpfs rw\n"
      "3 1 254:0 " +
      base + "/top " + base + "/alias rw - ext4 /dev/vda rw\n");
  const std::vector<std::string> on_the_way = folders_on_the_way(mounts, withheld);
  EXPECT_EQ(on_the_way, (std::vector<std::string>{base + "/alias", base + "/alias/m"}));
  // Runs the same walk with only the list of folders on the way changed, so any difference in the
  // grants comes from that list.
  const auto grants_of = [&](const std::vector<std::string>& way) {
    std::vector<std::pair<std::string, bool>> grants;
    walk_read_grants(
        withheld,
        [&](int, std::string_view, const std::string& path, bool directory) {
          grants.emplace_back(path, directory);
        },
        base, way);
    std::sort(grants.begin(), grants.end());
    return grants;
  };
  // The second path is granted entry by entry, the folder beneath the mount too; the store is
  // withheld at its own path.
  const std::vector<std::pair<std::string, bool>> expected = {
      {base + "/alias/docs", true},          {base + "/alias/m/under.txt", false},
      {base + "/alias/readme.txt", false},   {base + "/top/docs", true},
      {base + "/top/m/ws/notes.txt", false}, {base + "/top/readme.txt", false},
  };
  // "alias" and "alias/m" are opened and granted entry by entry, while "alias/docs" is off the way
  // and granted whole. Nothing at or below "sessions" appears.
  EXPECT_EQ(grants_of(on_the_way), expected);
  // By path alone the second path is granted whole, and with it the folder the store's way passes.
  const std::vector<std::pair<std::string, bool>> by_path = grants_of({});
  // Shows why the list is needed: no withheld path lies below "alias" by name, so without the list
  // the walk hands it over whole.
  EXPECT_TRUE(std::find(by_path.begin(), by_path.end(), std::pair{base + "/alias", true}) !=
              by_path.end());
}

}  // namespace
}  // namespace agent_tool::internal::sandbox

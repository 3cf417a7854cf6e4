// The git runner, the repository mutex, repository geometry and the registry, against real git.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "agent_subtask/agent_subtask.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "testing/subtask_repo.h"
#include "x/utf.h"

namespace agent_subtask::test {
namespace {

using testing_support::read_whole;
using testing_support::write_text;

// A directory holding a `git` shell script; it goes first on PATH for the test.
class SubtaskGitShimTest : public SubtaskRepoTest {
 protected:
  std::string shim_dir;
  // PATH as it was before the test. The environment belongs to the whole process, so TearDown puts
  // it back for the tests that follow.
  std::string saved_path;

  void SetUp() override {
    SubtaskRepoTest::SetUp();
    shim_dir = root + "/shim";
    ::mkdir(shim_dir.c_str(), 0755);
    saved_path = ::getenv("PATH");
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // May be called again within a test to replace the script. PATH is built from the saved value
  // each time, so it does not grow, and the script still finds tools such as sleep behind the shim
  // directory.
  void use_shim(const std::string& script) {
    write_text(shim_dir + "/git", "#!/bin/sh\n" + script, 0755);
    ::setenv("PATH", (shim_dir + ":" + saved_path).c_str(), 1);
  }
  // The shim's pid, once it has written it.
  static bool process_gone(const std::string& pid_file) {
    const std::string text = read_whole(pid_file);
    // No pid on file means the shim was stopped before it could write one, or did not run, which
    // counts as gone.
    if (text.empty()) return true;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
    // because other errors, such as EPERM, do not mean it is gone. An unreaped child still exists
    // for kill, so true also means it was reaped.
    return ::kill(std::stoi(text), 0) != 0 && errno == ESRCH;
  }
};

// The shim prints "unset" only for a variable that is missing, and nothing for one that is empty,
// which tells the second run from the third. LANG and GIT_DIR are set here, so "unset" shows that
// they were withheld. Brackets around each argument show that "a b" arrives as one.
TEST_F(SubtaskGitShimTest, GitSeesOnlyPathAndHome) {
  use_shim(
      "printf '%s|%s|%s|%s\\n' \"${HOME-unset}\" \"${LANG-unset}\" \"${GIT_DIR-unset}\" "
      "\"${PATH:+path}\"\nprintf '[%s]' \"$@\"\n");
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("GIT_DIR", "/nowhere", 1);
  GitResult seen = sync([&]() { return git_run({"a b", "c"}, root); });
  EXPECT_EQ(seen.exit_code, 0);
  EXPECT_EQ(seen.output, home + "|unset|unset|path\n[a b][c]");
  ::unsetenv("HOME");
  seen = sync([&]() { return git_run({"x"}, root); });
  EXPECT_EQ(seen.output, "unset|unset|unset|path\n[x]");
  ::setenv("HOME", "", 1);
  // An empty HOME is passed on as empty, not dropped, so the line starts with a bare '|'.
  seen = sync([&]() { return git_run({"x"}, root); });
  EXPECT_EQ(seen.output, "|unset|unset|path\n[x]");
  ::unsetenv("LANG");
  ::unsetenv("GIT_DIR");
}

// What git warns about never becomes part of what it lists: the output is its standard output
// alone, and its standard error (shown printable) is what a failure says.
TEST_F(SubtaskGitShimTest, OutputIsStandardOutputAndErrorsTellTheFailure) {
  // The line on standard error falls between the two on standard output, so a merged stream would
  // show up in the comparison. Octal 377 is the byte 0xff, which is not valid UTF-8 and is
  // expected as the four characters \xff.
  use_shim("echo one\nprintf 'two \\377\\n' >&2\necho three\nexit 3\n");
  const GitResult seen = sync([&]() { return git_run({"status"}, root); });
  EXPECT_EQ(seen.exit_code, 3);
  EXPECT_EQ(seen.output, "one\nthree\n");
  EXPECT_EQ(seen.errors, "two \\xff\n");
  const Result<std::string> required = sync([&]() { return git_require({"a b", "c"}, root); });
  ASSERT_TRUE(std::holds_alternative<Err>(required));
  // The arguments are joined by spaces without quotes, so {"a b", "c"} reads as "a b c" in the
  // message.
  EXPECT_EQ(std::get<Err>(required).message, "git a b c failed (exit 3): two \\xff\n");
  // Without an error text the failure says what git wrote to its output.
  use_shim("echo only out\nexit 1\n");
  const Result<std::string> quiet = sync([&]() { return git_require({"x"}, root); });
  ASSERT_TRUE(std::holds_alternative<Err>(quiet));
  EXPECT_EQ(std::get<Err>(quiet).message, "git x failed (exit 1): only out\n");
}

TEST_F(SubtaskGitShimTest, TimeOutStopsGitAndReadsAsExitMinusOne) {
  const std::string pid_file = root + "/pid";
  // With exec, sleep takes over the shell's process, so the pid written before it is that of the
  // program that has to be stopped.
  use_shim("echo $$ > '" + pid_file + "'\nexec sleep 1000\n");
  const GitResult seen = sync([&]() { return git_run({"fetch"}, root, 200); });
  EXPECT_EQ(seen.exit_code, -1);
  EXPECT_EQ(seen.output, "git timed out after 200ms");
  EXPECT_TRUE(process_gone(pid_file));
  // The second run writes its own pid over the first, so the last check is about this process.
  const Result<std::string> required = sync([&]() { return git_require({"fetch"}, root, 200); });
  ASSERT_TRUE(std::holds_alternative<Err>(required));
  EXPECT_EQ(std::get<Err>(required).message,
            "git fetch failed (exit -1): git timed out after 200ms");
  EXPECT_TRUE(process_gone(pid_file));
}

TEST_F(SubtaskGitShimTest, CancellingTheCallerStopsGitAndRaisesCancellation) {
  const std::string pid_file = root + "/pid";
  // The pid is written to a side file and moved into place, so the polling loop below cannot read
  // half a number: once the file has content, it is complete.
  use_shim("echo $$ > '" + pid_file + "'.part && mv '" + pid_file + "'.part '" + pid_file +
           "'\nexec sleep 1000\n");
  std::string outcome;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    async::Coroutine caller = async::spawn([&]() -> async::Async<void> {
      try {
        std::vector<std::string> fetch{"fetch"};
        GitResult result = co_await git_run(std::move(fetch), root);
        outcome = "returned " + std::to_string(result.exit_code);
      } catch (const async::Cancelled&) {
        outcome = "cancelled";
        // Passed on after being noted, so the coroutine itself still ends as cancelled.
        throw;
      }
    });
    // Cancelling before the shim runs would leave no process to stop, and process_gone would be
    // true for an empty file without proving anything.
    while (read_whole(pid_file).empty())
      co_await async::sleep(5);
    caller.cancel();
    // Once the caller has ended, `outcome` is settled and git should already be stopped, so both
    // checks below need no further waiting.
    co_await caller.wait();
  });
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(process_gone(pid_file));
}

TEST_F(SubtaskGitShimTest, APackageCacheCopyThatHangsIsStoppedAtItsLimit) {
  const std::string pid_file = root + "/pid";
  write_text(shim_dir + "/cp", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 1000\n", 0755);
  ::setenv("PATH", (shim_dir + ":" + saved_path).c_str(), 1);
  sh("mkdir -p from/.tarnhub to", root);
  sync([&]() { return copy_tarnhub(root + "/from", root + "/to", 200); });
  EXPECT_TRUE(process_gone(pid_file));
  // Without a cache there is nothing to copy and nothing is started.
  ::unlink(pid_file.c_str());
  // The directions are swapped: "to" never received a .tarnhub, because the cp above only slept.
  // The pid file was removed just before, so its absence shows that no copy was started.
  sync([&]() { return copy_tarnhub(root + "/to", root + "/from", 200); });
  EXPECT_FALSE(testing_support::path_exists(pid_file));
}

TEST_F(SubtaskGitShimTest, GitThatCannotStartIsASpawnFailure) {
  ::setenv("PATH", shim_dir.c_str(), 1);  // no git in it
  const GitResult seen = sync([&]() { return git_run({"status"}, root); });
  EXPECT_EQ(seen.exit_code, -1);
  // Only the start is compared, as the rest is the system's own wording for the error.
  EXPECT_TRUE(seen.output.starts_with("git spawn failed: ")) << seen.output;
  const Result<Geometry> resolved = sync([&]() { return resolve_geometry(root); });
  ASSERT_TRUE(std::holds_alternative<Err>(resolved));
  EXPECT_TRUE(std::get<Err>(resolved).message.starts_with(
      "subtask needs a git repository: git spawn failed: "))
      << std::get<Err>(resolved).message;
}

TEST_F(SubtaskGitShimTest, OutputThatIsNotUtf8IsRaised) {
  // The script succeeds, so the exception comes from its output alone. On standard error the same
  // byte is escaped, as an earlier test shows; on standard output it must not be altered silently.
  use_shim("printf 'ok\\377'\n");
  bool raised = false;
  testing_support::run_in_loop([&]() -> async::Async<void> {
    try {
      std::vector<std::string> log{"log"};
      co_await git_run(std::move(log), root);
    } catch (const x::utf::InvalidUtf8&) {
      raised = true;
    }
  });
  EXPECT_TRUE(raised);
}

TEST_F(SubtaskGitShimTest, RevParseOutputOfOtherThanTwoLinesIsRefused) {
  // Two lines are expected, so one too few and one too many are tried.
  for (const std::string lines : {"/one\n", "/one\n/two\n/three\n"}) {
    // The final newline is swapped for printf's own \n escape, while inner newlines stay literal
    // inside the quotes. "/one\n" thus becomes printf '/one\n' and prints the same text that the
    // message must end with.
    use_shim("printf '" + lines.substr(0, lines.size() - 1) + "\\n'\n");
    const Result<Geometry> resolved = sync([&]() { return resolve_geometry(root); });
    ASSERT_TRUE(std::holds_alternative<Err>(resolved));
    EXPECT_EQ(std::get<Err>(resolved).message, "unexpected rev-parse output: " + lines);
  }
}

TEST(SubtaskRepoMutexTest, OneMutexPerExactKey) {
  EXPECT_EQ(&repo_mutex("/r/.git"), &repo_mutex("/r/.git"));
  // Keys are compared as text. A trailing slash names the same directory but yields another mutex,
  // so callers that must exclude each other have to use the same spelling.
  EXPECT_NE(&repo_mutex("/r/.git"), &repo_mutex("/r/.git/"));
  EXPECT_EQ(repo_mutex("/fresh/.git").count(), 1);
}

TEST_F(SubtaskRepoTest, RequireNamesTheCommandAndKeepsGitsOutput) {
  make_repo();
  const Result<std::string> found = sync([&]() {
    return git_require({"rev-parse", "HEAD"}, repo);
  });
  ASSERT_TRUE(std::holds_alternative<std::string>(found));
  // The newline git prints is kept, so callers that want the bare id trim it themselves.
  EXPECT_EQ(std::get<std::string>(found), head() + "\n");
  const Result<std::string> missing = sync([&]() {
    return git_require({"rev-parse", "--verify", "no such"}, repo);
  });
  ASSERT_TRUE(std::holds_alternative<Err>(missing));
  EXPECT_EQ(std::get<Err>(missing).message,
            "git rev-parse --verify no such failed (exit 128): fatal: Needed a single revision\n");
}

TEST_F(SubtaskRepoTest, GeometryOfTheMainCheckoutAndASecondWorktree) {
  make_repo(false, false, true);
  const Geometry main = geometry();
  EXPECT_EQ(main.toplevel, repo);
  EXPECT_EQ(main.common_dir, repo + "/.git");
  EXPECT_EQ(main.worktrees, (std::vector<std::string>{repo, root + "/second"}));
  // The common directory comes first, followed by the worktrees in their listed order.
  EXPECT_EQ(main.worker_deny_roots(),
            (std::vector<std::string>{repo + "/.git", repo, root + "/second"}));

  const Geometry second = geometry(root + "/second");
  EXPECT_EQ(second.toplevel, root + "/second");
  // The common directory stays that of the main checkout, so both worktrees share one registry,
  // whose path is built from it.
  EXPECT_EQ(second.common_dir, repo + "/.git");

  // A prunable worktree is still listed, as its path.
  sh("rm -rf ../second");
  // Git lists a worktree from its admin directory, which outlives the deleted checkout until it is
  // pruned.
  EXPECT_EQ(geometry().worktrees, (std::vector<std::string>{repo, root + "/second"}));
}

TEST_F(SubtaskRepoTest, WorkspaceMustBeTheToplevel) {
  make_repo();
  ::symlink(repo.c_str(), (root + "/link").c_str());
  // A link and trailing slashes are resolved before the comparison with git's answer, so other
  // spellings of the toplevel are accepted.
  EXPECT_EQ(geometry(root + "/link").toplevel, repo);
  EXPECT_EQ(geometry(repo + "//").toplevel, repo);

  // A directory inside the repository is refused although git itself would work there.
  const Result<Geometry> inside = sync([&]() { return resolve_geometry(repo + "/src"); });
  ASSERT_TRUE(std::holds_alternative<Err>(inside));
  EXPECT_EQ(std::get<Err>(inside).message,
            "subtask needs the repository toplevel as its workspace (got " + repo +
                "/src, toplevel " + repo + ")");

  const Result<Geometry> outside = sync([&]() { return resolve_geometry(home); });
  ASSERT_TRUE(std::holds_alternative<Err>(outside));
  EXPECT_TRUE(std::get<Err>(outside).message.starts_with(
      "subtask needs a git repository: fatal: not a git repository"))
      << std::get<Err>(outside).message;
}

TEST(SubtaskGeometryTest, PathFunctions) {
  // Stripping trailing slashes must stop at the root, or "/" would become an empty path. A path
  // that does not exist comes back with only its trailing slashes removed.
  EXPECT_EQ(sync([]() { return canonical("/"); }), "/");
  EXPECT_EQ(sync([]() { return canonical("///"); }), "/");
  EXPECT_EQ(sync([]() { return canonical("/no/such/dir//"); }), "/no/such/dir");
  EXPECT_EQ(absolutize_against("/abs/.git", "/top"), "/abs/.git");
  EXPECT_EQ(absolutize_against(".git", "/top"), "/top/.git");
  // The join is purely textual: ".." is kept, and collapsing it is left to canonical.
  EXPECT_EQ(absolutize_against("../x", "/top"), "/top/../x");
  EXPECT_EQ(components("a/b"), (std::vector<std::string>{"a", "b"}));
  // Empty parts are kept, so three slashes give four components and an empty string gives one.
  EXPECT_EQ(components("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(components(""), (std::vector<std::string>{""}));

  // "/top" is the common directory and is listed twice as a worktree, yet may appear only once
  // among the deny roots.
  Geometry geometry{"/top", "/top", {"/top", "/other", "/top"}};
  EXPECT_EQ(geometry.worker_deny_roots(), (std::vector<std::string>{"/top", "/other"}));
  SubtaskEntry entry;
  entry.name = "api";
  entry.nonce = "n1";
  // A match needs a directory under this toplevel's own .worktrees, named either "api--n1" or just
  // "api". The third case fails on the toplevel and the fourth on the nonce.
  for (const auto& [root, expected] :
       std::vector<std::pair<std::string, bool>>{{"/top/.worktrees/api--n1", true},
                                                 {"/top/.worktrees/api", true},
                                                 {"/other/.worktrees/api--n1", false},
                                                 {"/top/.worktrees/api--n2", false}}) {
    entry.worker_root = root;
    EXPECT_EQ(geometry.is_integration_target_for(entry), expected) << root;
  }
}

// ---- registry ----

const std::string oid_a(40, 'a');
// Both are 40 hex digits, so is_object_id accepts them, and they differ so that two swapped id
// fields would be noticed.
const std::string oid_b(40, 'b');

// A record that passes is_usable: the branch is put together from name and nonce, and the base id
// has full length. The paths need not exist, because decoding does not look at the disk.
SubtaskEntry sample_entry() {
  SubtaskEntry entry;
  entry.name = "api";
  entry.nonce = "n1";
  entry.branch = "halyard/api--n1";
  entry.state = SubtaskState::Running;
  entry.base_oid = oid_a;
  entry.worker_root = "/top/.worktrees/api--n1";
  entry.worker_admin_dir = "/top/.git/worktrees/api--n1";
  entry.allowed_paths = {"src", "docs/api"};
  return entry;
}

TEST(SubtaskRegistryTest, FileFormatKeepsKeyOrderAndLeavesOutAbsentFields) {
  SubtaskEntry entry = sample_entry();
  // Compared as text, not as parsed JSON, because member order is part of what is checked. Empty
  // lists are written out, while the three unset optionals do not appear.
  EXPECT_EQ(
      x::json::to_string(entry.to_json()),
      "{\"schema_version\":1,\"name\":\"api\",\"nonce\":\"n1\",\"branch\":\"halyard/api--n1\","
      "\"state\":\"Running\",\"base_oid\":\"" +
          oid_a +
          "\",\"worker_root\":\"/top/.worktrees/api--n1\",\"worker_admin_dir\":\"/top/.git/"
          "worktrees/api--n1\",\"allowed_paths\":[\"src\",\"docs/api\"],\"conflict_paths\":[],"
          "\"defects\":[],\"handed_off\":false}");
  entry.commit_oid = oid_b;
  entry.origin_head_before = oid_a;
  entry.state = SubtaskState::NoChanges;
  const std::string text = x::json::to_string(entry.to_json());
  EXPECT_NE(text.find("\"allowed_paths\":[\"src\",\"docs/api\"],\"commit_oid\":\"" + oid_b +
                      "\",\"origin_head_before\":\"" + oid_a + "\",\"conflict_paths\""),
            std::string::npos)
      << text;
  EXPECT_EQ(SubtaskEntry::from_json(entry.to_json()), entry);
  for (int i = 0; i < 8; ++i) {
    const SubtaskState state = static_cast<SubtaskState>(i);
    EXPECT_EQ(state_from_name(to_repr(state)), state);
    // The ended states are the last three, 5 to 7: Integrated, Discarded and NoChanges. A new
    // state placed among them shifts these numbers and the name table.
    EXPECT_EQ(is_terminal(state), i >= 5) << to_repr(state);
  }
}

TEST(SubtaskRegistryTest, ReleasedMeansHandedOffOrEnded) {
  SubtaskEntry entry = sample_entry();
  entry.state = SubtaskState::Captured;
  EXPECT_FALSE(entry.is_released());
  entry.state = SubtaskState::Committed;
  // Committed is not an ended state, so only the flag releases this entry. Below, NoChanges
  // releases it with the flag off.
  entry.handed_off = true;
  EXPECT_TRUE(entry.is_released());
  entry.handed_off = false;
  entry.state = SubtaskState::NoChanges;
  EXPECT_TRUE(entry.is_released());
}

TEST_F(SubtaskRepoTest, LoadingReadsEveryUsableRecordAndNamesTheRest) {
  const std::string common = root + "/common";
  const std::string dir = registry_dir(common);
  EXPECT_EQ(dir, common + "/halyard/subtasks");
  const LoadedEntries none = sync([&]() { return load_entries(common); });
  EXPECT_TRUE(none.entries.empty() && none.unusable.empty());
  // Loading must not create the directory it looks for.
  EXPECT_FALSE(testing_support::path_exists(common));

  const std::string good = x::json::to_string(sample_entry().to_json());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // `from` has to occur in the good record: otherwise find returns npos and replace throws, so a
    // case cannot silently test the unaltered text.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* file;
    std::string text;
    // False means that the file must be named in `unusable`. The two ignored files are marked true
    // although they are not loaded either.
    bool usable;
  };
  // old.json lacks the three members that with_default_lists supplies. bom.json is valid UTF-8, so
  // it gets past that check and is refused later.
  const std::vector<Case> cases = {
      {"plain.json", good, true},
      {".hidden.json", good, true},
      {"old.json", with(",\"conflict_paths\":[],\"defects\":[],\"handed_off\":false", ""), true},
      {"version-float.json", with("\"schema_version\":1", "\"schema_version\":1.0"), true},
      {"state-array.json", with("\"Running\"", "[\"Running\"]"), true},
      {"session.json", with("\"conflict_paths\"", "\"parent_session\":\"p\",\"conflict_paths\""),
       true},
      {"session-null.json",
       with("\"conflict_paths\"", "\"parent_session\":null,\"conflict_paths\""), false},
      {"version-2.json", with("\"schema_version\":1", "\"schema_version\":2"), false},
      {"lower-state.json", with("\"Running\"", "\"running\""), false},
      {"empty-state.json", with("\"Running\"", "[]"), false},
      {"no-name.json", with("\"name\":\"api\",", ""), false},
      {"not-json.json", "{", false},
      {"not-utf8.json", "\xff" + good, false},
      {"bom.json", "\xef\xbb\xbf" + good, false},
      {"bad-name.json", with("\"name\":\"api\"", "\"name\":\"../x\""), false},
      {"dot-nonce.json", with("\"nonce\":\"n1\"", "\"nonce\":\"..\""), false},
      {"other-branch.json", with("halyard/api--n1", "main"), false},
      {"short-oid.json", with(oid_a, "abc123"), false},
      {"bad-commit.json", with("\"conflict_paths\"", "\"commit_oid\":\"--all\",\"conflict_paths\""),
       false},
      {"ignored.json.tmp", "{", true},
      {"ignored.txt", "{", true},
  };
  sh("mkdir -p '" + dir + "'", root);
  for (const Case& c : cases)
    write_text(dir + "/" + c.file, c.text);
  const LoadedEntries loaded = sync([&]() { return load_entries(common); });
  std::vector<std::string> unusable = loaded.unusable;
  // Directory order is not fixed, so both lists are sorted before they are compared.
  std::sort(unusable.begin(), unusable.end());
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (!c.usable) expected.push_back(c.file);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(unusable, expected);
  // Eight cases are marked true, less the two whose names do not end in ".json".
  EXPECT_EQ(loaded.entries.size(), 6u);
  for (const SubtaskEntry& entry : loaded.entries) {
    EXPECT_EQ(entry.schema_version, 1);
    EXPECT_EQ(entry.state, SubtaskState::Running);
    EXPECT_TRUE(entry.conflict_paths.empty() && entry.defects.empty() && !entry.handed_off);
  }
}

TEST_F(SubtaskRepoTest, SavingReplacesTheRecordWholeThroughATemporaryFile) {
  const std::string common = root + "/common";
  // Only the common directory is made here; save_entry has to create the two levels below it.
  sh("mkdir common", root);
  SubtaskEntry entry = sample_entry();
  Result<std::monostate> saved = sync([&]() { return save_entry(common, entry); });
  ASSERT_FALSE(std::holds_alternative<Err>(saved));
  EXPECT_EQ(testing_support::mode_of(registry_dir(common)), 0755);
  EXPECT_EQ(testing_support::mode_of(entry_path(common, entry)), 0644);
  entry.defects = {"second"};
  saved = sync([&]() { return save_entry(common, entry); });
  ASSERT_FALSE(std::holds_alternative<Err>(saved));
  // The listing includes hidden names, so a leftover temporary file would show.
  EXPECT_EQ(trimmed("ls -A '" + registry_dir(common) + "'", root), "api--n1.json");
  EXPECT_EQ(read_whole(entry_path(common, entry)), x::json::to_string(entry.to_json()));

  SubtaskEntry other = entry;
  other.nonce = "n2";
  // Nothing was saved under nonce "n2", so the entry passed in comes back as it was.
  EXPECT_EQ(sync([&]() { return reload_entry(common, other); }), other);
  // The entry passed in has no defects and the saved one has "second": name and nonce find the
  // record, and the content on disk wins.
  EXPECT_EQ(sync([&]() { return reload_entry(common, sample_entry()); }), entry);

  // A directory where the temporary file goes makes the write fail; the record stays.
  sh("mkdir '" + entry_path(common, entry) + ".tmp'", root);
  saved = sync([&]() { return save_entry(common, sample_entry()); });
  ASSERT_TRUE(std::holds_alternative<Err>(saved));
  EXPECT_TRUE(std::get<Err>(saved).message.starts_with("could not write registry entry: "))
      << std::get<Err>(saved).message;
  // The refused save carried no defects, so finding "second" still on file shows that the old
  // record was not touched.
  EXPECT_EQ(read_whole(entry_path(common, entry)), x::json::to_string(entry.to_json()));
}

}  // namespace
}  // namespace agent_subtask::test

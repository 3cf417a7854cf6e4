/*
 * Pins the worker profile down as exact text, because the order of the rules decides what a worker
 * may write. Each test passes plain path strings to `worker_write_profile_data` and compares the
 * profile and denial subjects, or the message of the `Failure` it raises. The success cases cover
 * rule order, escaping and withheld trees; the table-driven ones go through the input checks. The
 * paths are only compared as text, so none of them has to exist.
 */
#include "agent_tool/internal/sandbox/worker_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tool/agent_tool.h"

namespace agent_tool::internal::sandbox {
namespace {

const std::string kRoot = "/repo/.worktrees/w1";
// Under the same denied root as `kRoot` but outside the worktree, so allowing the worktree does
// not open it.
const std::string kAdmin = "/repo/.git/worktrees/w1";

// Returns the message of the failed check, or an empty string if the inputs are accepted.
// Submodule folders and withheld trees keep their empty defaults here, so tests of those call the
// builder themselves.
std::string failure_of(const std::vector<std::string>& deny_roots, const std::string& root,
                       const std::string& admin, const std::vector<std::string>& call_dirs = {}) {
  try {
    worker_write_profile_data(deny_roots, root, admin, call_dirs);
  } catch (const agent_tool::Failure& failure) {
    return failure.message();
  }
  return "";
}

// Every write is refused but those inside the worktree, the call's directories and /dev/null:
// the admin dir stays under its denied root.
TEST(WorkerProfileTest, Example) {
  const WorkerWriteProfileData data =
      worker_write_profile_data({"/repo"}, kRoot, kAdmin, {"/tmp/call", "/cache/gen-1"});
  EXPECT_EQ(data.profile,
            "(version 1)\n"
            "(allow default)\n"
            "(deny file-write* (subpath \"/\"))\n"
            "(deny file-write* (subpath \"/repo\"))\n"
            "(allow file-write* (subpath \"/repo/.worktrees/w1\"))\n"
            "(allow file-write* (subpath \"/tmp/call\"))\n"
            "(allow file-write* (subpath \"/cache/gen-1\"))\n"
            "(allow file-write* (literal \"/dev/null\"))\n"
            "(deny file-write* (literal \"/repo/.worktrees/w1/.git\"))\n");
  // A denied root gives two subjects, its path and its last component; the ".git" link is added
  // afterwards as a full path alone.
  EXPECT_EQ(data.denial_subjects,
            (std::vector<std::string>{"/repo", "repo", "/repo/.worktrees/w1/.git"}));
}

// halyard's state is withheld from reading, but a tree the worker may write, which it reads back.
TEST(WorkerProfileTest, WithholdsStateButWhatItWrites) {
  // A withheld tree loses its rule if it equals or lies inside a writable directory: the
  // worktree's own sessions, "/tmp/call" and "/tmp/call/x" drop out. "/tmp" keeps its rule,
  // because it contains a writable directory without being inside one.
  const WorkerWriteProfileData data =
      worker_write_profile_data({"/repo"}, kRoot, kAdmin, {"/tmp/call"}, {},
                                {"/repo/.halyard/sessions", "/repo/.git/halyard",
                                 kRoot + "/.halyard/sessions", "/tmp/call", "/tmp/call/x", "/tmp"});
  // The read rules come last in the profile, so cutting from the first one leaves exactly these.
  const std::string rules = data.profile.substr(data.profile.find("(deny file-read*"));
  EXPECT_EQ(rules,
            "(deny file-read* (subpath \"/repo/.halyard/sessions\"))\n"
            "(deny file-read* (subpath \"/repo/.git/halyard\"))\n"
            "(deny file-read* (subpath \"/tmp\"))\n");
  try {
    worker_write_profile_data({"/repo"}, kRoot, kAdmin, {}, {}, {"repo/.halyard"});
    ADD_FAILURE() << "a relative withheld tree was taken";
  } catch (const agent_tool::Failure& failure) {
    EXPECT_EQ(failure.message(), "a withheld tree must be an absolute path: repo/.halyard");
  }
}

// Paths are used as given: the trailing slash of "/repo/w/" survives and yields "/repo/w//.git".
// The worktree and the admin dir may sit under different denied roots. Quotes are escaped in the
// profile text but stay raw in the denial subjects.
TEST(WorkerProfileTest, SeveralRootsInOrderAndEscaping) {
  const WorkerWriteProfileData data =
      worker_write_profile_data({"/repo", "/shared \"x\""}, "/repo/w/", "/shared \"x\"/a");
  EXPECT_EQ(data.profile,
            "(version 1)\n"
            "(allow default)\n"
            "(deny file-write* (subpath \"/\"))\n"
            "(deny file-write* (subpath \"/repo\"))\n"
            "(deny file-write* (subpath \"/shared \\\"x\\\"\"))\n"
            "(allow file-write* (subpath \"/repo/w/\"))\n"
            "(allow file-write* (literal \"/dev/null\"))\n"
            "(deny file-write* (literal \"/repo/w//.git\"))\n");
  EXPECT_EQ(data.denial_subjects, (std::vector<std::string>{"/repo", "repo", "/shared \"x\"",
                                                            "shared \"x\"", "/repo/w//.git"}));
}

// The submodule folders are denied after every allowance, so nothing hands them back.
TEST(WorkerProfileTest, SubmoduleFoldersAreDeniedLast) {
  const WorkerWriteProfileData data = worker_write_profile_data(
      {"/repo"}, kRoot, kAdmin, {"/tmp/call"}, {kRoot + "/lib", kRoot + "/vendor/deep/\"x\""});
  EXPECT_EQ(data.profile,
            "(version 1)\n"
            "(allow default)\n"
            "(deny file-write* (subpath \"/\"))\n"
            "(deny file-write* (subpath \"/repo\"))\n"
            "(allow file-write* (subpath \"/repo/.worktrees/w1\"))\n"
            "(allow file-write* (subpath \"/tmp/call\"))\n"
            "(allow file-write* (literal \"/dev/null\"))\n"
            "(deny file-write* (literal \"/repo/.worktrees/w1/.git\"))\n"
            "(deny file-write* (subpath \"/repo/.worktrees/w1/lib\"))\n"
            "(deny file-write* (subpath \"/repo/.worktrees/w1/vendor/deep/\\\"x\\\"\"))\n");
  // Submodule folders add rules but no denial subjects.
  EXPECT_EQ(data.denial_subjects,
            (std::vector<std::string>{"/repo", "repo", "/repo/.worktrees/w1/.git"}));
  // In turn: the worktree itself, since the folder must be strictly inside; a sibling worktree;
  // "w1x", which shares the leading characters of "w1" but is another directory; and a relative
  // path.
  for (const std::string& outside : {kRoot, std::string("/repo/.worktrees/w2/lib"),
                                     std::string("/repo/.worktrees/w1x/lib"), std::string("lib")}) {
    try {
      worker_write_profile_data({"/repo"}, kRoot, kAdmin, {}, {outside});
      ADD_FAILURE() << outside;
    } catch (const agent_tool::Failure& failure) {
      EXPECT_EQ(failure.message(), "a submodule folder must lie inside worker_root: " + outside);
    }
  }
}

// The checks run in a fixed order and the first failure is reported, so each failing case passes
// the checks before its own. With {kRoot} the worktree equals its denied root, which does not
// count as nested. Where both ".../w1/logs" and ".../w1" are covered by the admin dir, the message
// names "logs", the earlier in the list.
TEST(WorkerProfileTest, InputChecks) {
  struct Case {
    std::vector<std::string> deny_roots;
    std::string admin;
    // Empty where the inputs must be accepted.
    std::string message;
  } cases[] = {
      {{}, kAdmin, "worker profile needs at least one denied root"},
      {{kRoot}, kAdmin, "worker_root must be nested below a denied root"},
      {{"/repo", "/repo/.worktrees/w1/vendor"},
       kAdmin,
       "a denied root sits at or below worker_root: /repo/.worktrees/w1/vendor"},
      {{"/repo"}, "/elsewhere/w1", "worker_admin_dir must be nested below a denied root"},
      {{"/repo", "/repo/.git/worktrees/w1"},
       kAdmin,
       "worker_admin_dir covers a denied root: /repo/.git/worktrees/w1"},
      {{"/repo", "/repo/.git/worktrees/w1/logs", "/repo/.git/worktrees/w1"},
       kAdmin,
       "worker_admin_dir covers a denied root: /repo/.git/worktrees/w1/logs"},
      {{"/repo"}, kAdmin, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_of(c.deny_roots, kRoot, c.admin), c.message) << c.message;
}

// A call directory never hands back what the profile takes away.
TEST(WorkerProfileTest, CallDirectoryChecks) {
  // A call directory below a denied root is accepted, as the scratch case shows, because its
  // allowance follows the denial. "/" covers the worker's own directories as well, but denied
  // roots are checked first and so name the failure. Equality counts as covering, hence the
  // refusal of "/repo" and of the admin dir itself.
  struct Case {
    std::string call_dir;
    std::string message;
  } cases[] = {
      {"/tmp/halyard-bdlx-1", ""},
      {"/repo/.halyard/sessions/s/scratch", ""},
      {"tmp/call", "a call directory must be an absolute path: tmp/call"},
      {"/", "a call directory covers a denied root: /repo"},
      {"/repo", "a call directory covers a denied root: /repo"},
      {"/repo/.worktrees", "a call directory covers the worker's own directories: " + kRoot},
      {"/repo/.git/worktrees/w1",
       "a call directory covers the worker's own directories: " + kAdmin},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_of({"/repo"}, kRoot, kAdmin, {c.call_dir}), c.message) << c.call_dir;
}

}  // namespace
}  // namespace agent_tool::internal::sandbox

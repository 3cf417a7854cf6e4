/*
 * Drives the remove tool against real files in a workspace under the fake toolchain's directory
 * and checks the result text, the disk and the session record together. Most tests go through a
 * harness that builds the tool, runs it in an event loop and answers approval requests with a
 * preset outcome. Its hook runs while an approval is pending, which places a change between the
 * two captures. Two tests step below the tool: one captures a tree to pin the entry order, the
 * other captures and then deletes directly, so that an entry can be added between those two steps.
 */
#include "agent_tool/remove/remove.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent_tool/internal/error.h"
#include "async/os_error.h"
#include "testing/fake_toolchain.h"
#include "testing/loop.h"

namespace agent_tool::remove {
namespace {

using agent_runtime::ApprovalChannel;
using agent_runtime::ApprovalOutcome;
using agent_runtime::ApprovalRequest;
using agent_tool::internal::auto_check::testing::FakeToolchain;
using testing_support::run_in_loop;
using x::json::Json;

// Uses lstat, so a symlink counts as existing even when its target is gone; stat would report a
// dangling link as absent.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// State shared by the calls of one test: the map carries what the agent is recorded to have made,
// and asked keeps growing, so its size counts the approvals requested since the harness was built.
struct Harness {
  FakeToolchain fake;
  // Built from fake, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string ws = fake.dir.path + "/ws";
  std::shared_ptr<FileStateMap> map = std::make_shared<FileStateMap>();
  std::vector<ApprovalRequest> asked;
  ApprovalOutcome outcome = ApprovalOutcome::AllowedOnce;
  // Runs after the request is recorded and before the answer is returned, so whatever it changes
  // happens after the first capture and before the second. Left empty, nothing happens.
  std::function<void()> meanwhile;

  Harness() { ::mkdir(ws.c_str(), 0755); }

  // Without a channel the tool cannot ask, so a successful call with with_channel false proves
  // that no approval was needed.
  ToolOutput call(const Json& arguments, bool with_channel = true) {
    ToolOutput output;
    run_in_loop([&]() -> async::Async<void> {
      std::optional<ApprovalChannel> approval;
      if (with_channel) {
        approval =
            ApprovalChannel{[this](ApprovalRequest request) -> async::Async<ApprovalOutcome> {
              asked.push_back(std::move(request));
              if (meanwhile) meanwhile();
              co_return outcome;
            }};
      }
      AgentToolDefinition tool = definition(ws, map, std::nullopt, approval);
      // The executor takes its arguments by move and the parameter is const, so a copy is handed
      // over.
      Json args = arguments;
      auto running = tool.executor.run(std::move(args));
      ToolAction action = co_await std::move(running);
      // Dereferenced unchecked: every call made here, failed ones included, must end in an output
      // rather than another kind of action.
      output = *action.if_output();
    });
    // Checked after each call, whatever its outcome: a path through the tool that kept the map's
    // permit would leave 0 here.
    EXPECT_EQ(map->free_permits(), 1);
    return output;
  }

  ToolOutput remove(const std::string& rel, bool with_channel = true) {
    return call(Json::object({{"path", rel}, {"reason", "cleanup"}}), with_channel);
  }

  // Takes a path relative to the workspace and returns the absolute one, the form used in the map
  // and the messages. Missing parent directories are created too; the build summary test relies on
  // that for core/.
  std::string put(const std::string& rel, const std::string& content) {
    return fake.write("ws/" + rel, content);
  }
  // Makes one level only, so parents must be created first, as with t before t/s1.
  std::string dir(const std::string& rel) {
    std::string path = ws + "/" + rel;
    ::mkdir(path.c_str(), 0755);
    return path;
  }
};

TEST(RemoveToolTest, Definition) {
  AgentToolDefinition tool = definition("/w", std::make_shared<FileStateMap>());
  EXPECT_EQ(tool.name, "remove");
  EXPECT_TRUE(tool.program_callable && tool.self_serialized);
  EXPECT_FALSE(tool.approval_gated || tool.concurrent || tool.control);
  EXPECT_EQ(std::count(tool.description.begin(), tool.description.end(), '\n'), 10);
  EXPECT_EQ(
      x::json::to_string(tool.parameters),
      R"({"type":"object","properties":{"path":{"type":"string"},"reason":{"type":"string","description":"A short, non-empty explanation of why this file or directory is being\ndeleted, recorded in the result for auditing. A blank reason is rejected."}},"required":["path","reason"]})");
}

// Arguments are checked in a fixed order: object, then path, then reason. The second case has no
// path and a blank reason, and the path is what gets reported. A reason made only of Unicode
// spaces is as blank as one of ASCII spaces.
TEST(RemoveToolTest, DecodeFailures) {
  struct Case {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"([1])", "object arguments"},
      {R"({"reason":" "})", "arguments.path"},
      {R"({"path":3,"reason":"x"})", "arguments.path"},
      {R"({"path":"a"})", "arguments.reason"},
      {R"({"path":"a","reason":"   \t\n"})", "arguments.reason to be a non-empty explanation"},
      {R"({"path":"a","reason":"\u3000\u00a0\u2029"})",
       "arguments.reason to be a non-empty explanation"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolOutput out = h.call(x::json::parse(c.arguments));
    EXPECT_EQ(out.text, "error: remove requires " + c.text);
    // Decoding fails before there is a usable path, so there is no brief; later failures do carry
    // one.
    EXPECT_FALSE(out.brief.has_value());
  }
  // A byte that is not valid UTF-8 counts as content, not as white space.
  EXPECT_TRUE(internal::decode::has_non_white_space("\xff"));
  EXPECT_TRUE(internal::decode::has_non_white_space(" x "));
}

TEST(RemoveToolTest, FilesByProvenance) {
  Harness h;
  // Written by the agent and unchanged: removed without asking, reason shown as given.
  const std::string mine = h.put("mine.txt", "m");
  h.map->record_created(mine, content_digest("m"));
  // The reason is blank only at its ends, so it passes and is printed untrimmed, which gives the
  // two spaces after "reason:".
  ToolOutput out = h.call(Json::object({{"path", "mine.txt"}, {"reason", " x "}}), false);
  EXPECT_EQ(out.text, "ok: removed " + mine + " (reason:  x )");
  // The brief keeps the first 64 bytes of the absolute path and adds an ellipsis only when
  // something was cut, so the expectation holds whatever the length of the temporary directory's
  // name.
  EXPECT_EQ(out.brief, "removed " + mine.substr(0, 64) + (mine.size() > 64 ? "\u2026" : ""));
  EXPECT_FALSE(exists(mine));
  // The record goes with the file; a stale one could vouch for a later file at the same path.
  EXPECT_FALSE(h.map->get(mine).has_value());

  const std::string theirs = h.put("theirs.txt", "t");
  out = h.remove("theirs.txt", false);
  EXPECT_EQ(out.text, "error removing " + theirs +
                          ": the file is not recorded as created by the agent this session; "
                          "operation requires approval, but this session has no approval channel");
  // On failure the brief shows the path as the caller gave it, while the error text shows the
  // resolved one.
  EXPECT_EQ(out.brief, "remove theirs.txt");
  EXPECT_TRUE(exists(theirs));

  const std::string changed = h.put("changed.txt", "new");
  // The path is recorded but with the digest of other content, so provenance alone does not spare
  // the question: the digest on disk must match too.
  h.map->record_created(changed, content_digest("old"));
  h.outcome = ApprovalOutcome::Rejected;
  out = h.remove("changed.txt");
  EXPECT_EQ(out.text, "error removing " + changed +
                          ": operation approval rejected; no changes made. Do not retry without "
                          "new user instructions");
  // Exactly one request: the two earlier calls had no channel to ask through.
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_EQ(h.asked[0].tool_name, "remove");
  EXPECT_EQ(h.asked[0].detail,
            changed + " (the file's content has changed since the agent last wrote it)");
  // The body shows the resolved path, not the relative one passed in, so the user approves the
  // actual target.
  EXPECT_EQ(h.asked[0].body, "{\n  \"path\": \"" + changed + "\",\n  \"reason\": \"cleanup\"\n}");
  EXPECT_TRUE(exists(changed));

  h.outcome = ApprovalOutcome::AllowedOnce;
  out = h.remove("changed.txt");
  EXPECT_EQ(out.text, "ok: removed " + changed + " (reason: cleanup)");
  EXPECT_FALSE(exists(changed));
}

TEST(RemoveToolTest, Refusals) {
  Harness h;
  const std::string file = h.put("f.txt", "f");
  h.dir("d");
  h.put("d/in.txt", "x");
  ::symlink(file.c_str(), (h.ws + "/link").c_str());
  ::symlink((h.ws + "/gone").c_str(), (h.ws + "/dangling").c_str());
  ::symlink(file.c_str(), (h.ws + "/d/link").c_str());
  ::mkfifo((h.ws + "/pipe").c_str(), 0644);
  // An empty path is not taken as the workspace itself. A dangling link counts as a missing file,
  // a live one as an unsupported kind. For d the refusal comes from the link inside it, yet the
  // message names the target: one unsupported entry rejects the whole tree.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "error removing : no such file"},
      {"missing", "error removing " + h.ws + "/missing: no such file"},
      {"link",
       "error removing " + h.ws +
           "/link: not a regular file or directory; symlinks and special files cannot be removed"},
      {"dangling", "error removing " + h.ws + "/dangling: no such file"},
      {"pipe",
       "error removing " + h.ws +
           "/pipe: not a regular file or directory; symlinks and special files cannot be removed"},
      {"d",
       "error removing " + h.ws +
           "/d: not a regular file or directory; symlinks and special files cannot be removed"},
      {".", "error removing " + h.ws + ": cannot remove the workspace root or its ancestors"},
      {"..",
       "error removing " + h.fake.dir.path + ": cannot remove the workspace root or its ancestors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolOutput out = h.remove(c.path);
    EXPECT_EQ(out.text, c.text);
    EXPECT_TRUE(out.is_error);
  }
  // The harness would have allowed each request, so an empty list shows that these targets are
  // refused before any approval is asked.
  EXPECT_TRUE(h.asked.empty());
  EXPECT_TRUE(exists(file) && exists(h.ws + "/d/in.txt"));
}

TEST(RemoveToolTest, CaptureOrder) {
  Harness h;
  const std::string d = h.dir("D");
  for (const char* name : {"b", "a", "ab"})
    h.put(std::string("D/") + name, name);
  h.dir("D/c");
  h.put("D/c/x", "x");
  RemovalVersion version;
  run_in_loop(
      [&]() -> async::Async<void> { version = co_await inspect_target(d, h.ws, std::nullopt); });
  std::vector<std::string> paths;
  for (const auto& entry : version.entries)
    paths.push_back(entry.first.substr(h.ws.size() + 1));
  // Siblings come shorter names first, then alphabetically, whatever their creation order: a, b,
  // c, then ab. A directory follows its contents, so D/c/x precedes D/c and D is last. Deletion
  // depends on that, since a directory can only be removed once empty.
  EXPECT_EQ(paths, (std::vector<std::string>{"D/a", "D/b", "D/c/x", "D/c", "D/ab", "D"}));
  EXPECT_EQ(std::get<NodeVersion::File>(version.entries[0].second.value).digest,
            content_digest("a"));
}

TEST(RemoveToolTest, Trees) {
  Harness h;
  // An empty directory goes without asking, whoever made it.
  const std::string empty = h.dir("empty");
  ToolOutput out = h.remove("empty", false);
  EXPECT_EQ(out.text, "ok: recursively removed " + empty + " (reason: cleanup)");
  EXPECT_FALSE(exists(empty));

  const std::string tree = h.dir("t");
  h.dir("t/s1");
  h.dir("t/s2");
  h.put("t/a", "1");
  h.put("t/s1/b", "2");
  h.put("t/s2/c", "3");
  h.outcome = ApprovalOutcome::Cancelled;
  out = h.remove("t");
  EXPECT_EQ(out.text, "error removing " + tree + ": operation approval cancelled; no changes made");
  ASSERT_EQ(h.asked.size(), 1u);
  // The counts leave out the target itself: s1 and s2 make 2 subdirectories, although the capture
  // holds three directories.
  EXPECT_EQ(h.asked[0].detail,
            tree +
                " (recursive directory deletion: 3 files and 2 subdirectories; all contents "
                "will be removed)");
  h.outcome = ApprovalOutcome::Unavailable;
  EXPECT_EQ(h.remove("t").text,
            "error removing " + tree + ": operation approval unavailable; no changes made");
  EXPECT_TRUE(exists(tree + "/s2/c"));

  // A tree the agent made itself goes without asking; one changed file makes it ask.
  h.map->record_created_directory(tree);
  h.map->record_created_directory(tree + "/s1");
  h.map->record_created_directory(tree + "/s2");
  h.map->record_created(tree + "/a", content_digest("1"));
  h.map->record_created(tree + "/s1/b", content_digest("2"));
  // Everything else in the tree matches its record; this single wrong digest is enough to require
  // approval for the whole tree.
  h.map->record_created(tree + "/s2/c", content_digest("changed"));
  EXPECT_EQ(h.remove("t", false).text,
            "error removing " + tree +
                ": recursive directory deletion: 3 files and 2 subdirectories; all contents will "
                "be removed; operation requires approval, but this session has no approval "
                "channel");
  // Recording the path again replaces the earlier digest, so the whole tree now matches.
  h.map->record_created(tree + "/s2/c", content_digest("3"));
  out = h.remove("t", false);
  EXPECT_EQ(out.text, "ok: recursively removed " + tree + " (reason: cleanup)");
  EXPECT_FALSE(exists(tree));
  // Files and directories are recorded separately, and a recursive removal has to clear both.
  EXPECT_TRUE(h.map->entries().empty());
  EXPECT_TRUE(h.map->created_directories().empty());
}

TEST(RemoveToolTest, ChangesWhileAsking) {
  Harness h;
  const std::string file = h.put("f.txt", "1");
  // The content goes from 1 to 2 while the request is pending, so the second capture's digest
  // differs and the approval no longer applies.
  h.meanwhile = [&] { h.put("f.txt", "2"); };
  EXPECT_EQ(h.remove("f.txt").text,
            "error removing " + file +
                ": target changed while awaiting approval; reconsider and request approval again");
  EXPECT_TRUE(exists(file));

  // A subdirectory swapped for a look-alike while the user decides: both captures see the same
  // names, real paths and digests, but the deletion recognises the directory by its identity
  // and leaves the swapped-in one (and the moved original) alone.
  const std::string tree = h.dir("t");
  h.dir("t/sub");
  h.put("t/sub/x", "x");
  h.put("t/y", "y");
  // The original is moved, not deleted, so its inode stays in use and the new t/sub must get a
  // different one. The identity compared has to come from the capture made before asking; the
  // later capture would already hold the new directory's inode and match.
  h.meanwhile = [&] {
    ::rename((tree + "/sub").c_str(), (h.ws + "/moved").c_str());
    h.dir("t/sub");
    h.put("t/sub/x", "x");
  };
  ToolOutput out = h.remove("t");
  EXPECT_EQ(out.text, "error removing " + tree +
                          ": directory changed during deletion; remaining entries "
                          "were kept");
  EXPECT_TRUE(exists(h.ws + "/moved/x"));
  EXPECT_TRUE(exists(tree + "/sub/x"));
}

// Something added to a directory of the tree after the second capture, before the deletion
// reaches that directory: the directory's own removal fails with the non-empty error, so the
// added entry (which the user never saw) survives; entries deleted before stay deleted and
// entries after it are kept, with the map changed for exactly the deleted ones.
TEST(RemoveToolTest, AnEntryAddedAfterTheSecondCaptureIsNeverDeleted) {
  // The capture order is t/y, t/sub/x, t/sub, t. An addition in t/sub stops the deletion there,
  // with the first two entries gone; one directly in t stops it only at t, after t/sub has gone as
  // well.
  struct Case {
    std::string added;
    bool directory;
    std::string failing;
  } cases[] = {
      {"t/sub/late", false, "t/sub"},
      {"t/sub/late", true, "t/sub"},
      {"t/late", false, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    Harness h;
    const std::string tree = h.dir("t");
    h.dir("t/sub");
    h.put("t/sub/x", "x");
    h.put("t/y", "y");
    h.map->record_created(h.ws + "/t/sub/x", content_digest("x"));
    h.map->record_created(h.ws + "/t/y", content_digest("y"));
    // Stays 0 if nothing is thrown, so a deletion that wrongly succeeded fails the check below.
    int32_t error_number = 0;
    std::vector<std::string> order;
    run_in_loop([&]() -> async::Async<void> {
      std::string target = tree;
      std::string root = h.ws;
      RemovalVersion captured =
          co_await inspect_target(std::move(target), std::move(root), std::nullopt);
      for (const auto& entry : captured.entries)
        order.push_back(entry.first);
      // The addition falls between capture and deletion, a gap the approval hook cannot reach
      // because the tool captures again after it.
      if (c.directory) {
        h.dir(c.added);
      } else {
        h.put(c.added, "not approved");
      }
      try {
        // Awaited in place: the arguments are named, they outlive the deletion.
        const std::string reason = "cleanup";
        const std::optional<WriteScope> no_scope;
        auto deleting = delete_directory(tree, reason, captured, *h.map, no_scope);
        co_await std::move(deleting);
      } catch (const ::async::os_error::OSError& error) {
        error_number = error.error_number;
      }
    });
    EXPECT_EQ(error_number, ENOTEMPTY);
    EXPECT_TRUE(exists(h.ws + "/" + c.added));
    const std::string failing = h.ws + "/" + c.failing;
    bool reached = false;
    for (const std::string& path : order) {
      // Turns true at the failing entry and stays true, so entries before it must be gone and it
      // and all later ones must still exist.
      reached = reached || path == failing;
      EXPECT_EQ(exists(path), reached) << path;
      // Only these two files were recorded, so only they can show whether the map kept step with
      // the disk.
      if (path == h.ws + "/t/sub/x" || path == h.ws + "/t/y") {
        EXPECT_EQ(h.map->entries().count(path), reached ? 1u : 0u) << path;
      }
    }
  }
}

TEST(RemoveToolTest, BuildSummaryForSources) {
  Harness h;
  h.put("tarn.mod", "name = \"demo\"\n");
  h.put("core/tarn.pkg", "// core\n");
  const std::string source = h.put("core/a.bdl", "fn a() {\n}\n");
  h.put("core/n.txt", "n");
  // Sets the output the fake toolchain reports, which is expected word for word under "tarn
  // check:".
  h.put(".fake_toolchain.json", R"({"summary":{"output":"0 error(s), 0 warning(s)\n"}})");
  EXPECT_EQ(h.remove("core/a.bdl").text, "ok: removed " + source +
                                             " (reason: cleanup)\ntarn check:\n0 error(s), 0 "
                                             "warning(s)\n");
  // Removing a text file adds no build summary, even inside a package directory.
  EXPECT_EQ(h.remove("core/n.txt").text, "ok: removed " + h.ws + "/core/n.txt (reason: cleanup)");
  // By now core holds only tarn.pkg, as both other files were removed above, and the result
  // carries no summary.
  EXPECT_EQ(h.remove("core").text, "ok: recursively removed " + h.ws + "/core (reason: cleanup)");
}

}  // namespace
}  // namespace agent_tool::remove

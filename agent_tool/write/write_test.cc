/*
 * Runs the write tool end to end against a temporary workspace, checking both the answer it gives
 * and what is left on disk. Each test builds one Harness, whose call() makes a new tool
 * definition, runs its executor in an event loop and turns a raised exception into text. The file
 * state map, the recorded approval requests and the workspace outlive a single call, so later
 * expectations in a test often depend on the calls before them. Approval is simulated by a channel
 * that records the request, can change the disk while the answer is pending, and then returns a
 * preset outcome.
 */
#include "agent_tool/write/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_tool/internal/error.h"
#include "testing/fake_toolchain.h"
#include "testing/loop.h"

namespace agent_tool::write {
namespace {

using agent_runtime::ApprovalChannel;
using agent_runtime::ApprovalOutcome;
using agent_runtime::ApprovalRequest;
using agent_tool::internal::auto_check::testing::FakeToolchain;
using testing_support::run_in_loop;
using x::json::Json;

// Binary mode keeps "\r\n" as written, so contents compare byte for byte. A file that cannot be
// opened reads as "", which is why absence is tested with exists() instead.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Uses lstat, so a link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The member order matters: ws is initialized from fake.dir.path, so fake has to be declared
// before it.
struct Harness {
  FakeToolchain fake;
  std::string ws = fake.dir.path + "/ws";
  std::shared_ptr<FileStateMap> map = std::make_shared<FileStateMap>();
  // Requests in the order they were made, kept across calls. A call without a channel adds nothing
  // here.
  std::vector<ApprovalRequest> asked;
  ApprovalOutcome outcome = ApprovalOutcome::AllowedOnce;
  // Runs after a request is recorded and before its outcome is returned, so a test can alter the
  // disk while approval is pending.
  std::function<void()> meanwhile;

  Harness() { ::mkdir(ws.c_str(), 0755); }

  // The lambda captures this, so the channel must not outlive the harness. It reads outcome when
  // asked, which lets a test change the answer between calls.
  ApprovalChannel channel() {
    return ApprovalChannel{[this](ApprovalRequest request) -> async::Async<ApprovalOutcome> {
      asked.push_back(std::move(request));
      if (meanwhile) meanwhile();
      co_return outcome;
    }};
  }

  // The answer, or "raised: <message>" when the executor raised.
  ToolOutput call(const Json& arguments, bool with_channel = false,
                  std::optional<std::string> scope_root = std::nullopt) {
    ToolOutput output;
    run_in_loop([&]() -> async::Async<void> {
      // Left empty unless the test names a root; the tool then runs without any confinement.
      std::optional<WriteScope> scope;
      if (scope_root) {
        auto made = co_await WriteScope::create(*scope_root);
        // A root that cannot be used makes std::get throw here, outside the try below, so a broken
        // test setup is not reported as a tool failure.
        scope = std::get<WriteScope>(std::move(made));
      }
      std::optional<ApprovalChannel> approval;
      if (with_channel) approval = channel();
      // The definition is new for each call but shares the map, so the record of files the agent
      // created carries over to the next call.
      AgentToolDefinition tool = definition(ws, map, scope, approval);
      try {
        Json args = arguments;
        auto running = tool.executor.run(std::move(args));
        ToolAction action = co_await std::move(running);
        output = *action.if_output();
      } catch (const std::exception& error) {
        // The prefix separates an exception out of the executor from an error answer that the tool
        // composed itself, whose text starts with "error" or "rejected" in these tests.
        output.text = "raised: " + agent_tool::internal::error::failure_message(one_line(error));
        output.is_error = true;
      }
    });
    // Checked after failing calls too: a permit still held after an error or a rejection would
    // show up here.
    EXPECT_EQ(map->free_permits(), 1);
    return output;
  }

  // Writes through the fake and not the tool, so the map has not recorded the file as created by
  // the agent. The returned path is the one the tests expect in answers.
  std::string put(const std::string& rel, const std::string& content) {
    return fake.write("ws/" + rel, content);
  }
};

Json args(const std::string& path, const std::string& content) {
  return Json::object({{"path", path}, {"content", content}});
}

TEST(WriteToolTest, Definition) {
  AgentToolDefinition tool = definition("/w", std::make_shared<FileStateMap>());
  EXPECT_EQ(tool.name, "write");
  EXPECT_TRUE(tool.program_callable);
  EXPECT_TRUE(tool.self_serialized);
  EXPECT_FALSE(tool.approval_gated);
  EXPECT_FALSE(tool.concurrent || tool.control || tool.needs_image_input);
  // Counts line breaks, so the description must span seven lines.
  EXPECT_EQ(std::count(tool.description.begin(), tool.description.end(), '\n'), 6);
  // Only the start and the end of the schema are pinned; the long description between them can be
  // reworded without breaking the test.
  std::string schema = x::json::to_string(tool.parameters);
  EXPECT_EQ(
      schema.rfind(
          R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},"revert_on_parse_errors":{"type":"boolean","description":"Syntax gate, on by default.)",
          0),
      0u);
  EXPECT_NE(schema.find(R"("examples":[false]}},"required":["path","content"]})"),
            std::string::npos);
  // The channel's answer is irrelevant here: its mere presence turns approval_gated on, while the
  // definition above without one has it off.
  ApprovalChannel channel{[](ApprovalRequest) -> async::Async<ApprovalOutcome> {
    co_return ApprovalOutcome::Rejected;
  }};
  EXPECT_TRUE(
      definition("/w", std::make_shared<FileStateMap>(), std::nullopt, channel).approval_gated);
}

// The cases also fix which complaint wins when several apply. A filename of the wrong type is
// reported even if path is missing, and missing content is reported before a badly typed
// revert_on_parse_errors.
TEST(WriteToolTest, DecodeFailures) {
  struct Case {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"([])", "object arguments"},
      {R"("x")", "object arguments"},
      {R"({"content":"x"})", "arguments.path"},
      {R"({"path":1,"filename":"a","content":"x"})", "arguments.path"},
      {R"({"path":"a","filename":2,"content":"x"})", "arguments.filename to be a string"},
      {R"({"filename":2,"content":"x"})", "arguments.filename to be a string"},
      {R"({"path":"a","filename":"b","content":"x"})",
       "arguments.path and arguments.filename to match"},
      {R"({"path":"a","revert_on_parse_errors":"no"})", "arguments.content"},
      {R"({"path":"a","content":"x","revert_on_parse_errors":"false"})",
       "arguments.revert_on_parse_errors to be a boolean"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolOutput out = h.call(x::json::parse(c.arguments));
    EXPECT_EQ(out.text, "error: write requires " + c.text);
    EXPECT_TRUE(out.is_error);
    // Arguments that fail to decode give an error without a brief, unlike failures that come after
    // the target is known.
    EXPECT_FALSE(out.brief.has_value());
  }
  // "a" is the one valid path among the cases, so its absence shows that no rejected call wrote
  // anything.
  EXPECT_FALSE(exists(h.ws + "/a"));
}

// The line count is the number of "\n" plus one for non-empty text, so "1\n2\n3\n" is 4 lines and
// "" is 0. Characters are UTF-16 units: the emoji counts 2 and "\r\n" 2 more, giving 4 where UTF-8
// has 6 bytes.
TEST(WriteToolTest, NewFiles) {
  struct Case {
    std::string arguments;
    std::string file;
    std::string text_head;
    std::string brief;
  } cases[] = {
      {R"({"path":"e.txt","content":""})", "e.txt", "ok: wrote 0 lines (0 chars) to ",
       "wrote 0 lines to e.txt"},
      {R"({"filename":"one.txt","content":"x"})", "one.txt", "ok: wrote 1 line (1 chars) to ",
       "wrote 1 line to one.txt"},
      {R"({"path":"a/b/three.txt","filename":"a/b/three.txt","content":"1\n2\n3\n",
          "revert_on_parse_errors":null})",
       "a/b/three.txt", "ok: wrote 4 lines (6 chars) to ", "wrote 4 lines to a/b/three.txt"},
      {R"({"path":"wide.txt","content":"\ud83d\ude00\r\n"})", "wide.txt",
       "ok: wrote 2 lines (4 chars) to ", "wrote 2 lines to wide.txt"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Json arguments = x::json::parse(c.arguments);
    ToolOutput out = h.call(arguments);
    const std::string target = h.ws + "/" + c.file;
    EXPECT_EQ(out.text, c.text_head + target);
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.brief, c.brief);
    EXPECT_FALSE(out.data.has_value());
    // Taken from the parsed arguments, so the file is compared with the decoded text and not with
    // the JSON escapes.
    const std::string content = *arguments.find("content")->if_string();
    EXPECT_EQ(read(target), content);
    EXPECT_TRUE(h.map->created_and_unchanged(target, content_digest(content)));
  }
  // Writing a/b/three.txt had to make both parents, and each one is recorded as created by the
  // agent, not just the innermost.
  EXPECT_TRUE(h.map->created_directory(h.ws + "/a"));
  EXPECT_TRUE(h.map->created_directory(h.ws + "/a/b"));
  // An absolute path outside the workspace is written like any other without a scope.
  const std::string outside = h.fake.dir.path + "/elsewhere.txt";
  EXPECT_EQ(h.call(args(outside, "o")).text, "ok: wrote 1 line (1 chars) to " + outside);
  // A long path is shortened in the brief only.
  std::string long_name = std::string(80, 'n') + ".txt";
  // The name has 84 characters; the brief keeps the first 56 and adds an ellipsis.
  EXPECT_EQ(h.call(args(long_name, "z")).brief,
            "wrote 1 line to " + std::string(56, 'n') + "\u2026");
}

TEST(WriteToolTest, Overwrites) {
  Harness h;
  const std::string text = h.put("notes.txt", "old");
  // Writing identical content still counts as an overwrite, and the file becomes Modified, not
  // created, because it was there before the agent.
  ToolOutput out = h.call(args("notes.txt", "old"));
  EXPECT_EQ(out.text, "ok: wrote 1 line (3 chars) to " + text + " (overwrote existing file)");
  EXPECT_EQ(out.brief, "overwrote notes.txt (1 line)");
  EXPECT_EQ(h.map->get(text), FileState::Modified);

  // A file the agent created stays its own after it overwrites it.
  h.call(args("mine.txt", "1"));
  // The digest must be that of the second content, so the record has to be refreshed by the
  // overwrite and not merely kept.
  h.call(args("mine.txt", "2"));
  EXPECT_TRUE(h.map->created_and_unchanged(h.ws + "/mine.txt", content_digest("2")));

  // Unlike notes.txt above, an existing .bdl file needs approval before it is replaced. Without a
  // channel there is nobody to ask, so the call is refused and the file stays as it was.
  const std::string source = h.put("src/a.bdl", "fn a() {\n}\n");
  out = h.call(args("src/a.bdl", "fn b() {\n}\n"));
  EXPECT_EQ(out.text, "error writing " + source +
                          ": overwrite existing source file; operation requires approval, but "
                          "this session has no approval channel");
  EXPECT_EQ(out.brief, "write a.bdl");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(read(source), "fn a() {\n}\n");

  // From here the channel is present. A rejection also leaves the file alone, but its text tells
  // the model not to try again.
  h.outcome = ApprovalOutcome::Rejected;
  out = h.call(args("src/a.bdl", "fn b() {\n}\n"), true);
  EXPECT_EQ(out.text, "error writing " + source +
                          ": operation approval rejected; no changes made. Do not retry without "
                          "new user instructions");
  EXPECT_EQ(read(source), "fn a() {\n}\n");

  h.outcome = ApprovalOutcome::AllowedOnce;
  out = h.call(args("src/a.bdl", "fn b() {\n}\n"), true);
  EXPECT_EQ(out.text, "ok: wrote 3 lines (11 chars) to " + source + " (overwrote existing file)");
  EXPECT_EQ(read(source), "fn b() {\n}\n");
  // Two requests: the rejected one and the allowed one. The assertion stops the test before
  // asked[1] could be read out of range.
  ASSERT_EQ(h.asked.size(), 2u);
  EXPECT_EQ(h.asked[1].tool_name, "write");
  EXPECT_EQ(h.asked[1].detail, source + " (overwrite existing source file)");

  // A link named without a source suffix that leads to a source is a source overwrite.
  ::symlink(source.c_str(), (h.ws + "/alias").c_str());
  // Judging the name "alias" alone would miss the .bdl file behind it, so the decision has to
  // follow the link.
  out = h.call(args("alias", "fn c() {\n}\n"));
  EXPECT_EQ(out.text, "error writing " + h.ws +
                          "/alias: overwrite existing source file; operation requires approval, "
                          "but this session has no approval channel");

  // The target replaced by a link elsewhere while the user decides.
  const std::string other = h.put("other.bdl", "fn o() {\n}\n");
  // The approval was given for the file seen before the question. Once the path leads to
  // other.bdl, that approval must not carry over.
  h.meanwhile = [&] {
    ::unlink(source.c_str());
    ::symlink(other.c_str(), source.c_str());
  };
  out = h.call(args("src/a.bdl", "fn d() {\n}\n"), true);
  EXPECT_EQ(out.text,
            "error writing " + source +
                ": target changed while awaiting approval; reconsider and request approval again");
  EXPECT_EQ(read(other), "fn o() {\n}\n");
}

TEST(WriteToolTest, SyntaxGate) {
  Harness h;
  const std::string target = h.ws + "/g.bdl";
  // The fake checker reports one error for each "//! parse" marker, so this content has two.
  const std::string two = "fn a() {\n} //! parse first\n//! parse second\n";
  ToolOutput out = h.call(args("g.bdl", two));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.brief, "write rejected (2 parse error(s))");
  EXPECT_EQ(out.text.rfind("rejected: the content for " + target +
                               " has 2 parse error(s); nothing was written.\nfirst 2 parse "
                               "error(s), with the rejected content excerpted:\n",
                           0),
            0u)
      << out.text;
  EXPECT_NE(out.text.find("\nre-issue write with the corrected full content.\n(To intentionally "
                          "create a file that does not parse, e.g. a test fixture, pass "
                          "revert_on_parse_errors=false.)"),
            std::string::npos);
  // The rejection comes before anything is written, so a new target must not be left behind even
  // as an empty file.
  EXPECT_FALSE(exists(target));

  // At three errors the answer adds the hint that the whole content is malformed.
  out = h.call(args("g.bdl", two + "//! parse third\n"));
  EXPECT_EQ(out.brief, "write rejected (3 parse error(s))");
  EXPECT_NE(out.text.find("\n3 parse errors usually means the content is malformed wholesale"),
            std::string::npos);

  // The same content that was rejected above is accepted once the gate is off, and it lands on
  // disk unchanged.
  Json off = args("g.bdl", two);
  off.if_object()->set("revert_on_parse_errors", false);
  out = h.call(off);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(read(target), two);

  // A missing syntax checker does not block a write.
  h.fake.remove_from_path();
  out = h.call(args("h.bdl", two));
  EXPECT_FALSE(out.is_error) << out.text;
}

TEST(WriteToolTest, ManifestsScopeAndFailures) {
  Harness h;
  // Empty content is fine for an ordinary file, as e.txt shows in NewFiles, but not for this
  // manifest.
  ToolOutput out = h.call(args("tarn.mod", ""));
  EXPECT_EQ(out.text, "error writing " + h.ws + "/tarn.mod: tarn.mod must not be empty");
  EXPECT_EQ(out.brief, "write tarn.mod");

  // Under a scope without a channel, a target outside it is refused before any write.
  const std::string outside = h.fake.dir.path + "/out.txt";
  // The refusal quotes the root with links resolved, so the expected text needs the real path in
  // case the temporary directory is reached through a link.
  char real_ws[PATH_MAX];
  ASSERT_NE(::realpath(h.ws.c_str(), real_ws), nullptr);
  out = h.call(args(outside, "x"), false, h.ws);
  EXPECT_EQ(out.text, "error writing " + outside + ": write blocked: " + outside +
                          ": path resolves outside the writable root " + real_ws +
                          " (through a symlink or ..); operation requires approval, but this "
                          "session has no approval "
                          "channel");
  EXPECT_FALSE(exists(outside));
  // With approval the grant admits it for this write.
  out = h.call(args(outside, "x"), true, h.ws);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(read(outside), "x");
  // A target within the root needs no channel at all.
  out = h.call(args("inside.txt", "x"), false, h.ws);
  EXPECT_FALSE(out.is_error) << out.text;

  // A directory at the target fails at the write itself; the registry answers it.
  ::mkdir((h.ws + "/dir").c_str(), 0755);
  // This failure arises in the file write, not in the tool's own checks, so it leaves the executor
  // as an exception.
  out = h.call(args("dir", "x"));
  EXPECT_EQ(out.text.rfind("raised: ", 0), 0u) << out.text;
  // A dangling link counts as missing: the exclusive create fails on it.
  ::symlink((h.ws + "/nowhere").c_str(), (h.ws + "/dangling").c_str());
  out = h.call(args("dangling", "x"));
  EXPECT_EQ(out.text.rfind("raised: ", 0), 0u) << out.text;
  // Following the link would have created the file it names, so its absence shows that the link
  // was not followed.
  EXPECT_FALSE(exists(h.ws + "/nowhere"));
}

TEST(WriteToolTest, BuildSummaryAppended) {
  Harness h;
  h.put("tarn.mod", "name = \"demo\"\n");
  h.put("core/tarn.pkg", "// core\n");
  h.put(".fake_toolchain.json", R"({"summary":{"output":"0 error(s), 0 warning(s)\n"}})");
  ToolOutput out = h.call(args("core/a.bdl", "fn a() {\n}\n"));
  EXPECT_EQ(out.text, "ok: wrote 3 lines (11 chars) to " + h.ws +
                          "/core/a.bdl\ntarn check:\n0 error(s), 0 warning(s)\n");
  out = h.call(args("core/notes.txt", "n"));
  EXPECT_EQ(out.text, "ok: wrote 1 line (1 chars) to " + h.ws + "/core/notes.txt");
}

// The match is case sensitive and needs the dot. A further .md suffix still counts as source,
// while .txt does not.
TEST(WriteToolTest, IsBdlSource) {
  for (const char* yes : {"a.bdl", "x/y/a.bdl", "a.bdl.md"})
    EXPECT_TRUE(is_bdl_source(yes));
  for (const char* no : {"a.BDL", "a.bdli", "a.bdl.txt", "tarn.mod", "bdl"})
    EXPECT_FALSE(is_bdl_source(no)) << no;
}

}  // namespace
}  // namespace agent_tool::write

/*
 * Exercises multi_edit on three levels: whole tool calls, the pure planning functions, and
 * restore_files by itself. A tool test puts files into a temporary workspace, sends JSON arguments
 * through the tool, then compares the answer's text, brief and data with the bytes on disk and the
 * recorded file states. Files, state map and fake toolchain live as long as one Harness, so steps
 * within a test depend on what earlier steps left behind. Tests that need the build guard lay out
 * tarn.mod and tarn.pkg around the edited file; the others run without a baseline.
 */
#include "agent_tool/multi_edit/multi_edit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "agent_tool/internal/error.h"
#include "testing/fake_toolchain.h"
#include "testing/loop.h"

namespace agent_tool::multi_edit {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using testing_support::run_in_loop;
using x::json::Json;

// Binary mode keeps line ends and every other byte as stored. A file that cannot be opened gives
// an empty string, so a missing file and an empty one look the same here.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Member order matters: ws is built from fake.dir.path, so fake has to be declared, and therefore
// constructed, before it. The map is shared by all calls on one harness, which is how a test sees
// states recorded by an earlier call.
struct Harness {
  FakeToolchain fake;
  std::string ws = fake.dir.path + "/ws";
  std::shared_ptr<FileStateMap> map = std::make_shared<FileStateMap>();

  // The directory must exist before the first put or call; members are already initialised when
  // this body runs, so ws holds its final path.
  Harness() { ::mkdir(ws.c_str(), 0755); }

  // Runs one tool call to its end and hands back the answer. The coroutine writes into the local
  // output by reference, so the loop has to finish before the return reads it.
  ToolOutput call(const Json& arguments) {
    ToolOutput output;
    run_in_loop([&]() -> async::Async<void> {
      // A fresh definition is built for each call, but around the same map, so recorded file
      // states survive from one call to the next.
      AgentToolDefinition tool = FileStateMap::serialize(map, definition(ws, map));
      // The executor takes its arguments by move while the caller's Json is const, hence the copy.
      Json args = arguments;
      auto running = tool.executor.run(std::move(args));
      ToolAction action = co_await std::move(running);
      // Precondition of this helper: the call ends in an action that carries an output, since the
      // pointer is dereferenced directly.
      output = *action.if_output();
    });
    return output;
  }
  // Sends edits as the sole argument, so both thresholds and the parse gate keep their defaults.
  // Tests that change those build the object themselves and use call.
  ToolOutput edits(const std::string& edits_json) {
    return call(Json::object({{"edits", x::json::parse(edits_json)}}));
  }
  // The path is relative to the workspace. The returned path is the one tests expect in the tool's
  // answers and use as key into the state map.
  std::string put(const std::string& rel, const std::string& content) {
    return fake.write("ws/" + rel, content);
  }
};

std::string data(const ToolOutput& out) {
  return out.data ? x::json::to_string(*out.data) : "<none>";
}

// Each malformed argument object must name the first thing wrong with it. Null counts as absent.
// With both old_string and new_string missing, old_string is the one reported, and the present
// keys are listed in sorted order whatever order they were sent in. A start_line of 0 is an
// integer but not positive, while 3000000000 exceeds the int32 maximum of 2147483647 and is
// refused as not an integer.
TEST(MultiEditDecodeTest, Failures) {
  struct Case {
    std::string arguments;
    std::string text;
  } cases[] = {
      {R"({})", "edits and/or edits_file (no edits were provided)"},
      {R"({"edits":null,"edits_file":null})", "edits and/or edits_file (no edits were provided)"},
      {R"([])", "object arguments"},
      {R"({"edits":{}})", "arguments.edits to be an array of edit objects"},
      {R"({"edits_file":3})", "arguments.edits_file to be a string path"},
      {R"({"edits":[3]})", "arguments.edits[0] to be an object"},
      {R"({"edits":[{"file":"a"}]})",
       "arguments.edits[0] to include old_string (present keys: file)"},
      {R"({"edits":[{"start_line":1,"new_string":"x","file":"a"}]})",
       "arguments.edits[0] to include old_string (present keys: file, new_string, start_line)"},
      {R"({"edits":[{"file":1,"old_string":"","new_string":"","start_line":1}]})",
       "arguments.edits[0].file to be a string"},
      {R"({"edits":[{"file":"a","old_string":"","new_string":"","start_line":2.5}]})",
       "arguments.edits[0].start_line to be an integer"},
      {R"({"edits":[{"file":"a","old_string":"","new_string":"","start_line":"3"}]})",
       "arguments.edits[0].start_line to be an integer"},
      {R"({"edits":[{"file":"a","old_string":"","new_string":"","start_line":0}]})",
       "arguments.edits[0].start_line to be a positive integer"},
      {R"({"edits":[{"file":"a","old_string":"","new_string":"","start_line":3000000000}]})",
       "arguments.edits[0].start_line to be an integer"},
      {R"({"edits":[{"file":"a","old_string":"","new_string":"","start_line":3,"end_line":2}]})",
       "arguments.edits[0].end_line to be greater than or equal to arguments.edits[0].start_line"},
      {R"({"edits":[],"revert_if_error_delta_greater_or_equal":-1})",
       "arguments.revert_if_error_delta_greater_or_equal to be a non-negative integer"},
      {R"({"edits":[],"revert_if_warning_delta_greater_or_equal":1.5})",
       "arguments.revert_if_warning_delta_greater_or_equal to be a non-negative integer"},
      {R"({"edits":[],"revert_if_error_delta_greater_or_equal":"10"})",
       "arguments.revert_if_error_delta_greater_or_equal to be a non-negative integer"},
      {R"({"edits":[],"revert_on_parse_errors":"false"})",
       "arguments.revert_on_parse_errors to be a boolean"},
  };
  // One harness serves all cases because each call ends during decoding and leaves no file or
  // state for the next.
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolOutput out = h.call(x::json::parse(c.arguments));
    // The table holds just the part after this shared prefix, and the match is exact, so extra
    // wording in a message fails the test.
    EXPECT_EQ(out.text, "error: multi_edit requires " + c.text);
    EXPECT_FALSE(out.brief.has_value());
    EXPECT_EQ(data(out), R"({"outcome":"error"})");
  }
}

// Covers edits read from a file: first each way the file can be refused, then a batch that joins
// inline edits with those of the file. The relative edits_file name is resolved against the
// workspace, as the full paths in the messages show.
TEST(MultiEditDecodeTest, EditsFile) {
  Harness h;
  h.put("a.txt", "one two\n");
  h.put("fixes.json", R"([{"file":"a.txt","old_string":"two","new_string":"2","start_line":1}])");
  h.put("bad.json", R"([{"file":"a.txt",}])");
  h.put("object.json", R"({"file":"a.txt"})");
  // The three bytes of a UTF-8 byte order mark precede an otherwise valid empty array; the mark is
  // not skipped, so the file is refused as invalid JSON.
  h.put("bom.json", "\xef\xbb\xbf[]");
  // An empty array parses well but adds no edits, so the answer is the same as for a call with no
  // edits at all and names no file.
  h.put("empty.json", "[]");
  h.put("item.json", R"([{"file":"a.txt"}])");
  struct Case {
    std::string file;
    std::string text;
  } cases[] = {
      {"missing.json", "error: multi_edit could not read edits file " + h.ws + "/missing.json: "},
      {"bad.json", "error: multi_edit edits file " + h.ws + "/bad.json is not valid JSON: "},
      {"bom.json", "error: multi_edit edits file " + h.ws + "/bom.json is not valid JSON: "},
      {"object.json",
       "error: multi_edit requires edits file to contain a JSON array of edits in "
       "edits file " +
           h.ws + "/object.json"},
      {"item.json",
       "error: multi_edit requires arguments.edits[0] to include old_string (present "
       "keys: file) in edits file " +
           h.ws + "/item.json"},
      {"empty.json", "error: multi_edit requires edits and/or edits_file (no edits were provided)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ToolOutput out = h.call(Json::object({{"edits_file", c.file}}));
    // Compared as a prefix because some messages go on with the reason given by the system or the
    // JSON parser. If the answer is shorter than expected, substr returns all of it and the
    // comparison fails.
    EXPECT_EQ(out.text.substr(0, c.text.size()), c.text);
    EXPECT_TRUE(out.is_error);
  }
  // Inline edits come first: the file's edit is edit[1].
  ToolOutput out = h.call(Json::object(
      {{"edits",
        x::json::parse(R"([{"file":"a.txt","old_string":"one","new_string":"1","start_line":1}])")},
       {"edits_file", "fixes.json"}}));
  EXPECT_EQ(out.text, "ok: applied 2 edit(s) across 1 file(s)\n" + h.ws + "/a.txt: 2 edit(s)");
  EXPECT_EQ(read(h.ws + "/a.txt"), "1 2\n");
}

TEST(MultiEditPlanTest, Validation) {
  struct Case {
    const char* name;
    std::string content;
    // The fields are file, old_string, new_string, start_line and an optional end_line, where {}
    // leaves the region open to the end of the text. An empty old_string inserts at the start of
    // start_line; a line past the end, such as 9 in "ab", inserts at the end, whereas a non-empty
    // old_string there is not found.
    MultiEditItem item;
    std::string result;  // the applied text, or "!" + the failure message
  } cases[] = {
      {"first in region", "x a x a\n", {"f", "a", "b", 1, {}}, "x b x a\n"},
      {"later line", "a\na\n", {"f", "a", "b", 2, {}}, "a\nb\n"},
      {"crlf", "p\r\nq\r\nr", {"f", "p\nq", "P\nQ", 1, {}}, "P\nQ\r\nr"},
      {"curly", "say \u201chi\u201d\n", {"f", "\"hi\"", "'yo'", 1, {}}, "say 'yo'\n"},
      {"one line region", "ab\ncd\n", {"f", "b\nc", "x", 1, 1}, "!old_string not found"},
      {"line end in region", "ab\ncd\n", {"f", "b\n", "B", 1, 1}, "aBcd\n"},
      {"past the end", "ab\n", {"f", "ab", "x", 5, {}}, "!old_string not found"},
      {"append", "ab", {"f", "", "!", 9, {}}, "ab!"},
      {"insert line 1", "ab\n", {"f", "", "<", 1, {}}, "<ab\n"},
      {"insert after last", "a\nb\n", {"f", "", ">", 3, {}}, "a\nb\n>"},
      {"identical", "ab", {"f", "a", "a", 1, {}}, "!old_string and new_string are identical"},
      {"both empty", "ab", {"f", "", "", 1, {}}, "!old_string and new_string are both empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = validate_edit(c.content, c.item, 0, "f");
    if (auto* plan = std::get_if<PlannedEdit>(&outcome)) {
      // Applying the plan checks its byte offsets by their effect, so a wrong start or end shows
      // up in the resulting text.
      EXPECT_EQ(apply_plans(c.content, {*plan}), c.result);
    } else {
      // The "!" keeps failures apart from applied text: a case that expects a failure cannot pass
      // with a plan, nor the other way round.
      EXPECT_EQ("!" + std::get<EditFailure>(outcome).message, c.result);
    }
  }
}

TEST(MultiEditPlanTest, OverlapsOrderAndReports) {
  auto plan = [](int32_t index, size_t start, size_t end, std::string text) {
    return PlannedEdit{index, start, end, std::move(text), "from line 1"};
  };
  std::vector<EditFailure> failures;
  // Spans are half-open: 10 to 20 and 15 to 25 share bytes 15 to 19. The later edit gets the
  // failure and the message names the earlier one.
  collect_overlap_failures("f", {plan(0, 10, 20, ""), plan(1, 15, 25, "")}, failures);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(format_failure(failures[0]), "f edit[1] from line 1: replacement overlaps edit[0]");
  failures.clear();
  // Touching is not overlapping: a span may start at 20 where another ends, and insertions at 10
  // sit on the edge of the first span. Two insertions at the same point do not clash either.
  collect_overlap_failures(
      "f", {plan(0, 10, 20, ""), plan(1, 20, 30, ""), plan(2, 10, 10, ""), plan(3, 10, 10, "")},
      failures);
  EXPECT_TRUE(failures.empty());
  // An insertion at 12 has no length but falls strictly inside 10 to 20, where its place in the
  // replaced text would be undefined. The failure stays in the list for the report checks below.
  collect_overlap_failures("f", {plan(0, 10, 20, ""), plan(1, 12, 12, "")}, failures);
  EXPECT_EQ(failures.size(), 1u);
  // Two insertions at one point keep batch order; an insertion at a span's start goes first.
  EXPECT_EQ(apply_plans("0123456789", {plan(0, 2, 2, "a"), plan(1, 2, 2, "b"), plan(2, 2, 4, "R"),
                                       plan(3, 4, 4, "e")}),
            "01abRe456789");
  // A failure of a whole file has no index and an empty range. The text then shortens to file and
  // message, and the JSON leaves both keys out instead of writing null or an empty string.
  failures.push_back(EditFailure{"g", std::nullopt, "", "error reading file: x"});
  EXPECT_EQ(failure_report(failures),
            "error multi_editing: 2 problem(s); no changes applied\nf edit[1] from line 1: "
            "replacement overlaps edit[0]\ng: error reading file: x");
  EXPECT_EQ(
      x::json::to_string(failures_data(failures)),
      R"({"outcome":"failed","failures":[{"file":"f","index":1,"range":"from line 1","message":"replacement overlaps edit[0]"},{"file":"g","message":"error reading file: x"}]})");
  EXPECT_EQ(line_range_label(3, 3), "line range 3-3");
}

// Runs batches in sequence on the same two files. After the first one a.txt holds "A B\n" and
// b.txt "G\n"; the refused batches search for those texts, and the later reads prove that a
// refusal left them alone.
TEST(MultiEditToolTest, AppliedAndRefusedBatches) {
  Harness h;
  const std::string a = h.put("a.txt", "alpha beta\n");
  const std::string b = h.put("b.txt", "gamma\n");
  // "a.txt" and "./a.txt" resolve to one path, so their edits form one group and are counted
  // together under it.
  ToolOutput out = h.edits(R"([
    {"file":"a.txt","old_string":"alpha","new_string":"A","start_line":1},
    {"file":"./a.txt","old_string":"beta","new_string":"B","start_line":1},
    {"file":"b.txt","old_string":"gamma","new_string":"G","start_line":1}])");
  EXPECT_EQ(out.text,
            "ok: applied 3 edit(s) across 2 file(s)\n" + a + ": 2 edit(s)\n" + b + ": 1 edit(s)");
  // The brief gives the number of files first and the number of edits in brackets.
  EXPECT_EQ(out.brief, "multi_edit 2 files (3\u00d7)");
  EXPECT_EQ(data(out), R"({"outcome":"applied","files":[{"path":")" + a +
                           R"(","edits":2},{"path":")" + b + R"(","edits":1}],"edit_count":3})");
  EXPECT_EQ(read(a), "A B\n");
  EXPECT_EQ(h.map->get(a), FileState::Modified);

  // All three old strings are present in the files, so the order a, b, a is the sole reason for
  // refusal. The error names edit[2], where a.txt comes back.
  out = h.edits(R"([
    {"file":"a.txt","old_string":"A","new_string":"x","start_line":1},
    {"file":"b.txt","old_string":"G","new_string":"y","start_line":1},
    {"file":"a.txt","old_string":"B","new_string":"z","start_line":1}])");
  EXPECT_EQ(out.text,
            "error multi_editing: edits for a.txt must be contiguous; it reappears at "
            "edit[2] after another file's edits; list all edits for a file together");
  EXPECT_EQ(data(out), R"({"outcome":"error"})");

  // One file under two spellings.
  ::symlink(a.c_str(), (h.ws + "/alias.txt").c_str());
  // Unlike "./a.txt" above, a symlink resolves to a different path, so these would be two groups
  // on one file, each planned against the same text. Writing both would lose the first group's
  // change; the batch is refused instead.
  out = h.edits(R"([
    {"file":"a.txt","old_string":"A","new_string":"x","start_line":1},
    {"file":"alias.txt","old_string":"B","new_string":"y","start_line":1}])");
  EXPECT_EQ(out.text,
            "error multi_editing: edits for alias.txt and a.txt name the same file; list "
            "all edits for a file together under one path");
  EXPECT_EQ(read(a), "A B\n");

  // Problems are collected over the whole batch: the unreadable first file does not keep the
  // mismatch in the second from being reported.
  out = h.edits(R"([
    {"file":"missing.txt","old_string":"A","new_string":"x","start_line":1},
    {"file":"b.txt","old_string":"nope","new_string":"y","start_line":1}])");
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // reason follows.
  EXPECT_EQ(out.text.rfind("error multi_editing: 2 problem(s); no changes applied\nmissing.txt: "
                           "error reading file: ",
                           0),
            0u)
      << out.text;
  EXPECT_NE(out.text.find("\nb.txt edit[1] from line 1: old_string not found"), std::string::npos);
  EXPECT_EQ(read(b), "G\n");

  out = h.edits(R"([{"file":"tarn.mod","old_string":"x","new_string":"","start_line":1}])");
  h.put("tarn.mod", "x");
  // The single edit matches and would leave the file with no text. The rule applies to the result
  // as a whole, so the message carries no edit index.
  out = h.edits(R"([{"file":"tarn.mod","old_string":"x","new_string":"","start_line":1}])");
  EXPECT_EQ(out.text,
            "error multi_editing: 1 problem(s); no changes applied\ntarn.mod: tarn.mod "
            "must not be empty");
}

// What the map records after an edit depends on whether the file still had the digest recorded at
// its creation.
TEST(MultiEditToolTest, RecordsFileStates) {
  Harness h;
  const std::string mine = h.put("mine.txt", "x y\n");
  h.map->record_created(mine, content_digest("x y\n"));
  const std::string theirs = h.put("theirs.txt", "p q\n");
  // This digest does not fit the text on disk, as if the file had changed since it was created.
  h.map->record_created(theirs, content_digest("something else"));
  ToolOutput out = h.edits(R"([
    {"file":"mine.txt","old_string":"x","new_string":"X","start_line":1},
    {"file":"theirs.txt","old_string":"p","new_string":"P","start_line":1}])");
  EXPECT_FALSE(out.is_error) << out.text;
  // The file matched its record before the edit, so it still counts as created, now with the
  // digest of the edited text.
  EXPECT_TRUE(h.map->created_and_unchanged(mine, content_digest("X y\n")));
  // The mismatched file loses its created state and becomes Modified, yet its digest is still
  // brought up to date with the text just written.
  EXPECT_EQ(h.map->get(theirs), FileState::Modified);
  EXPECT_EQ(h.map->entries().at(theirs).digest, content_digest("P q\n"));
}

// With no project in the batch there is no baseline and no rollback: the first file keeps its new
// text, and the answer has to say so through its message and the partial flag.
TEST(MultiEditToolTest, WriteFailureWithoutBaselineIsPartial) {
  Harness h;
  const std::string a = h.put("a.txt", "one\n");
  // A kernel file reads as text and refuses every write, so the second write of the batch
  // fails after the first went through.
  ToolOutput out = h.call(Json::object({{"edits", x::json::parse(R"([
    {"file":"a.txt","old_string":"one","new_string":"1","start_line":1},
    {"file":"/proc/version","old_string":"Linux","new_string":"LINUX","start_line":1}])")}}));
  EXPECT_EQ(out.text.rfind("error multi_editing /proc/version: error writing file: ", 0), 0u)
      << out.text;
  EXPECT_NE(out.text.find("; earlier files in the batch may already be written"),
            std::string::npos);
  EXPECT_EQ(out.brief, "multi_edit");
  EXPECT_EQ(x::json::to_string(*out.data->if_object()->find("partial")), "true");
  // if_string gives a pointer to the string, so [0] reads the whole value and not its first
  // character.
  EXPECT_EQ(out.data->if_object()->find("outcome")->if_string()[0], "error");
  EXPECT_EQ(read(a), "1\n");
  // No state is recorded for a batch that stops on a write error, not even for a.txt, which was
  // written.
  EXPECT_TRUE(h.map->entries().empty());
}

// A write that fails part-way through a guarded batch: the files written before it go back to
// their earlier text, later ones are never written, and the failing file, which the failed write
// never changed, counts as restored: nothing is left for the user to inspect.
TEST(MultiEditToolTest, WriteFailureWithABaselineRestoresTheTouchedFiles) {
  // The path is absolute and outside the project, so the project files alone bring in the guard.
  // The test relies on a Linux host where this file's first line contains "Linux".
  const std::string fail =
      R"({"file":"/proc/version","old_string":"Linux","new_string":"LINUX","start_line":1})";
  const std::string edit_a =
      R"({"file":"p/core/a.bdl","old_string":"fn a","new_string":"fn a2","start_line":1})";
  const std::string edit_b =
      R"({"file":"p/core/b.bdl","old_string":"fn b","new_string":"fn b2","start_line":1})";
  struct Case {
    std::string edits;
    // Counts the files up to and including the one that failed. With the order a, fail, b it is 2,
    // since b was never reached.
    int touched;
  } cases[] = {
      // The kernel file read as text refuses the write; the project file written first gives
      // the batch its baseline.
      {"[" + edit_a + "," + edit_b + "," + fail + "]", 3},
      {"[" + edit_a + "," + fail + "," + edit_b + "]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits);
    // A new harness per case gives each order untouched files, an empty map and its own toolchain.
    Harness h;
    h.put("p/tarn.mod", "name = \"demo\"\n");
    h.put("p/core/tarn.pkg", "// core\n");
    const std::string a = h.put("p/core/a.bdl", "fn a() {\n}\n");
    const std::string b = h.put("p/core/b.bdl", "fn b() {\n}\n");
    ToolOutput out = h.edits(c.edits);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.brief, "multi_edit");
    EXPECT_EQ(out.text.rfind("error multi_editing /proc/version: error writing file: ", 0), 0u)
        << out.text;
    EXPECT_TRUE(out.text.ends_with("; the " + std::to_string(c.touched) +
                                   " file(s) touched so far were restored (diagnostic guard)"))
        << out.text;
    EXPECT_EQ(data(out).rfind(R"({"outcome":"error","files":[)", 0), 0u) << data(out);
    // edit_count covers the whole batch, so it stays 3 even when only two files were touched.
    // Partial is false because everything was put back, as the empty restore_failures list
    // confirms.
    EXPECT_TRUE(data(out).ends_with(
        R"("edit_count":3,"partial":false,"rolled_back":true,"restore_failures":[]})"))
        << data(out);
    EXPECT_EQ(read(a), "fn a() {\n}\n");
    EXPECT_EQ(read(b), "fn b() {\n}\n");
    // The rollback leaves no trace in the map either; a leftover Modified entry would describe
    // text that is no longer on disk.
    EXPECT_TRUE(h.map->entries().empty());
  }
}

// A named pipe in a guarded batch is refused when the batch reads it, before the baseline and
// before any file is written, instead of holding the batch until a writer comes.
TEST(MultiEditToolTest, APipeInAGuardedBatchIsRefusedBeforeAnythingIsWritten) {
  Harness h;
  h.put("p/tarn.mod", "name = \"demo\"\n");
  h.put("p/core/tarn.pkg", "// core\n");
  const std::string a = h.put("p/core/a.bdl", "fn a() {\n}\n");
  const std::string pipe = h.ws + "/pipe.txt";
  // Asserted, because without the pipe the batch would fail for another reason, a missing file,
  // and prove nothing here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const ToolOutput out = h.edits(R"([
      {"file":"p/core/a.bdl","old_string":"fn a","new_string":"fn a2","start_line":1},
      {"file":"pipe.txt","old_string":"g","new_string":"G","start_line":1}])");
  EXPECT_EQ(out.text,
            "error multi_editing: 1 problem(s); no changes applied\npipe.txt: error "
            "reading file: path is not a regular file: " +
                pipe);
  EXPECT_EQ(read(a), "fn a() {\n}\n");
  EXPECT_TRUE(h.map->entries().empty());
  // An empty run list shows that the refusal came before the baseline check, which would have
  // started the toolchain.
  EXPECT_TRUE(h.fake.runs().empty());
}

// The gate looks at the would-be text before any write and needs no project: this workspace has no
// tarn.mod. The "//! parse broken" marker in the new text counts as one parse error.
TEST(MultiEditToolTest, SyntaxGate) {
  Harness h;
  const std::string a = h.put("a.bdl", "fn a() {\n}\n");
  ToolOutput out = h.edits(
      R"([{"file":"a.bdl","old_string":"}","new_string":"} //! parse broken","start_line":2}])");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.brief, "multi_edit rejected (1 parse error(s))");
  EXPECT_EQ(out.text.rfind("rejected: the batch would introduce 1 new parse error(s) across 1 "
                           "file(s), so NO files were changed.\nexcerpts are from the WOULD-BE "
                           "content (not what is on disk):\n" +
                               a + ": would gain 1 new parse error(s):\n",
                           0),
            0u)
      << out.text;
  EXPECT_EQ(read(a), "fn a() {\n}\n");
  Json off = Json::object({{"edits", x::json::parse(R"([{"file":"a.bdl","old_string":"}",
      "new_string":"} //! parse broken","start_line":2}])")},
                           {"revert_on_parse_errors", false}});
  out = h.call(off);
  EXPECT_FALSE(out.is_error) << out.text;
}

// Works through the guard's outcomes on one file, each step starting from the text the step before
// left. A batch is reverted when the change in count is greater than or equal to the threshold, so
// a threshold of 0 reverts even a batch that changes no count.
TEST(MultiEditToolTest, GuardKeepsOrReverts) {
  Harness h;
  h.put("tarn.mod", "name = \"demo\"\n");
  h.put("core/tarn.pkg", "// core\n");
  const std::string a = h.put("core/a.bdl", "fn a() {\n}\n");
  // One new error under the default threshold: kept.
  ToolOutput out = h.edits(
      R"([{"file":"core/a.bdl","old_string":"}","new_string":"} //! error 4001 bad","start_line":2}])");
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_NE(out.text.find("\ntarn check: applied with 1 error(s) kept (error count change 1 < "
                          "revert_if_error_delta_greater_or_equal=10), 0 warning(s)"),
            std::string::npos)
      << out.text;
  // Threshold 0 with an unchanged count: reverted, and the file holds its text again.
  const std::string kept = read(a);
  // One error before and one after give a change of 0, and 0 >= 0 reverts.
  out = h.call(Json::object(
      {{"edits",
        x::json::parse(
            R"([{"file":"core/a.bdl","old_string":"fn a","new_string":"fn b","start_line":1}])")},
       {"revert_if_error_delta_greater_or_equal", 0}}));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.brief, "multi_edit reverted (0 new error(s))");
  EXPECT_EQ(read(a), kept);
  EXPECT_EQ(out.data->if_object()->find("reason")->if_string()[0], "error_delta");

  // A warning guard of 0 with an unchanged warning count reverts by warnings.
  out = h.call(Json::object(
      {{"edits",
        x::json::parse(
            R"([{"file":"core/a.bdl","old_string":"fn a","new_string":"fn c","start_line":1}])")},
       {"revert_if_warning_delta_greater_or_equal", 0}}));
  // The error threshold is back at its default of 10 here, so the unchanged error count cannot be
  // the cause; the brief names the warning count instead.
  EXPECT_EQ(out.brief, "multi_edit reverted (warning delta 0)");
  EXPECT_NE(out.text.find("\nintroduced:\n"), std::string::npos);

  // A check that cannot run: nothing is written.
  h.put(".fake_toolchain.json", R"({"check":{"prebuild_failure":"boom"}})");
  // Check output that is not JSON gives no counts to compare, so the call ends at the baseline
  // measurement.
  h.put(".fake_toolchain.json", R"({"check":{"output":"not json"}})");
  out =
      h.edits(R"([{"file":"core/a.bdl","old_string":"fn a","new_string":"fn d","start_line":1}])");
  EXPECT_EQ(out.text.rfind("not applied: a diagnostic guard is active, but tarn check could not "
                           "verify the tree (",
                           0),
            0u)
      << out.text;
  // Still the text from before the two reverted batches, so neither the rollbacks nor this refusal
  // changed the file.
  EXPECT_EQ(read(a), kept);
}

// Calls restore_files directly with the three states a file can be in: still as the batch wrote
// it, changed by someone else, or gone.
TEST(MultiEditToolTest, RestoreKeepsForeignChanges) {
  Harness h;
  const std::string a = h.put("a.txt", "new");
  const std::string b = h.put("b.txt", "theirs");
  std::vector<std::string> failures;
  run_in_loop([&]() -> async::Async<void> {
    // The second field is the text the batch wrote and the third the earlier text; swapping them
    // would turn the restore into a second write of the batch. No file gone.txt was created, so it
    // stands for one deleted after the write.
    std::vector<PreparedWrite> writes{
        {a, "new", "old", 1}, {b, "new", "old", 1}, {h.ws + "/gone.txt", "new", "old", 1}};
    auto restoring = restore_files(std::move(writes), std::nullopt);
    failures = co_await std::move(restoring);
  });
  // Only b.txt is returned: "theirs" is neither the written nor the earlier text, and overwriting
  // it would destroy another change. The missing file is created again with its earlier text and
  // counts as restored.
  EXPECT_EQ(failures, std::vector<std::string>{b});
  EXPECT_EQ(read(a), "old");
  EXPECT_EQ(read(b), "theirs");
  EXPECT_EQ(read(h.ws + "/gone.txt"), "old");
  // The note starts with a line break so that it can be appended directly to an answer's text.
  EXPECT_EQ(restore_note(failures),
            "\nWARNING: could not restore 1 file(s): " + b + " \u2014 inspect them manually.");
}

}  // namespace
}  // namespace agent_tool::multi_edit

/*
 * Drives the edit tool against real files in a temporary project, with a fake toolchain standing
 * in for the compiler and checker. Most cases build JSON arguments, run one call through a tool
 * set in an event loop, and compare the answer's text, brief and data with the bytes on disk and
 * the file state map. Calls within a test share the directory and the map, so later expectations
 * build on what earlier calls left behind. The concurrency cases start the tool's entry point
 * directly in a task group and use the fake's run log and control file to tell how far an edit has
 * come. Restoring is also tested on its own, by calling the restore and revert steps on prepared
 * files.
 */
#include "agent_tool/edit/edit.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_tool/tools.h"
#include "async/task_group.h"
#include "testing/fake_toolchain.h"

namespace agent_tool::edit {
namespace {

using agent_tool::internal::auto_check::testing::FakeToolchain;
using async::Async;
using testing_support::run_in_loop;

// Counts the scratch directories in /tmp that belong to this process. The pid in the prefix keeps
// parallel test processes out of the count, and the dot after it stops pid 12 from also matching
// the directories of pid 123.
int leftover_scratch_dirs() {
  const std::string mine = "halyard-parse-gate-." + std::to_string(::getpid()) + ".";
  int count = 0;
  DIR* dir = ::opendir("/tmp");
  while (dirent* entry = ::readdir(dir))
    count += std::string(entry->d_name).starts_with(mine) ? 1 : 0;
  ::closedir(dir);
  return count;
}

// A project with one package (pkg) and a file main.bdl in it, driven through the tool set.
class EditTool : public ::testing::Test {
 protected:
  agent_tool::internal::auto_check::testing::FakeToolchain fake;
  // One map serves every call of a test, so a state recorded by one edit is visible to the next. A
  // new fixture object per test means a new map per test.
  std::shared_ptr<FileStateMap> map = std::make_shared<FileStateMap>();
  // Taken when the fixture is built, before the test body runs. Comparing against this count
  // rather than zero keeps a directory left by an earlier test of the same process from failing
  // this one.
  int scratch_before = leftover_scratch_dirs();

  // The two manifests make pkg/ a package of a project. Edits below pkg/ therefore get a tarn
  // check line in their answers, while plain text files at the root, such as loose.txt, get none.
  void SetUp() override {
    fake.write("tarn.mod", "name = \"m\"\n");
    fake.write("pkg/tarn.pkg", "name = \"pkg\"\n");
  }
  // Runs after each test, so every case also proves that its scratch directories are gone,
  // including those whose edit was rejected or cancelled.
  void TearDown() override { EXPECT_EQ(leftover_scratch_dirs(), scratch_before); }

  std::string path(const std::string& rel) const { return fake.dir.path + "/" + rel; }
  // Reads in binary so that CR LF and odd bytes compare as they are on disk. A file that cannot be
  // opened gives an empty string, so the comparison in the test fails instead of throwing.
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Runs one edit call to its end and returns its output. The coroutine captures the arguments and
  // the output by reference, so it must finish before this method returns, which run_in_loop has
  // to ensure.
  ToolOutput call(Json arguments, std::optional<WriteScope> scope = std::nullopt) {
    ToolOutput output;
    run_in_loop([&]() -> Async<void> {
      Tools tools({definition(fake.dir.path, map, scope)});
      AgentToolCall call("edit", std::move(arguments));
      ToolAction action = co_await execute_tool_call(std::move(call), tools);
      // The action must hold an output, because the pointer is dereferenced without a test. Cases
      // that end in cancellation therefore call execute_with_workspace themselves.
      output = *action.if_output();
    });
    return output;
  }

  // Builds the arguments with the four required keys; optional ones such as end_line or the revert
  // thresholds go in through extra. The path stays relative to the project, while the answers name
  // the absolute path.
  static Json edit(const std::string& rel, const std::string& old_string,
                   const std::string& new_string, int64_t start_line,
                   std::initializer_list<x::json::Member> extra = {}) {
    x::json::Object object{{"path", rel},
                           {"old_string", old_string},
                           {"new_string", new_string},
                           {"start_line", start_line}};
    for (const auto& member : extra)
      object.set(member.key, member.value);
    return Json(std::move(object));
  }

  // Serialises the record, so the expected strings pin the order of the keys as well as their
  // values. The output must carry data.
  static std::string data(const ToolOutput& output) { return x::json::to_string(*output.data); }
};

TEST_F(EditTool, DefinitionDescriptionAndSchema) {
  const AgentToolDefinition tool = definition("/w", map);
  EXPECT_EQ(tool.name, "edit");
  EXPECT_TRUE(tool.program_callable);
  // All five flags must be off; a failure here does not tell which one was set.
  EXPECT_FALSE(tool.control || tool.concurrent || tool.self_serialized || tool.approval_gated ||
               tool.needs_image_input);
  // The description does not end in a newline, so 35 newlines mean 36 lines. Together with the
  // checks of its start and end, this catches a line added or dropped in the middle.
  EXPECT_EQ(std::count(tool.description.begin(), tool.description.end(), '\n'), 35);
  EXPECT_TRUE(tool.description.starts_with(
      "Replace the first exact text span at or after arguments.start_line in\n"));
  EXPECT_NE(tool.description.find("normalizes CRLF (`\\r\\n`) to LF"), std::string::npos);
  EXPECT_TRUE(tool.description.ends_with("fix what tarn check flags)."));
  const std::string schema = x::json::to_string(tool.parameters);
  EXPECT_TRUE(schema.starts_with(
      R"({"type":"object","properties":{"path":{"type":"string"},"old_string":{"type":"string"},)"
      R"("new_string":{"type":"string"},"start_line":{"type":"integer"},"end_line":{"type":"integer"},)"
      R"("revert_on_parse_errors":{"type":"boolean","description":"Syntax gate, on by default.)"));
  // Only four keys are required; the other five properties must stay optional.
  EXPECT_TRUE(schema.ends_with(R"(switch to that loop instead of applying.","examples":[true]}},)"
                               R"("required":["path","old_string","new_string","start_line"]})"));
  const auto& properties = tool.parameters.find("properties")->as_object().members();
  std::vector<std::string> keys;
  for (const auto& member : properties)
    keys.push_back(member.key);
  // The order is part of the expectation, and the two index lookups after it depend on it: index 6
  // is the error threshold and index 7 the warning threshold.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path", "old_string", "new_string", "start_line", "end_line",
                      "revert_on_parse_errors", "revert_if_error_delta_greater_or_equal",
                      "revert_if_warning_delta_greater_or_equal", "replace_all_preview"}));
  EXPECT_EQ(x::json::to_string(*properties[6].value.find("examples")), "[1]");
  EXPECT_EQ(x::json::to_string(*properties[7].value.find("examples")), "[0]");
}

// Each of these calls must be answered before anything is written or any tool is started, which
// the last two expectations confirm.
TEST_F(EditTool, EarlyErrorAnswers) {
  fake.write("notes.txt", "one\ntwo\nthree\n");
  const std::string p = path("notes.txt");
  // An array has no path to read, so the answer has no brief and the record holds the outcome
  // alone.
  ToolOutput out = call(Json::array({}));
  EXPECT_EQ(out.text, "error: edit requires object arguments");
  EXPECT_FALSE(out.brief);
  EXPECT_EQ(data(out), R"({"outcome":"error"})");

  out = call(edit("notes.txt", "two", "two", 2));
  EXPECT_EQ(out.text,
            "error editing " + p +
                ": old_string and new_string are identical\n\n─── file context "
                "───────────────────────────────\n```\n   1 | one\n > 2 | two\n > 3 | three\n > 4 "
                "| \n```\n\n(old_string matches new_string exactly — the file at that location "
                "may already contain this text; re-read the file and adjust the edit)");
  EXPECT_EQ(out.brief, "edit notes.txt");

  // The text "a" does not occur in the file, yet the answer is about replace_all, so this refusal
  // comes before the search.
  out = call(edit("notes.txt", "a", "b", 1, {{"replace_all", true}}));
  EXPECT_EQ(out.text, "error editing " + p +
                          ": replace_all=true is no longer supported; use replace_all_preview=true "
                          "to review every match as a multi_edit edits array, or multi_edit with "
                          "explicit line-anchored edits");
  EXPECT_EQ(call(edit("notes.txt", "", "", 1)).text,
            "error editing " + p + ": old_string and new_string are both empty");
  // An empty old_string stands for an insertion, which has no matches to list, so it cannot be
  // combined with a preview.
  EXPECT_EQ(call(edit("notes.txt", "", "x", 1, {{"replace_all_preview", true}})).text,
            "error editing " + p +
                ": replace_all_preview requires a non-empty old_string (an insertion has no match "
                "sites to preview)");

  out = call(edit("notes.txt", "two", "2", 1, {{"end_line", 1}}));
  EXPECT_TRUE(out.text.starts_with("error editing " + p +
                                   ": old_string not found in line range 1-1\n\n─── file context"))
      << out.text;
  EXPECT_EQ(data(out), R"({"outcome":"not_found","path":")" + p + R"("})");

  // A missing file answers with the read error, also when the strings are identical.
  out = call(edit("missing.txt", "x", "x", 1));
  EXPECT_TRUE(out.text.starts_with("error editing " + path("missing.txt") + ": edit failed: "))
      << out.text;
  // The byte 0xff can never begin a UTF-8 sequence, so decoding fails at byte 0 and the edit is
  // refused before any search.
  fake.write("bad.txt", "\xff\xfe");
  EXPECT_EQ(call(edit("bad.txt", "a", "b", 1)).text,
            "error editing " + path("bad.txt") + ": edit failed: invalid UTF-8 at byte 0");
  EXPECT_EQ(read("notes.txt"), "one\ntwo\nthree\n");
  EXPECT_TRUE(fake.runs().empty());
}

TEST_F(EditTool, AppendInsertReplace) {
  fake.write("a.txt", "one\ntwo\n");
  const std::string p = path("a.txt");
  struct Case {
    Json arguments;
    std::string text;
    std::string brief;
    std::string content;
    // The range reported in the data record, counted in the new content. The deletion of "x" still
    // reports 2 to 2, the place where the text was, though no new line stands there.
    std::string lines;
  } cases[] = {
      {edit("a.txt", "", "three\n", 999999), "ok: appended line 3 at end of file in " + p,
       "edited a.txt:3 (append)", "one\ntwo\nthree\n", R"({"start":3,"end":3})"},
      {edit("a.txt", "", "x\ny\n", 2), "ok: inserted lines 2-3 in " + p,
       "edited a.txt:2-3 (insert)", "one\nx\ny\ntwo\nthree\n", R"({"start":2,"end":3})"},
      {edit("a.txt", "two", "TWO", 3), "ok: replaced 1 occurrence(s) at line 4 in " + p,
       "edited a.txt:4 (1×)", "one\nx\ny\nTWO\nthree\n", R"({"start":4,"end":4})"},
      {edit("a.txt", "x\n", "", 1), "ok: replaced 1 occurrence(s) at line 2 in " + p,
       "edited a.txt:2 (1×)", "one\ny\nTWO\nthree\n", R"({"start":2,"end":2})"},
  };
  for (const Case& c : cases) {
    const ToolOutput out = call(c.arguments);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.brief, c.brief);
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(read("a.txt"), c.content);
    EXPECT_EQ(data(out), R"({"outcome":"applied","path":")" + p + R"(","lines":)" + c.lines + "}");
  }
  // Applied edits must leave the file recorded as modified under its absolute path.
  EXPECT_EQ(map->get(p), FileState::Modified);
  // Appending to a last line without LF joins it; an empty file appends at line 1.
  fake.write("b.txt", "solo");
  EXPECT_EQ(call(edit("b.txt", "", "+", 7)).text,
            "ok: appended line 1 at end of file in " + path("b.txt"));
  EXPECT_EQ(read("b.txt"), "solo+");
  fake.write("c.txt", "");
  EXPECT_EQ(call(edit("c.txt", "", "z\n", 1)).text,
            "ok: appended line 1 at end of file in " + path("c.txt"));
  // old_string on lines 3 and 9: start_line 5 takes the one on line 9.
  fake.write("d.txt", "a\nb\nk\nd\ne\nf\ng\nh\nk\n");
  EXPECT_EQ(call(edit("d.txt", "k", "K", 5)).text,
            "ok: replaced 1 occurrence(s) at line 9 in " + path("d.txt"));
}

TEST_F(EditTool, CrLfAndQuoteNormalisedMatches) {
  fake.write("w.txt", "alpha\r\nbeta\r\ngamma\r\n");
  // An LF in old_string also matches a CR LF in the file. The replacement is written as given, so
  // the two replaced lines now end in LF while the untouched gamma line keeps its CR LF.
  ToolOutput out = call(edit("w.txt", "alpha\nbeta\n", "A\nB\n", 1));
  EXPECT_EQ(out.text, "ok: replaced 1 occurrence(s) at line 1 in " + path("w.txt"));
  EXPECT_EQ(read("w.txt"), "A\nB\ngamma\r\n");
  // The file now mixes both line endings. The match stops at the end of "gamma", before its CR LF,
  // so that ending survives after "C".
  EXPECT_EQ(call(edit("w.txt", "B\ngamma", "C", 1)).text,
            "ok: replaced 1 occurrence(s) at line 2 in " + path("w.txt"));
  EXPECT_EQ(read("w.txt"), "A\nC\r\n");

  fake.write("q.txt", "say “hi” and ‘bye’\nsay \"hi\"\n");
  out = call(edit("q.txt", "say \"hi\" and 'bye'", "said", 1));
  EXPECT_EQ(out.text, "ok: replaced 1 occurrence(s) at line 1 in " + path("q.txt") +
                          " (quote-normalized match)");
  EXPECT_EQ(read("q.txt"), "said\nsay \"hi\"\n");
  // An exact match anywhere in the region wins over the normalised one.
  fake.write("r.txt", "“x”\n\"x\"\n");
  EXPECT_EQ(call(edit("r.txt", "\"x\"", "y", 1)).text,
            "ok: replaced 1 occurrence(s) at line 2 in " + path("r.txt"));
}

TEST_F(EditTool, PostWriteReportOfAnUnguardedEdit) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  // The fake checker reports what the //! markers in the source say. The marker starts at column
  // 11, after nine characters of code and a space, and is 18 characters long, so the range ends at
  // column 29, which is exclusive.
  ToolOutput out = call(edit("pkg/main.bdl", "fn a() {}", "fn a() {} //! warning unused", 1));
  EXPECT_EQ(out.text, "ok: replaced 1 occurrence(s) at line 1 in " + path("pkg/main.bdl") +
                          "\ntarn check: ok — 0 errors, 1 warning(s)\nfirst warning: " +
                          "pkg/main.bdl:1:11-1:29: unused");
  const Json record = *out.data;
  // The 32 characters compared end right after the warning_count key. They pin the error count and
  // the key order, while the text above pins the number of warnings.
  EXPECT_EQ(x::json::to_string(*record.find("check")).substr(0, 32),
            R"({"error_count":0,"warning_count")");

  out = call(edit("pkg/main.bdl", "", "//! error 2001 broken\n", 99));
  EXPECT_TRUE(
      out.text.ends_with("\ntarn check: 1 error(s), 1 warning(s)\npkg/main.bdl:2:1-2:22: "
                         "broken"))
      << out.text;
  EXPECT_FALSE(out.is_error);
  // No project: kept without a note; the checker is gone: the reason follows "tarn check: ".
  fake.write("loose.txt", "x\n");
  EXPECT_EQ(call(edit("loose.txt", "x", "y", 1)).text,
            "ok: replaced 1 occurrence(s) at line 1 in " + path("loose.txt"));
  fake.remove_from_path();
  // The first 14 characters are exactly the error prefix. Equal strings are refused the same way
  // when the checker is gone.
  EXPECT_EQ(call(edit("pkg/main.bdl", "fn", "fn", 1, {{"end_line", 1}})).text.substr(0, 14),
            "error editing ");
  // Without a threshold a checker that cannot run only adds a note to the answer; the guarded case
  // in the next test refuses instead.
  out = call(edit("pkg/main.bdl", "fn a", "fn b", 1));
  EXPECT_TRUE(out.text.ends_with("\ntarn check: failed to run")) << out.text;
}

// A threshold needs an error count from before the edit to compare with. When the checker cannot
// supply that baseline, the edit must stop before the write, leaving both the file and the map as
// they were.
TEST_F(EditTool, UnverifiedBaselineLeavesTheFile) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  const std::string p = path("pkg/main.bdl");
  fake.remove_from_path();
  ToolOutput out =
      call(edit("pkg/main.bdl", "a", "b", 1, {{"revert_if_error_delta_greater_or_equal", 1}}));
  EXPECT_EQ(out.text,
            "not applied: a diagnostic guard was requested, but tarn check could not verify the "
            "tree (failed to run); " +
                p + " was NOT modified");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(data(out), R"({"outcome":"unverified","path":")" + p +
                           R"(","lines":{"start":1,"end":1},"reason":"failed to run"})");
  EXPECT_EQ(read("pkg/main.bdl"), "fn a() {}\n");
  EXPECT_FALSE(map->get(p));
}

TEST_F(EditTool, ParseGateRefusesWithTheWouldBeExcerpt) {
  fake.write("pkg/main.bdl", "fn a() {\n}\n");
  const std::string p = path("pkg/main.bdl");
  // The marker makes the fake compiler report one parse error for the would-be content. The
  // excerpt in the answer comes from that content, since the file on disk never receives it.
  ToolOutput out = call(edit("pkg/main.bdl", "}", "} //! parse oops", 2));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.brief, "edit rejected (1 parse error(s))");
  EXPECT_TRUE(out.text.starts_with("rejected: the edit would introduce 1 new parse error(s) in " +
                                   p +
                                   ", so the file was NOT modified.\nfirst 1 parse error(s), "
                                   "excerpted from the WOULD-BE content (not what is on disk):\n"))
      << out.text;
  EXPECT_TRUE(out.text.ends_with(
      "\nre-issue the edit with a corrected new_string (check delimiters against the excerpt "
      "above).\n(To intentionally produce content that does not parse, e.g. a fixture, pass "
      "revert_on_parse_errors=false.)"));
  EXPECT_TRUE(data(out).starts_with(R"({"outcome":"rejected","path":")" + p +
                                    R"(","introduced":1,"parse_errors":[{"loc":")"));
  EXPECT_EQ(read("pkg/main.bdl"), "fn a() {\n}\n");
  // With the gate off the same edit is written.
  out = call(edit("pkg/main.bdl", "}", "} //! parse oops", 2, {{"revert_on_parse_errors", false}}));
  // This leaves a file with one parse error on disk, which the next call relies on.
  EXPECT_FALSE(out.is_error) << out.text;
  // Three new errors on a file that has one: the note and the long advice.
  out = call(edit("pkg/main.bdl", "fn a() {\n", "fn a() {\n}}}\n", 1));
  // Only new errors count against the edit. The would-be text has one opening and four closing
  // braces, three too many, and the error already marked in the file is named in the note instead
  // of being added to the three.
  EXPECT_TRUE(out.text.starts_with("rejected: the edit would introduce 3 new parse error(s) in " +
                                   p +
                                   ", so the file was NOT modified. (the file already has 1 "
                                   "parse error(s);"))
      << out.text;
  EXPECT_NE(out.text.find("\n3 new parse errors usually means"), std::string::npos);
}

TEST_F(EditTool, GuardedRevertWithComparability) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  const std::string p = path("pkg/main.bdl");
  // The file goes from no errors to one, so the change of 1 reaches the threshold of 1 and the old
  // content is put back.
  ToolOutput out = call(edit("pkg/main.bdl", "fn a() {}", "fn a() {} //! error 2001 broken", 1,
                             {{"revert_if_error_delta_greater_or_equal", 1}}));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.brief, "edit main.bdl (reverted)");
  EXPECT_TRUE(out.text.starts_with(
      "reverted: the error count changed by 1 (>= revert_if_error_delta_greater_or_equal=1), so " +
      p +
      " was restored to its pre-edit content.\nerror: pkg/main.bdl:1:11-1:32: "
      "broken\ncomparability: "))
      << out.text;
  EXPECT_EQ(read("pkg/main.bdl"), "fn a() {}\n");
  // The content on disk is the old one again, so a reverted edit must not be recorded as a
  // modification.
  EXPECT_FALSE(map->get(p));
  const x::json::Object& record = out.data->as_object();
  // Only the first keys and the last three are pinned by position, which leaves room for the
  // comparability keys to change without breaking the test.
  std::vector<std::string> keys;
  for (const auto& member : record.members())
    keys.push_back(member.key);
  EXPECT_EQ(keys.front(), "outcome");
  EXPECT_EQ(keys[3], "check");
  EXPECT_EQ(keys[4], "baseline");
  EXPECT_EQ(keys.back(), "restore_failed");
  EXPECT_EQ(keys[keys.size() - 2], "introduced");
  EXPECT_EQ(keys[keys.size() - 3], "reason");
  // At least twelve keys: five at the front and three at the end are accounted for, so four or
  // more must lie between them.
  EXPECT_GT(keys.size(), 11u);  // the comparability feedback keys sit between
  EXPECT_EQ(x::json::to_string(*record.find("reason")), R"("error_delta")");
  EXPECT_EQ(x::json::to_string(*record.find("restore_failed")), "false");

  // Below the threshold the edit stays and is recorded only now.
  out = call(edit("pkg/main.bdl", "fn a() {}", "fn b() {}", 1,
                  {{"revert_if_error_delta_greater_or_equal", 1}}));
  // The rename adds no error, and a change of 0 is below the threshold of 1, so the edit is kept.
  EXPECT_EQ(out.text, "ok: replaced 1 occurrence(s) at line 1 in " + p +
                          "\ntarn check: ok — 0 errors, 0 warning(s)");
  EXPECT_EQ(map->get(p), FileState::Modified);
  EXPECT_TRUE(data(out).ends_with(
      R"("baseline":{"error_count":0,"warning_count":0},"introduced_count":{"errors":0,"warnings":0},)"
      R"("removed_count":{"errors":0,"warnings":0},"reach_caveat":false})"));
}

TEST_F(EditTool, WriteScopeRefusals) {
  fake.write("inside/a.txt", "x\n");
  fake.write("outside.txt", "x\n");
  std::optional<WriteScope> scope;
  // Creating a scope is asynchronous, so it happens in a loop run of its own before the calls that
  // use it. std::get throws if create returned its other alternative, which fails the test here
  // instead of running it without a scope.
  run_in_loop([&]() -> Async<void> {
    std::string root = path("inside");
    auto made = co_await WriteScope::create(std::move(root));
    scope = std::get<WriteScope>(std::move(made));
  });
  // The unsupported replace_all is passed on purpose: the answer must be the scope refusal, which
  // shows that the scope is asked before that argument is rejected.
  ToolOutput out = call(edit("outside.txt", "x", "y", 1, {{"replace_all", true}}), scope);
  EXPECT_TRUE(out.text.starts_with("error editing " + path("outside.txt") + ": write blocked: "))
      << out.text;
  // A preview never asks the scope.
  out = call(edit("outside.txt", "x", "y", 1, {{"replace_all_preview", true}}), scope);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(call(edit("inside/a.txt", "x", "y", 1), scope).text,
            "ok: replaced 1 occurrence(s) at line 1 in " + path("inside/a.txt"));
}

// Calls restore_content on prepared files: no value means the old content was restored, and a
// string gives the reason it was not. The file starts as "new", the state a finished edit would
// leave.
TEST_F(EditTool, RestoreRefusals) {
  fake.write("f.txt", "new\n");
  fake.write("real.txt", "new\n");
  const std::string p = path("f.txt");
  std::vector<std::optional<std::string>> results;
  run_in_loop([&]() -> Async<void> {
    // Each call is awaited before the next one, because the state it leaves on disk is the setup
    // of the following step and results are checked by index.
    auto restore = [&](std::string target) -> Async<void> {
      std::string old_content = "old\n";
      std::string new_content = "new\n";
      results.push_back(co_await restore_content(std::move(target), std::move(old_content),
                                                 std::move(new_content), std::nullopt));
    };
    co_await restore(p);  // untouched since the edit: restored
    co_await restore(p);  // now holds "old\n": another writer's text stays
    ::unlink(p.c_str());
    co_await restore(p);
    ::symlink(path("real.txt").c_str(), p.c_str());
    // The link leads to a file that holds exactly the expected "new" text, so comparing content
    // alone would let the restore through and overwrite real.txt. The link itself has to be
    // noticed.
    co_await restore(p);
    // The temporary stream closes at the end of the statement, so the byte is on disk before the
    // restore reads it. 0xc3 opens a two-byte sequence that never completes, hence the error at
    // byte 0.
    std::ofstream(p + ".bin") << "\xc3";
    std::string bad = p + ".bin";
    co_await restore(std::move(bad));
  });
  ASSERT_EQ(results.size(), 5u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(
      results[1],
      "the file changed after the edit was written (another writer?), so it was left as it is");
  EXPECT_TRUE(results[2]->starts_with("cannot read the file to verify it before restoring: "));
  EXPECT_EQ(results[3],
            "the file was replaced by a link after the edit was written, so it was left as it is");
  EXPECT_EQ(results[4],
            "cannot read the file to verify it before restoring: invalid UTF-8 at byte 0");
  EXPECT_EQ(read("real.txt"), "new\n");

  // The reverted answer when the restore is refused.
  fake.write("g.txt", "someone else\n");
  ToolOutput out;
  run_in_loop([&]() -> Async<void> {
    std::string target = path("g.txt");
    std::string named = target;
    std::string old_content = "old\n";
    std::string new_content = "new\n";
    std::string brief = "edit g.txt";
    // These members follow the outcome, path and lines in the record in the order given here, and
    // restore_failed comes after them.
    x::json::Object extra{{"reason", "unverified"}, {"check", nullptr}};
    std::string reason = "tarn check could not verify the tree after the edit (timed out)";
    std::string detail;
    ToolAction action = co_await revert_edit(
        std::move(named), std::move(target), std::move(old_content), std::move(new_content), {1, 1},
        std::move(brief), std::move(extra), std::move(reason), std::move(detail), std::nullopt);
    out = *action.if_output();
  });
  EXPECT_EQ(out.text,
            "reverted: tarn check could not verify the tree after the edit (timed out), "
            "but " +
                path("g.txt") +
                " could NOT be restored (the file changed after the edit was written "
                "(another writer?), so it was left as it is); inspect it manually.");
  // The outcome stays "reverted" even though the old content is not back, so a caller must read
  // restore_failed to learn what is really on disk.
  EXPECT_EQ(
      data(out),
      R"({"outcome":"reverted","path":")" + path("g.txt") +
          R"(","lines":{"start":1,"end":1},"reason":"unverified","check":null,"restore_failed":true})");
  EXPECT_EQ(read("g.txt"), "someone else\n");
}

// Makes the next `tarn check` wait until release(name) creates the file `name`. The fake reads
// its control file before it logs the run, so once the run is in the log a test can change the
// behaviour of the runs after it.
static void hold_checks(const FakeToolchain& fake, const std::string& name) {
  // Replaces the whole control file, so only the latest setting applies to the runs that start
  // afterwards.
  fake.write(".fake_toolchain.json",
             R"({"check": {"wait_file": ")" + fake.dir.path + "/" + name + "\"}}");
}
static void release(const FakeToolchain& fake, const std::string& name) {
  // The file stays once created, so a later check waiting on the same name would not be held. A
  // test that holds two checks needs two names.
  fake.write(name, "");
}

// The number of logged runs tells where the edit stands: the second run is the baseline check and
// the third is the check after the write. Cancelling during the third must bring the old content
// back.
TEST_F(EditTool, CancelledGuardedEditRestoresAndLeavesNoScratch) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  hold_checks(fake, ".baseline");
  bool cancelled = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      async::Task<void> editing = group.spawn([&]() -> Async<void> {
        // The cancellation is noted and thrown on, so that the task still ends as cancelled for
        // its group.
        try {
          std::string root = fake.dir.path;
          Json arguments = edit("pkg/main.bdl", "fn a() {}", "fn b() {}", 1,
                                {{"revert_if_error_delta_greater_or_equal", 1}});
          co_await execute_with_workspace(std::move(root), map, std::move(arguments), std::nullopt);
        } catch (const async::Cancelled&) {
          cancelled = true;
          throw;
        }
      });
      // Once the baseline check is running, every later check hangs; cancel during it.
      while (fake.runs().size() < 2)
        co_await async::sleep(20);
      // Must come before the release. The running baseline check has already read its settings, so
      // only later ones hang. In the other order the post-write check could start with the old
      // settings, find its wait file present and finish, leaving nothing to cancel.
      fake.write(".fake_toolchain.json", R"({"check": {"hang": true}})");
      release(fake, ".baseline");
      // Waiting for the new content proves that there is something to restore. It does not prove
      // that the check has started, which is why the run count is awaited as well.
      while (read("pkg/main.bdl") != "fn b() {}\n")
        co_await async::sleep(20);
      // Once the post-write check has started (and hangs), however long that takes.
      while (fake.runs().size() < 3)
        co_await async::sleep(20);
      editing.cancel();
    });
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(read("pkg/main.bdl"), "fn a() {}\n");
  // The guarded edit is recorded only after it is accepted, so a cancelled one leaves no entry.
  EXPECT_FALSE(map->get(path("pkg/main.bdl")));
}

TEST_F(EditTool, AnotherWriterDuringThePostWriteCheck) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  const std::string p = path("pkg/main.bdl");
  hold_checks(fake, ".baseline");
  ToolOutput out;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      group.spawn_bg([&]() -> Async<void> {
        std::string root = fake.dir.path;
        Json arguments = edit("pkg/main.bdl", "fn a() {}", "fn b() {}", 1,
                              {{"revert_if_warning_delta_greater_or_equal", 1}});
        ToolAction action = co_await execute_with_workspace(std::move(root), map,
                                                            std::move(arguments), std::nullopt);
        out = *action.if_output();
      });
      // The post-write check is held while another writer changes the file.
      while (fake.runs().size() < 2)
        co_await async::sleep(20);
      // The next check gets a new file to wait for before the baseline is released; the old name
      // would no longer hold it once created.
      hold_checks(fake, ".after");
      release(fake, ".baseline");
      while (fake.runs().size() < 3)
        co_await async::sleep(20);
      // Confirms that the edit was written before the other writer's text replaces it. The
      // overwrite happens while the check is held, so it falls between the edit's write and the
      // end of its check.
      EXPECT_EQ(read("pkg/main.bdl"), "fn b() {}\n");
      fake.write("pkg/main.bdl", "fn other() {}\n");
      release(fake, ".after");
    });
  });
  // The check may have seen either content, so its counts cannot be put down to the edit. The edit
  // is neither accepted nor reverted, since a restore would destroy the other writer's text.
  EXPECT_EQ(out.text, "unverified: " + p +
                          " changed during the post-write check (another writer?), so the edit's "
                          "effect is unknown; the file was left as it is — re-read it and retry");
  EXPECT_EQ(out.brief, "edit main.bdl (unverified)");
  // restore_failed is false although the old content is not back: the file was left alone on
  // purpose.
  const std::string tail =
      "\"reason\":\"changed during the post-write check (another "
      "writer?)\",\"restore_failed\":false}";
  EXPECT_TRUE(data(out).ends_with(tail)) << data(out);
  EXPECT_EQ(read("pkg/main.bdl"), "fn other() {}\n");
  EXPECT_FALSE(map->get(p));
}

TEST_F(EditTool, CancelledDuringTheGateLeavesNoScratch) {
  fake.write("pkg/main.bdl", "fn a() {}\n");
  bool cancelled = false;
  run_in_loop([&]() -> Async<void> {
    co_await async::with_task_group<void>([&](async::TaskGroup<void>& group) -> Async<void> {
      async::Task<void> editing = group.spawn([&]() -> Async<void> {
        try {
          std::string root = fake.dir.path;
          // The inserted text itself tells the fake tarnc to hang. Only the gate that compiles
          // this would-be content is held, and no control file is needed.
          Json arguments = edit("pkg/main.bdl", "", "//! tarnc {\"hang\": true}\n", 1);
          co_await execute_with_workspace(std::move(root), map, std::move(arguments), std::nullopt);
        } catch (const async::Cancelled&) {
          cancelled = true;
          throw;
        }
      });
      // Cancelled once the gate's tarnc has started (and hangs), however long that takes.
      auto gate_started = [&] {
        // Looks for a run of tarnc by name instead of counting runs, so a run of another tool
        // cannot end the wait too early.
        for (const Json& run : fake.runs()) {
          if (run.at("argv").as_array()[0].as_string() == "tarnc") return true;
        }
        return false;
      };
      while (!gate_started())
        co_await async::sleep(20);
      editing.cancel();
    });
  });
  EXPECT_TRUE(cancelled);
  // The gate comes before the write, so nothing needs restoring here; the scratch directory count
  // in TearDown covers the rest of the cleanup.
  EXPECT_EQ(read("pkg/main.bdl"), "fn a() {}\n");
}

TEST_F(EditTool, ReplaceAllPreview) {
  std::string text;
  for (int line = 1; line <= 40; ++line)
    text += line == 12 ? "aa x aa y aa\n" : line == 40 ? "last aa\n" : "line\n";
  fake.write("p.txt", text);
  const std::string p = path("p.txt");
  ToolOutput out = call(edit("p.txt", "aa", "b", 1, {{"replace_all_preview", true}}));
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.brief, "edit preview p.txt (2 site(s))");
  EXPECT_EQ(data(out),
            R"({"outcome":"preview","path":")" + p + R"(","matches":4,"sites":2,"more":false})");
  EXPECT_TRUE(out.text.starts_with("preview: 4 match(es) at 2 site(s) for old_string in " + p +
                                   " (file NOT modified)\n\nline 12 (3 matches — the entry below "
                                   "replaces the WHOLE line with all of them applied; edit its "
                                   "new_string to change fewer):\n  10 | line\n  11 | line\n> 12 | "
                                   "aa x aa y aa\n  13 | line\n  14 | line\n\nline 40:\n  38 | "
                                   "line\n  39 | line\n> 40 | last aa\n"))
      << out.text;
  EXPECT_NE(out.text.find("[\n  {\"file\":\"p.txt\",\"old_string\":\"aa x aa y aa\",\"new_string\":"
                          "\"b x b y b\",\"start_line\":12},\n  {\"file\":\"p.txt\",\"old_string\":"
                          "\"aa\",\"new_string\":\"b\",\"start_line\":40}\n]\n"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(read("p.txt"), text);

  // 41 sites: the first 40 and "more".
  std::string many;
  // One line more than the 40 sites shown. The matches are counted only for those sites, so both
  // numbers read 40 and "more" tells that the list is cut.
  for (int line = 1; line <= 41; ++line)
    many += "k\n";
  fake.write("m.txt", many);
  out = call(edit("m.txt", "k", "K", 1, {{"replace_all_preview", true}}));
  EXPECT_TRUE(
      out.text.starts_with("preview: showing the first 40 match site(s) for old_string in " +
                           path("m.txt") + " (file NOT modified) — more sites exist;"));
  EXPECT_TRUE(data(out).ends_with(R"("matches":40,"sites":40,"more":true})"));
  // No match: not found with the range detail only.
  EXPECT_EQ(
      call(edit("m.txt", "zz", "y", 2, {{"replace_all_preview", true}, {"end_line", 3}})).text,
      "error editing " + path("m.txt") + ": old_string not found in line range 2-3");
  // Matches never overlap; a CR before an LF in old_string finds nothing in a CR LF file.
  fake.write("o.txt", "aaaa\r\n");
  // In "aaaa" the search for "aa" goes on after each match, so it finds offsets 0 and 2 but not 1:
  // two matches, not three.
  EXPECT_TRUE(call(edit("o.txt", "aa", "b", 1, {{"replace_all_preview", true}}))
                  .text.starts_with("preview: 2 match(es) at 1 site(s)"));
  EXPECT_EQ(call(edit("o.txt", "a\r\n", "b", 1, {{"replace_all_preview", true}}))
                .data->find("outcome")
                ->as_string(),
            "not_found");
}

// The line is 4990 characters plus two matches of two, 4994 in all. Having two matches it would
// need a whole-line entry, which is too large, so a note takes its place.
TEST_F(EditTool, PreviewWholeLineLimit) {
  const std::string line(4990, 'x');
  fake.write("l.txt", "aa" + line + "aa\n");
  ToolOutput out = call(edit("l.txt", "aa", "b", 1, {{"replace_all_preview", true}}));
  EXPECT_NE(out.text.find("line 1 (2 matches — no entry emitted; see the note below):"),
            std::string::npos);
  EXPECT_NE(out.text.find("\nnote: line 1: 2 matches, but the whole-line entry would be too large "
                          "to emit (line 4994 chars, combined replacement ≈ 4994) — narrow"),
            std::string::npos);
  // The list of edits is still printed, but empty, because the only site gave no entry.
  EXPECT_NE(out.text.find("[\n]\n"), std::string::npos);
  // The listed line is cut as well: "aa" and 198 further characters make 200 before the ellipsis,
  // so an earlier cut would fail here.
  EXPECT_NE(out.text.find(std::string(198, 'x') + "…"), std::string::npos);
}

}  // namespace
}  // namespace agent_tool::edit

/*
 * Checks how a worker's input is decoded, how the task text is worded, how a submitted report is
 * judged, and what the report schema and system prompt say. Input cases start from one valid JSON
 * text and change a single key, so a refusal can be traced to that key. Expected messages are
 * mostly compared in full, so rewording one means changing it here too. run_child is not called,
 * and paths such as /w serve only as text to decode and print.
 */
#include "agent_worker/worker.h"

#include <gtest/gtest.h>

namespace {

using namespace agent_worker;
using x::json::Json;

// Returns the valid input with `replace_key` set to `value`, which is JSON text and not a plain
// string: "3" gives a number and "\"w\"" gives a string. An empty `value` removes the key, so an
// empty JSON string has to be passed as two quote characters.
std::string full_input(const std::string& replace_key = "", const std::string& value = "") {
  Json input = x::json::parse(
      R"({"task":"fix it","context":"ctx","worker_root":"/w","worker_admin_dir":"/a",)"
      R"("deny_roots":["/r/.git"],"allowed_paths":["src/","docs/a.md"],"base_oid":"abc"})");
  if (!replace_key.empty()) {
    if (value.empty()) {
      input.if_object()->erase(replace_key);
    } else {
      // Assigning also adds a key the base lacks, which is how the kept_index and submodule_paths
      // cases get theirs.
      input[replace_key] = x::json::parse(value);
    }
  }
  return x::json::to_string(input);
}

// Pins the first problem reported for each bad input. The input holding only a task lacks every
// other required field, yet worker_root is the one named, so it is checked ahead of the rest. A
// bare JSON string is reported as a missing task.
TEST(WorkerInput, ChecksInOrder) {
  struct Case {
    std::string input;
    std::string problem;  // "" when accepted
  };
  // A context of the wrong type is accepted, unlike the other fields. An empty submodule_paths is
  // fine while an empty deny_roots is not. "lib/../.." is refused because its first ".." returns
  // to the worktree and the second leaves it; "lib//x" has an empty component.
  const Case cases[] = {
      {full_input(), ""},
      {R"({"task":"t"})", "worker input requires an absolute `worker_root`"},
      {R"("t")", "worker input requires a non-empty `task`"},
      {full_input("task", R"("  ")"), "worker input requires a non-empty `task`"},
      {full_input("worker_root", R"("w")"), "worker input requires an absolute `worker_root`"},
      {full_input("worker_admin_dir", R"(3)"),
       "worker input requires an absolute `worker_admin_dir`"},
      {full_input("base_oid", R"(" ")"), "worker input requires a non-empty `base_oid`"},
      {full_input("deny_roots", R"([])"), "worker input requires a non-empty `deny_roots` array"},
      {full_input("deny_roots", R"(["/a","b"])"), "worker input deny_roots must be absolute paths"},
      {full_input("allowed_paths", R"(["src"," "])"),
       "worker input allowed_paths must be non-empty strings"},
      {full_input("allowed_paths", R"("src")"),
       "worker input requires a non-empty `allowed_paths` array"},
      {full_input("context", R"(7)"), ""},
      {full_input("kept_index", R"("/r/.git/halyard/indexes/w--n/index")"), ""},
      {full_input("kept_index", R"("index")"), "worker input kept_index must be an absolute path"},
      {full_input("submodule_paths", R"(["lib","vendor/deep/lib"])"), ""},
      {full_input("submodule_paths", R"([])"), ""},
      {full_input("submodule_paths", R"("lib")"), "worker input submodule_paths must be an array"},
      {full_input("submodule_paths", R"(["lib","/etc"])"),
       "worker input submodule_paths must be paths inside the worktree"},
      {full_input("submodule_paths", R"(["lib/../.."])"),
       "worker input submodule_paths must be paths inside the worktree"},
      {full_input("submodule_paths", R"(["lib//x"])"),
       "worker input submodule_paths must be paths inside the worktree"},
      {full_input("submodule_paths", R"([""])"),
       "worker input submodule_paths must be paths inside the worktree"},
  };
  for (const Case& c : cases) {
    auto parsed = WorkerInput::parse(x::json::parse(c.input));
    if (c.problem.empty()) {
      EXPECT_TRUE(std::holds_alternative<WorkerInput>(parsed)) << c.input;
    } else {
      // ASSERT leaves the test here, since the std::get below would throw if the input had been
      // accepted.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.input;
      EXPECT_EQ(std::get<std::string>(parsed), c.problem) << c.input;
    }
  }
}

TEST(WorkerTask, Pieces) {
  // A blank context and one that is not a string both leave the context section out, so the same
  // full text is expected for both.
  for (const char* context : {R"("   ")", "7"}) {
    auto input =
        std::get<WorkerInput>(WorkerInput::parse(x::json::parse(full_input("context", context))));
    EXPECT_EQ(
        worker_task(input),
        "Your assigned slice of work:\n\nfix it\n\nYour worktree (your whole writable world): "
        "/w\nAllowed paths (relative to the worktree; the file tools enforce these):\n- "
        "src/\n- docs/a.md\n\nYou forked from commit abc. Do not commit — the harness "
        "commits and merges validated changes after you submit_result.\n");
  }
  // With a usable context, its section must fall between the task and the worktree line.
  auto input = std::get<WorkerInput>(WorkerInput::parse(x::json::parse(full_input())));
  EXPECT_NE(worker_task(input).find("fix it\n\nContext from the delegating agent:\nctx\n\nYour "
                                    "worktree"),
            std::string::npos);
}

// Runs submissions through decoding and then validation. A decode failure yields one problem,
// while validation gathers several in a fixed order.
TEST(WorkerReport, SubmissionProblems) {
  // The cases append the rest of the decode error, including its two closing parentheses.
  const std::string prefix = "invalid worker report JSON: JsonDecodeError((";
  // As long as report_text_limit allows, so the second case sits exactly on the limit for both
  // texts.
  const std::string a4000(4000, 'a');
  struct Case {
    std::string input;
    std::vector<std::string> problems;
  };
  // The status is case-sensitive, so "Done" is refused. The 4001 spaces give two problems: a blank
  // text counts as empty, but its length is still measured with the blanks, one over 4000.
  const Case cases[] = {
      {R"({"schema_version":1,"status":"partial","summary":"s","verification":"v"})", {}},
      {R"({"schema_version":1,"status":"done","summary":")" + a4000 + R"(","verification":")" +
           a4000 + R"("})",
       {}},
      {R"({"schema_version":1,"status":"Done","summary":"s","verification":"v"})",
       {"status must be done, partial, or failed — got Done"}},
      {R"({"schema_version":2,"status":"done","summary":"","verification":""})",
       {"schema_version must be 1, got 2", "summary must not be empty",
        "verification must not be empty — name the commands you ran and their outcomes"}},
      {R"({"schema_version":1,"summary":"s","verification":"v"})",
       {prefix + ", Missing field status))"}},
      {R"([])", {prefix + ", Expected object to deserialize WorkerReport))"}},
      {R"({"schema_version":1,"status":"done","summary":")" + std::string(4001, ' ') +
           R"(","verification":"v"})",
       {"summary must not be empty", "summary exceeds 4000 chars (4001); tighten it"}},
  };
  for (const Case& c : cases) {
    agent_kind::Accepted<WorkerReport> result = parse_submission(x::json::parse(c.input));
    if (c.problems.empty()) {
      EXPECT_TRUE(std::holds_alternative<WorkerReport>(result)) << c.input;
    } else {
      ASSERT_TRUE(std::holds_alternative<agent_kind::Problems>(result)) << c.input;
      // Compares the whole list, so an extra, missing or reordered problem fails.
      EXPECT_EQ(std::get<agent_kind::Problems>(result), c.problems) << c.input;
    }
  }
  auto joined = WorkerReport::parse_validated(
      x::json::parse(R"({"schema_version":2,"status":"x","summary":"s","verification":"v"})"));
  EXPECT_EQ(std::get<std::string>(joined),
            "schema_version must be 1, got 2; status must be done, partial, or failed — got x");
  // The keys arrive in reverse order, to show that to_json writes its own fixed order whatever the
  // input had.
  auto good = WorkerReport::parse_validated(
      x::json::parse(R"({"verification":"v","summary":"s","status":"done","schema_version":1})"));
  EXPECT_EQ(x::json::to_string(std::get<WorkerReport>(good).to_json()),
            R"({"schema_version":1,"status":"done","summary":"s","verification":"v"})");
}

TEST(WorkerTool, SchemaAndPrompt) {
  // Compared as text, so the order of keys matters as well as their values.
  EXPECT_EQ(x::json::to_string(report_schema()),
            R"({"type":"object","properties":{"schema_version":{"type":"integer"},"status":)"
            R"({"type":"string","enum":["done","partial","failed"],"description":"done = )"
            R"(complete and verified; partial = honest progress with work remaining; failed = )"
            R"(nothing mergeable."},"summary":{"type":"string","description":"What changed, at )"
            R"(most 4000 characters."},"verification":{"type":"string","description":"The )"
            R"(commands you ran to verify and their outcomes, at most 4000 characters."}},)"
            R"("required":["schema_version","status","summary","verification"]})");
  const std::string& prompt = system_prompt();
  EXPECT_TRUE(
      prompt.starts_with("You are Skerry in worker mode: a write-capable subagent "
                         "completing ONE\nassigned slice of work inside a dedicated git "
                         "worktree."));
  // Only the presence of these headings is checked, not their order.
  for (const char* heading :
       {"The confinement, plainly:", "Working discipline (the same discipline as the main agent):",
        "Reporting (`submit_result`, exactly once with schema_version 1, never a\nplain-text "
        "finish):",
        "## Running Commands", "## Reading files"}) {
    EXPECT_NE(prompt.find(heading), std::string::npos) << heading;
  }
  // Pins a seam between two pieces of the prompt: the narrowings follow the last table row with no
  // blank line between them.
  EXPECT_NE(prompt.find("| statements of the program itself |\nTwo narrowings are yours, per the "
                        "confinement above:"),
            std::string::npos);
  EXPECT_NE(prompt.find("denies writes outside it.\n\n## Reading files"), std::string::npos);
  // The match includes the final newline, so text added after this paragraph fails the test.
  EXPECT_TRUE(
      prompt.ends_with("bounded inline `@fs.read_file` program.\n\nYour worker has no "
                       "approval channel. `remove` can automatically delete only\nunchanged "
                       "files it recorded as created this session. If another deletion "
                       "needs\napproval, report the path and reason to the parent; do not "
                       "bypass the refusal.\n"));
}

}  // namespace

/*
 * Runs two kinds of agent review, one over the changes from a base revision to HEAD and one over
 * the worktree against a goal's criteria, and turns the outcome into a typed report. An entry
 * point builds the task text and prompt, then hands both to a shared runner that offers a
 * read-only script tool and the submit tool. Submitted arguments pass through JSON decoding first
 * and content checks second. The digest then condenses a finished report into a short notice. The
 * decoder, the schema shown to the model and the content checks describe the same record, so a
 * change to one usually needs the others changed too.
 */
#include "agent_review/review.h"

#include <algorithm>
#include <cstddef>

#include "agent_session/session.h"
#include "agent_tool/agent_tool.h"
#include "halyard_protocol/json_decode.h"

namespace agent_review {

namespace internal {
// The explicit extern matters, because a const at namespace scope otherwise has internal linkage
// and would not link to a definition elsewhere. The length travels separately, so the bytes need
// no terminating zero.
extern const char review_prompt_bytes[];
extern const std::size_t review_prompt_size;
extern const char audit_prompt_bytes[];
extern const std::size_t audit_prompt_size;
}  // namespace internal

namespace {

using halyard_protocol::decode::record_object;
using halyard_protocol::decode::RecordReader;

constexpr int64_t digest_cap = 4000;
constexpr size_t digest_findings = 10;

// An empty list yields an empty JSON array, so a scope without files still writes its "files" key.
Json string_array(const std::vector<std::string>& texts) {
  x::json::Array items;
  for (const std::string& text : texts)
    items.push_back(text);
  return Json(std::move(items));
}

// Builds a one-key schema node, for example {"type":"integer"} from "integer".
Json typed(std::string_view type) {
  return Json::object({{"type", type}});
}

// Counts the findings array itself. The stats.findings number is the submitter's own figure, and
// validate does not compare the two.
std::string finish_text(const ReviewReport& report) {
  return "review submitted (" + std::to_string(report.findings.size()) + " finding(s))";
}

// The text starts with a newline and ends without one, so each caller supplies the spacing after
// it. The subject may carry its own line break to keep the wrapped prompt in shape.
std::string lab_paragraph(const std::string& lab, std::string_view subject) {
  return "\nYour scratch lab (writable): " + lab +
         "\nCreate files and projects THERE and run any tarn command there to\nverify a claim "
         "empirically before reporting it. The " +
         std::string(subject) + " stays read-only.";
}

// Shared by both kinds, which differ only in prompt and task text. Parameters are taken by value
// because a coroutine keeps them in its frame across suspensions, where references to a caller's
// temporaries could dangle.
async::Async<std::optional<ReviewReport>> run_reviewing(std::string prompt, std::string task,
                                                        agent_kind::RunSettings settings,
                                                        std::optional<std::string> scratch_lab) {
  std::string workspace_root = settings.workspace_root;
  // The factory receives the report cell as an argument and gives it to the submit tool, so the
  // tool set is built around the cell of that particular run. Its captures are copies, taken here
  // because settings is moved from further down.
  std::function<agent_tool::Tools(agent_kind::ReportCell<ReviewReport>)> make_tools =
      [workspace_root, scratch_lab,
       withheld = settings.withheld_state](agent_kind::ReportCell<ReviewReport> cell) {
        return agent_tool::Tools(
            {agent_kind::read_only_script_tool(workspace_root, scratch_lab, withheld),
             submit_review_tool(cell)});
      };
  // Clears whatever external input the caller's settings carried, before they are moved into the
  // run.
  settings.external_input = {};
  co_return co_await agent_kind::execute_kind<ReviewReport>(std::move(settings), std::move(prompt),
                                                            std::move(task), std::move(make_tools));
}

}  // namespace

// Ordered from most to least serious. Both validate and the schema's enum read this list, but
// digest compares against the literals "blocker" and "high" and the submit tool's description
// spells the names out, so a rename must reach those places as well. The function-local static is
// built once and the returned reference stays valid.
const std::vector<std::string>& severities() {
  static const std::vector<std::string> names = {"blocker", "high", "medium", "low", "nit"};
  return names;
}

// The path is where this value sits in the whole document, and decode errors quote it: a missing
// head inside a report is reported at /scope.
ReviewScope ReviewScope::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "ReviewScope"), path};
  ReviewScope scope;
  reader.field("base", scope.base);
  reader.field("head", scope.head);
  reader.field("files", scope.files);
  reader.finish();
  return scope;
}

Json ReviewScope::to_json() const {
  return Json::object({{"base", base}, {"head", head}, {"files", string_array(files)}});
}

// The optional members line and suggestion may be left out of the input. That is not the same as
// null: a null line is rejected with "expected number".
Finding Finding::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "Finding"), path};
  Finding finding;
  reader.field("file", finding.file);
  reader.field("line", finding.line);
  reader.field("severity", finding.severity);
  reader.field("category", finding.category);
  reader.field("title", finding.title);
  reader.field("detail", finding.detail);
  reader.field("suggestion", finding.suggestion);
  reader.finish();
  return finding;
}

// Absent optionals are omitted instead of written as null, which keeps the output readable by
// from_json. Keys are added one at a time because the optional line belongs between file and
// severity, and the JSON object keeps insertion order.
Json Finding::to_json() const {
  Json out = Json::object({{"file", file}});
  if (line) out["line"] = *line;
  out["severity"] = severity;
  out["category"] = category;
  out["title"] = title;
  out["detail"] = detail;
  if (suggestion) out["suggestion"] = *suggestion;
  return out;
}

// The build and tests members are free text; decoding asks only that they are strings, and
// validate puts no further condition on them.
ReviewStats ReviewStats::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "ReviewStats"), path};
  ReviewStats stats;
  reader.field("files_reviewed", stats.files_reviewed);
  reader.field("findings", stats.findings);
  reader.field("build", stats.build);
  reader.field("tests", stats.tests);
  reader.finish();
  return stats;
}

Json ReviewStats::to_json() const {
  return Json::object({{"files_reviewed", files_reviewed},
                       {"findings", findings},
                       {"build", build},
                       {"tests", tests}});
}

// Checks shape and types only. A schema_version of 2 decodes without complaint here and is turned
// down later by validate. Nested records extend the path, so a bad line in the second finding is
// reported at /findings/1/line.
ReviewReport ReviewReport::from_json(const Json& value, const std::string& path) {
  RecordReader reader{record_object(value, path, "ReviewReport"), path};
  ReviewReport report;
  reader.field("schema_version", report.schema_version);
  reader.record("scope", report.scope);
  reader.records("findings", report.findings);
  reader.field("summary", report.summary);
  reader.record("stats", report.stats);
  reader.finish();
  return report;
}

Json ReviewReport::to_json() const {
  x::json::Array items;
  for (const Finding& finding : findings)
    items.push_back(finding.to_json());
  return Json::object({{"schema_version", schema_version},
                       {"scope", scope.to_json()},
                       {"findings", std::move(items)},
                       {"summary", summary},
                       {"stats", stats.to_json()}});
}

// Wraps the raising decoder so that callers get a decode failure as text in the variant's second
// alternative.
std::variant<ReviewReport, std::string> ReviewReport::parse(const Json& value) {
  return agent_kind::parse_with(value, "invalid review report JSON: ", &ReviewReport::from_json);
}

// Collects problems instead of stopping at the first, so one rejected submission can be corrected
// in a single pass. The order is stable: version, summary, then the findings in their submitted
// order.
agent_kind::Problems ReviewReport::validate(const ReviewReport& report) {
  agent_kind::Problems problems;
  if (report.schema_version != 1)
    problems.push_back("schema_version must be 1, got " + std::to_string(report.schema_version));
  // The summary must hold more than whitespace, while the finding fields below are tested with
  // empty() alone. A summary of " " is refused, but a file of " " passes.
  if (agent_session::is_blank(report.summary)) problems.push_back("summary must not be empty");
  const std::vector<std::string>& known = severities();
  for (const Finding& finding : report.findings) {
    std::string named = "finding '" + finding.title + "': ";
    // The decoder accepts any string as a severity, so membership is enforced here. The match is
    // exact and case-sensitive: "Low" and "critical" are both refused.
    if (std::find(known.begin(), known.end(), finding.severity) == known.end())
      problems.push_back(named + "invalid severity '" + finding.severity + "'");
    if (finding.file.empty()) problems.push_back("a finding has an empty file path");
    if (finding.title.empty()) problems.push_back("a finding has an empty title");
    if (finding.category.empty()) problems.push_back(named + "empty category");
    if (finding.detail.empty()) problems.push_back(named + "empty detail");
  }
  return problems;
}

// Builds the notice in a fixed order: counts, shortened summary, up to ten findings as submitted,
// the number left over, and a closing demand if there is a blocker. Nothing is sorted, so a
// blocker in eleventh place is counted in the header but gets no line of its own.
std::string ReviewReport::digest(const ReviewReport& report) {
  size_t blockers = 0;
  size_t high = 0;
  for (const Finding& finding : report.findings) {
    if (finding.severity == "blocker") ++blockers;
    if (finding.severity == "high") ++high;
  }
  std::string notice =
      "[review] worktree audit: " + std::to_string(report.findings.size()) + " finding(s)";
  // Both counts appear as soon as either is above zero, giving for example "(0 blocker, 12 high)".
  // With neither, the parenthesis is dropped.
  if (blockers > 0 || high > 0) {
    notice += " (" + std::to_string(blockers) + " blocker, " + std::to_string(high) + " high)";
  }
  notice += " — " + agent_tool::brief_line(report.summary, 160);
  size_t shown = std::min(report.findings.size(), digest_findings);
  for (size_t i = 0; i < shown; ++i) {
    const Finding& finding = report.findings[i];
    std::string line = "[" + finding.severity + "] " + finding.file;
    if (finding.line) line += ":" + std::to_string(*finding.line);
    // The cut applies to location and title together, so a long path leaves less room for the
    // title. brief_line also keeps the entry on one line, which the list layout relies on.
    line = agent_tool::brief_line(line + " — " + finding.title, 200);
    // 200 kept in reserve leaves room for the closing lines.
    if (agent_kind::text_length(notice) + agent_kind::text_length(line) + 200 > digest_cap) {
      notice += "\n… digest cap reached";
      break;
    }
    notice += "\n- " + line;
  }
  // Measured against the ten-line limit: 25 findings give "+15 more".
  if (report.findings.size() > digest_findings) {
    notice += "\n+" + std::to_string(report.findings.size() - digest_findings) +
              " more finding(s) in the audit";
  }
  if (blockers > 0) {
    notice +=
        "\nA blocker means the audited claim does NOT hold: address it or explain why the audit "
        "is wrong before finishing.";
  }
  return notice;
}

// The three-dot form of git diff compares HEAD with the merge base, so commits that reached the
// base after the branch split off do not show up as part of the change. The lab paragraph is
// inserted between the opening sentence and the steps only when a lab path is given.
std::string review_task(const std::string& base, const std::optional<std::string>& scratch_lab) {
  std::string task =
      "Review the code changes between " + base + " and HEAD in the current repository.\n";
  if (scratch_lab) task += lab_paragraph(*scratch_lab, "checkout under\nreview") + "\n";
  task += "\nSteps:\n1. Run `git diff " + base + "...HEAD` and `git diff --name-only " + base +
          "...HEAD` to see the change set.\n2. Read the changed files and enough surrounding "
          "context to judge correctness.\n3. Run `tarn check --target all` to confirm it "
          "compiles across targets; run `tarn test` if feasible. Treat compiler/test output as "
          "ground truth.\n4. Call submit_review once with findings (file, line when known, "
          "severity, category, title, detail, optional suggestion), a summary, and stats (set "
          "build/tests from what tarn check/test actually reported).";
  return task;
}

// Joins the criteria, one of three baseline paragraphs, the optional lab paragraph and the closing
// instruction. The worktree is the subject in each case; the baseline only decides how much weight
// a diff deserves.
std::string audit_task(const std::string& criteria, const std::optional<GoalBaseline>& baseline,
                       const std::optional<std::string>& scratch_lab) {
  // An empty string when there is no lab. The newlines around it in the final expression then
  // still leave one blank line before the closing instruction.
  std::string lab = scratch_lab ? lab_paragraph(*scratch_lab, "worktree under\naudit") : "";
  std::string base_part;
  if (!baseline) {
    base_part =
        "No baseline was captured for this goal: audit the worktree on its\nown terms (`git "
        "status --porcelain`, working-tree diffs, the files).";
  } else if (baseline->dirty) {
    // Edits that predate the goal show up in a diff against this commit too, so the text tells the
    // auditor not to credit them to the goal.
    base_part = "The worktree sat on commit " + baseline->sha +
                " when this goal was set,\nand was ALREADY DIRTY then — `git diff " +
                baseline->sha +
                "` overstates\nthis goal's work; treat it as supporting context only.";
  } else {
    // Diffing against a commit covers later commits and uncommitted edits to tracked files, but
    // git diff does not list untracked files, which is why the text names them separately.
    base_part = "The worktree sat on commit " + baseline->sha +
                " (clean) when this goal\nwas set: `git diff " + baseline->sha +
                "` plus untracked files is a good\napproximation of this goal's work. "
                "Supporting context — the\nworktree itself is what you audit.";
  }
  return "The criteria under audit (a standing goal, or the caller's stated\nfocus):\n" + criteria +
         "\n\n" + base_part + "\n" + lab +
         "\nAudit the current worktree against the goal's own criteria and\nsubmit_review once, "
         "with scope.head = \"WORKTREE\".";
}

// Describes by hand the record that ReviewReport::from_json reads, so field names and types must
// be kept in step with it. The sub-schemas are built first and moved into the outer object, and
// must not be used after that.
Json report_schema() {
  Json string_type = typed("string");
  Json scope = Json::object(
      {{"type", "object"},
       {"properties",
        Json::object({{"base", string_type},
                      {"head", string_type},
                      {"files", Json::object({{"type", "array"}, {"items", string_type}})}})},
       {"required", Json::array({"base", "head", "files"})}});
  // The required list leaves out line and suggestion, matching the optional members of Finding.
  // The severity enum is generated from severities(), so the schema and validate cannot drift
  // apart there.
  Json finding = Json::object(
      {{"type", "object"},
       {"properties",
        Json::object(
            {{"file", string_type},
             {"line", typed("integer")},
             {"severity", Json::object({{"type", "string"}, {"enum", string_array(severities())}})},
             {"category", string_type},
             {"title", string_type},
             {"detail", string_type},
             {"suggestion", string_type}})},
       {"required", Json::array({"file", "severity", "category", "title", "detail"})}});
  Json stats =
      Json::object({{"type", "object"},
                    {"properties", Json::object({{"files_reviewed", typed("integer")},
                                                 {"findings", typed("integer")},
                                                 {"build", string_type},
                                                 {"tests", string_type}})},
                    {"required", Json::array({"files_reviewed", "findings", "build", "tests"})}});
  return Json::object(
      {{"type", "object"},
       {"properties", Json::object({{"schema_version", typed("integer")},
                                    {"scope", std::move(scope)},
                                    {"findings", Json::object({{"type", "array"},
                                                               {"items", std::move(finding)}})},
                                    {"summary", string_type},
                                    {"stats", std::move(stats)}})},
       {"required", Json::array({"schema_version", "scope", "findings", "summary", "stats"})}});
}

// Content checks need a decoded report, so a decode error comes back as the only problem, while a
// report that decodes can come back with several.
agent_kind::Accepted<ReviewReport> parse_submission(const Json& arguments) {
  return agent_kind::validated<ReviewReport>(ReviewReport::parse(arguments),
                                             &ReviewReport::validate);
}

// Ties together the schema the model sees, the check applied to its arguments and the text
// returned on success. The cell is where the accepted report is delivered to the run.
agent_tool::AgentToolDefinition submit_review_tool(agent_kind::ReportCell<ReviewReport> cell) {
  return agent_kind::capture_tool<ReviewReport>(
      "submit_review",
      "Submit the final structured code-review report and end the review. Call this\nexactly "
      "once, when the review is complete. Every finding must cite a file (and a\nline when "
      "known) and a severity of blocker|high|medium|low|nit.",
      report_schema(), &parse_submission, std::move(cell), &finish_text);
}

// Assembled on first use and kept for the life of the process, so callers may hold the reference.
// The text about unavailable resources is joined to the embedded prompt at this point.
const std::string& review_prompt() {
  static const std::string prompt = agent_kind::kind_prompt(
      std::string_view(internal::review_prompt_bytes, internal::review_prompt_size), {},
      agent_kind::unavailable_resources_line);
  return prompt;
}

const std::string& audit_prompt() {
  static const std::string prompt = agent_kind::kind_prompt(
      std::string_view(internal::audit_prompt_bytes, internal::audit_prompt_size), {},
      agent_kind::unavailable_resources_line);
  return prompt;
}

// The task text is built while scratch_lab still holds its value; only afterwards is the same lab
// moved into the runner, which passes it to the script tool. Reversing the two would drop the lab
// paragraph from the task.
async::Async<std::optional<ReviewReport>> run_review(std::string base,
                                                     agent_kind::RunSettings settings,
                                                     std::optional<std::string> scratch_lab) {
  std::string task = review_task(base, scratch_lab);
  std::string prompt = review_prompt();
  co_return co_await run_reviewing(std::move(prompt), std::move(task), std::move(settings),
                                   std::move(scratch_lab));
}

// Follows the same order as run_review: the task reads criteria, baseline and lab before the lab
// is moved on. The baseline affects the wording only and is not passed to the runner.
async::Async<std::optional<ReviewReport>> run_goal_audit(std::string criteria,
                                                         std::optional<GoalBaseline> baseline,
                                                         agent_kind::RunSettings settings,
                                                         std::optional<std::string> scratch_lab) {
  std::string task = audit_task(criteria, baseline, scratch_lab);
  std::string prompt = audit_prompt();
  co_return co_await run_reviewing(std::move(prompt), std::move(task), std::move(settings),
                                   std::move(scratch_lab));
}

}  // namespace agent_review

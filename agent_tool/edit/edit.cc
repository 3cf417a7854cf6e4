/*
 * Replaces or inserts text in one file for the agent: the whole new content is built in memory and
 * written only after the gates have passed. execute_with_workspace decodes the arguments and
 * resolves the path, edit_file refuses requests that make no sense and has locate_edit find the
 * place, and commit_edit does the rest. The commit's steps share one Commit object, which has to
 * be filled in order, before the file changes. With a diagnostic threshold the build check runs
 * before and after the write and the edit may be taken back; without one the edit stays and the
 * check is only reported.
 */
#include "agent_tool/edit/edit.h"

#include "agent_tool/internal/auto_check/check.h"
#include "agent_tool/internal/error.h"
#include "agent_tool/internal/line_offset/line_offset.h"
#include "agent_tool/internal/manifest_error/manifest_error.h"
#include "agent_tool/internal/matching/matching.h"
#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::edit {

namespace ac = agent_tool::internal::auto_check;
namespace matching = agent_tool::internal::matching;
using async::Async;
using x::json::Object;

namespace {

// Sent to the model as the tool's description, one entry per line. What it says of matching,
// inserting and appending is carried out by locate_edit, so a change there has to be told here
// too.
const char* const kDescription[] = {
    "Replace the first exact text span at or after arguments.start_line in",
    "arguments.path with arguments.new_string. Optional end_line restricts the search",
    "to a 1-based inclusive line range. Because start_line anchors the location,",
    "old_string can be a small exact span instead of a large context block. Matching",
    "normalizes CRLF (`\\r\\n`) to LF and curly/smart quotes to straight quotes, so",
    "old_string with LF matches `\\r\\n` in the file and straight quotes match curly",
    "quotes. To INSERT",
    "new code instead of replacing, set old_string to the empty string: new_string is",
    "inserted at the start of start_line. To APPEND at end of file, pass any start_line",
    "past the last line (e.g. 999999) — no need to know the file's length; the result",
    "reports the actual inclusive line range the new content landed on. In Brindle",
    "top-level order does not matter, so add new functions, tests, or types by",
    "appending at end of file — an append cannot mismatch an anchor; reserve mid-file",
    "insertion for grouping related code. An edit that would introduce lex/parse errors",
    "into a syntax-checkable file (.bdl, .bdl.md, tarn.mod, tarn.pkg) is rejected",
    "BEFORE writing and the parse errors are returned — see revert_on_parse_errors.",
    "Both diagnostic guards default off. When either is enabled, tarn check runs",
    "before and after writing. Otherwise only the post-write check runs, reporting",
    "diagnostics without reverting the edit.",
    "revert_if_error_delta_greater_or_equal=1 reverts when the error total increases;",
    "revert_if_warning_delta_greater_or_equal=0 reverts when the warning total does not",
    "decrease (after - before >= 0). Combine them for a warning-fix script.",
    "Counts are only what each check reports: fixing errors can expose previously",
    "unchecked packages, while new errors can hide them. A lower count does not",
    "guarantee no new problems. Review diagnostics before overriding a threshold:",
    "if they support accepting the edit (for example, newly reached existing errors),",
    "retry with an explicit higher threshold. To admit delta D, use a threshold > D.",
    "Do not raise it merely to bypass a failed guard. For",
    "multiple compiler-feedback fixes in one file, use multi_edit with explicit",
    "line-anchored edits. To change EVERY occurrence of a string, pass",
    "replace_all_preview=true: the file is not modified; instead every match site is",
    "listed with context plus a ready-to-review multi_edit edits array — keep the",
    "entries to apply, drop the rest. That preview-select-apply path is for text the",
    "compiler cannot see (comments, docs, .bdl.md prose, string literals); for",
    "typed-code renames prefer the compiler loop (add the new name, deprecate the old,",
    "fix what tarn check flags).",
};

// Schema text for revert_on_parse_errors. The flag travels in the CommitRequest to gate, which
// runs before the write, so a refusal here has nothing to undo.
const char* const kParseGateText[] = {
    "Syntax gate, on by default. Before the edit is written to a syntax-checkable",
    "file (.bdl, .bdl.md, tarn.mod, tarn.pkg), the edited result is parsed",
    "standalone (tarnc syncheck); an edit that would INTRODUCE new lex/parse",
    "errors — measured against the pre-edit content parsed the same way, so",
    "pre-existing parse errors are ignored — is REJECTED, the file is left",
    "untouched, and the call returns the errors with excerpts of the would-be",
    "content. Type errors never trigger the gate (they may be a legitimate",
    "transient state); in .bdl.md only the checked (`bdl check` / `brindle",
    "check`) fenced blocks are parsed. Set false only to intentionally produce",
    "content that does not parse (e.g. a fixture).",
};

// By this rule 5 errors before and 7 after make a delta of 2: a threshold of 2 reverts the edit, a
// threshold of 3 admits it.
const char* const kErrorThresholdText[] = {
    "Optional post-write guard, off by default. Revert when the reported error count",
    "change (after - before) is >= this non-negative threshold. 0 requires a",
    "decrease; 1 allows an unchanged total. Counts can be misleading when errors",
    "change which packages tarn check reaches; a decrease does not prove no new",
    "errors. Diagnostic identities are informational, not part of this guard.",
    "After reviewing diagnostics, you may retry with a higher threshold to",
    "admit an acceptable change; the threshold must exceed the observed delta.",
    "Error reverts include the same comparability analysis as multi_edit:",
    "check its evidence and, for reach cases, its suggested retry threshold.",
    "If the baseline check cannot run, a guarded edit is not written.",
};

// Either threshold alone is enough to make take_baseline run the check ahead of the write. Here 4
// warnings before and 3 after make a delta of -1, which passes at 0.
const char* const kWarningThresholdText[] = {
    "Post-write guard, off unless given. Restore the edit when the net warning",
    "change (after.warning_count - before.warning_count) is >= this non-negative",
    "threshold. 0 requires a decrease; 1 allows an unchanged total. Removing",
    "two warnings while introducing one passes at 0. Pair with",
    "revert_if_error_delta_greater_or_equal=1 to reject an increased error total.",
    "Counts can change because errors alter which packages are checked, not",
    "just because warnings were fixed. A decrease does not prove no new problems.",
    "After reviewing diagnostics, you may override with a threshold greater",
    "than the observed delta; do not raise it merely to bypass the guard.",
};

// Schema text for replace_all_preview. edit_file answers such a call before it gets to the commit,
// so a preview does not reach commit_edit.
const char* const kPreviewText[] = {
    "Preview mode: the file is NOT modified. Every match of old_string in the",
    "start_line/end_line range is listed with surrounding context lines, plus a",
    "ready-to-use multi_edit `edits` array — REVIEW the sites, keep the entries",
    "to apply, drop the rest, and pass them to multi_edit (which then verifies",
    "the batch with tarn check). Use this where the compiler cannot see —",
    "comments, doc prose, .bdl.md text, string literals; for typed-code renames",
    "prefer the compiler loop (add the new name, deprecate the old, fix what tarn",
    "check flags), and if the match list turns out to be code-heavy or",
    "type-ambiguous, switch to that loop instead of applying.",
};

// N is deduced from the array, so text lines can be added or dropped without keeping a count. Line
// feeds go between the lines, with none after the last.
template <size_t N>
std::string joined(const char* const (&lines)[N]) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

Json typed(const char* type) {
  return Json::object({{"type", type}});
}

// `example` has to be of the JSON type that `type` names, as false is for "boolean"; nothing here
// checks it.
template <size_t N>
Json described(const char* type, const char* const (&lines)[N], Json example) {
  return Json::object(
      {{"type", type}, {"description", joined(lines)}, {"examples", Json::array({example})}});
}

// An exception_ptr can only be looked into by throwing it again, so this does so and sorts by
// handler. `error` must not be null, for rethrowing a null pointer is undefined.
bool is_cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const async::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// 7 and 7 give "7"; 7 and 9 give "7-9".
std::string short_range(int64_t first, int64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

std::string description() {
  return joined(kDescription);
}

// replace_all is left out of the schema, yet edit_file still answers a call that sets it, naming
// what to use instead. The thresholds have no default here: leaving both out is what makes an edit
// unguarded.
Json parameters() {
  Object properties{
      {"path", typed("string")},
      {"old_string", typed("string")},
      {"new_string", typed("string")},
      {"start_line", typed("integer")},
      {"end_line", typed("integer")},
      {"revert_on_parse_errors", described("boolean", kParseGateText, false)},
      {"revert_if_error_delta_greater_or_equal", described("integer", kErrorThresholdText, 1)},
      {"revert_if_warning_delta_greater_or_equal", described("integer", kWarningThresholdText, 0)},
      {"replace_all_preview", described("boolean", kPreviewText, true)},
  };
  return Json::object(
      {{"type", "object"},
       {"properties", Json(std::move(properties))},
       {"required", Json::array({"path", "old_string", "new_string", "start_line"})}});
}

// The executor owns the root, the scope and a share of the file state, so it does not depend on
// the caller's arguments staying alive. Calls get their own copies of the root and the scope, but
// they all work on the same FileStateMap.
AgentToolDefinition definition(std::string workspace_root, std::shared_ptr<FileStateMap> file_state,
                               std::optional<WriteScope> write_scope) {
  AgentToolDefinition tool;
  tool.name = "edit";
  tool.description = description();
  tool.parameters = parameters();
  tool.executor = ToolExecutor::async(
      [workspace_root = std::move(workspace_root), file_state = std::move(file_state),
       write_scope = std::move(write_scope)](Json arguments) -> Async<ToolAction> {
        // The lambda is no coroutine itself; it only returns this one, whose parameters are taken
        // by value and so outlive the lambda's call.
        return execute_with_workspace(workspace_root, file_state, std::move(arguments),
                                      write_scope);
      });
  tool.program_callable = true;
  return tool;
}

// Turns trouble into answers the model can read: bad arguments, a refusal by the write scope and
// exceptions from edit_file all become error actions. Cancellation during the edit is the
// exception and is thrown on.
Async<ToolAction> execute_with_workspace(std::string workspace_root,
                                         std::shared_ptr<FileStateMap> file_state, Json arguments,
                                         std::optional<WriteScope> write_scope) {
  EditInput input;
  try {
    input = internal::decode::decode(arguments);
  } catch (const std::exception& error) {
    co_return respond(
        "error: edit requires " + agent_tool::internal::error::failure_message(one_line(error)), {},
        true, std::nullopt, Json::object({{"outcome", "error"}}));
  }
  const std::string path = ::internal::workspace_path::resolve(workspace_root, input.path);
  // A preview is not asked about, as it leads to no write. For an edit this is the early answer,
  // before the file is read; check_scope asks again just before the write, then for the resolved
  // target as well.
  if (!input.replace_all_preview && write_scope) {
    std::string checked = path;
    const std::optional<std::string> refused =
        co_await write_scope->deny_reason(std::move(checked));
    if (refused)
      co_return failure(path, "write blocked: " + *refused, "edit " + brief_basename(path),
                        "error");
  }
  std::exception_ptr raised;
  try {
    std::string target = path;
    std::string named =
        co_await agent_tool::internal::tool_file::file_named(std::move(workspace_root), path);
    co_return co_await edit_file(std::move(input), std::move(target), std::move(file_state),
                                 std::move(write_scope), std::move(named));
  } catch (...) {
    raised = std::current_exception();
  }
  // Cancellation has to stay an exception: turned into an answer, it would look to the caller like
  // an edit that merely failed.
  if (is_cancelled(raised)) std::rethrow_exception(raised);
  co_return failure(path, "edit failed: " + one_line(raised), "edit " + brief_basename(path),
                    "error");
}

// Works on the text alone and leaves the file as it is. An empty old_string means an insertion,
// which does not give nullopt; otherwise the first match in the region is replaced, and nullopt
// says there was none.
std::optional<LocatedEdit> locate_edit(const std::string& content, const EditInput& input,
                                       const std::string& path) {
  namespace lo = agent_tool::internal::line_offset;
  const std::string base = brief_basename(path);
  if (input.old_string.empty()) {
    const size_t offset = lo::line_start_offset(content, input.start_line);
    // Counted back from the offset and not taken from start_line, which may lie far past the end:
    // with 999999 on a short file the answer must name the line where the text really lands.
    const int64_t first = line_number_at_offset(content, static_cast<int64_t>(offset));
    const int64_t last = first + inserted_line_span(input.new_string) - 1;
    const std::string range =
        first == last ? "line " + std::to_string(first) : "lines " + short_range(first, last);
    LocatedEdit located;
    located.lines = {first, last};
    // An offset at the very end means there is no text behind the insertion. An empty file is such
    // a case, with offset and size both 0.
    if (offset == content.size()) {
      located.success_text = "ok: appended " + range + " at end of file in " + path;
      located.success_brief = "edited " + base + ":" + short_range(first, last) + " (append)";
    } else {
      located.success_text = "ok: inserted " + range + " in " + path;
      located.success_brief = "edited " + base + ":" + short_range(first, last) + " (insert)";
    }
    // No line feed is added around the new text, so new_string brings its own: "a\n" put before
    // "b\n" gives "a\nb\n", while a bare "a" gives "ab\n".
    located.new_content.reserve(content.size() + input.new_string.size());
    located.new_content.append(content, 0, offset);
    located.new_content += input.new_string;
    located.new_content.append(content, offset);
    return located;
  }

  bool quote_normalized = false;
  // Only the search text is normalised, while the span found counts the file's own bytes. The two
  // lengths may differ: the needle "a\nb" has 3 bytes, its match "a\r\nb" in the file has 4. So
  // the replacement below uses the span's ends, not the needle's size.
  const std::string needle = matching::normalize_line_ends(input.old_string);
  // The region's lines are the same in the file and in its CR LF-normalised form, so both
  // searches read the file itself.
  const Region raw = select_edit_region(content, input);
  std::optional<matching::Span> hit;
  // The search that also evens out quotes is needed only for a needle with a quote in it; without
  // one, quote_normalized stays false and the answer does not mention it.
  if (!matching::has_quote(needle)) {
    hit = matching::find_line_end_normalized_match(raw.region, needle);
  } else if (const std::optional<matching::EditMatch> match =
                 matching::find_edit_match(raw.region, needle)) {
    hit = match->span;
    quote_normalized = match->quote_normalized;
  }
  if (!hit) return std::nullopt;
  // The hit is relative to the region, so the length of the text before it is added: with 40 bytes
  // before, a hit from 5 to 9 lies at 45 to 49 in the file.
  const size_t start = raw.before.size() + hit->start;
  const size_t end = raw.before.size() + hit->end;
  // The region starts after line start_line - 1 ends (a region past the last line is empty and
  // holds no match), so only the line feeds inside it before the match are left to count.
  const int64_t line = std::max<int64_t>(static_cast<int64_t>(input.start_line), 1) +
                       static_cast<int64_t>(lo::count_line_feeds(raw.region.substr(0, hit->start)));
  LocatedEdit located;
  located.new_content.reserve(content.size() - (end - start) + input.new_string.size());
  located.new_content.append(content, 0, start);
  located.new_content += input.new_string;
  located.new_content.append(content, end);
  located.success_text = "ok: replaced 1 occurrence(s) at line " + std::to_string(line) + " in " +
                         path + (quote_normalized ? " (quote-normalized match)" : "");
  located.success_brief = "edited " + base + ":" + std::to_string(line) + " (1×)";
  located.lines = {line, line + std::max<int64_t>(inserted_line_span(input.new_string) - 1, 0)};
  return located;
}

// Refusals that need no file come first, then those that read it for context, then the edit
// proper. `input` is moved from only on the preview branch, which returns, so the code after it
// may still read every field.
Async<ToolAction> edit_file(EditInput input, std::string path,
                            std::shared_ptr<FileStateMap> file_state,
                            std::optional<WriteScope> write_scope,
                            std::optional<std::string> named) {
  const std::string brief = "edit " + brief_basename(path);
  if (input.replace_all)
    co_return failure(path,
                      "replace_all=true is no longer supported; use replace_all_preview=true to "
                      "review every match as a multi_edit edits array, or multi_edit with "
                      "explicit line-anchored edits",
                      brief, "error");
  // Has to come before the comparison below, which two empty strings would also meet and which
  // would give a less fitting message.
  if (input.old_string.empty() && input.new_string.empty())
    co_return failure(path, "old_string and new_string are both empty", brief, "error");
  if (input.old_string == input.new_string) {
    // The edit would change nothing; the file is read only to show the text around the place in
    // the answer.
    std::string reading = path;
    std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(reading));
    const std::string content = checked_utf8(std::move(bytes));
    co_return failure(
        path,
        "old_string and new_string are identical" +
            old_string_context(content, input.start_line, input.end_line) +
            "\n(old_string matches new_string exactly — the file at that location may already "
            "contain this text; re-read the file and adjust the edit)",
        brief, "error");
  }
  // Split off before the file is read for the edit, so the first match is neither located nor
  // committed in this mode.
  if (input.replace_all_preview) {
    if (input.old_string.empty())
      co_return failure(path,
                        "replace_all_preview requires a non-empty old_string (an insertion has no "
                        "match sites to preview)",
                        brief, "error");
    std::string previewed = path;
    co_return co_await preview_replace_all(std::move(input), std::move(previewed));
  }
  std::string reading = path;
  std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(reading));
  std::string content = checked_utf8(std::move(bytes));
  // `named` shapes only the wording of the success texts; reading and committing go by `path`.
  std::optional<LocatedEdit> located = locate_edit(content, input, named.value_or(path));
  if (!located)
    co_return failure(path,
                      "old_string not found" + range_detail(input) +
                          old_string_context(content, input.start_line, input.end_line),
                      brief, "not_found");
  // old_content is the very text the edit was located in. Later steps compare the file with it and
  // restore from it, so it must not be replaced by a newer read. It is moved only here because the
  // answer for a missing match above still quotes it.
  CommitRequest request{
      .path = path,
      .old_content = std::move(content),
      .new_content = std::move(located->new_content),
      .lines = located->lines,
      .revert_on_parse_errors = input.revert_on_parse_errors,
      .thresholds = {input.revert_if_error_delta_greater_or_equal,
                     input.revert_if_warning_delta_greater_or_equal},
      .failure_brief = brief,
      .success_text = std::move(located->success_text),
      .success_brief = std::move(located->success_brief),
      .file_state = std::move(file_state),
      .write_scope = std::move(write_scope),
  };
  co_return co_await commit_edit(std::move(request));
}

// ---- the commit ----

namespace {

// The build check over the projects, one after another, merged in order.
Async<ac::CheckOutcome> check_tree(const std::vector<std::string>& projects) {
  // The first project whose check does not complete ends the loop, and its outcome is returned in
  // place of what earlier projects reported. A Completed result therefore covers every project in
  // the list.
  std::optional<ac::CheckErrors> running;
  for (const std::string& project : projects) {
    std::string checked = project;
    ac::CheckOutcome outcome = co_await ac::check(std::move(checked));
    auto* completed = std::get_if<ac::CheckOutcome::Completed>(&outcome.value);
    if (completed == nullptr) co_return outcome;
    running = running ? running->merged(completed->errors) : completed->errors;
  }
  // Empty only when the list was empty, since each completed check fills it.
  if (!running) co_return ac::CheckOutcome{ac::CheckOutcome::NoProject{}};
  co_return ac::CheckOutcome{ac::CheckOutcome::Completed{std::move(*running)}};
}

// Given for a cut-off baseline and for a cut-off check after the write alike: totals with sites
// missing on either side say nothing about the difference.
constexpr const char* kHiddenSites =
    "tarn check hid some diagnostic sites behind its diagnostic limit, so the guard cannot "
    "compare the two runs";

// One commit's state, and the answers that read it; the steps below fill it in order.
struct Commit {
  // Refers to the parameter of commit_edit, whose coroutine frame outlives this object. The steps
  // copy out of it and do not move, because a later restore needs both contents whole.
  CommitRequest& request;
  // Where the write, the later reads and the restore go, while the answers name request.path.
  std::string target{};
  std::vector<std::string> projects{};
  // Together with target and projects this pins down the tree that was checked; a difference on a
  // later look makes the check worthless as evidence.
  std::vector<std::optional<std::string>> roots{};
  std::optional<ac::CheckErrors> baseline{};
  // Follows from the baseline, not from the thresholds: a threshold on a file that no project
  // covers leaves baseline empty, and the edit goes on unguarded.
  bool guarded = false;

  // An unguarded commit calls this right after its write. A guarded one calls it from keep,
  // because until the verdict the edit may still be taken back and must not be on record.
  void record() const {
    request.file_state->record_edited(request.path, content_digest(request.old_content),
                                      content_digest(request.new_content));
  }

  ToolAction keep(std::optional<std::string> note, Object extra) const {
    if (guarded) record();
    std::string text = request.success_text;
    if (note) text += "\n" + *note;
    return respond(std::move(text), {}, false, request.success_brief,
                   edit_data("applied", request.path, request.lines, extra));
  }

  // Fits only before the write, as it states that the file was not modified; take_baseline is its
  // one user.
  ToolAction not_verified(const std::string& detail) const {
    return respond(
        "not applied: a diagnostic guard was requested, but tarn check could not verify the "
        "tree (" +
            detail + "); " + request.path + " was NOT modified",
        {}, true, request.failure_brief,
        edit_data("unverified", request.path, request.lines, Object{{"reason", detail}}));
  }

  // For a file that can no longer be shown to hold the edit. It is left alone, since putting the
  // old content back could destroy what another writer has put there; restore_failed is false
  // because no restore was tried.
  ToolAction unknown_effect(const std::string& detail) const {
    return respond("unverified: " + request.path + " " + detail +
                       ", so the edit's effect is unknown; the file was left as it is — re-read "
                       "it and retry",
                   {}, true, request.failure_brief + " (unverified)",
                   edit_data("unverified", request.path, request.lines,
                             Object{{"reason", detail}, {"restore_failed", false}}));
  }

  // Takes back a guarded edit on which the check can give no verdict. The contents are copied, not
  // moved, out of the request: if this throws, commit_edit still needs them for its own restore.
  Async<ToolAction> unverified_after(std::string detail) const {
    std::string reason = "tarn check could not verify the tree after the edit (" + detail + ")";
    Object extra{{"reason", "unverified"}, {"check", nullptr}};
    std::string path = request.path;
    std::string written = target;
    std::string old_content = request.old_content;
    std::string new_content = request.new_content;
    std::string brief = request.failure_brief;
    std::string empty;
    std::optional<WriteScope> scope = request.write_scope;
    co_return co_await revert_edit(std::move(path), std::move(written), std::move(old_content),
                                   std::move(new_content), request.lines, std::move(brief),
                                   std::move(extra), std::move(reason), std::move(empty),
                                   std::move(scope));
  }
};

// Order counts as well as content, and two roots that are both absent compare equal.
bool same_roots(const std::vector<std::optional<std::string>>& a,
                const std::vector<std::optional<std::string>>& b) {
  return a == b;
}

// Manifest rules, then the syntax gate: the answer when either refuses the new content.
Async<std::optional<ToolAction>> gate(const CommitRequest& request) {
  {
    // The manifest rules hold whatever revert_on_parse_errors says; that flag is passed only to
    // the syntax gate below. Both see the content that would be written, not the file.
    std::string path = request.path;
    std::string content = request.new_content;
    const std::optional<std::string> refused =
        co_await agent_tool::internal::manifest_error::write_error(std::move(path),
                                                                   std::move(content));
    if (refused) co_return failure(request.path, *refused, request.failure_brief, "error");
  }
  std::string path = request.path;
  std::string current = request.old_content;
  std::string content = request.new_content;
  co_return co_await parse_gate_rejection(std::move(path), std::move(current), std::move(content),
                                          request.revert_on_parse_errors);
}

// The projects the check covers, the file's target and the projects' roots.
Async<void> locate(Commit& commit) {
  std::string named = commit.request.path;
  commit.projects = co_await check_projects(std::move(named));
  // Filled again because the call before took the string by move.
  named = commit.request.path;
  commit.target = co_await resolved_target(std::move(named));
  // A copy, as commit.projects is still needed for the baseline and for the check after the write.
  std::vector<std::string> listed = commit.projects;
  commit.roots = co_await project_roots(std::move(listed));
}

// The guard's baseline, when a threshold asks for one; the file, its target and its projects
// must be as they were before it ran.
Async<std::optional<ToolAction>> take_baseline(Commit& commit) {
  const CommitRequest& request = commit.request;
  const auto [error_threshold, warning_threshold] = request.thresholds;
  // One threshold is enough to go on. With neither, the baseline stays empty, which later makes
  // the commit unguarded.
  if (!error_threshold && !warning_threshold) co_return std::nullopt;
  ac::CheckOutcome before = co_await check_tree(commit.projects);
  if (auto* completed = std::get_if<ac::CheckOutcome::Completed>(&before.value)) {
    // Refusing here costs nothing, for the file has not been written yet; after the write the same
    // finding means a revert.
    if (completed->errors.truncated) co_return commit.not_verified(kHiddenSites);
    commit.baseline = completed->errors;
  } else if (auto* unavailable = std::get_if<ac::CheckOutcome::Unavailable>(&before.value)) {
    co_return commit.not_verified(unavailable->reason);
  } else if (auto* failed = std::get_if<ac::CheckOutcome::Failed>(&before.value)) {
    co_return commit.not_verified(exited_without_diagnostics(failed->exit_code, failed->message) +
                                  "; repair the build plan first, before any other edit");
  } else if (!commit.projects.empty()) {
    // None of the outcomes above, though projects were listed. With an empty list the same outcome
    // is let through, and the edit goes on without a guard.
    co_return commit.not_verified("a project the check covers could not be checked");
  }
  std::string reading = request.path;
  std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(reading));
  const std::string reread = checked_utf8(std::move(bytes));
  // The new content was built from old_content, so writing it over a file that changed during the
  // check would drop the other writer's change.
  if (reread != request.old_content)
    co_return commit.not_verified(
        "the file changed while the baseline was measured; re-read it and retry");
  const std::string changed =
      "the file's target or project changed while the baseline was "
      "measured; retry";
  // locate looked these three up before the baseline ran. If the target, the projects or their
  // roots differ now, the baseline may speak of another tree than the one the second check will
  // see.
  std::string named = request.path;
  const std::string target_again = co_await resolved_target(std::move(named));
  if (target_again != commit.target) co_return commit.not_verified(changed);
  named = request.path;
  const std::vector<std::string> projects_again = co_await check_projects(std::move(named));
  if (projects_again != commit.projects) co_return commit.not_verified(changed);
  std::vector<std::string> listed = commit.projects;
  const std::vector<std::optional<std::string>> roots_again =
      co_await project_roots(std::move(listed));
  if (!same_roots(roots_again, commit.roots)) co_return commit.not_verified(changed);
  co_return std::nullopt;
}

// The write scope, for the path and for its target.
Async<std::optional<ToolAction>> check_scope(const Commit& commit) {
  const CommitRequest& request = commit.request;
  if (!request.write_scope) co_return std::nullopt;
  // The write goes to the target, which may differ from the path in the request, so leave for one
  // does not answer for the other.
  for (const std::string* checked : {&request.path, &commit.target}) {
    std::string asked = *checked;
    const std::optional<std::string> refused =
        co_await request.write_scope->deny_reason(std::move(asked));
    if (refused)
      co_return failure(request.path, "write blocked: " + *refused, request.failure_brief, "error");
  }
  co_return std::nullopt;
}

// After a guarded write: the check counts only while the target and the roots stayed, and the
// file must still hold the edit, else the edit's effect is unknown.
Async<std::optional<ToolAction>> confirm_guarded_write(const Commit& commit,
                                                       ac::CheckOutcome& after) {
  std::string named = commit.request.path;
  const std::string target_now = co_await resolved_target(std::move(named));
  // The roots are looked up only while the target still matches, since one difference is enough to
  // discard the check.
  bool stable = target_now == commit.target;
  if (stable) {
    std::vector<std::string> listed = commit.projects;
    const std::vector<std::optional<std::string>> roots_now =
        co_await project_roots(std::move(listed));
    stable = same_roots(roots_now, commit.roots);
  }
  // Overwrites even a completed check, through the caller's reference. decide then sees
  // Unavailable and, the commit being guarded, takes the edit back.
  if (!stable)
    after = ac::CheckOutcome{
        ac::CheckOutcome::Unavailable{"the file's target or project changed during the check"}};
  std::optional<std::string> unreadable;
  std::string text;
  try {
    std::string reading = commit.target;
    std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(reading));
    text = checked_utf8(std::move(bytes));
  } catch (const std::exception& error) {
    unreadable = one_line(error);
  }
  if (unreadable)
    co_return commit.unknown_effect("could not be read after the post-write check (" + *unreadable +
                                    ")");
  // Compared in full with what was written: the guard must neither judge nor revert content that
  // came from someone else.
  if (text != commit.request.new_content)
    co_return commit.unknown_effect("changed during the post-write check (another writer?)");
  co_return std::nullopt;
}

// The answer from the check after the write: an unguarded edit is kept with the check's report;
// a guarded one gets the guard's verdict, or is taken back when the check could not verify it.
Async<ToolAction> decide(const Commit& commit, const ac::CheckOutcome& after) {
  const CommitRequest& request = commit.request;
  if (auto* completed = std::get_if<ac::CheckOutcome::Completed>(&after.value)) {
    // The unguarded edit is already on record and stays, however many diagnostics the check found;
    // they only go into the answer.
    if (!commit.guarded)
      co_return commit.keep(check_report(completed->errors),
                            Object{{"check", completed->errors.summary_json()}});
    if (completed->errors.truncated) {
      std::string detail = kHiddenSites;
      co_return co_await commit.unverified_after(std::move(detail));
    }
    // Lets guarded_outcome finish a kept edit the same way as the unguarded path, with the record
    // made at that point. The reference holds because this coroutine awaits the call and `commit`
    // lives in commit_edit.
    KeepStep keep = [&commit](std::optional<std::string> note, Object extra) {
      return commit.keep(std::move(note), std::move(extra));
    };
    std::string path = request.path;
    std::string target = commit.target;
    std::string old_content = request.old_content;
    std::string new_content = request.new_content;
    std::string brief = request.failure_brief;
    // Safe to dereference only because guarded is true here, and commit_edit sets guarded from
    // baseline.has_value().
    ac::CheckErrors before = *commit.baseline;
    ac::CheckErrors errors = completed->errors;
    std::optional<WriteScope> scope = request.write_scope;
    co_return co_await guarded_outcome(std::move(path), std::move(target), std::move(old_content),
                                       std::move(new_content), request.lines, std::move(brief),
                                       request.thresholds, std::move(before), std::move(errors),
                                       std::move(keep), std::move(scope));
  }
  // Also the way in for a check that confirm_guarded_write discarded because the target or the
  // roots moved.
  if (auto* unavailable = std::get_if<ac::CheckOutcome::Unavailable>(&after.value)) {
    if (!commit.guarded) co_return commit.keep("tarn check: " + unavailable->reason, {});
    std::string detail = unavailable->reason;
    co_return co_await commit.unverified_after(std::move(detail));
  }
  if (auto* failed = std::get_if<ac::CheckOutcome::Failed>(&after.value)) {
    std::string exited = exited_without_diagnostics(failed->exit_code, failed->message);
    if (!commit.guarded) co_return commit.keep("tarn check: " + exited, {});
    co_return co_await commit.unverified_after(std::move(exited));
  }
  // What is left is an outcome without a result, such as no project to check. An unguarded edit is
  // kept without a note. A guarded one had a completed baseline, so losing the check now leaves
  // nothing to compare with and the edit is taken back.
  if (!commit.guarded) co_return commit.keep(std::nullopt, {});
  std::string detail = "the project could not be checked after the edit";
  co_return co_await commit.unverified_after(std::move(detail));
}

}  // namespace

// The order matters: up to check_scope each step may refuse while the file is still untouched, and
// locate must run before take_baseline and check_scope, which read the target and projects it
// stores. From the write on, a guarded commit leaves only with a verdict, an answer that the
// effect is unknown, or an attempt to restore.
Async<ToolAction> commit_edit(CommitRequest request) {
  std::optional<ToolAction> refused = co_await gate(request);
  if (refused) co_return std::move(*refused);
  Commit commit{request};
  co_await locate(commit);
  refused = co_await take_baseline(commit);
  if (refused) co_return std::move(*refused);
  commit.guarded = commit.baseline.has_value();
  refused = co_await check_scope(commit);
  if (refused) co_return std::move(*refused);

  // Write, record, check, decide. After a guarded write every error restores first.
  auto write = [&]() -> Async<void> {
    // Copies again, because the restore at the end needs the target and the new content after this
    // call has consumed its arguments.
    std::string target = commit.target;
    std::string content = request.new_content;
    co_await write_scope::write_in_scope(request.write_scope, std::move(target),
                                         std::move(content));
  };
  std::exception_ptr raised;
  bool written = false;
  try {
    // A guarded write is shielded from cancellation, since one cut short would leave it open
    // whether there is an edit to take back.
    if (commit.guarded)
      co_await async::protect_from_cancel(write);
    else
      co_await write();
    written = true;
    // Recorded ahead of the check: this edit stays on disk even if the check is cancelled or
    // throws, and the file state has to know of it by then.
    if (!commit.guarded) commit.record();
    // The same project list as for the baseline, so the two totals cover the same ground.
    ac::CheckOutcome after = co_await check_tree(commit.projects);
    if (commit.guarded) {
      // Must come before decide, as it may replace `after`.
      std::optional<ToolAction> unknown = co_await confirm_guarded_write(commit, after);
      if (unknown) co_return std::move(*unknown);
    }
    co_return co_await decide(commit, after);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the restore has to
    // await.
    raised = std::current_exception();
  }
  // A write that failed left nothing of the edit to take back; its error says what became of the
  // file.
  if (!commit.guarded || !written) std::rethrow_exception(raised);
  // Shielded as well: the error that led here may be a cancellation, which would otherwise be free
  // to cut the restore short too.
  std::optional<std::string> problem =
      co_await async::protect_from_cancel([&]() -> Async<std::optional<std::string>> {
        std::string target = commit.target;
        std::string old_content = request.old_content;
        std::string new_content = request.new_content;
        std::optional<WriteScope> scope = request.write_scope;
        co_return co_await restore_content(std::move(target), std::move(old_content),
                                           std::move(new_content), std::move(scope));
      });
  // No problem means the restore went through, so the first error goes on unchanged and a
  // cancellation is still seen as one.
  if (!problem) std::rethrow_exception(raised);
  // Replaces the first error, even a cancellation, because the caller must learn that the file may
  // still hold the edit. execute_with_workspace turns this failure into an answer.
  fail("edit cancelled during its check, and " + request.path + " could not be restored (" +
       *problem + "); it may still hold the rejected edit");
}

}  // namespace agent_tool::edit

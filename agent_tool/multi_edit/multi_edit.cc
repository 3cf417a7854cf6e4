/*
 * Applies many text replacements across files as one staged batch. The tool's executor enters
 * execute_with_workspace, which decodes the arguments, appends edits from a file and calls
 * multi_edit_files. That function drives a shared Batch through placing, planning, preparing, the
 * parse gate, the baseline, writing, the guarded check and the recording of file states. A step
 * returns an empty optional to go on, or a ToolAction that ends the call. The order is fixed,
 * since later steps read what earlier ones left in the Batch, and refusals up to the baseline come
 * before the batch writes anything.
 */
#include "agent_tool/multi_edit/multi_edit.h"

#include <sys/stat.h>

#include <exception>

#include "agent_tool/internal/error.h"
#include "agent_tool/internal/manifest_error/manifest_error.h"
#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "async/io.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::multi_edit {

namespace {

using x::json::Json;

// These promises are kept by the steps below and must change with them: contiguity by place_edits,
// collisions by collect_overlap_failures, and unchanged files on a failed edit by returning before
// write_files.
constexpr std::string_view kDescription =
    "Apply many exact line-anchored replacements across one or more files in a single\n"
    "validated batch \u2014 the efficient path for compiler-feedback repair: when `tarn\n"
    "check` (or another analyzer) reports several known locations, fix them all in one\n"
    "call instead of many separate `edit` calls. Supply the edits two ways and either\n"
    "or both are used (they are concatenated): `edits` is an inline array of edit\n"
    "objects; `edits_file` is the path to a JSON file holding an array of the same\n"
    "objects \u2014 for large batches, generate that file from compiler diagnostics with a\n"
    "script and pass its path. Each edit is {file, old_string, new_string, start_line,\n"
    "optional end_line}: `file` is the path to change; `start_line` (1-based) anchors\n"
    "the search and `end_line` bounds it, so old_string can be the small exact span\n"
    "instead of a large context block; each edit replaces the first matching span in\n"
    "its range. Matching normalizes CRLF (`\\r\\n`) to LF and curly/smart quotes to\n"
    "straight quotes, so old_string with LF matches `\\r\\n` in the file and straight\n"
    "quotes match curly quotes. Make old_string uniquely identify the flagged code \u2014 "
    "include the\n"
    "receiver, e.g. `args.length()` \u2014 so a rename cannot stray onto a same-named call\n"
    "elsewhere on the line. List all edits for a given file contiguously. To INSERT\n"
    "instead of replace, set old_string to the empty string: new_string is inserted at\n"
    "the start of start_line (any start_line past the last line appends at end of file\n"
    "\u2014 e.g. 999999; in Brindle top-level order does not matter, so append new functions\n"
    "and tests at end of file rather than inserting mid-file). Combine changes on the\n"
    "same line (or one tight span) into a single edit, because adjacent or overlapping\n"
    "edits collide and the whole batch is rejected. Every edit is validated against the\n"
    "original files before anything is written; a batch that would introduce lex/parse\n"
    "errors into a .bdl file is also rejected BEFORE writing (see\n"
    "revert_on_parse_errors); if any edit fails, no files are changed.";

constexpr std::string_view kEditsFile =
    "Path to a JSON file holding an array of the same edit objects \u2014 a response\n"
    "file for large, script-generated batches. Concatenated with inline edits\n"
    "when both are given.";

// The default of 10 named here is the value_or(10) in multi_edit_files. For example, 3 errors
// before and 5 after is a change of 2: a threshold of 2 reverts the batch and 3 keeps it.
constexpr std::string_view kErrorThreshold =
    "Auto-revert safety net, default 10 (edit defaults off). Revert\n"
    "the entire batch when the reported error count change (after - before)\n"
    "is >= this non-negative threshold. 0 requires a decrease; 1 permits an\n"
    "unchanged total. Counts are not proof that no new problems exist. Caveat:\n"
    "tarn check skips the dependents of a failing package, so in a tree that\n"
    "already has errors a batch that FIXES them lets the build reach further\n"
    "and report errors that were always there; new errors can also hide unchecked\n"
    "packages and lower the count. The revert report's `comparability:` line classifies the "
    "new\n"
    "errors with tarn's package graph: inside an edited file (over-match), in\n"
    "code that compiled cleanly before and depends on the edit (breakage), in\n"
    "packages independent of the edit (certified reach \u2014 it names the exact\n"
    "value to re-issue the unchanged batch with), or in dependents of a package\n"
    "the batch fixed (plausible reach \u2014 it names the sites to vet first, then\n"
    "the value). Review those diagnostics before raising the threshold: to admit\n"
    "a delta D, the threshold must be at least D + 1.";

// The default comes from MultiEditArgs::revert_on_parse_errors. The gate runs before the baseline
// is measured, so a batch refused for syntax never reaches that step.
constexpr std::string_view kParseGate =
    "Syntax gate, on by default. Before the batch is written, each edited\n"
    "syntax-checkable file's (.bdl, .bdl.md, tarn.mod, tarn.pkg) rendered result\n"
    "is parsed standalone (tarnc syncheck); if any file would gain new lex/parse\n"
    "errors \u2014 measured against its pre-batch content parsed the same way, so\n"
    "pre-existing parse errors are ignored \u2014 the WHOLE batch is rejected with no\n"
    "files changed, and the call returns the errors with excerpts of the would-be\n"
    "content. Type errors never trigger this gate (the post-write\n"
    "revert_if_error_delta_greater_or_equal guard covers those); in .bdl.md only the checked\n"
    "(`bdl check` / `brindle check`) fenced blocks are parsed. Set false only to\n"
    "intentionally produce content that does not parse (e.g. a fixture).";

constexpr std::string_view kWarningThreshold =
    "Post-write warning guard, off unless given. tarn check runs before the batch\n"
    "is written (the baseline) and after it; revert when the reported warning\n"
    "count change (after - before) is >= this non-negative threshold.\n"
    "0 requires a decrease; 1 allows an unchanged total. The same rule as edit.\n"
    "Errors can change which packages are checked, so a lower count does not\n"
    "prove no new problems. Review diagnostics before raising the threshold\n"
    "above the observed delta to accept a justified change.\n"
    "Shares the error guard's checks; the result's data carries introduced_count and\n"
    "removed_count per severity. If the tree cannot be checked, a warning-guarded\n"
    "batch is not written. For a warning-fix loop that needs to know WHICH fix\n"
    "misfired, prefer one guarded `edit` per diagnostic.";

// The member names must match those read in decode.cc. The schema gives only types and required
// members; the rules that lines start at 1 and that end_line is not below start_line are enforced
// by the decoder. No top-level member is required, because either source of edits will do.
Json parameters() {
  Json type_string = Json::object({{"type", "string"}});
  Json item = Json::object(
      {{"type", "object"},
       {"properties", Json::object({{"file", type_string},
                                    {"old_string", type_string},
                                    {"new_string", type_string},
                                    {"start_line", Json::object({{"type", "integer"}})},
                                    {"end_line", Json::object({{"type", "integer"}})}})},
       {"required", Json::array({"file", "old_string", "new_string", "start_line"})}});
  // Used inside two nested arrays below: the outer one lists sample values, and one sample value
  // of "edits" is itself an array.
  Json example = Json::object({{"file", "lib/parser.bdl"},
                               {"old_string", "args.length()"},
                               {"new_string", "args.len()"},
                               {"start_line", 12}});
  return Json::object(
      {{"type", "object"},
       {"properties",
        Json::object(
            {{"edits", Json::object({{"type", "array"},
                                     {"description",
                                      "Edit objects applied inline. Concatenated with edits_file "
                                      "when both are given."},
                                     {"items", item},
                                     {"examples", Json::array({Json::array({example})})}})},
             {"edits_file", Json::object({{"type", "string"},
                                          {"description", std::string(kEditsFile)},
                                          {"examples", Json::array({"fixes.json"})}})},
             {"revert_if_error_delta_greater_or_equal",
              Json::object({{"type", "integer"},
                            {"description", std::string(kErrorThreshold)},
                            {"examples", Json::array({10})}})},
             {"revert_on_parse_errors", Json::object({{"type", "boolean"},
                                                      {"description", std::string(kParseGate)},
                                                      {"examples", Json::array({false})}})},
             {"revert_if_warning_delta_greater_or_equal",
              Json::object({{"type", "integer"},
                            {"description", std::string(kWarningThreshold)},
                            {"examples", Json::array({0})}})}})}});
}

Json outcome_error() {
  return Json::object({{"outcome", "error"}});
}

ToolAction batch_error(std::string text) {
  return respond(std::move(text), {}, true, "multi_edit", outcome_error());
}

std::string failure_text(const std::exception& error) {
  return agent_tool::internal::error::failure_message(one_line(error));
}

// The file's bytes as strict UTF-8 text; raises the read's or the decoding's failure.
async::Async<std::string> read_text(std::string path) {
  std::string bytes = co_await agent_tool::internal::tool_file::read(std::move(path));
  co_return async::io::decode_utf8(bytes);
}

// Inode numbers are unique only within one device, so both fields must match before two paths
// count as the same file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of the file a path names now, links followed.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat status {};
  // With no identity, read_and_plan skips the same-file test for this path and still plans its
  // edits.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// One batch from its placed edits to the recorded file states; each step reads and fills it.
struct Batch {
  // A reference, so the map must outlive the batch. execute_with_workspace holds a shared_ptr to
  // it while the batch runs.
  FileStateMap& map;
  // When empty, the deny_reason checks are skipped.
  std::optional<WriteScope> scope;
  std::vector<FileGroup> groups{};
  // prepare_writes moves the original texts out of these entries, so read previous in writes after
  // that step.
  std::vector<PreparedFile> prepared{};
  // Each entry holds the whole new text and the whole text before the batch; the latter serves to
  // detect outside changes and to tell a reverted file from an edited one.
  std::vector<PreparedWrite> writes{};
  // The projects the guard checks; none when no diagnostic guard is active.
  std::vector<std::string> projects{};
  // Set once take_baseline has measured the projects. write_files and restore_after_failure take
  // its presence as the sign that a failure must be rolled back.
  std::optional<BatchBaseline> baseline{};
};

// Callers gather failures over the whole batch before coming here, so one answer can report
// several files and edits at once.
ToolAction failures_answer(const std::vector<EditFailure>& failures) {
  return respond(failure_report(failures), {}, true, "multi_edit", failures_data(failures));
}

// Use this only before write_files has run, because the text states that no files were changed.
ToolAction not_verified(const Batch& batch, const std::string& reason) {
  x::json::Object extra{{"reason", reason}};
  return respond(
      "not applied: a diagnostic guard is active, but tarn check could not verify the tree (" +
          reason + "); no files were changed",
      {}, true, "multi_edit", batch_data("unverified", batch.writes, extra));
}

// Places the edits and groups them by file; edits of one file must stand together.
std::optional<ToolAction> place_edits(const std::string& workspace,
                                      std::vector<MultiEditItem>& edits, Batch& batch) {
  std::vector<ResolvedEdit> resolved;
  resolved.reserve(edits.size());
  // Braced initialisers are evaluated left to right, so edits[i].file is copied and resolved
  // before edits[i] is moved away in the last position. The index is the position in the combined
  // list: after three inline edits, the first edit from the file has index 3.
  for (size_t i = 0; i < edits.size(); ++i)
    resolved.push_back(ResolvedEdit{static_cast<int32_t>(i), edits[i].file,
                                    ::internal::workspace_path::resolve(workspace, edits[i].file),
                                    std::move(edits[i])});
  // This must pass before grouping. An order such as a, a, b is fine, while a, b, a splits the
  // edits of one file and refuses the batch.
  if (std::optional<std::string> refusal = check_contiguity(resolved))
    return batch_error(std::move(*refusal));
  batch.groups = group_contiguous(resolved);
  return std::nullopt;
}

// Reads every file and plans its edits against the text read.
async::Async<std::optional<ToolAction>> read_and_plan(Batch& batch) {
  std::vector<EditFailure> failures;
  std::vector<std::pair<FileIdentity, std::string>> identities;
  for (const FileGroup& group : batch.groups) {
    std::string text;
    try {
      std::string reading = group.path;
      text = co_await read_text(std::move(reading));
    } catch (const std::exception& error) {
      // An unreadable file gives one failure for its whole group. Its edits are not validated, but
      // the loop goes on so that problems in later files are reported too.
      failures.push_back(
          EditFailure{group.file, std::nullopt, "", "error reading file: " + failure_text(error)});
      continue;
    }
    // One file under two spellings (a link, or "a" and "link/a") would be planned twice
    // against the same text and written twice: refused like edits that are not contiguous.
    if (std::optional<FileIdentity> identity = identity_of(group.path)) {
      // Unlike the other problems, a repeated file ends the step at once, and failures gathered so
      // far are not part of that answer. The current file joins the list after this scan, so it
      // cannot match itself.
      for (const auto& [seen, file] : identities)
        if (seen.device == identity->device && seen.inode == identity->inode)
          co_return batch_error("error multi_editing: edits for " + group.file + " and " + file +
                                " name the same file; list all edits for a file together "
                                "under one path");
      identities.emplace_back(*identity, group.file);
    }
    std::vector<PlannedEdit> plans;
    for (const ResolvedEdit& edit : group.edits) {
      auto outcome = validate_edit(text, edit.item, edit.index, group.file);
      if (auto* plan = std::get_if<PlannedEdit>(&outcome)) {
        plans.push_back(std::move(*plan));
      } else {
        failures.push_back(std::get<EditFailure>(std::move(outcome)));
      }
    }
    // This needs the complete set of plans for the file. Edits that failed validation are not in
    // it, so they cannot cause a collision report as well.
    collect_overlap_failures(group.file, plans, failures);
    // A file with failed edits is added too; the failure test after the loop keeps the batch from
    // going further with it.
    batch.prepared.push_back(
        PreparedFile{group.file, group.path, std::move(text), std::move(plans)});
  }
  if (!failures.empty()) co_return failures_answer(failures);
  co_return std::nullopt;
}

// The new texts, each checked against the manifest rules and the write scope.
async::Async<std::optional<ToolAction>> prepare_writes(Batch& batch) {
  std::vector<EditFailure> failures;
  for (PreparedFile& file : batch.prepared) {
    std::string content = apply_plans(file.content, file.plans);
    std::string manifest_path = file.path;
    // The manifest check receives its own copies, because the path and the new text are needed
    // again for the write.
    std::string manifest_content = content;
    std::optional<std::string> refusal = co_await agent_tool::internal::manifest_error::write_error(
        std::move(manifest_path), std::move(manifest_content));
    if (refusal) {
      failures.push_back(EditFailure{file.file, std::nullopt, "", *refusal});
      continue;
    }
    // A denial found here stops the batch while its files are still unwritten. write_files asks
    // again just before each write, after the parse gate and the baseline have taken their time.
    if (batch.scope) {
      std::string checked = file.path;
      std::optional<std::string> denied = co_await batch.scope->deny_reason(std::move(checked));
      if (denied) {
        failures.push_back(EditFailure{file.file, std::nullopt, "", "write blocked: " + *denied});
        continue;
      }
    }
    // The original text moves into previous here, so this must come after apply_plans has used it.
    // The last value is the number of edits planned for the file.
    batch.writes.push_back(PreparedWrite{file.path, std::move(content), std::move(file.content),
                                         static_cast<int32_t>(file.plans.size())});
  }
  if (!failures.empty()) co_return failures_answer(failures);
  co_return std::nullopt;
}

// The guard's baseline of the projects the batch touches; nothing may have changed while it ran.
async::Async<std::optional<ToolAction>> take_baseline(Batch& batch) {
  auto listing = batch_projects(batch.writes);
  batch.projects = co_await std::move(listing);
  // With no projects the baseline stays empty: the batch is written without a diagnostic check,
  // and a failed write leaves earlier files as written.
  if (batch.projects.empty()) co_return std::nullopt;
  auto measuring = measure_baseline(batch.projects);
  Measurement measured = co_await std::move(measuring);
  // The measurement holds either a reason it failed or a baseline. A reason ends the batch here,
  // before the write, whatever thresholds were given.
  if (auto* reason = std::get_if<std::string>(&measured)) co_return not_verified(batch, *reason);
  batch.baseline = std::get<BatchBaseline>(std::move(measured));
  // The new texts are whole files built from the earlier read. Writing them over a file that
  // changed during the measurement would lose that change, so each file is read again and
  // compared.
  for (const PreparedWrite& write : batch.writes) {
    std::string current;
    try {
      std::string reading = write.path;
      current = co_await read_text(std::move(reading));
    } catch (const std::exception& error) {
      co_return not_verified(batch, "could not re-read " + write.path + ": " + failure_text(error));
    }
    if (current != write.previous)
      co_return not_verified(batch,
                             write.path + " changed during the baseline check; re-read and retry");
  }
  co_return std::nullopt;
}

// Writes the files in order; at the first failure, the answer (a guarded batch restores what it
// touched first).
async::Async<std::optional<ToolAction>> write_files(Batch& batch) {
  const std::optional<WriteScope>& scope = batch.scope;
  // What a rollback must cover. A file refused by the scope check is never added, because the loop
  // breaks before reaching the push below.
  std::vector<PreparedWrite> touched;
  std::optional<std::string> write_failure;
  for (const PreparedWrite& write : batch.writes) {
    if (scope) {
      std::string checked = write.path;
      std::optional<std::string> denied = co_await scope->deny_reason(std::move(checked));
      if (denied) {
        write_failure = write.path + ": write blocked: " + *denied;
        break;
      }
    }
    // Added before the write, not after: a write that fails partway may already have altered the
    // file, so it has to be restored as well.
    touched.push_back(write);
    try {
      std::string target = write.path;
      std::string content = write.content;
      co_await write_scope::write_in_scope(scope, std::move(target), std::move(content));
    } catch (const std::exception& error) {
      write_failure = write.path + ": error writing file: " + failure_text(error);
      break;
    }
  }
  if (!write_failure) co_return std::nullopt;
  if (batch.baseline) {
    // The lambda borrows touched and scope from this coroutine, which is valid because the restore
    // is awaited before they go out of scope. The shield keeps a cancelled call from stopping with
    // some files old and some new.
    auto restoring =
        async::protect_from_cancel([&touched, &scope]() { return restore_files(touched, scope); });
    std::vector<std::string> unrestored = co_await std::move(restoring);
    // partial and rolled_back are opposites. If one file of three cannot be put back, partial is
    // true, rolled_back is false and restore_failures lists that one.
    x::json::Object extra{{"partial", !unrestored.empty()},
                          {"rolled_back", unrestored.empty()},
                          {"restore_failures", string_array(unrestored)}};
    co_return respond(
        "error multi_editing " + *write_failure + "; the " + std::to_string(touched.size()) +
            " file(s) touched so far were restored (diagnostic guard)" + restore_note(unrestored),
        {}, true, "multi_edit", batch_data("error", batch.writes, extra));
  }
  // Without a baseline there is no rollback, so files written before the failure keep their new
  // text.
  x::json::Object extra{{"partial", true}};
  co_return respond("error multi_editing " + *write_failure +
                        "; earlier files in the batch may already be written",
                    {}, true, "multi_edit", batch_data("error", batch.writes, extra));
}

// Record what each file holds now. Texts are compared before anything is hashed: the digest of
// the earlier text matters only to an entry the agent created.
async::Async<void> record_states(Batch& batch) {
  for (const PreparedWrite& write : batch.writes) {
    std::string current;
    try {
      std::string reading = write.path;
      current = co_await read_text(std::move(reading));
    } catch (const std::exception&) {
      current = write.content;
    }
    const bool holds_batch = current == write.content;
    // A file may hold the batch's text, or the earlier text if the guard reverted it. Anything
    // else came from elsewhere, and its entry in the map is left as it was.
    if (!holds_batch && current != write.previous) continue;
    const bool was_created = batch.map.get(write.path) == FileState::Created;
    const std::string before = was_created ? content_digest(write.previous) : std::string();
    // A created file that was reverted holds exactly the previous text, so the digest already
    // computed in before is reused. In the other cases the current text is hashed, and before
    // stays empty unless the entry was Created.
    std::string now = holds_batch || !was_created ? content_digest(current) : before;
    batch.map.record_edited(write.path, before, std::move(now));
  }
}

// After a failure past the first write, a guarded batch puts every file back, shielded from
// cancellation.
async::Async<void> restore_after_failure(Batch& batch) {
  // Without a baseline nothing is restored, matching the unguarded path in write_files.
  if (!batch.baseline) co_return;
  // An exception does not tell how far the writes got, so the full list is handed over rather than
  // the files known to be written.
  auto restoring =
      async::protect_from_cancel([&batch]() { return restore_files(batch.writes, batch.scope); });
  co_await std::move(restoring);
}

}  // namespace

// Gives either the decoded edits or a finished error answer. Reading, parsing and decoding are
// caught separately so that each gets its own wording.
async::Async<std::variant<std::vector<MultiEditItem>, ToolAction>> load_edits_file(
    std::string workspace, std::string edits_file) {
  const std::string path = ::internal::workspace_path::resolve(workspace, edits_file);
  std::string text;
  try {
    std::string reading = path;
    text = co_await read_text(std::move(reading));
  } catch (const std::exception& error) {
    co_return batch_error("error: multi_edit could not read edits file " + path + ": " +
                          failure_text(error));
  }
  Json parsed;
  try {
    parsed = x::json::parse(text, 1024);
  } catch (const x::json::ParseError& error) {
    co_return batch_error("error: multi_edit edits file " + path +
                          " is not valid JSON: " + error.what());
  }
  try {
    // Raised inside the try so that a wrong top-level shape is reported the same way as a bad
    // element, with the path added at the end.
    if (!parsed.is_array()) agent_tool::fail("edits file to contain a JSON array of edits");
    // Messages still say "arguments.edits[i]", where i counts within this file's array and not
    // within the combined list; the path appended below shows which source is meant.
    co_return internal::decode::decode_edit_array(*parsed.if_array());
  } catch (const std::exception& error) {
    co_return batch_error("error: multi_edit requires " + failure_text(error) + " in edits file " +
                          path);
  }
}

async::Async<ToolAction> multi_edit_files(std::string workspace, std::vector<MultiEditItem> edits,
                                          std::optional<int32_t> error_threshold,
                                          bool revert_on_parse_errors,
                                          std::optional<int32_t> warning_threshold,
                                          FileStateMap& map, std::optional<WriteScope> scope) {
  Batch batch{map, std::move(scope)};
  std::optional<ToolAction> refusal = place_edits(workspace, edits, batch);
  if (refusal) co_return std::move(*refusal);
  refusal = co_await read_and_plan(batch);
  if (refusal) co_return std::move(*refusal);
  refusal = co_await prepare_writes(batch);
  if (refusal) co_return std::move(*refusal);
  // The gate judges the prepared texts, not files on disk, so it has to run before the write to be
  // able to refuse the batch without a rollback.
  if (revert_on_parse_errors) {
    auto gating = parse_gate_batch_rejection(batch.writes);
    refusal = co_await std::move(gating);
    if (refusal) co_return std::move(*refusal);
  }
  // Keep this directly before the writes: its second read of the files confirms the texts the
  // plans were built on, and any step put in between widens the time in which they can change.
  refusal = co_await take_baseline(batch);
  if (refusal) co_return std::move(*refusal);

  std::optional<ToolAction> answer;
  // C++ does not allow co_await inside a catch handler. The exception is therefore stored, and the
  // restore is awaited after the handler has ended.
  std::exception_ptr raised;
  try {
    std::optional<ToolAction> write_failure = co_await write_files(batch);
    // This return skips the restore below, which is right because write_files has already dealt
    // with the files it touched.
    if (write_failure) co_return std::move(*write_failure);
    // Done after the write and before the answers are built, since those are made from
    // batch.writes. The name is stored only where it differs from the path used.
    for (PreparedWrite& write : batch.writes) {
      std::string named =
          co_await agent_tool::internal::tool_file::file_named(workspace, write.path);
      if (named != write.path) write.named = std::move(named);
    }
    // take_baseline either returned an answer or set the baseline for a non-empty project list, so
    // dereferencing batch.baseline in the other branch is valid.
    if (batch.projects.empty()) {
      answer = respond(success_summary(batch.writes), {}, false, success_brief(batch.writes),
                       batch_data("applied", batch.writes));
    } else {
      auto guarding =
          revert_guarded_response(batch.projects, batch.writes, error_threshold.value_or(10),
                                  *batch.baseline, warning_threshold, batch.scope);
      answer = co_await std::move(guarding);
    }
    // Runs after the guard so that the map reflects a batch that was reverted as well as one that
    // was kept. It is inside the try, so an exception here also leads to the restore.
    co_await record_states(batch);
  } catch (...) {
    raised = std::current_exception();
  }
  // The files are put back first, and then the original exception continues to the caller.
  // Reaching the final return means that one of the two branches above has set answer.
  if (raised) {
    co_await restore_after_failure(batch);
    std::rethrow_exception(raised);
  }
  co_return std::move(*answer);
}

// The parameters are taken by value so that they live in this coroutine's frame; the shared_ptr
// keeps the map alive across suspensions.
async::Async<ToolAction> execute_with_workspace(std::string workspace,
                                                std::shared_ptr<FileStateMap> map, Json arguments,
                                                std::optional<WriteScope> scope) {
  internal::decode::MultiEditArgs args;
  try {
    args = internal::decode::decode_args(arguments);
  } catch (const std::exception& error) {
    co_return respond("error: multi_edit requires " + failure_text(error), {}, true, std::nullopt,
                      outcome_error());
  }
  if (args.edits_file) {
    auto loading = load_edits_file(workspace, *args.edits_file);
    auto loaded = co_await std::move(loading);
    if (auto* answer = std::get_if<ToolAction>(&loaded)) co_return std::move(*answer);
    // File edits follow the inline ones. A file edited last inline and first in the edits file
    // therefore still counts as contiguous.
    for (MultiEditItem& item : std::get<std::vector<MultiEditItem>>(loaded))
      args.edits.push_back(std::move(item));
  }
  // Also reached when edits or the edits file holds an empty array, not just when both are left
  // out.
  if (args.edits.empty())
    co_return respond("error: multi_edit requires edits and/or edits_file (no edits were provided)",
                      {}, true, std::nullopt, outcome_error());
  // *map is passed as a reference, which stays valid because this frame holds the shared_ptr until
  // the awaited batch has finished.
  auto running =
      multi_edit_files(std::move(workspace), std::move(args.edits),
                       args.revert_if_error_delta_greater_or_equal, args.revert_on_parse_errors,
                       args.revert_if_warning_delta_greater_or_equal, *map, std::move(scope));
  co_return co_await std::move(running);
}

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map,
                               std::optional<WriteScope> scope) {
  AgentToolDefinition tool;
  tool.name = "multi_edit";
  tool.description = std::string(kDescription);
  tool.parameters = parameters();
  // The lambda is not a coroutine itself. It passes copies of its captures into
  // execute_with_workspace, whose frame owns them, so a running call does not depend on the lambda
  // staying alive. Calls share the map but have their own workspace string and scope object.
  tool.executor = ToolExecutor::async([workspace = std::move(workspace), map = std::move(map),
                                       scope = std::move(scope)](Json arguments) {
    return execute_with_workspace(workspace, map, std::move(arguments), scope);
  });
  tool.program_callable = true;
  return tool;
}

}  // namespace agent_tool::multi_edit

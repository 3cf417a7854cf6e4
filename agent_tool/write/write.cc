/*
 * Carries one write call from its JSON arguments to the final answer. execute_with_workspace
 * decodes the arguments, resolves the target and runs write_file under the map's access permit.
 * write_file passes the manifest rules, the syntax gate, approval, the scope and a second look at
 * the target before it touches the disk, and records the content's digest afterwards. The order
 * matters: content that does not parse is refused before approval is asked for, and the target is
 * looked at again after approval, because the file system may change during that wait.
 */
#include "agent_tool/write/write.h"

#include <exception>
#include <utility>
#include <vector>

#include "agent_tool/internal/auto_check/parse_excerpt.h"
#include "agent_tool/internal/auto_check/summary.h"
#include "agent_tool/internal/error.h"
#include "agent_tool/internal/manifest_error/manifest_error.h"
#include "agent_tool/internal/permission/permission.h"
#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/fs.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/utf.h"

namespace agent_tool::write {

namespace {

using internal::decode::WriteInput;
using x::json::Json;
namespace auto_check = agent_tool::internal::auto_check;

// The model chooses and calls the tool by this text, so its promises have to match write_file,
// above all that the gate runs before approval.
constexpr std::string_view kDescription =
    "Create a new file at arguments.path with arguments.content (missing parent\n"
    "directories are created), or overwrite an existing non-source file. Overwriting an\n"
    "existing .bdl/.bdl.md source file requires approval for the supplied full contents.\n"
    "Use edit or multi_edit for partial changes (an empty old_string inserts new code). New "
    "syntax-checkable\n"
    "content (.bdl, .bdl.md, tarn.mod, tarn.pkg) that fails to lex/parse is rejected\n"
    "BEFORE writing or approval \u2014 see revert_on_parse_errors. Do not\n"
    "create Markdown or README files unless the user explicitly asks for them.";

// "On by default" has to agree with WriteInput, where the flag starts as true.
constexpr std::string_view kRevertDescription =
    "Syntax gate, on by default. Before a new syntax-checkable file (.bdl,\n"
    ".bdl.md, tarn.mod, tarn.pkg) is written, its content is parsed standalone\n"
    "(tarnc syncheck); content with lex/parse errors is REJECTED \u2014 nothing is\n"
    "written \u2014 and the call returns the errors with excerpts of the offending\n"
    "lines. A file that does not parse is never a valid intermediate state, and\n"
    "a syntax failure is not eligible for approval; retry another write with\n"
    "corrected content. Type errors never trigger the gate (they may be a\n"
    "legitimate transient state during multi-file work); in .bdl.md only the\n"
    "checked (`bdl check` / `brindle check`) fenced blocks are parsed. Set false\n"
    "only to intentionally create a file that does not parse (e.g. a test\n"
    "fixture).";

// Lists `path` alone, although decode also takes `filename`.
Json parameters() {
  return Json::object(
      {{"type", "object"},
       {"properties", Json::object({{"path", Json::object({{"type", "string"}})},
                                    {"content", Json::object({{"type", "string"}})},
                                    {"revert_on_parse_errors",
                                     Json::object({{"type", "boolean"},
                                                   {"description", std::string(kRevertDescription)},
                                                   {"examples", Json::array({false})}})}})},
       {"required", Json::array({"path", "content"})}});
}

// The text carries the full target, while the brief has only its base name.
ToolAction failure_answer(const std::string& target, const std::string& message) {
  return respond("error writing " + target + ": " + message, {}, true,
                 "write " + brief_basename(target));
}

// The length is compared first because the subtraction is unsigned: a text shorter than the suffix
// would wrap around to a huge offset.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The canonical path, or the path itself when it cannot be resolved.
async::Async<std::string> real_or_self(std::string path) {
  // Copied before `path` is moved away, since this is the answer when realpath raises, as it does
  // for a file that does not exist yet.
  std::string resolved = path;
  try {
    resolved = co_await async::fs::realpath(std::move(path));
  } catch (const std::exception&) {
  }
  co_return resolved;
}

}  // namespace

// ".bdl.md" needs its own test because it does not end in ".bdl". The comparison is
// case-sensitive, so "A.BDL" is no source.
bool is_bdl_source(std::string_view path) {
  return ends_with(path, ".bdl") || ends_with(path, ".bdl.md");
}

std::string write_reject_report(std::string_view target, std::string_view content,
                                const auto_check::ParseGateResult& check) {
  const size_t n = check.errors.size();
  // A truncated check stopped collecting, so its count is only a lower bound.
  const std::string count = (check.truncated ? "at least " : "") + std::to_string(n);
  std::string report = "rejected: the content for " + std::string(target) + " has " + count +
                       " parse error(s); nothing was written.";
  std::vector<std::string> blocks =
      auto_check::format_parse_gate_errors(target, content, check.errors);
  if (!blocks.empty()) {
    report += "\nfirst " + std::to_string(blocks.size()) +
              " parse error(s), with the rejected content excerpted:\n";
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) report += "\n";
      report += blocks[i];
    }
  }
  // One or two errors ask for a corrected version; from three on, the advice is to start from a
  // small skeleton. A truncated check with three errors reads "at least 3 parse errors usually
  // means".
  if (n < 3) {
    report += "\nre-issue write with the corrected full content.";
  } else {
    report += "\n" + count +
              " parse errors usually means the content is malformed wholesale (truncated or not "
              "valid Brindle). Do not re-issue the same content: write a smaller file first "
              "\u2014 a minimal skeleton that parses \u2014 then grow it in small pieces with "
              "edit (an empty old_string inserts), checking after each step.";
  }
  report +=
      "\n(To intentionally create a file that does not parse, e.g. a test fixture, pass "
      "revert_on_parse_errors=false.)";
  return report;
}

// The strings and the input are taken by value so that the coroutine owns them across its
// suspensions. `map` and `permit` are references and must outlive it.
async::Async<ToolAction> write_file(WriteInput input, std::string target, std::string workspace,
                                    FileStateMap& map, AccessPermit& permit,
                                    std::optional<WriteScope> scope,
                                    std::optional<agent_runtime::ApprovalChannel> approval) {
  // 1. Manifest rules.
  std::string manifest_path = target;
  std::string manifest_content = input.content;
  std::optional<std::string> refusal = co_await agent_tool::internal::manifest_error::write_error(
      std::move(manifest_path), std::move(manifest_content));
  if (refusal) co_return failure_answer(target, *refusal);

  // 2-4. Where the target leads, and whether it overwrites a source.
  std::string real_target = co_await real_or_self(target);
  std::string probe = target;
  // Taken before the approval wait; together with the file names it decides whether this call
  // counts as overwriting a source.
  const bool existed_at_start = co_await async::fs::exists(std::move(probe));
  // Either name is enough: a link notes.txt that leads to main.bdl counts as a source, although
  // its own name does not.
  const bool source_overwrite =
      existed_at_start && (is_bdl_source(target) || is_bdl_source(real_target));

  // 5. Syntax gate on the would-be content.
  if (input.revert_on_parse_errors) {
    for (const std::string& gate_path : auto_check::gate_paths(target, real_target)) {
      std::optional<auto_check::ParseGateResult> check;
      try {
        std::string checked_path = gate_path;
        std::string checked_content = input.content;
        check = co_await auto_check::content_parse_errors(std::move(checked_path),
                                                          std::move(checked_content));
      } catch (const std::exception&) {
        // A checker that fails says nothing about the content, so the gate is passed over for this
        // path and the write can go on.
        check.reset();
      }
      if (!check || check->errors.empty()) continue;
      std::string brief = "write rejected (" + std::string(check->truncated ? "\u2265" : "") +
                          std::to_string(check->errors.size()) + " parse error(s))";
      co_return respond(write_reject_report(target, input.content, *check), {}, true,
                        std::move(brief));
    }
  }

  // 6. Approval.
  std::optional<WriteScope> effective_scope;
  try {
    Json details = Json::object({{"path", target}, {"content", input.content}});
    std::optional<std::string> reason;
    // Other writes reach authorize without a reason.
    if (source_overwrite) reason = "overwrite existing source file";
    std::vector<std::string> targets{target};
    auto authorizing = agent_tool::internal::permission::authorize(
        std::move(targets), target, "write", std::move(details), map, permit, scope, approval,
        std::move(reason));
    // From here on this replaces `scope`; when it is empty, the write below is not confined.
    effective_scope = co_await std::move(authorizing);
  } catch (const std::exception& error) {
    // A refusal or failure in authorizing becomes an error answer and does not leave the call as
    // an exception.
    co_return failure_answer(target, agent_tool::internal::error::failure_message(one_line(error)));
  }

  // 7. The scope, as the approval left it.
  if (effective_scope) {
    std::string checked = target;
    std::optional<std::string> denied = co_await effective_scope->deny_reason(std::move(checked));
    if (denied) co_return failure_answer(target, "write blocked: " + *denied);
  }

  // 8-9. An existing target must still lead where it led at the start.
  std::string probe_now = target;
  const bool existed_now = co_await async::fs::exists(std::move(probe_now));
  if (existed_now) {
    std::string real_now = co_await real_or_self(target);
    // If the target was a link to a.txt at the start and leads to b.txt now, the checks and the
    // approval were about another file. A target that has vanished meanwhile skips this test and
    // is created anew.
    if (real_now != real_target)
      co_return failure_answer(target, "file target changed before writing; re-read and retry");
  }

  // 10-12. Parents, then the write: a source not approved for overwriting is only ever created.
  std::string parents_of = target;
  // Comes after the last refusal, so a rejected call leaves no new directories behind.
  co_await map.create_parent_directories(std::move(parents_of));
  std::string probe_before = target;
  // Looked up once more because time has passed since the last look. This value also decides how
  // the write is recorded and worded.
  const bool existed_before_write = co_await async::fs::exists(std::move(probe_before));
  // Say new.bdl was absent at the start but exists now: `source_overwrite` is false, nobody
  // approved replacing it, and so `exclusive` is true. An existing a.txt gives false and may be
  // overwritten. An absent file gives true, so one that appears at the last moment is not
  // replaced.
  const bool exclusive = !existed_before_write || (is_bdl_source(target) && !source_overwrite);
  std::string written_path = target;
  if (effective_scope) {
    // Confined: opened below the root without following links, so a directory swapped for a
    // link since the checks cannot redirect the write.
    std::string content = input.content;
    co_await effective_scope->write_confined(std::move(written_path), std::move(content));
  } else {
    std::string content = input.content;
    co_await agent_tool::internal::tool_file::write(
        std::move(written_path), std::move(content),
        exclusive ? platform::Creation::Exclusive : platform::Creation::IfMissing);
  }

  // 13. Record.
  std::string digest = content_digest(input.content);
  if (!existed_before_write) {
    map.record_created(target, std::move(digest));
  } else {
    map.record_modified(target, std::move(digest));
  }

  // 14. Text and brief.
  size_t lines = 0;
  if (!input.content.empty()) {
    lines = 1;
    for (char c : input.content)
      if (c == '\n') ++lines;
  }
  const std::string word = lines == 1 ? "line" : "lines";
  // Counts UTF-16 units, so an emoji outside the basic plane adds two.
  const size_t chars = x::utf::utf16_length(input.content);
  const std::string reached =
      co_await agent_tool::internal::tool_file::file_named(std::move(workspace), target);
  std::string text = "ok: wrote " + std::to_string(lines) + " " + word + " (" +
                     std::to_string(chars) + " chars) to " + reached;
  if (existed_before_write) text += " (overwrote existing file)";
  // Shows the path as the caller gave it, while the text names the file that was reached.
  std::string brief =
      existed_before_write
          ? brief_line("overwrote " + input.path + " (" + std::to_string(lines) + " " + word + ")",
                       72)
          : brief_line("wrote " + std::to_string(lines) + " " + word + " to " + input.path, 72);

  // 15. The short build check.
  std::string summary_path = target;
  // The file is already written, so the answer stays a success whatever the check adds to the
  // text.
  text = co_await auto_check::append_summary(std::move(summary_path), std::move(text));
  co_return respond(std::move(text), {}, false, std::move(brief));
}

// Arguments are decoded before access to the map is requested, so a malformed call is answered
// without waiting for it.
async::Async<ToolAction> execute_with_workspace(
    std::string workspace, std::shared_ptr<FileStateMap> map, Json arguments,
    std::optional<WriteScope> scope, std::optional<agent_runtime::ApprovalChannel> approval) {
  WriteInput input;
  try {
    input = internal::decode::decode(arguments);
  } catch (const std::exception& error) {
    // The decoder's messages are fragments such as "arguments.path" that complete this sentence.
    co_return respond(
        "error: write requires " + agent_tool::internal::error::failure_message(one_line(error)),
        {}, true);
  }
  // The leading :: is needed, because plain `internal` would find the namespace nested in
  // agent_tool::write.
  std::string target = ::internal::workspace_path::resolve(workspace, input.path);
  // The raw pointer stays valid because `map`, held in this coroutine's frame, keeps the object
  // alive until the await below ends.
  FileStateMap* files = map.get();
  // The captured references point into this frame, which lives until the await completes. The body
  // moves from them, so it can run only once.
  auto running = map->with_access(
      [files, &input, &target, &workspace, &scope, &approval](AccessPermit& permit) {
        return write_file(std::move(input), std::move(target), std::move(workspace), *files, permit,
                          std::move(scope), std::move(approval));
      });
  co_return co_await std::move(running);
}

AgentToolDefinition definition(std::string workspace, std::shared_ptr<FileStateMap> map,
                               std::optional<WriteScope> scope,
                               std::optional<agent_runtime::ApprovalChannel> approval) {
  AgentToolDefinition tool;
  tool.name = "write";
  tool.description = std::string(kDescription);
  tool.parameters = parameters();
  // Gated only when there is a channel through which approval can be asked.
  tool.approval_gated = approval.has_value();
  tool.executor = ToolExecutor::async([workspace = std::move(workspace), map = std::move(map),
                                       scope = std::move(scope),
                                       approval = std::move(approval)](Json arguments) {
    // Only the arguments are moved; the captured values must stay intact for the next call.
    return execute_with_workspace(workspace, map, std::move(arguments), scope, approval);
  });
  tool.program_callable = true;
  // execute_with_workspace takes the map's access permit itself, around the whole of write_file.
  tool.self_serialized = true;
  return tool;
}

}  // namespace agent_tool::write

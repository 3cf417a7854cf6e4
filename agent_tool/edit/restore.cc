/*
 * Validates file text and puts pre-edit content back after a written edit has to be undone.
 * revert_edit calls restore_content and words its answer from the result, in which an empty
 * optional means success and a string is the reason for refusal. The checks run in a fixed order:
 * write scope, then link, then the comparison joined with the write.
 */
#include "agent_tool/edit/restore.h"

#include "agent_tool/internal/tool_file/tool_file.h"
#include "async/coroutine.h"
#include "x/utf.h"

namespace agent_tool::edit {

// Returns the bytes unchanged, or throws with the position of the first invalid sequence.
std::string checked_utf8(std::string bytes) {
  const x::utf::Result valid = x::utf::validate_utf8(bytes);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);
  return bytes;
}

async::Async<std::optional<std::string>> restore_content(std::string target,
                                                         std::string old_content,
                                                         std::string new_content,
                                                         std::optional<WriteScope> scope) {
  if (scope) {
    std::string checked = target;
    std::optional<std::string> refused = co_await scope->deny_reason(std::move(checked));
    if (refused) co_return "write blocked: " + *refused;
  }
  std::string named = target;
  const std::string resolved = co_await resolved_target(std::move(named));
  // `target` must already be the resolved path, since one that still passes through a link is
  // refused here. A path that cannot be resolved comes back unchanged and goes on to the write,
  // which reports its own error.
  if (resolved != target)
    co_return "the file was replaced by a link after the edit was written, so it was left as it is";
  const std::string unreadable = "cannot read the file to verify it before restoring: ";
  // The check and the write happen on one descriptor, so a change made by another writer in
  // between is never overwritten.
  std::optional<std::string> found;
  // Errors are caught inside the protected block and carried out in `problem`, so they become a
  // refusal reason instead of leaving this function.
  std::optional<std::string> problem;
  co_await async::protect_from_cancel([&]() -> async::Async<void> {
    try {
      std::string path = target;
      std::string content = old_content;
      std::string expected = new_content;
      found = co_await agent_tool::internal::tool_file::write_over(
          std::move(path), std::move(content), std::move(expected));
    } catch (const agent_tool::internal::tool_file::WriteError& error) {
      // A write error keeps its own message; other errors get the prefix about reading the file.
      problem = one_line(error);
    } catch (const std::exception& error) {
      problem = unreadable + one_line(error);
    }
  });
  // When both are empty the old content was written, and returning the empty `problem` signals
  // that. A value in `found` means the file held something else.
  if (problem || !found) co_return problem;
  // Undecodable bytes get their own reason, with the position, instead of being blamed on another
  // writer.
  if (!x::utf::is_valid_utf8(*found)) {
    co_return unreadable + x::utf::InvalidUtf8(x::utf::validate_utf8(*found).position).what();
  }
  co_return "the file changed after the edit was written (another writer?), so it was left as "
            "it is";
}

async::Async<ToolAction> revert_edit(std::string path, std::string target, std::string old_content,
                                     std::string new_content, Lines lines, std::string brief,
                                     x::json::Object extra, std::string reason, std::string detail,
                                     std::optional<WriteScope> scope) {
  // `target` is the file acted on, while `path` serves only for the wording and the record.
  const std::optional<std::string> refused = co_await restore_content(
      std::move(target), std::move(old_content), std::move(new_content), std::move(scope));
  std::string text = "reverted: " + reason;
  if (refused)
    text += ", but " + path + " could NOT be restored (" + *refused + "); inspect it manually.";
  else
    text += ", so " + path + " was restored to its pre-edit content.";
  text += detail;
  extra.set("restore_failed", refused.has_value());
  Json data = edit_data("reverted", path, lines, extra);
  // The answer is flagged as an error even after a successful restore, because the requested edit
  // did not stay in place.
  co_return respond(std::move(text), {}, true, brief + " (reverted)", std::move(data));
}

}  // namespace agent_tool::edit

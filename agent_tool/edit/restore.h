// Undoing a written edit: the pre-edit content goes back only while the file still holds
// exactly what the edit wrote, so another writer's later change is never overwritten.
#pragma once

#include <optional>
#include <string>

#include "agent_tool/agent_tool.h"
#include "agent_tool/edit/record.h"
#include "agent_tool/write_scope/write_scope.h"
#include "async/async.h"

namespace agent_tool::edit {

using agent_tool::write_scope::WriteScope;

// The file's text, strictly UTF-8 (a byte order mark stays a character); raises
// x::utf::InvalidUtf8 otherwise.
std::string checked_utf8(std::string bytes);

// None when the old content was written back, else why the file was left as it is. The
// comparison and the write go through one descriptor opened without following links.
async::Async<std::optional<std::string>> restore_content(std::string target,
                                                         std::string old_content,
                                                         std::string new_content,
                                                         std::optional<WriteScope> scope);

// The "reverted" answer; `extra` gets "restore_failed" as its last key.
async::Async<ToolAction> revert_edit(std::string path, std::string target, std::string old_content,
                                     std::string new_content, Lines lines, std::string brief,
                                     x::json::Object extra, std::string reason, std::string detail,
                                     std::optional<WriteScope> scope);

}  // namespace agent_tool::edit

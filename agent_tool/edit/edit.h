// The edit tool: replaces the first match of a text inside a line region of one file, inserts
// or appends text at a line, or previews a replace-all as a multi_edit batch. The commit gates
// the new content (manifest rules, syntax gate, optional build-check baseline, write scope),
// writes it, checks the project and keeps or reverts the edit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent_tool/agent_tool.h"
#include "agent_tool/edit/gate.h"
#include "agent_tool/edit/guarded.h"
#include "agent_tool/edit/preview.h"
#include "agent_tool/edit/region.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/write_scope/write_scope.h"

namespace agent_tool::edit {

AgentToolDefinition definition(std::string workspace_root, std::shared_ptr<FileStateMap> file_state,
                               std::optional<WriteScope> write_scope = std::nullopt);
std::string description();
Json parameters();

// Raises only cancellation.
async::Async<ToolAction> execute_with_workspace(std::string workspace_root,
                                                std::shared_ptr<FileStateMap> file_state,
                                                Json arguments,
                                                std::optional<WriteScope> write_scope);

// `named` is the file the answer names when it is not `path` (a link took the path elsewhere).
async::Async<ToolAction> edit_file(EditInput input, std::string path,
                                   std::shared_ptr<FileStateMap> file_state,
                                   std::optional<WriteScope> write_scope,
                                   std::optional<std::string> named = std::nullopt);

// A located edit: the content as read, the would-be content and the line range it occupies.
struct LocatedEdit {
  std::string new_content;
  Lines lines;
  std::string success_text;
  std::string success_brief;
};

// Where old_string (or the insertion) lands in the content; none when old_string is in neither
// the exact nor the quote-normalised search of the region.
std::optional<LocatedEdit> locate_edit(const std::string& content, const EditInput& input,
                                       const std::string& path);

struct CommitRequest {
  std::string path;
  std::string old_content;
  std::string new_content;
  Lines lines;
  bool revert_on_parse_errors = true;
  Thresholds thresholds;
  std::string failure_brief;
  std::string success_text;
  std::string success_brief;
  std::shared_ptr<FileStateMap> file_state;
  std::optional<WriteScope> write_scope;
};

// Gates, writes, checks and answers. Raises the errors of its steps before the write and, after
// a guarded write, restores the old content first.
async::Async<ToolAction> commit_edit(CommitRequest request);

}  // namespace agent_tool::edit

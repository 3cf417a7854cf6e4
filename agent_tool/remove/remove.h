// The remove tool: deletes one file or one directory tree with a stated reason. The target is
// captured (a digest per file, the real path of every directory), approval is asked unless the
// agent made everything itself this session, the target is captured again and deleted only when
// nothing changed. The deletion walks open directory descriptors and checks every directory's
// identity against the capture, so a directory swapped for a link meanwhile is never entered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/agent_tool.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/remove/internal/decode/decode.h"
#include "agent_tool/write_scope/write_scope.h"

namespace agent_tool::remove {

using write_scope::WriteScope;

struct NodeVersion {
  struct File {
    std::string real_path;
    std::string digest;
    bool operator==(const File&) const = default;
  };
  struct Directory {
    std::string real_path;
    bool operator==(const Directory&) const = default;
  };
  std::variant<File, Directory> value;
  // The node's device and inode when captured; not part of equality (an identical copy is the
  // same version), used by the deletion to recognise the directories it walks through.
  uint64_t device = 0;
  uint64_t inode = 0;

  bool is_directory() const { return value.index() == 1; }
  bool operator==(const NodeVersion& other) const { return value == other.value; }
};

struct RemovalVersion {
  std::vector<std::pair<std::string, NodeVersion>> entries;
  // Per entry, the names leading from the target to it (empty for the target itself).
  std::vector<std::vector<std::string>> components;

  bool operator==(const RemovalVersion& other) const { return entries == other.entries; }
};

AgentToolDefinition definition(
    std::string workspace, std::shared_ptr<FileStateMap> map,
    std::optional<WriteScope> scope = std::nullopt,
    std::optional<agent_runtime::ApprovalChannel> approval = std::nullopt);

async::Async<ToolAction> execute_with_workspace(
    std::string workspace, std::shared_ptr<FileStateMap> map, x::json::Json arguments,
    std::optional<WriteScope> scope, std::optional<agent_runtime::ApprovalChannel> approval);

async::Async<RemovalVersion> inspect_target(std::string target, std::string workspace,
                                            std::optional<WriteScope> scope);
async::Async<NodeVersion> inspect_node(std::string path, std::optional<WriteScope> scope);

bool created_directory_tree(const RemovalVersion& version, const FileStateMap& map);
// None when no approval of the tool's own is needed.
std::optional<std::string> approval_reason(const RemovalVersion& version, std::string_view target,
                                           const FileStateMap& map);

ToolAction removal_error(const std::string& path, const std::string& message);

// Deletes the captured tree entry by entry, every directory after its contents, each entry
// inspected again just before it goes; raises on the first entry that changed or cannot be
// deleted, leaving the rest in place. Awaited in place.
async::Async<ToolAction> delete_directory(const std::string& target, const std::string& reason,
                                          const RemovalVersion& version, FileStateMap& map,
                                          const std::optional<WriteScope>& scope);

}  // namespace agent_tool::remove

// Write approval: before a file tool changes a target that needs the user's consent (a reason
// of the tool's own, or a target the write scope refuses), the targets are snapshotted, the
// user is asked with the file-state permit given up, and the targets are snapshotted again; a
// change in between refuses the operation. After a yes the scope comes back with grants for the
// approved targets.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_runtime/agent_runtime.h"
#include "agent_tool/file_state_map.h"
#include "agent_tool/write_scope/write_scope.h"
#include "async/async.h"
#include "x/json.h"

namespace agent_tool::internal::permission {

using async::Async;
using write_scope::WriteScope;

struct Contents {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct FileDigest {
    std::string digest;
    bool operator==(const FileDigest&) const = default;
  };
  struct Listing {
    std::vector<std::string> names;
    bool operator==(const Listing&) const = default;
  };
  std::variant<Missing, FileDigest, Listing> value;
  bool operator==(const Contents&) const = default;
};

struct Snapshot {
  std::string real_path;
  Contents contents;
  bool operator==(const Snapshot&) const = default;
};

// The state of one target now. Raises "unsupported filesystem target: <target>" for anything
// but a missing target, a regular file or a directory, and the failures of the resolution.
Async<Snapshot> snapshot(std::string target, std::optional<WriteScope> scope);

// Returns the scope to write under (none without a scope); raises a failure whose message the
// tool reports, with nothing changed. The caller holds the map's permit (`permit`), which is
// given up only while the channel is asked.
Async<std::optional<WriteScope>> authorize(std::vector<std::string> targets, std::string path,
                                           std::string operation, x::json::Json arguments,
                                           FileStateMap& files, AccessPermit& permit,
                                           std::optional<WriteScope> scope,
                                           std::optional<agent_runtime::ApprovalChannel> approval,
                                           std::optional<std::string> reason);

// SHA-256 of an open regular file's bytes read in 64 KiB chunks, lower-case hexadecimal; -1
// with errno set on a read failure. Runs on the calling thread.
int stream_digest(int fd, std::string& hex);

// The digest of the regular file at `path`, opened O_NONBLOCK (and O_NOFOLLOW unless
// `follow_links`) and checked to be a regular file on the open descriptor, so a pipe swapped in
// cannot block the read; the read runs on a worker thread. None when the node opened is not a
// regular file (or is a link that was not followed); other failures raise OSError.
Async<std::optional<std::string>> regular_file_digest(std::string path, bool follow_links);

// JSON text indented by two spaces per level, as the approval request's body shows it.
std::string indented_json(const x::json::Json& value);

}  // namespace agent_tool::internal::permission

// Reading a workspace script once, and saving the source of a save-and-run call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "agent_tool/file_state_map.h"
#include "agent_tool/write_scope/write_scope.h"
#include "async/async.h"

namespace agent_tool::bdlx {

// The largest script the store reads.
inline constexpr std::size_t kScriptReadLimit = 1 << 20;

// The text of a script file under the map's permit. Only a regular file of at most 1 MiB is
// read (a FIFO or a device cannot hang or grow a call); the bytes must be UTF-8.
async::Async<std::string> read_script_snapshot(FileStateMap& files, std::string path);

// Keeps `source` under `filename` (the caller holds the map's permit): identical existing text
// is reused, different text is refused, a new file is created exclusively, opened beneath the
// root that admitted it without following any link, and recorded as created by the agent.
async::Async<void> save_script(std::string workspace_root, std::string filename, std::string source,
                               bool read_only, FileStateMap& files,
                               std::optional<write_scope::WriteScope> worker_scope,
                               std::optional<std::string> scratch_dir);

}  // namespace agent_tool::bdlx

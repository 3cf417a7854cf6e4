// Whether new content is acceptable for a manifest file; a text back refuses the write.
#pragma once

#include <optional>
#include <string>

#include "async/async.h"

namespace agent_tool::internal::manifest_error {

// Asks the file system only whether a tarn.mod.json exists yet (errors other than "not found"
// and cancellation propagate).
async::Async<std::optional<std::string>> write_error(std::string path, std::string content);

}  // namespace agent_tool::internal::manifest_error

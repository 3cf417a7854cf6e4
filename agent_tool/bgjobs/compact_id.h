#pragma once

#include <string>

#include "x/uuid.h"

namespace agent_tool::bgjobs {

// The 22-character file-name-safe text of a job id: the UUID's 16 bytes as unpadded base64url.
std::string compact_id(const x::uuid::UUID& id);

}  // namespace agent_tool::bgjobs

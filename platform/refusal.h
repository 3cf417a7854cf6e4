#pragma once
// Why an open of a file was refused, from what the file and the folders above it say.
//
//   std::string why = platform::refusal_cause(path, O_WRONLY, EACCES);
//   // "its modes (0444) do not let its owner write it", or empty where they say nothing more

#include <string>

namespace platform {

// Why this process's open of `path` with `flags` was refused with `err` (EACCES or EPERM): the
// first of the file and the folders above it that is another user's, or whose modes leave their
// owner without the right the open needs. Empty where they say nothing more than `err` (a
// read-only file system; root with its capabilities, whom modes do not bind, refused by something
// else). Blocking: a few status queries.
std::string refusal_cause(const std::string& path, int flags, int err);

// Whether modes bind this process: it is not root, or it is root without the capability that
// overrides them (a container or service with every capability dropped).
bool modes_bind_this_process();

}  // namespace platform

#pragma once
// The capabilities of this process and of what it executes.

namespace platform {

// Keeps of a root process's capabilities only those that let it reach files as root does
// (chown, overriding permission bits, acting as a file's owner) and drops every other one from its
// bounding, permitted, effective, inheritable and ambient sets, so no program it executes gets
// them back: among them opening files by handle and keeping set-id bits on write. A process
// without capabilities is left as it is. Returns 0, or -1 with errno set.
int keep_only_file_capabilities();

}  // namespace platform

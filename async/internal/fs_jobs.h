// File-system calls on paths, each one worker job while the calling coroutine waits. A failure
// is OSError whose context is the caller's, ": " and the quoted path (both paths for a rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "async/async.h"

namespace async::internal::event_loop {

Async<void> mkdir(std::string_view path, int32_t mode, std::string_view context);
// Carried out even for a coroutine that is already cancelled; the cancellation takes effect at
// its next suspension.
Async<void> rmdir(std::string_view path, std::string_view context);
Async<void> remove(std::string_view path, std::string_view context);
// Removes a directory with everything below it without following any symbolic link (a link at
// the top fails with ENOTDIR); shielded like rmdir. A failure names the path that failed.
Async<void> remove_tree(std::string_view path, std::string_view context);
Async<void> rename(std::string_view from, std::string_view to, bool replace,
                   std::string_view context);
Async<std::string> realpath(std::string_view path, std::string_view context);
Async<void> chmod(std::string_view path, int32_t mode, std::string_view context);
// `check`: 0 exists, 1 readable, 2 writable, 3 executable.
Async<void> access(std::string_view path, int32_t check, std::string_view context);

}  // namespace async::internal::event_loop

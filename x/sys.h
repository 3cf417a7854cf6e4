#pragma once

namespace x::sys {

// Ends the process at once with `status`; the platform's exit processing runs, no task is
// cancelled and no clean-up of the event loop runs.
[[noreturn]] void exit(int status);

}  // namespace x::sys

#pragma once
// The open descriptors of this process as a whole.

namespace platform {

// Closes every descriptor numbered `first` or higher (close_range), so that a program this
// process becomes inherits none of them. Returns 0, or -1 with errno set.
int close_descriptors_from(unsigned first);

}  // namespace platform

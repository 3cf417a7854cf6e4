// A child's standard stream bound to a descriptor its caller opened itself, so the child gets the
// file as it was opened, whatever its name leads to by the time of the spawn.
//
//   options.stdout = async::process::redirect_to_descriptor(::dup(fd));  // closed after the spawn
#pragma once

#include <cstdint>
#include <memory>

#include "async/process.h"

namespace async::process {

// Takes `fd` over; it is closed once the child has started.
std::shared_ptr<ProcessOutput> redirect_to_descriptor(int32_t fd);
std::shared_ptr<ProcessInput> redirect_from_descriptor(int32_t fd);

}  // namespace async::process

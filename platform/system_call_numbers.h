// System call numbers that this machine's headers may not have yet, the same on every
// architecture the filters know.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t fchmodat2_nr = 452;  // Linux 6.6

}  // namespace platform

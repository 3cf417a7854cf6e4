#include "platform/capabilities.h"

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

constexpr uint64_t bit(int capability) {
  return uint64_t{1} << capability;
}

// What a root process needs to read and write the files its grants allow, whoever owns them.
// CAP_DAC_OVERRIDE reads and searches all that CAP_DAC_READ_SEARCH would, which is left out since
// it also opens files by handle; CAP_FSETID is left out too, since nothing set-ID is made under
// the sandbox and a write to one should clear its bits.
constexpr uint64_t file_capabilities = bit(CAP_CHOWN) | bit(CAP_DAC_OVERRIDE) | bit(CAP_FOWNER);

bool read_sets(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool write_sets(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int keep_only_file_capabilities() {
  __user_cap_data_struct data[2] = {};
  if (!read_sets(data)) return -1;
  const bool may_drop_bounding = (data[0].effective & bit(CAP_SETPCAP)) != 0;
  // Root regains its bounding set on every execve, so the bounding set is what really drops a
  // capability for the programs to come; without CAP_SETPCAP there is nothing there to regain.
  if (may_drop_bounding) {
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
      if (file_capabilities & bit(capability)) continue;
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return -1;
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return -1;
  // Every file capability is below 32, so the second word keeps nothing.
  const uint32_t kept = data[0].permitted & static_cast<uint32_t>(file_capabilities);
  data[0] = {kept, kept, 0};
  data[1] = {0, 0, 0};
  if (!write_sets(data)) return -1;
  return 0;
}

}  // namespace platform

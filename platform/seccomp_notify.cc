#include "platform/seccomp_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cstring>

namespace platform {

namespace {

constexpr uint32_t fchmodat2_nr = 452;  // the same on every architecture below

enum class Form { path, descriptor, at, at_with_flags, unknown };

// The form of the chmod call `nr` of the architecture `arch`.
Form form_of(uint32_t arch, uint32_t nr) {
  if (nr == fchmodat2_nr) return Form::at_with_flags;
#if defined(__x86_64__)
  if (arch == AUDIT_ARCH_X86_64) {
    if (nr == SYS_chmod) return Form::path;
    if (nr == SYS_fchmod) return Form::descriptor;
    if (nr == SYS_fchmodat) return Form::at;
  }
  if (arch == AUDIT_ARCH_I386) {
    if (nr == 15) return Form::path;
    if (nr == 94) return Form::descriptor;
    if (nr == 306) return Form::at;
  }
#elif defined(__aarch64__)
  if (arch == AUDIT_ARCH_AARCH64) {
    if (nr == SYS_fchmod) return Form::descriptor;
    if (nr == SYS_fchmodat) return Form::at;
  }
#else
  (void)arch;
#endif
  return Form::unknown;
}

// The kernel takes the low 32 bits of descriptors and modes.
int low_int(uint64_t argument) {
  return static_cast<int>(static_cast<uint32_t>(argument));
}

}  // namespace

int seccomp_receive_mode_change(int listener, ModeChange& change) {
  seccomp_notif notice;
  std::memset(&notice, 0, sizeof notice);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) return -1;
  change = ModeChange{};
  change.id = notice.id;
  change.pid = static_cast<int>(notice.pid);
  const auto& args = notice.data.args;
  switch (form_of(notice.data.arch, static_cast<uint32_t>(notice.data.nr))) {
    case Form::path:
      change.path = args[0];
      change.mode = static_cast<unsigned>(args[1]);
      break;
    case Form::descriptor:
      change.by_descriptor = true;
      change.dir_fd = low_int(args[0]);
      change.mode = static_cast<unsigned>(args[1]);
      break;
    case Form::at_with_flags:
      change.flags = low_int(args[3]);
      [[fallthrough]];
    case Form::at:
      change.dir_fd = low_int(args[0]);
      change.path = args[1];
      change.mode = static_cast<unsigned>(args[2]);
      break;
    case Form::unknown:
      return 0;
  }
  change.known = true;
  return 0;
}

bool seccomp_call_waits(int listener, uint64_t id) {
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

int seccomp_answer(int listener, uint64_t id, int error) {
  seccomp_notif_resp answer;
  std::memset(&answer, 0, sizeof answer);
  answer.id = id;
  answer.error = error == 0 ? 0 : -error;
  answer.val = 0;
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

}  // namespace platform

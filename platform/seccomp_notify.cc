#include "platform/seccomp_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cstring>

#include "platform/system_call_numbers.h"

namespace platform {

namespace {

enum class Form { path, descriptor, at, at_with_flags, unknown };

struct Call {
  FileChange::Kind kind = FileChange::Kind::mode;
  Form form = Form::unknown;
  bool follows_link = false;  // a path's last link, where the form does not say
  FileChange::Times times = FileChange::Times::timespecs64;
};

// chmod and fchmodat follow a last link; fchmodat2 says whether in its flags.
constexpr Call mode_change_call(Form form) {
  return {FileChange::Kind::mode, form, true};
}
constexpr Call owner_change_call(Form form, bool follows_link = true) {
  return {FileChange::Kind::owner, form, follows_link};
}
// utime, utimes and futimesat follow a last link; utimensat says whether in its flags.
constexpr Call time_change_call(Form form, FileChange::Times times) {
  return {FileChange::Kind::times, form, true, times};
}

// The chmod, chown or time call `nr` of the architecture `arch`. The i386 owner calls with 16-bit
// ids (chown, lchown, fchown before their 32 forms) stay unknown.
Call call_of(uint32_t arch, uint32_t nr) {
  using Times = FileChange::Times;
  if (nr == fchmodat2_nr) return mode_change_call(Form::at_with_flags);
#if defined(__x86_64__)
  if (arch == AUDIT_ARCH_X86_64) {
    switch (nr) {
      case SYS_utime:
        return time_change_call(Form::path, Times::seconds64);
      case SYS_utimes:
        return time_change_call(Form::path, Times::timevals64);
      case SYS_futimesat:
        return time_change_call(Form::at, Times::timevals64);
      case SYS_utimensat:
        return time_change_call(Form::at_with_flags, Times::timespecs64);
      case SYS_chmod:
        return mode_change_call(Form::path);
      case SYS_fchmod:
        return mode_change_call(Form::descriptor);
      case SYS_fchmodat:
        return mode_change_call(Form::at);
      case SYS_chown:
        return owner_change_call(Form::path);
      case SYS_lchown:
        return owner_change_call(Form::path, false);
      case SYS_fchown:
        return owner_change_call(Form::descriptor);
      case SYS_fchownat:
        return owner_change_call(Form::at_with_flags);
    }
  }
  if (arch == AUDIT_ARCH_I386) {
    switch (nr) {
      case i386_nr::utime:
        return time_change_call(Form::path, Times::seconds32);
      case i386_nr::utimes:
        return time_change_call(Form::path, Times::timevals32);
      case i386_nr::futimesat:
        return time_change_call(Form::at, Times::timevals32);
      case i386_nr::utimensat:
        return time_change_call(Form::at_with_flags, Times::timespecs32);
      case i386_nr::utimensat_time64:
        return time_change_call(Form::at_with_flags, Times::timespecs64);
      case i386_nr::chmod:
        return mode_change_call(Form::path);
      case i386_nr::fchmod:
        return mode_change_call(Form::descriptor);
      case i386_nr::fchmodat:
        return mode_change_call(Form::at);
      case i386_nr::chown32:
        return owner_change_call(Form::path);
      case i386_nr::lchown32:
        return owner_change_call(Form::path, false);
      case i386_nr::fchown32:
        return owner_change_call(Form::descriptor);
      case i386_nr::fchownat:
        return owner_change_call(Form::at_with_flags);
    }
  }
#elif defined(__aarch64__)
  if (arch == AUDIT_ARCH_AARCH64) {
    switch (nr) {
      case SYS_utimensat:
        return time_change_call(Form::at_with_flags, Times::timespecs64);
      case SYS_fchmod:
        return mode_change_call(Form::descriptor);
      case SYS_fchmodat:
        return mode_change_call(Form::at);
      case SYS_fchown:
        return owner_change_call(Form::descriptor);
      case SYS_fchownat:
        return owner_change_call(Form::at_with_flags);
    }
  }
#else
  (void)arch;
#endif
  return {};
}

// The kernel takes the low 32 bits of descriptors, modes, ids and flags.
int low_int(uint64_t argument) {
  return static_cast<int>(static_cast<uint32_t>(argument));
}

// The mode, the owner or the times' address, from the argument `at` on.
void take_change(const Call& call, const __u64* args, int at, FileChange& change) {
  if (call.kind == FileChange::Kind::mode) {
    change.mode = static_cast<unsigned>(args[at]);
    return;
  }
  if (call.kind == FileChange::Kind::times) {
    change.times = args[at];
    change.times_form = call.times;
    return;
  }
  change.uid = static_cast<uid_t>(static_cast<uint32_t>(args[at]));
  change.gid = static_cast<gid_t>(static_cast<uint32_t>(args[at + 1]));
}

}  // namespace

int seccomp_receive_file_change(int listener, FileChange& change) {
  seccomp_notif notice;
  std::memset(&notice, 0, sizeof notice);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) return -1;
  change = FileChange{};
  change.id = notice.id;
  change.pid = static_cast<int>(notice.pid);
  const __u64* args = notice.data.args;
  const Call call = call_of(notice.data.arch, static_cast<uint32_t>(notice.data.nr));
  change.kind = call.kind;
  change.follows_link = call.follows_link;
  switch (call.form) {
    case Form::path:
      change.path = args[0];
      take_change(call, args, 1, change);
      break;
    case Form::descriptor:
      change.by_descriptor = true;
      change.dir_fd = low_int(args[0]);
      take_change(call, args, 1, change);
      break;
    case Form::at_with_flags:
      // fchmodat2's and utimensat's flags follow their mode or times, fchownat's its owner and
      // group.
      change.flags = low_int(args[call.kind == FileChange::Kind::owner ? 4 : 3]);
      change.follows_link = (change.flags & AT_SYMLINK_NOFOLLOW) == 0;
      [[fallthrough]];
    case Form::at:
      change.dir_fd = low_int(args[0]);
      change.path = args[1];
      // futimesat and utimensat without a path change the file of their descriptor.
      change.by_descriptor = call.kind == FileChange::Kind::times && change.path == 0;
      take_change(call, args, 2, change);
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

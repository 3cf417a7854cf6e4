#include "platform/seccomp.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fiemap.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <linux/ioctl.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/system_call_numbers.h"

namespace platform {

namespace {

constexpr uint32_t io_uring_setup_nr = 425;  // the same on every architecture below
constexpr uint32_t io_uring_enter_nr = 426;
constexpr uint32_t io_uring_register_nr = 427;
constexpr uint32_t openat2_nr = 437;        // Linux 5.6
constexpr uint32_t setxattrat_nr = 463;     // Linux 6.13
constexpr uint32_t getxattrat_nr = 464;     // Linux 6.13
constexpr uint32_t listxattrat_nr = 465;    // Linux 6.13
constexpr uint32_t removexattrat_nr = 466;  // Linux 6.13
constexpr uint32_t file_setattr_nr = 469;   // Linux 6.17

#if defined(__x86_64__) || defined(__aarch64__)
// The calls answered as missing, by their native numbers: io_uring, then System V IPC, POSIX
// message queues and kernel keys.
constexpr uint32_t native_missing_calls[] = {
    io_uring_setup_nr, io_uring_enter_nr, io_uring_register_nr, SYS_shmget,          SYS_shmat,
    SYS_shmctl,        SYS_shmdt,         SYS_semget,           SYS_semop,           SYS_semtimedop,
    SYS_semctl,        SYS_msgget,        SYS_msgsnd,           SYS_msgrcv,          SYS_msgctl,
    SYS_mq_open,       SYS_mq_unlink,     SYS_mq_timedsend,     SYS_mq_timedreceive, SYS_mq_notify,
    SYS_mq_getsetattr, SYS_add_key,       SYS_request_key,      SYS_keyctl};
constexpr uint32_t native_socketpair_nr = SYS_socketpair;
#endif

#if defined(__x86_64__)
constexpr uint32_t native_arch = AUDIT_ARCH_X86_64;
constexpr uint32_t native_socket_nr = 41;
// A 64-bit process can still make 32-bit calls (int 0x80), judged under the i386 numbers, and
// x32 calls, which are the native numbers with this bit set.
constexpr bool has_compat_arch = true;
constexpr uint32_t compat_arch = AUDIT_ARCH_I386;
constexpr uint32_t compat_socket_nr = 359;
constexpr uint32_t compat_socketpair_nr = 360;
constexpr uint32_t compat_socketcall_nr = 102;
// The same calls under their i386 numbers, where System V IPC also has its older multiplexer
// and the queues and semaphores their 64-bit-time forms.
constexpr uint32_t compat_missing_calls[] = {
    io_uring_setup_nr,
    io_uring_enter_nr,
    io_uring_register_nr,
    i386_nr::ipc,
    i386_nr::shmget,
    i386_nr::shmat,
    i386_nr::shmctl,
    i386_nr::shmdt,
    i386_nr::semget,
    i386_nr::semctl,
    i386_nr::semtimedop_time64,
    i386_nr::msgget,
    i386_nr::msgsnd,
    i386_nr::msgrcv,
    i386_nr::msgctl,
    i386_nr::mq_open,
    i386_nr::mq_unlink,
    i386_nr::mq_timedsend,
    i386_nr::mq_timedreceive,
    i386_nr::mq_timedsend_time64,
    i386_nr::mq_timedreceive_time64,
    i386_nr::mq_notify,
    i386_nr::mq_getsetattr,
    i386_nr::add_key,
    i386_nr::request_key,
    i386_nr::keyctl,
};
constexpr uint32_t x32_bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t native_arch = AUDIT_ARCH_AARCH64;
constexpr uint32_t native_socket_nr = 198;
constexpr bool has_compat_arch = false;
constexpr uint32_t compat_arch = 0;
constexpr uint32_t compat_socket_nr = 0;
constexpr uint32_t compat_socketpair_nr = 0;
constexpr uint32_t compat_socketcall_nr = 0;
constexpr std::array<uint32_t, 0> compat_missing_calls{};
constexpr uint32_t x32_bit = 0;
#else
#define HALYARD_SECCOMP_UNKNOWN_ARCH 1
#endif

#ifndef HALYARD_SECCOMP_UNKNOWN_ARCH

constexpr uint32_t socketcall_socket = 1;      // SYS_SOCKET
constexpr uint32_t socketcall_socketpair = 8;  // SYS_SOCKETPAIR

enum Label {
  native,
  compat,
  socketcall,
  socket_family,
  socketpair_family,
  socketpair_type,
  allowed,
  refuse_access,
  refuse_missing,
  flags_second,
  flags_third,
  truncating,
  mode_second,
  mode_third,
  setid_mode,
  chmod_second,
  chmod_third,
  setid_change,
  mode_changes,
  setgid_changes,
  owner_call,
  time_call,
  creation_second,
  creation_third,
  fcntl_command,
  ioctl_command,
  refuse_permission,
  refuse_invalid,
  refuse_unsupported,
  label_count
};

// A small assembler: jumps are written to labels and resolved once the program is complete.
class Program {
 public:
  void load_arch() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_nr() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // The low 32 bits of an argument (a socket family or type, a socketcall number).
  void load_first_argument() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])); }
  void load_second_argument() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])); }
  void load_third_argument() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])); }
  void load_fourth_argument() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])); }
  // Every value is at least 0: a jump taken whatever the accumulator holds.
  void jump_always(Label label) { jump(BPF_JGE, 0, label); }
  void mask(uint32_t bits) { code(BPF_ALU | BPF_AND | BPF_K, bits); }
  void jump_if_equal(uint32_t value, Label label) { jump(BPF_JEQ, value, label); }
  void jump_if_at_least(uint32_t value, Label label) { jump(BPF_JGE, value, label); }
  void give(uint32_t verdict) { code(BPF_RET | BPF_K, verdict); }
  void place(Label label) { labels_[label] = filter_.size(); }

  // The program, or nothing when a jump reaches further than a filter jump can.
  std::vector<sock_filter> resolved() {
    for (const Jump& pending : jumps_) {
      const size_t distance = labels_[pending.label] - pending.at - 1;
      if (distance > UINT8_MAX) return {};
      filter_[pending.at].jt = static_cast<uint8_t>(distance);
    }
    return filter_;
  }

 private:
  struct Jump {
    size_t at;
    Label label;
  };
  void code(uint16_t op, uint32_t k) { filter_.push_back(sock_filter{op, 0, 0, k}); }
  void jump(uint16_t condition, uint32_t value, Label label) {
    jumps_.push_back({filter_.size(), label});
    filter_.push_back(sock_filter{static_cast<uint16_t>(BPF_JMP | condition | BPF_K), 0, 0, value});
  }
  std::vector<sock_filter> filter_;
  std::vector<Jump> jumps_;
  size_t labels_[label_count] = {};
};

constexpr uint32_t allowed_call = SECCOMP_RET_ALLOW;
constexpr uint32_t denied_access = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
constexpr uint32_t missing_call = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr uint32_t denied_permission = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t invalid_argument = SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA);
constexpr uint32_t not_a_terminal = SECCOMP_RET_ERRNO | (ENOTTY & SECCOMP_RET_DATA);
constexpr uint32_t not_supported = SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA);

// A filter's start: a call of the compat architecture goes to `compat`, one of the native
// architecture on from `native`, placed here.
void branch_on_arch(Program& p) {
  p.load_arch();
  if (has_compat_arch) p.jump_if_equal(compat_arch, compat);
  p.jump_if_equal(native_arch, native);
  p.give(missing_call);  // an architecture this process cannot be running under
  p.place(native);
}

// A filter's start that judges each architecture's calls by `refuse_calls` over that
// architecture's numbers (which lets through what it does not jump from); x32 calls, the native
// numbers with a bit set, are refused as missing.
template <class Calls>
void branch_on_calls(Program& p, const Calls& native_calls, const Calls& compat_calls,
                     void (*refuse_calls)(Program&, const Calls&)) {
  branch_on_arch(p);
  p.load_nr();
  if (x32_bit != 0) p.jump_if_at_least(x32_bit, refuse_missing);
  refuse_calls(p, native_calls);
  if (has_compat_arch) {
    p.place(compat);
    p.load_nr();
    refuse_calls(p, compat_calls);
  }
}

// A filter's end: the two refusals its jumps lead to.
void place_refusals(Program& p) {
  p.place(refuse_access);
  p.give(denied_access);
  p.place(refuse_missing);
  p.give(missing_call);
}

std::vector<sock_filter> shared_ipc_filter() {
  Program p;
  branch_on_arch(p);
  p.load_nr();
  if (x32_bit != 0) p.jump_if_at_least(x32_bit, refuse_missing);
  p.jump_if_equal(native_socket_nr, socket_family);
  p.jump_if_equal(native_socketpair_nr, socketpair_family);
  for (const uint32_t call : native_missing_calls)
    p.jump_if_equal(call, refuse_missing);
  p.give(allowed_call);
  if (has_compat_arch) {
    p.place(compat);
    p.load_nr();
    p.jump_if_equal(compat_socket_nr, socket_family);
    p.jump_if_equal(compat_socketpair_nr, socketpair_family);
    for (const uint32_t call : compat_missing_calls)
      p.jump_if_equal(call, refuse_missing);
    p.jump_if_equal(compat_socketcall_nr, socketcall);
    p.give(allowed_call);
    // socketcall hands its arguments behind a pointer the filter cannot read: making a socket
    // or a socket pair that way is refused whatever its family.
    p.place(socketcall);
    p.load_first_argument();
    p.jump_if_equal(socketcall_socket, refuse_access);
    p.jump_if_equal(socketcall_socketpair, refuse_access);
    p.give(allowed_call);
  }
  p.place(socket_family);
  p.load_first_argument();
  p.jump_if_equal(AF_UNIX, refuse_access);
  p.give(allowed_call);
  p.place(socketpair_family);
  p.load_first_argument();
  p.jump_if_equal(AF_UNIX, socketpair_type);
  p.give(allowed_call);
  // The kernel takes the type's low 32 bits and refuses flags beyond these two itself.
  p.place(socketpair_type);
  p.load_second_argument();
  p.mask(~static_cast<uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
  p.jump_if_equal(SOCK_STREAM, allowed);
  p.give(denied_access);
  p.place(allowed);
  p.give(allowed_call);
  place_refusals(p);
  return p.resolved();
}

// Truncation by a path, or by an open that asks for no write: the calls that change a file's
// length without the write access Landlock before ABI 3 checks.
struct TruncationCalls {
  std::vector<uint32_t> by_path;       // truncate, truncate64
  std::vector<uint32_t> flags_second;  // open
  std::vector<uint32_t> flags_third;   // openat, open_by_handle_at
  uint32_t openat2 = 0;                // its flags lie behind a pointer the filter cannot read
};

TruncationCalls native_truncation_calls() {
  TruncationCalls calls;
  calls.by_path = {SYS_truncate};
#ifdef SYS_open
  calls.flags_second = {SYS_open};
#endif
  calls.flags_third = {SYS_openat, SYS_open_by_handle_at};
  calls.openat2 = openat2_nr;
  return calls;
}

TruncationCalls compat_truncation_calls() {
  return TruncationCalls{{i386_nr::truncate, i386_nr::truncate64},
                         {i386_nr::open},
                         {i386_nr::openat, i386_nr::open_by_handle_at},
                         openat2_nr};
}

void refuse_truncation_calls(Program& p, const TruncationCalls& calls) {
  for (const uint32_t call : calls.by_path)
    p.jump_if_equal(call, refuse_access);
  p.jump_if_equal(calls.openat2, refuse_missing);
  for (const uint32_t call : calls.flags_second)
    p.jump_if_equal(call, flags_second);
  for (const uint32_t call : calls.flags_third)
    p.jump_if_equal(call, flags_third);
  p.give(allowed_call);
}

std::vector<sock_filter> truncation_filter() {
  Program p;
  branch_on_calls(p, native_truncation_calls(), compat_truncation_calls(), refuse_truncation_calls);
  p.place(flags_second);
  p.load_second_argument();
  p.jump_always(truncating);
  p.place(flags_third);
  p.load_third_argument();
  // O_TRUNC with an access mode that is neither write-only nor read-write: the open needs no
  // write access, yet empties the file.
  p.place(truncating);
  p.mask(O_ACCMODE | O_TRUNC);
  p.jump_if_equal(O_TRUNC | O_RDONLY, refuse_access);
  p.jump_if_equal(O_TRUNC | O_ACCMODE, refuse_access);
  p.give(allowed_call);
  place_refusals(p);
  return p.resolved();
}

// The calls that change a file's owner, refused whatever their arguments (or left to a supervisor
// the routes filter hands them to), and those that read, list, set or remove its extended
// attributes, answered as by a file system without them.
struct OwnerCalls {
  std::vector<uint32_t> owner;       // chown, lchown, fchown, fchownat
  std::vector<uint32_t> attributes;  // the *xattr and *xattrat calls
};

OwnerCalls native_owner_calls() {
  OwnerCalls calls;
  calls.owner = {SYS_fchown, SYS_fchownat};
#ifdef SYS_chown
  calls.owner.insert(calls.owner.end(), {SYS_chown, SYS_lchown});
#endif
  calls.attributes = {SYS_setxattr,   SYS_lsetxattr,   SYS_fsetxattr,    SYS_getxattr,
                      SYS_lgetxattr,  SYS_fgetxattr,   SYS_listxattr,    SYS_llistxattr,
                      SYS_flistxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
                      setxattrat_nr,  getxattrat_nr,   listxattrat_nr,   removexattrat_nr};
  return calls;
}

OwnerCalls compat_owner_calls() {
  // setxattr to fremovexattr in their i386 numbers, then the newer calls on attributes.
  return {{i386_nr::chown16, i386_nr::lchown16, i386_nr::fchown16, i386_nr::chown32,
           i386_nr::lchown32, i386_nr::fchown32, i386_nr::fchownat},
          {226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, setxattrat_nr, getxattrat_nr,
           listxattrat_nr, removexattrat_nr}};
}

void refuse_owner_calls(Program& p, const OwnerCalls& calls) {
  for (const uint32_t call : calls.owner)
    p.jump_if_equal(call, owner_call);
  for (const uint32_t call : calls.attributes)
    p.jump_if_equal(call, refuse_unsupported);
  p.give(allowed_call);
}

// `owner_change` is the verdict on a chown call.
std::vector<sock_filter> owner_filter(uint32_t owner_change) {
  Program p;
  branch_on_calls(p, native_owner_calls(), compat_owner_calls(), refuse_owner_calls);
  p.place(owner_call);
  p.give(owner_change);
  p.place(refuse_unsupported);
  p.give(not_supported);
  place_refusals(p);
  return p.resolved();
}

// ---- the routes around Landlock ----

// F_SETLEASE, and the first fcntl command newer than this filter (F_LINUX_SPECIFIC_BASE + 15):
// the leases and delegations of later kernels are among those.
constexpr uint32_t fcntl_set_lease = 1024;
constexpr uint32_t fcntl_first_unknown = 1024 + 15;

// ext4's own ioctl setting a file's generation, in its 64-bit and 32-bit forms.
constexpr uint32_t ext4_set_version = _IOW('f', 4, long);
constexpr uint32_t ext4_set_version_32 = _IOW('f', 4, int);

// The ioctls that change a file's inode flags (append-only, immutable, no-dump...), its extended
// flags and project, its generation, or make it verity-protected (unwritable for good) or an
// encrypted folder: each needs only a descriptor, even a read-only one, and the file's owner or
// its permission bits, which Landlock does not judge. Beside them those that add or remove a key
// of encrypted folders on a file system (removing the user's locks the user's folders). The
// 32-bit forms are what a 32-bit process calls the same ioctls.
constexpr uint32_t attribute_ioctls[] = {
    FS_IOC_SETFLAGS,
    FS_IOC32_SETFLAGS,
    FS_IOC_SETVERSION,
    FS_IOC32_SETVERSION,
    ext4_set_version,
    ext4_set_version_32,
    FS_IOC_FSSETXATTR,
    FS_IOC_ENABLE_VERITY,
    FS_IOC_SET_ENCRYPTION_POLICY,
    FS_IOC_ADD_ENCRYPTION_KEY,
    FS_IOC_REMOVE_ENCRYPTION_KEY,
    FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS,
};

// The open flags that make a file, whose mode is then the call's next argument.
constexpr uint32_t creating = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

// The calls that reach or change a file past what Landlock judges, by their numbers on one
// architecture.
struct RouteCalls {
  std::vector<uint32_t> refused;  // open_by_handle_at, file_setattr
  std::vector<uint32_t> fcntl;    // fcntl, fcntl64
  uint32_t ioctl = 0;
  uint32_t openat2 = 0;                   // its mode lies behind a pointer the filter cannot read
  std::vector<uint32_t> chmod_second;     // chmod, fchmod
  std::vector<uint32_t> chmod_third;      // fchmodat, fchmodat2
  std::vector<uint32_t> mode_second;      // creat, mknod
  std::vector<uint32_t> mode_third;       // mknodat
  std::vector<uint32_t> creation_second;  // open: its flags, then its mode
  std::vector<uint32_t> creation_third;   // openat: its flags, then its mode
  std::vector<uint32_t> owner;            // chown, lchown, fchown, fchownat
  std::vector<uint32_t> times;            // utime, utimes, futimesat, utimensat
};

RouteCalls native_route_calls() {
  RouteCalls calls;
  calls.refused = {SYS_open_by_handle_at, file_setattr_nr};
  calls.fcntl = {SYS_fcntl};
  calls.ioctl = SYS_ioctl;
  calls.openat2 = openat2_nr;
  calls.chmod_second = {SYS_fchmod};
  calls.chmod_third = {SYS_fchmodat, fchmodat2_nr};
  calls.mode_third = {SYS_mknodat};
  calls.creation_third = {SYS_openat};
  calls.owner = native_owner_calls().owner;
  calls.times = {SYS_utimensat};
#ifdef SYS_open
  calls.chmod_second.push_back(SYS_chmod);
  calls.mode_second = {SYS_creat, SYS_mknod};
  calls.creation_second = {SYS_open};
  calls.times.insert(calls.times.end(), {SYS_utime, SYS_utimes, SYS_futimesat});
#endif
  return calls;
}

RouteCalls compat_route_calls() {
  return RouteCalls{.refused = {i386_nr::open_by_handle_at, file_setattr_nr},
                    .fcntl = {i386_nr::fcntl, i386_nr::fcntl64},
                    .ioctl = i386_nr::ioctl,
                    .openat2 = openat2_nr,
                    .chmod_second = {i386_nr::chmod, i386_nr::fchmod},
                    .chmod_third = {i386_nr::fchmodat, fchmodat2_nr},
                    .mode_second = {i386_nr::creat, i386_nr::mknod},
                    .mode_third = {i386_nr::mknodat},
                    .creation_second = {i386_nr::open},
                    .creation_third = {i386_nr::openat},
                    .owner = compat_owner_calls().owner,
                    .times = {i386_nr::utime, i386_nr::utimes, i386_nr::futimesat,
                              i386_nr::utimensat, i386_nr::utimensat_time64}};
}

void refuse_route_calls(Program& p, const RouteCalls& calls) {
  for (const uint32_t call : calls.refused)
    p.jump_if_equal(call, refuse_permission);
  p.jump_if_equal(calls.openat2, refuse_missing);
  for (const uint32_t call : calls.fcntl)
    p.jump_if_equal(call, fcntl_command);
  p.jump_if_equal(calls.ioctl, ioctl_command);
  for (const uint32_t call : calls.chmod_second)
    p.jump_if_equal(call, chmod_second);
  for (const uint32_t call : calls.chmod_third)
    p.jump_if_equal(call, chmod_third);
  for (const uint32_t call : calls.mode_second)
    p.jump_if_equal(call, mode_second);
  for (const uint32_t call : calls.mode_third)
    p.jump_if_equal(call, mode_third);
  for (const uint32_t call : calls.creation_second)
    p.jump_if_equal(call, creation_second);
  for (const uint32_t call : calls.creation_third)
    p.jump_if_equal(call, creation_third);
  for (const uint32_t call : calls.owner)
    p.jump_if_equal(call, owner_call);
  for (const uint32_t call : calls.times)
    p.jump_if_equal(call, time_call);
  p.give(allowed_call);
}

// `setgid_change` is the verdict on a chmod asking for the set-group-ID bit alone, `mode_change`
// the one on a chmod asking for neither set-ID bit and on a call setting a file's times,
// `owner_change` the one on a chown call.
std::vector<sock_filter> routes_filter(uint32_t setgid_change, uint32_t mode_change,
                                       uint32_t owner_change) {
  Program p;
  branch_on_calls(p, native_route_calls(), compat_route_calls(), refuse_route_calls);
  // The kernel takes the low 32 bits of an fcntl or ioctl command.
  p.place(fcntl_command);
  p.load_second_argument();
  p.jump_if_equal(fcntl_set_lease, refuse_access);
  p.jump_if_at_least(fcntl_first_unknown, refuse_invalid);
  p.give(allowed_call);
  p.place(ioctl_command);
  p.load_second_argument();
  for (const uint32_t command : attribute_ioctls)
    p.jump_if_equal(command, refuse_permission);
  p.give(allowed_call);
  // An open's mode counts only when it makes a file.
  p.place(creation_second);
  p.load_second_argument();
  p.mask(creating);
  p.jump_if_equal(0, allowed);
  p.load_third_argument();
  p.jump_always(setid_mode);
  p.place(creation_third);
  p.load_third_argument();
  p.mask(creating);
  p.jump_if_equal(0, allowed);
  p.load_fourth_argument();
  p.jump_always(setid_mode);
  // A mode change with the set-group-ID bit alone may be one of a folder, which only a look at
  // the file can tell.
  p.place(chmod_second);
  p.load_second_argument();
  p.jump_always(setid_change);
  p.place(chmod_third);
  p.load_third_argument();
  p.place(setid_change);
  p.mask(S_ISUID | S_ISGID);
  p.jump_if_equal(0, mode_changes);
  p.jump_if_equal(S_ISGID, setgid_changes);
  p.give(denied_permission);
  p.place(mode_changes);
  p.place(time_call);
  p.give(mode_change);
  p.place(setgid_changes);
  p.give(setgid_change);
  p.place(owner_call);
  p.give(owner_change);
  p.place(mode_second);
  p.load_second_argument();
  p.jump_always(setid_mode);
  p.place(mode_third);
  p.load_third_argument();
  p.place(setid_mode);
  p.mask(S_ISUID | S_ISGID);
  p.jump_if_equal(0, allowed);
  p.give(denied_permission);
  p.place(allowed);
  p.give(allowed_call);
  p.place(refuse_permission);
  p.give(denied_permission);
  p.place(refuse_invalid);
  p.give(invalid_argument);
  place_refusals(p);
  return p.resolved();
}

// ---- the ioctls honest programs make ----

// TCGETS2, which a C library may read a terminal's settings with: its size is that of the
// kernel's struct termios2, which cannot be included beside <termios.h>.
constexpr uint32_t terminal_get_termios2 = _IOC(_IOC_READ, 'T', 0x2A, 44);

// The ioctls honest programs make, each of which only reads, or changes no more than a
// descriptor of the program's own or a file it opened for writing: terminal queries (a program
// asks whether its output is a terminal and how wide), the descriptor's own flags and pending
// bytes, socket and interface queries, a file's flags, attributes, extents and block size, and
// cloning into a file (FICLONE and FICLONERANGE, as `cp --reflink` makes them: the kernel
// refuses a destination not opened for writing, which Landlock judged at the open). Where two
// forms exist, the 64-bit and the 32-bit one.
constexpr uint32_t honest_ioctls[] = {
    TCGETS,
    terminal_get_termios2,
    TIOCGWINSZ,
    TIOCGPGRP,
    TIOCGSID,
    TIOCOUTQ,
    FIONREAD,
    FIONBIO,
    FIOCLEX,
    FIONCLEX,
    FIOQSIZE,
    SIOCATMARK,
    SIOCGIFCONF,
    SIOCGIFNAME,
    SIOCGIFINDEX,
    SIOCGIFFLAGS,
    SIOCGIFADDR,
    SIOCGIFNETMASK,
    SIOCGIFBRDADDR,
    SIOCGIFMTU,
    SIOCGIFHWADDR,
    FS_IOC_GETFLAGS,
    FS_IOC32_GETFLAGS,
    FS_IOC_GETVERSION,
    FS_IOC32_GETVERSION,
    FS_IOC_FSGETXATTR,
    FS_IOC_FIEMAP,
    FIGETBSZ,
    FICLONE,
    FICLONERANGE,
};

void pick_ioctl_call(Program& p, const uint32_t& ioctl_nr) {
  p.jump_if_equal(ioctl_nr, ioctl_command);
  p.give(allowed_call);
}

std::vector<sock_filter> ioctl_filter() {
  Program p;
  const uint32_t native_ioctl = SYS_ioctl;
  const uint32_t compat_ioctl = i386_nr::ioctl;
  branch_on_calls(p, native_ioctl, compat_ioctl, pick_ioctl_call);
  // The kernel takes the low 32 bits of an ioctl command.
  p.place(ioctl_command);
  p.load_second_argument();
  // As seccomp_refuse_routes_around_landlock refuses them: the latest filter's answer is the one
  // a call gets.
  for (const uint32_t command : attribute_ioctls)
    p.jump_if_equal(command, refuse_permission);
  for (const uint32_t command : honest_ioctls)
    p.jump_if_equal(command, allowed);
  p.give(not_a_terminal);
  p.place(allowed);
  p.give(allowed_call);
  p.place(refuse_permission);
  p.give(denied_permission);
  place_refusals(p);
  return p.resolved();
}

#endif

// Installs `filter` after setting no-new-privileges; an empty one could not be assembled.
int install(std::vector<sock_filter> filter, unsigned flags = 0) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (filter.empty()) {
    errno = E2BIG;
    return -1;
  }
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace

int seccomp_refuse_truncation() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(truncation_filter());
#endif
}

int seccomp_refuse_owner_changes() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(owner_filter(denied_permission));
#endif
}

int seccomp_refuse_extended_attributes() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(owner_filter(allowed_call));
#endif
}

int seccomp_refuse_routes_around_landlock() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(routes_filter(denied_permission, allowed_call, allowed_call));
#endif
}

int seccomp_refuse_routes_around_landlock_but_folders(bool every_mode_and_owner_change) {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  (void)every_mode_and_owner_change;
  errno = ENOTSUP;
  return -1;
#else
  const uint32_t every = every_mode_and_owner_change ? SECCOMP_RET_USER_NOTIF : allowed_call;
  return install(routes_filter(SECCOMP_RET_USER_NOTIF, every, every),
                 SECCOMP_FILTER_FLAG_NEW_LISTENER);
#endif
}

int seccomp_refuse_unlisted_ioctls() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(ioctl_filter());
#endif
}

int seccomp_refuse_shared_ipc() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  return install(shared_ipc_filter());
#endif
}

}  // namespace platform

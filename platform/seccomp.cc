#include "platform/seccomp.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t io_uring_setup_nr = 425;  // the same on every architecture below
constexpr uint32_t io_uring_enter_nr = 426;
constexpr uint32_t io_uring_register_nr = 427;

#if defined(__x86_64__)
constexpr uint32_t native_arch = AUDIT_ARCH_X86_64;
constexpr uint32_t native_socket_nr = 41;
// A 64-bit process can still make 32-bit calls (int 0x80), judged under the i386 numbers, and
// x32 calls, which are the native numbers with this bit set.
constexpr bool has_compat_arch = true;
constexpr uint32_t compat_arch = AUDIT_ARCH_I386;
constexpr uint32_t compat_socket_nr = 359;
constexpr uint32_t compat_socketcall_nr = 102;
constexpr uint32_t x32_bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t native_arch = AUDIT_ARCH_AARCH64;
constexpr uint32_t native_socket_nr = 198;
constexpr bool has_compat_arch = false;
constexpr uint32_t compat_arch = 0;
constexpr uint32_t compat_socket_nr = 0;
constexpr uint32_t compat_socketcall_nr = 0;
constexpr uint32_t x32_bit = 0;
#else
#define HALYARD_SECCOMP_UNKNOWN_ARCH 1
#endif

#ifndef HALYARD_SECCOMP_UNKNOWN_ARCH

constexpr uint32_t socketcall_socket = 1;  // SYS_SOCKET

// A small assembler: jumps are written to labels and resolved once the program is complete.
class Program {
 public:
  void load_arch() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_nr() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // The low 32 bits of the first argument (a socket family, a socketcall number).
  void load_first_argument() { code(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])); }
  void jump_if_equal(uint32_t value, int label) { jump(BPF_JEQ, value, label); }
  void jump_if_at_least(uint32_t value, int label) { jump(BPF_JGE, value, label); }
  void give(uint32_t verdict) { code(BPF_RET | BPF_K, verdict); }
  void place(int label) { labels_[label] = filter_.size(); }

  std::vector<sock_filter> resolved() {
    for (const Jump& pending : jumps_)
      filter_[pending.at].jt = static_cast<uint8_t>(labels_[pending.label] - pending.at - 1);
    return filter_;
  }

 private:
  struct Jump {
    size_t at;
    int label;
  };
  void code(uint16_t op, uint32_t k) { filter_.push_back(sock_filter{op, 0, 0, k}); }
  void jump(uint16_t condition, uint32_t value, int label) {
    jumps_.push_back({filter_.size(), label});
    filter_.push_back(sock_filter{static_cast<uint16_t>(BPF_JMP | condition | BPF_K), 0, 0, value});
  }
  std::vector<sock_filter> filter_;
  std::vector<Jump> jumps_;
  size_t labels_[8] = {};  // one slot per Label
};

enum Label { native, compat, socketcall, socket_family, refuse_access, refuse_missing };

std::vector<sock_filter> unix_socket_filter() {
  const uint32_t allow = SECCOMP_RET_ALLOW;
  const uint32_t access = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  const uint32_t missing = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  Program p;
  p.load_arch();
  if (has_compat_arch) p.jump_if_equal(compat_arch, compat);
  p.jump_if_equal(native_arch, native);
  p.give(missing);  // an architecture this process cannot be running under
  p.place(native);
  p.load_nr();
  if (x32_bit != 0) p.jump_if_at_least(x32_bit, refuse_missing);
  p.jump_if_equal(native_socket_nr, socket_family);
  p.jump_if_equal(io_uring_setup_nr, refuse_missing);
  p.jump_if_equal(io_uring_enter_nr, refuse_missing);
  p.jump_if_equal(io_uring_register_nr, refuse_missing);
  p.give(allow);
  if (has_compat_arch) {
    p.place(compat);
    p.load_nr();
    p.jump_if_equal(compat_socket_nr, socket_family);
    p.jump_if_equal(io_uring_setup_nr, refuse_missing);
    p.jump_if_equal(io_uring_enter_nr, refuse_missing);
    p.jump_if_equal(io_uring_register_nr, refuse_missing);
    p.jump_if_equal(compat_socketcall_nr, socketcall);
    p.give(allow);
    // socketcall hands its arguments behind a pointer the filter cannot read: making a socket
    // that way is refused whatever its family.
    p.place(socketcall);
    p.load_first_argument();
    p.jump_if_equal(socketcall_socket, refuse_access);
    p.give(allow);
  }
  p.place(socket_family);
  p.load_first_argument();
  p.jump_if_equal(AF_UNIX, refuse_access);
  p.give(allow);
  p.place(refuse_access);
  p.give(access);
  p.place(refuse_missing);
  p.give(missing);
  return p.resolved();
}

#endif

}  // namespace

int seccomp_refuse_unix_sockets() {
#ifdef HALYARD_SECCOMP_UNKNOWN_ARCH
  errno = ENOTSUP;
  return -1;
#else
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  std::vector<sock_filter> filter = unix_socket_filter();
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program));
#endif
}

}  // namespace platform

// refuse_calls ERROR CALL[,CALL...] PROGRAM [ARGUMENT...]: runs PROGRAM under a seccomp filter
// that answers every named system call with ERROR (ENOSYS, EPERM or EACCES) and lets every other
// call through, as a container or service manager's filter does. What PROGRAM starts inherits the
// filter. Test-only program.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned int this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int this_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_calls knows no audit architecture for this machine"
#endif

struct Call {
  const char* name;
  long number;
};
constexpr Call known_calls[] = {
    {"unshare", SYS_unshare},       {"setns", SYS_setns},
    {"mount", SYS_mount},           {"open_tree", SYS_open_tree},
    {"move_mount", SYS_move_mount}, {"mount_setattr", SYS_mount_setattr},
    {"fsopen", SYS_fsopen},         {"pivot_root", SYS_pivot_root},
};

[[noreturn]] void fail(const std::string& text) {
  fprintf(stderr, "refuse_calls: %s\n", text.c_str());
  _exit(70);
}

long number_of(const std::string& name) {
  for (const Call& call : known_calls) {
    if (name == call.name) return call.number;
  }
  fail("unknown system call: " + name);
}

int error_of(const std::string& name) {
  if (name == "ENOSYS") return ENOSYS;
  if (name == "EPERM") return EPERM;
  if (name == "EACCES") return EACCES;
  fail("unknown error: " + name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: refuse_calls ERROR CALL[,CALL...] PROGRAM [ARGUMENT...]");
  const unsigned int answer = SECCOMP_RET_ERRNO | static_cast<unsigned int>(error_of(argv[1]));
  std::vector<long> numbers;
  std::istringstream names(argv[2]);
  for (std::string name; std::getline(names, name, ',');)
    numbers.push_back(number_of(name));
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    fail(std::string("cannot install the filter: ") + strerror(errno));
  execvp(argv[3], argv + 3);
  fail(std::string(argv[3]) + ": " + strerror(errno));
}

// refuse_calls ANSWER CALL[,CALL...] PROGRAM [ARGUMENT...]: runs PROGRAM under a seccomp filter
// that answers every named system call with ANSWER and lets every other call through, as a
// container or service manager's filter does. ANSWER is an error (ENOSYS, EPERM, EACCES or
// EINVAL), or KILL_PROCESS or KILL_THREAD, which end the caller with SIGSYS as a service
// manager's system-call filter does by default. A CALL may name one form of the call only:
// CALL:FLAG is refused only where its flags argument holds FLAG (mount:MS_BIND,
// open_tree:AT_EMPTY_PATH), and CALL:descriptor only where its first argument is a descriptor
// rather than AT_FDCWD (open_tree:descriptor answering EINVAL is a kernel before 6.15, which
// copies nothing out of a mount attached nowhere, such as a new one). What PROGRAM starts
// inherits the filter. Test-only program.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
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
  int flags_argument;  // which argument holds the call's flags; -1 for none
};
constexpr Call known_calls[] = {
    {"unshare", SYS_unshare, 0},
    {"setns", SYS_setns, -1},
    {"mount", SYS_mount, 3},
    {"umount2", SYS_umount2, 1},
    {"open_tree", SYS_open_tree, 2},
    {"move_mount", SYS_move_mount, 4},
    {"mount_setattr", SYS_mount_setattr, 2},
    {"fsopen", SYS_fsopen, 1},
    {"fsconfig", SYS_fsconfig, -1},
    {"fsmount", SYS_fsmount, 1},
    {"pivot_root", SYS_pivot_root, -1},
    {"inotify_init1", SYS_inotify_init1, -1},
    {"inotify_add_watch", SYS_inotify_add_watch, -1},
};

struct Flag {
  const char* name;
  unsigned int value;
};
constexpr Flag known_flags[] = {
    {"MS_BIND", MS_BIND},
    {"AT_EMPTY_PATH", AT_EMPTY_PATH},
};

// A call refused in every form (flag 0), only where its flags argument holds `flag`, or only
// where its first argument is a descriptor.
struct Refused {
  const Call* call;
  unsigned int flag;
  bool of_descriptor = false;
};

[[noreturn]] void fail(const std::string& text) {
  fprintf(stderr, "refuse_calls: %s\n", text.c_str());
  _exit(70);
}

const Call& call_named(const std::string& name) {
  for (const Call& call : known_calls) {
    if (name == call.name) return call;
  }
  fail("unknown system call: " + name);
}

Refused refused_of(const std::string& word) {
  const size_t colon = word.find(':');
  const Call& call = call_named(word.substr(0, colon));
  if (colon == std::string::npos) return {&call, 0};
  const std::string flag = word.substr(colon + 1);
  if (flag == "descriptor") return {&call, 0, true};
  if (call.flags_argument < 0) fail(std::string(call.name) + " takes no flags to refuse by");
  for (const Flag& known : known_flags) {
    if (flag == known.name) return {&call, known.value};
  }
  fail("unknown flag: " + flag);
}

unsigned int answer_of(const std::string& name) {
  if (name == "KILL_PROCESS") return SECCOMP_RET_KILL_PROCESS;
  if (name == "KILL_THREAD") return SECCOMP_RET_KILL_THREAD;
  int error = 0;
  if (name == "ENOSYS") error = ENOSYS;
  if (name == "EPERM") error = EPERM;
  if (name == "EACCES") error = EACCES;
  if (name == "EINVAL") error = EINVAL;
  if (error == 0) fail("unknown answer: " + name);
  return SECCOMP_RET_ERRNO | static_cast<unsigned int>(error);
}

// The filter's test of one refused call: its number, then (for one form) its flags. The number
// is loaded again after, so that each test starts alike.
void add_test(std::vector<sock_filter>& filter, const Refused& refused, unsigned int answer) {
  const auto number = static_cast<unsigned int>(refused.call->number);
  if (refused.of_descriptor) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    filter.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(AT_FDCWD), 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    return;
  }
  if (refused.flag == 0) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    return;
  }
  const auto flags = static_cast<unsigned int>(offsetof(seccomp_data, args) +
                                               refused.call->flags_argument * sizeof(__u64));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3));
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags));
  filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused.flag, 0, 1));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: refuse_calls ANSWER CALL[,CALL...] PROGRAM [ARGUMENT...]");
  const unsigned int answer = answer_of(argv[1]);
  std::vector<Refused> refused;
  std::istringstream words(argv[2]);
  for (std::string word; std::getline(words, word, ',');)
    refused.push_back(refused_of(word));
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Refused& each : refused)
    add_test(filter, each, answer);
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    fail(std::string("cannot install the filter: ") + strerror(errno));
  execvp(argv[3], argv + 3);
  fail(std::string(argv[3]) + ": " + strerror(errno));
}

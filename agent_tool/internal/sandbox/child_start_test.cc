// The lines a child's start says where the environment kills the short child that tries the
// sandbox's calls before that child named the call under way (a filter of a service manager
// that ends the first call the child makes): each line still names what happened, and building
// it never fails on the missing name.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "platform/landlock.h"
#include "testing/cases_in_child.h"

namespace agent_tool::internal::sandbox {
namespace {

#if defined(__x86_64__)
constexpr unsigned int this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int this_arch = AUDIT_ARCH_AARCH64;
#endif

// Ends the caller of prlimit64 with SIGSYS: the first call a short child makes, before the try
// it runs names any call.
bool kill_the_first_call_of_a_short_child() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

bool holds_part(const std::optional<std::string>& line, const std::string& part) {
  return line && line->find(part) != std::string::npos;
}

// The test's process must not have tried these calls before: CTest runs each test in a process
// of its own.
TEST(ChildStartNotices, ACallThatKilledTheTryBeforeItWasNamedIsStillSaid) {
  constexpr const char* unnamed = "a call made before the try named one is refused here: ";
  struct Case {
    const char* name;
    bool (*held)();
  };
  static const std::vector<Case> cases = {
      {"the watch of the kept covers",
       [] { return holds_part(unwatched_covers_notice(), unnamed); }},
      {"the private mount namespace",
       [] {
         // Said where Landlock confines at all: without it the scripts run unconfined, as said
         // elsewhere.
         if (!platform::landlock_usable_abi(::getenv("HALYARD_SANDBOX_LANDLOCK_ABI")))
           return !weaker_confinement_notice();
         return holds_part(weaker_confinement_notice(),
                           std::string("no private mount namespace can be made here: ") + unnamed);
       }},
  };
  testing_support::expect_cases_in_child(
      kill_the_first_call_of_a_short_child, cases.size(), [](size_t i) { return cases[i].held(); },
      [](size_t i) { return std::string(cases[i].name); }, "the filter could not be installed");
}

}  // namespace
}  // namespace agent_tool::internal::sandbox

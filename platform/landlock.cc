#include "platform/landlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace platform {

namespace {

#ifndef __NR_landlock_create_ruleset
constexpr long nr_landlock_create_ruleset = 444;
constexpr long nr_landlock_add_rule = 445;
constexpr long nr_landlock_restrict_self = 446;
#else
constexpr long nr_landlock_create_ruleset = __NR_landlock_create_ruleset;
constexpr long nr_landlock_add_rule = __NR_landlock_add_rule;
constexpr long nr_landlock_restrict_self = __NR_landlock_restrict_self;
#endif

constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

}  // namespace

int landlock_abi_version() {
  const long version = syscall(nr_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  return version < 0 ? 0 : static_cast<int>(version);
}

std::optional<int> landlock_usable_abi(const char* cap) {
  const int kernel = landlock_abi_version();
  if (cap == nullptr || *cap == '\0') return kernel;
  char* end = nullptr;
  const long capped = strtol(cap, &end, 10);
  if (*end != '\0' || capped < 0) return std::nullopt;
  return capped < kernel ? static_cast<int>(capped) : kernel;
}

uint64_t landlock_rights_known_to(int abi, uint64_t rights) {
  if (abi < 2) rights &= ~landlock_refer;
  if (abi < 3) rights &= ~landlock_truncate;
  if (abi < 5) rights &= ~landlock_ioctl_dev;
  return rights;
}

int landlock_create_ruleset(uint64_t handled_rights, uint64_t scopes) {
  // An older kernel takes the longer record as long as the fields it does not know are zero.
  RulesetAttr attr{handled_rights, 0, scopes};
  return static_cast<int>(syscall(nr_landlock_create_ruleset, &attr, sizeof attr, 0U));
}

namespace {

// Adds a rule granting `rights` beneath the open file `fd` (0 rights: no rule) and closes `fd`.
// Returns 1 when a rule was added, 0 when none was asked for, or -1 with errno set.
int add_rule_and_close(int ruleset_fd, int fd, uint64_t rights) {
  if (rights == 0) {
    close(fd);
    return 0;
  }
  PathBeneathAttr attr{rights, fd};
  const long added = syscall(nr_landlock_add_rule, ruleset_fd, rule_path_beneath, &attr, 0U);
  const int saved = errno;
  close(fd);
  errno = saved;
  return added < 0 ? -1 : 1;
}

// The file at `name` from `dir_fd`, a final link not followed, opened for naming only, with its
// status. Returns the descriptor, or -1 with errno set.
int open_for_rule(int dir_fd, const char* name, struct stat& status) {
  const int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

int landlock_allow_path(int ruleset_fd, int dir_fd, const char* name, uint64_t directory_rights,
                        uint64_t file_rights) {
  struct stat status {};
  const int fd = open_for_rule(dir_fd, name, status);
  if (fd < 0) return -1;
  // A rule holds on the inode, so a rule on a file with a second hard link would reach the
  // other name too, wherever it lives.
  const uint64_t rights = S_ISLNK(status.st_mode)   ? 0
                          : S_ISDIR(status.st_mode) ? directory_rights
                          : status.st_nlink > 1     ? 0
                                                    : file_rights;
  return add_rule_and_close(ruleset_fd, fd, rights);
}

int landlock_allow_device(int ruleset_fd, const char* path, uint64_t device_number,
                          uint64_t rights) {
  struct stat status {};
  const int fd = open_for_rule(AT_FDCWD, path, status);
  if (fd < 0) return -1;
  const bool same = S_ISCHR(status.st_mode) && status.st_rdev == device_number;
  return add_rule_and_close(ruleset_fd, fd, same ? rights : 0);
}

int landlock_restrict_self(int ruleset_fd) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(nr_landlock_restrict_self, ruleset_fd, 0U));
}

std::optional<int> landlock_refusal_of_another_domain() {
  int refusal = 0;
  const auto attempt = [&refusal] {
    // A right nothing here needs, so the domain refuses nothing the thread does before it ends.
    const int ruleset = landlock_create_ruleset(landlock_make_block);
    if (ruleset < 0) {
      refusal = errno;
      return;
    }
    if (landlock_restrict_self(ruleset) != 0) refusal = errno;
    close(ruleset);
  };
  try {
    std::thread trying(attempt);
    trying.join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return refusal;
}

}  // namespace platform

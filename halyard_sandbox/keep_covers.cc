#include "halyard_sandbox/keep_covers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "agent_tool/internal/sandbox/landlock_grants.h"
#include "agent_tool/internal/sandbox/mount_table.h"
#include "halyard_sandbox/setup.h"
#include "platform/handover.h"
#include "platform/mount_namespace.h"
#include "platform/process.h"

namespace halyard_sandbox {

namespace {

namespace sandbox = agent_tool::internal::sandbox;
using sandbox::kept_namespace_variable;

[[noreturn]] void cannot_keep(const std::string& message) {
  fprintf(stderr, "halyard-sandbox: %s\n", message.c_str());
  exit(sandbox::cannot_keep_exit_status);
}

bool at_or_below(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// The id of this process's mount namespace in `id`: 0, or -1 with errno set.
int mount_namespace_id_here(uint64_t& id) {
  const int self = platform::open_process_descriptor(::getpid());
  const int ns = self < 0 ? -1 : platform::mount_namespace_of(self);
  const int rc = ns < 0 ? -1 : platform::mount_namespace_id(ns, id);
  const int saved = errno;
  for (const int fd : {self, ns}) {
    if (fd >= 0) ::close(fd);
  }
  errno = saved;
  return rc;
}

// The id of this process's mount namespace.
uint64_t own_mount_namespace_id() {
  uint64_t id = 0;
  if (mount_namespace_id_here(id) != 0)
    cannot_keep(std::string("cannot name its mount namespace: ") + strerror(errno));
  return id;
}

// Whether `fd` is the copy of the kept namespace `kept_id` that the run made for this call: a
// mount namespace, neither the kept one nor this process's own (in which the call's mounts would
// reach the run's).
bool names_copy_made_ahead(int fd, uint64_t kept_id) {
  uint64_t id = 0;
  uint64_t here = 0;
  return platform::mount_namespace_id(fd, id) == 0 && id != kept_id &&
         mount_namespace_id_here(here) == 0 && id != here;
}

// The descriptor handed in `variable`, -1 for none; the variable is gone from the environment
// either way, so that the program run does not see it.
int handed_descriptor(const char* variable) {
  const char* number = getenv(variable);
  const int fd = number == nullptr ? -1 : platform::handover_descriptor(number);
  unsetenv(variable);
  return fd;
}

// A process beside this one, in the namespaces this one is about to leave: once told, it enters a
// copy of this process's new mount namespace as a call's program does, and ends 0 where it could.
// Answers its pid and the descriptor that tells it (a byte) to go.
std::pair<pid_t, int> start_trier() {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) give_up(std::string("cannot make a pipe: ") + strerror(errno));
  const pid_t trier = ::fork();
  if (trier < 0) give_up(std::string("cannot start a process: ") + strerror(errno));
  if (trier == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) _exit(1);
    const int holder = platform::open_process_descriptor(::getppid());
    const int ns = holder < 0 ? -1 : platform::mount_namespace_of(holder);
    _exit(ns >= 0 && platform::enter_copy_of_mount_namespace(ns) == 0 ? 0 : 1);
  }
  ::close(go[0]);
  return {trier, go[1]};
}

// A device as the forms name it, "major:minor".
std::string device_text(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The device "major:minor" as a number; 0 for another text.
dev_t device_number(std::string_view text) {
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  char end = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%u:%u%c", &major_number, &minor_number, &end) != 2) return 0;
  return makedev(major_number, minor_number);
}

// Whether `tree`'s path leads to one of the kept covers now, whose devices `covers` holds sorted:
// its place was neither removed nor moved away (with its cover) since the namespace was made.
// Nothing but halyard's covers lies on those devices, so whatever else the path leads to now (a
// store made again, a folder of the disk the covers lie on) is not taken for one.
bool still_covered(std::string_view tree, const std::vector<dev_t>& covers) {
  struct stat status {};
  return ::lstat(std::string(tree).c_str(), &status) == 0 &&
         (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) &&
         std::binary_search(covers.begin(), covers.end(), status.st_dev);
}

}  // namespace

void withhold(std::vector<sandbox::ProfileRule>& rules, std::string tree) {
  rules.push_back({sandbox::RuleAction::Deny, sandbox::RuleFilter::Unreadable, std::move(tree)});
}

void keep_covers(std::vector<sandbox::ProfileRule> parsed) {
  // An environment that refuses or kills a call of the road each call's program takes into a
  // copy of the namespace (the pidfd's ioctls, setns) is found here, once.
  const auto [trier, go] = start_trier();
  enter_mount_namespace();
  own_mount_namespace_id();
  if (::chdir("/") != 0) give_up(std::string("cannot enter /: ") + strerror(errno));
  std::vector<std::string> given;
  for (const sandbox::ProfileRule& rule : parsed) {
    if (rule.filter == sandbox::RuleFilter::Unreadable) given.push_back(rule.path);
  }
  sandbox::WriteRules rules(std::move(parsed));
  const std::string table = table_text();
  const std::vector<sandbox::Mount> mounts = sandbox::parse_mount_table(table);
  std::vector<std::string> canonical = rules.unreadable();
  std::sort(canonical.begin(), canonical.end());
  // The devices of what was mounted as covers, and of nothing else at their paths: a covered
  // path may be a mount point already, of the disk that holds every store.
  std::vector<dev_t> devices;
  std::vector<std::string> covered =
      cover_state(rules, sandbox::with_mount_aliases(mounts, rules.unreadable()), &devices);
  std::sort(covered.begin(), covered.end());
  const auto is_covered = [&](const std::string& path) {
    return std::binary_search(covered.begin(), covered.end(), path);
  };
  sandbox::KeptCovers kept;
  for (const std::string& tree : given) {
    if (!std::binary_search(canonical.begin(), canonical.end(), tree)) continue;
    const std::vector<std::string> paths = sandbox::with_mount_aliases(mounts, {tree});
    if (std::all_of(paths.begin(), paths.end(), is_covered)) kept.trees.push_back(tree);
  }
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  for (const dev_t device : devices)
    kept.devices.push_back(device_text(device));
  kept.namespace_id = own_mount_namespace_id();
  kept.mounts = sandbox::mount_table_digest(table);
  int status = 0;
  if (::write(go, "g", 1) != 1 || ::waitpid(trier, &status, 0) != trier || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    cannot_keep("a copy of its mount namespace cannot be entered here");
  ::close(go);
  const std::string text = sandbox::kept_covers_text(kept);
  for (size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) exit(exit_setup_failed);
    at += static_cast<size_t>(wrote);
  }
  ::close(STDOUT_FILENO);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR)
    errno = 0;
  exit(0);
}

bool enter_kept_namespace(const sandbox::KeptCoverViews& kept, const std::string& table,
                          std::vector<sandbox::ProfileRule>& rules) {
  // A copy made ahead for this call is entered as it is; the kept namespace itself is copied.
  const int copy = handed_descriptor(sandbox::kept_copy_variable);
  const int kept_fd = handed_descriptor(kept_namespace_variable);
  if (copy >= 0 && kept_fd >= 0) ::close(kept_fd);
  const int fd = copy >= 0 ? copy : kept_fd;
  uint64_t id = 0;
  char cwd[PATH_MAX];
  const bool named =
      fd >= 0 && kept.namespace_id != 0 &&
      (copy >= 0 ? names_copy_made_ahead(fd, kept.namespace_id)
                 : platform::mount_namespace_id(fd, id) == 0 && id == kept.namespace_id) &&
      sandbox::mount_table_digest(table) == kept.mounts && ::getcwd(cwd, sizeof cwd) != nullptr;
  int entered = -1;
  if (named)
    entered = copy >= 0 ? platform::enter_mount_namespace_copy(fd)
                        : platform::enter_copy_of_mount_namespace(fd);
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (entered == -1) {
    for (const std::string_view tree : kept.trees)
      withhold(rules, std::string(tree));
    return false;
  }
  if (entered != 0)
    give_up(std::string("cannot make a private copy of the kept mount namespace: ") +
            strerror(saved));
  if (::chdir(cwd) != 0)
    give_up(std::string("cannot enter the working directory again: ") + strerror(errno));
  std::vector<dev_t> covers;
  for (const std::string& device : kept.devices) {
    if (const dev_t number = device_number(device); number != 0) covers.push_back(number);
  }
  std::sort(covers.begin(), covers.end());
  std::vector<std::string_view> written;
  for (const sandbox::ProfileRule& rule : rules) {
    if (rule.action == sandbox::RuleAction::Allow) written.push_back(rule.path);
  }
  std::vector<std::string> withheld_here;
  for (size_t i = 0; i < kept.trees.size(); ++i) {
    const std::string_view tree = kept.trees[i];
    const bool holds_written =
        std::any_of(written.begin(), written.end(),
                    [&](std::string_view place) { return at_or_below(place, tree); });
    const bool in_written =
        std::any_of(written.begin(), written.end(),
                    [&](std::string_view place) { return at_or_below(tree, place); });
    // The run saw nothing on the way to an unmoved tree move since its cover was made.
    const bool covered =
        (i < kept.unmoved.size() && kept.unmoved[i]) || still_covered(tree, covers);
    if (covered && !holds_written && !in_written && !at_or_below(cwd, tree)) continue;
    const std::string path(tree);
    if (covered && platform::unmount(path.c_str()) != 0)
      give_up("cannot take the kept cover away from " + path + ": " + strerror(errno));
    if (!holds_written) withheld_here.push_back(path);
  }
  // After the loop: `written` looks into the rules.
  for (std::string& tree : withheld_here)
    withhold(rules, std::move(tree));
  return true;
}

}  // namespace halyard_sandbox

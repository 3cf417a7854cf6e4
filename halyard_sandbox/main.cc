// halyard-sandbox: runs a program confined by a sandbox profile.
//
//   halyard-sandbox -f PROFILE-FILE PROGRAM [ARGUMENT...]
//   halyard-sandbox -p PROFILE-TEXT PROGRAM [ARGUMENT...]
//   halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM [ARGUMENT...]
//
// The profile is read in the grammar the agent writes, translated into Landlock grants over the
// file system as it is now, and enforced on this process before it becomes PROGRAM; every child
// PROGRAM starts inherits the confinement. Writes are confined to what the profile allows, no
// device node can be made anywhere (nor a FIFO, socket or symbolic link where the profile allows
// regular files and directories only), and no ioctl reaches a device opened under the confinement
// (a terminal, a disk): only the standard streams it was started with take them. Nothing under
// /dev can be opened but null, zero, full, random and urandom, nor anything a mount of a device
// file system or of part of /dev shows elsewhere (a terminal, a disk, a shared-memory object),
// also not through a /proc/<pid>/fd link, so no terminal can be read or become the controlling
// terminal. No file can be opened either below a tree the profile withholds from reading
// (halyard's own state), though the folders there can be listed. Everything else can be read,
// but for the lists of entries of "/" and of a folder holding a device mount elsewhere (their
// entries are granted one by one). Beyond the file system PROGRAM cannot:
// - signal a process outside its own confinement, nor connect to an abstract unix socket made
//   outside it (Landlock's scopes, ABI 6 and later);
// - make a unix-domain socket at all, so no server of the user's listening on one (pathname or
//   abstract) takes requests from it (a seccomp filter); socketpair makes stream pairs only,
//   whose ends cannot be pointed at another socket;
// - reach a System V IPC object, a POSIX message queue or a kernel key, of the user's or its own
//   (the same filter), so it neither reads nor changes the user's and leaves none behind;
// - use io_uring, which would pass the filter unseen;
// - use a descriptor it was started with other than standard input, output and error;
// - use a capability of root's beyond those for reaching files (no device, mount, ptrace or
//   administration rights, which would let it read other processes' environments).
// On Landlock ABI 1 and 2 truncation is confined by a seccomp filter instead (truncate by path,
// and an open with O_TRUNC that asks for no write, are refused wherever they aim), and ABI 1
// refuses every link or rename into another directory; before ABI 5 device ioctls are not confined
// (on the devices it can open: the harmless ones); before ABI 6 signals and abstract sockets are
// not scoped. Reading is confined on every ABI. The model providers' keys
// (script_env::is_provider_key) are removed from the environment PROGRAM gets. A profile outside
// the grammar, a kernel without Landlock or seccomp, an unreadable mount table, or a failed set-up
// exits 71 with one line on standard error and runs nothing.
//
// HALYARD_SANDBOX_LANDLOCK_ABI=N (tests) uses at most Landlock ABI N, as on an older kernel.
//
// With --spawn-guard it is the spawn guard of a script's policy instead (agent_tool/bdlx/
// spawn_guard.h): it refuses git, rg or diff options that run other programs or write files,
// and otherwise runs the real program with the guard's own settings.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_tool/bdlx/spawn_guard.h"
#include "agent_tool/internal/sandbox/landlock_grants.h"
#include "agent_tool/internal/sandbox/profile_rules.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "platform/capabilities.h"
#include "platform/descriptors.h"
#include "platform/landlock.h"
#include "platform/seccomp.h"
#include "x/path.h"

namespace {

namespace sandbox = agent_tool::internal::sandbox;

constexpr int exit_setup_failed = 71;

[[noreturn]] void give_up(const std::string& message) {
  fprintf(stderr, "halyard-sandbox: %s\n", message.c_str());
  exit(exit_setup_failed);
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return text;
}

// The toolchain's target directory of a call lives beside its profile file, in a directory the
// profile file's own deny rule keeps from being granted: it is made before the rules apply.
void make_build_dir_beside(const char* profile_file) {
  const std::string canonical = sandbox::canonical_path(profile_file);
  const std::string build =
      x::path::posix::Path::join(x::path::posix::Path::dirname(canonical), "_build");
  ::mkdir(build.c_str(), 0755);
}

// The Landlock ABI to use: the kernel's, or less when the environment caps it.
int usable_abi() {
  const char* cap = getenv("HALYARD_SANDBOX_LANDLOCK_ABI");
  const std::optional<int> abi = platform::landlock_usable_abi(cap);
  if (!abi) give_up(std::string("HALYARD_SANDBOX_LANDLOCK_ABI is not a number: ") + cap);
  return *abi;
}

// Grants reading everywhere but in the withheld trees (of devices, terminals and shared-memory
// objects, and halyard's state), where only the harmless nodes are granted.
void grant_reading(int ruleset, const std::vector<std::string>& withheld) {
  sandbox::walk_read_grants(
      withheld, [&](int dir_fd, std::string_view name, const std::string&, bool) {
        const std::string entry(name);
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(),
                                      platform::landlock_read_rights, platform::landlock_read_file);
      });
  for (const sandbox::HarmlessDevice& device : sandbox::harmless_devices)
    platform::landlock_allow_device(ruleset, device.path, makedev(device.major, device.minor),
                                    platform::landlock_read_file);
}

// The profile's unreadable trees, halyard's own state (session stores, job folders, inboxes, the
// worktree registry), are withheld from reading like the device trees, so that no file in them
// can be opened, nor a lock in them taken, through any descriptor. Unlike the device trees they
// leave every folder listable, theirs and the ones above them, so that the workspace holding a
// store still lists whole. Answers every tree withheld from reading, the device trees among them.
std::vector<std::string> withhold_state(int ruleset, const std::vector<std::string>& device_trees,
                                        const std::vector<std::string>& state_trees) {
  if (state_trees.empty()) return device_trees;
  sandbox::walk_read_grants(device_trees, [&](int dir_fd, std::string_view name, const std::string&,
                                              bool directory) {
    if (!directory) return;
    const std::string entry(name);
    platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(), platform::landlock_read_dir, 0);
  });
  std::vector<std::string> withheld = device_trees;
  withheld.insert(withheld.end(), state_trees.begin(), state_trees.end());
  std::sort(withheld.begin(), withheld.end());
  withheld.erase(std::unique(withheld.begin(), withheld.end()), withheld.end());
  return withheld;
}

// Grants what the profile allows as the walk finds it, then confines this process.
void enforce(const sandbox::WriteRules& rules, int abi) {
  std::vector<std::string> device_trees;
  try {
    device_trees = sandbox::unreadable_trees_here();
  } catch (const sandbox::MountTableError& error) {
    give_up(error.what());
  }
  const uint64_t handled =
      platform::landlock_rights_known_to(abi, platform::landlock_handled_rights);
  const uint64_t directory_rights =
      platform::landlock_rights_known_to(abi, platform::landlock_directory_write_rights);
  const uint64_t file_rights =
      platform::landlock_rights_known_to(abi, platform::landlock_file_write_rights);
  // Where the profile allows regular files and directories only.
  const uint64_t plain_directory_rights =
      directory_rights &
      ~(platform::landlock_make_fifo | platform::landlock_make_sock | platform::landlock_make_sym);
  const uint64_t scopes =
      abi >= platform::landlock_abi_with_scopes
          ? platform::landlock_scope_signal | platform::landlock_scope_abstract_unix_socket
          : 0;
  const int ruleset = platform::landlock_create_ruleset(handled, scopes);
  if (ruleset < 0) give_up(std::string("cannot create a Landlock ruleset: ") + strerror(errno));
  // A grant that cannot be added (the entry gone or changed since the listing) leaves that
  // entry unwritable or unreadable: refusing more than the profile asks is safe, so the launch
  // goes on.
  const std::vector<std::string> withheld =
      withhold_state(ruleset, device_trees, rules.unreadable());
  grant_reading(ruleset, withheld);
  // What it may write it may read back, unless a tree withheld from reading lies within.
  sandbox::walk_grants(
      rules, true, [&](int dir_fd, std::string_view name, const std::string& path, bool directory) {
        const std::string entry(name);
        uint64_t rights = !directory                           ? 0
                          : rules.makes_plain_files_only(path) ? plain_directory_rights
                                                               : directory_rights;
        if (rights != 0 && sandbox::readable_whole(withheld, path))
          rights |= platform::landlock_read_rights;
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(), rights, file_rights);
      });
  if (platform::landlock_restrict_self(ruleset) != 0)
    give_up(std::string("cannot enforce the Landlock ruleset: ") + strerror(errno));
  ::close(ruleset);
  if (platform::seccomp_refuse_shared_ipc() != 0)
    give_up(std::string("cannot refuse unix sockets and IPC: ") + strerror(errno));
  // Without Landlock's truncate right a file that cannot be written could still be emptied, or
  // grown into a huge sparse file that every git of the user's reads whole.
  if (abi < platform::landlock_abi_with_truncate && platform::seccomp_refuse_truncation() != 0)
    give_up(std::string("cannot refuse truncation: ") + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--spawn-guard") == 0)
    return agent_tool::bdlx::run_spawn_guard(argc, argv);
  if (argc < 4 || (strcmp(argv[1], "-f") != 0 && strcmp(argv[1], "-p") != 0))
    give_up("usage: halyard-sandbox (-f PROFILE-FILE | -p PROFILE-TEXT) PROGRAM [ARGUMENT...]");
  const bool from_file = strcmp(argv[1], "-f") == 0;
  std::string text;
  if (from_file) {
    std::optional<std::string> read = read_file(argv[2]);
    if (!read) give_up(std::string("cannot read ") + argv[2] + ": " + strerror(errno));
    text = std::move(*read);
  } else {
    text = argv[2];
  }
  std::vector<sandbox::ProfileRule> rules;
  try {
    rules = sandbox::parse_profile(text);
  } catch (const sandbox::ProfileSyntaxError& error) {
    give_up(error.what());
  }
  const int abi = usable_abi();
  if (abi < 1) give_up("Landlock is not available on this system");
  if (from_file) make_build_dir_beside(argv[2]);
  enforce(sandbox::WriteRules(std::move(rules)), abi);

  // The program gets its standard descriptors and nothing else of whoever started it: no pipe or
  // socket of the agent's is left for a confined program to talk through.
  if (platform::close_descriptors_from(3) != 0)
    give_up(std::string("cannot close inherited descriptors: ") + strerror(errno));
  // Root keeps only what it needs for its files: with the other capabilities a confined root
  // process could still read the environment and descriptors of processes outside its sandbox.
  if (platform::keep_only_file_capabilities() != 0)
    give_up(std::string("cannot drop capabilities: ") + strerror(errno));
  // The model services' keys stay with the agent.
  agent_tool::internal::script_env::remove_provider_keys();
  execvp(argv[3], argv + 3);
  const int error = errno;
  fprintf(stderr, "halyard-sandbox: %s: %s\n", argv[3], strerror(error));
  return error == ENOENT ? 127 : 126;
}

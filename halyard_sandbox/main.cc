// halyard-sandbox: runs a program confined by a sandbox profile.
//
//   halyard-sandbox [--without-mount-namespace [--without-supervisor]] -f PROFILE-FILE PROGRAM ...
//   halyard-sandbox [--without-mount-namespace [--without-supervisor]] -p PROFILE-TEXT PROGRAM ...
//   halyard-sandbox [--without-mount-namespace [--without-supervisor]] -h VARIABLE PROGRAM ...
//   halyard-sandbox --spawn-guard WORKSPACE GUARD-DIR PROGRAM [ARGUMENT...]
//   halyard-sandbox --worker-git WORKSPACE LAUNCHER-DIR git [ARGUMENT...]
//   halyard-sandbox --keep-covers -h VARIABLE
//   halyard-sandbox --try-supervisor DIR
//
// With -h the profile comes on an inherited descriptor whose number the environment variable
// VARIABLE holds: a sealed memory file (platform::sealed_handover_file), which no process can have
// changed since it was written and which holds a profile of any length, however many places it
// names; a descriptor that is not one is refused. Neither the descriptor nor the variable reaches
// PROGRAM.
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
// (halyard's own state), by any path a mount shows it at, though the folders there can be listed;
// in the program's own mount namespace an empty read-only folder (or file) is mounted over each.
// Everything else can be read, but for the lists of entries of "/" and of a folder holding a device
// mount elsewhere (their entries are granted one by one). Beyond the file system PROGRAM cannot:
// - signal a process outside its own confinement, nor connect to an abstract unix socket made
//   outside it (Landlock's scopes, ABI 6 and later);
// - make a unix-domain socket at all, so no server of the user's listening on one (pathname or
//   abstract) takes requests from it (a seccomp filter); socketpair makes stream pairs only,
//   whose ends cannot be pointed at another socket;
// - reach a System V IPC object, a POSIX message queue or a kernel key, of the user's or its own
//   (the same filter), so it neither reads nor changes the user's and leaves none behind;
// - use io_uring, which would pass the filter unseen;
// - open a file by its handle (open_by_handle_at), which Landlock would judge by the mount of the
//   descriptor given with it, a writable one wherever the file lies; take a lease, which holds
//   every writer of the file; set a file's inode flags or attributes (FS_IOC_SETFLAGS,
//   FS_IOC_FSSETXATTR, file_setattr); or make anything set-user-ID or set-group-ID, by chmod or
//   at its creation (a seccomp filter, in every layout: Landlock judges none of these);
// - use a descriptor it was started with other than standard input, output and error;
// - use a capability of root's beyond those for reaching files by path (no device, mount, ptrace
//   or administration rights, which would let it read other processes' environments, nor the one
//   for opening files by handle, nor those for setting file capabilities or keeping set-id bits).
// PROGRAM runs in a mount namespace of its own, made before anything of the file system is
// read: every mount there is read-only, but for the places the profile lets it write, mounted
// writable over them, and none lets a device node be opened or a set-id bit count, but for the
// harmless nodes of /dev mounted over themselves. So PROGRAM changes no mode, owner, time or
// extended attribute outside the places it may write, which Landlock does not confine, and
// opens no device node but those wherever it lies; and as no mount made elsewhere later reaches
// the namespace, neither does one made while PROGRAM runs. Where halyard found that no such
// namespace can be made on this machine it says so with --without-mount-namespace, and then a
// seccomp filter refuses extended attributes instead, and hands every mode and owner change to a
// supervisor, which makes those of the places the program may write and refuses the rest
// (platform/folder_modes.h); times stay open, and device nodes outside /dev. Where halyard found
// that no supervisor can be had either it adds --without-supervisor: owner changes and set-ID bits
// are then refused everywhere, and modes stay open too. A namespace, or without that word a
// supervisor, that cannot be had is a failed set-up.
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
// With --keep-covers it makes a mount namespace in which it covers the profile's unreadable trees
// as above, prints the forms naming them (agent_tool/internal/sandbox/kept_covers.h) and closes
// its output, then waits for the end of its input while the run that started it takes the
// namespace through its pidfd. A profile with those forms, whose namespace's descriptor comes in
// HALYARD_SANDBOX_KEPT_NAMESPACE_FD, is run in a copy of that namespace: the trees whose covers
// are still where their paths lead need none of their own (halyard_sandbox/keep_covers.h).
//
// With --try-supervisor it only tries whether a supervisor can be had here
// (halyard_sandbox/try_supervisor.h).
//
// With --spawn-guard it is the spawn guard of a script's policy instead (agent_tool/bdlx/
// spawn_guard.h): it refuses git, rg or diff options that run other programs or write files,
// and otherwise runs the real program with the guard's own settings. With --worker-git it only
// gives a worker's index to a git that works in the worker's worktree.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tool/bdlx/spawn_guard.h"
#include "agent_tool/internal/sandbox/kept_covers.h"
#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "agent_tool/internal/sandbox/landlock_grants.h"
#include "agent_tool/internal/sandbox/mount_plan.h"
#include "agent_tool/internal/sandbox/mount_table.h"
#include "agent_tool/internal/sandbox/profile_rules.h"
#include "agent_tool/internal/script_env/script_env.h"
#include "halyard_sandbox/keep_covers.h"
#include "halyard_sandbox/setup.h"
#include "halyard_sandbox/try_supervisor.h"
#include "platform/capabilities.h"
#include "platform/descriptors.h"
#include "platform/folder_modes.h"
#include "platform/handover.h"
#include "platform/landlock.h"
#include "platform/mount_namespace.h"
#include "platform/seccomp.h"
#include "x/path.h"

namespace {

namespace sandbox = agent_tool::internal::sandbox;
using halyard_sandbox::cover_state;
using halyard_sandbox::enter_kept_namespace;
using halyard_sandbox::enter_mount_namespace;
using halyard_sandbox::give_up;
using halyard_sandbox::keep_covers;
using halyard_sandbox::table_text;
using sandbox::kept_namespace_variable;

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return text;
}

// The most a handed-over profile may hold: far more than one rule for each of a million places.
constexpr size_t max_handed_over_profile = size_t{1} << 30;

// The profile on the descriptor whose number `variable` holds, in place until the exec; the
// variable is removed.
std::string_view handed_over_profile(const char* variable) {
  const char* number = getenv(variable);
  const std::string what = std::string("the profile handed over in ") + variable;
  const int fd = number == nullptr ? -1 : platform::handover_descriptor(number);
  if (fd < 0) give_up(what + " names no descriptor");
  std::string_view text;
  if (platform::map_sealed_handover(fd, text, max_handed_over_profile) != 0)
    give_up("cannot read " + what + ": " + strerror(errno));
  unsetenv(variable);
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
// No folder on the way up from a withheld tree is granted whole, by whatever path a mount shows it
// (`on_the_way`).
void grant_reading(int ruleset, const std::vector<std::string>& withheld,
                   const std::vector<std::string>& on_the_way) {
  sandbox::walk_read_grants(
      withheld,
      [&](int dir_fd, std::string_view name, const std::string&, bool) {
        const std::string entry(name);
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(),
                                      platform::landlock_read_rights, platform::landlock_read_file);
      },
      "/", on_the_way);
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
                                        const std::vector<std::string>& state_trees,
                                        const std::vector<sandbox::Mount>& mounts) {
  if (state_trees.empty()) return device_trees;
  sandbox::walk_read_grants(
      device_trees,
      [&](int dir_fd, std::string_view name, const std::string&, bool directory) {
        if (!directory) return;
        const std::string entry(name);
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(), platform::landlock_read_dir,
                                      0);
      },
      "/", sandbox::folders_on_the_way(mounts, device_trees));
  std::vector<std::string> withheld = device_trees;
  withheld.insert(withheld.end(), state_trees.begin(), state_trees.end());
  std::sort(withheld.begin(), withheld.end());
  withheld.erase(std::unique(withheld.begin(), withheld.end()), withheld.end());
  return withheld;
}

// ---- the program's own mount namespace ----

// Said by halyard where it found that no private mount namespace can be made on this machine.
constexpr const char* without_mount_namespace = "--without-mount-namespace";
// Said by halyard after that where it found that no supervisor of mode and owner changes can be
// had here either (halyard_sandbox/try_supervisor.h).
constexpr const char* without_supervisor = "--without-supervisor";

// Whether a boundary can be mounted over: a directory for a tree, a regular file either way.
// Device nodes the profile lets be written keep the mount around them (the harmless ones get
// their own), and a link that was not there when the rules were made canonical is passed over.
// What the rules saw when they were made canonical, a moment before, is not looked at again (a
// profile may name thousands of places); only what was reached through a link is.
bool mountable(const sandbox::WriteRules& rules, const sandbox::MountBoundary& boundary) {
  int kind = rules.kind_of(boundary.path);
  if (kind <= 0) {
    struct stat status {};
    kind = ::lstat(boundary.path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & S_IFMT)
                                                        : 0;
  }
  return kind == S_IFREG || (boundary.tree && kind == S_IFDIR);
}

bool harmless_device_here(const sandbox::HarmlessDevice& device) {
  struct stat status {};
  return ::lstat(device.path, &status) == 0 && S_ISCHR(status.st_mode) &&
         status.st_rdev == makedev(device.major, device.minor);
}

// A detached copy of the mounts at `path`, with `attributes` added to each.
int copy_of_mounts(const std::string& path, uint64_t attributes) {
  const int tree = platform::clone_mount_tree(path.c_str());
  if (tree < 0 || platform::add_mount_attributes(tree, "", attributes, true) != 0)
    give_up("cannot copy the mounts at " + path + ": " + strerror(errno));
  return tree;
}

// Makes the folder `path` below the folder `dir`, each missing folder on the way made, none
// reached through a link.
void make_folder_below(const std::string& dir, const std::string& path) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (size_t from = dir.size() + 1; fd >= 0 && from < path.size();) {
    const size_t end = std::min(path.find('/', from), path.size());
    const std::string name = path.substr(from, end - from);
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    from = end + 1;
  }
  if (fd >= 0) ::close(fd);
}

// A read-only folder held in a writable tree that the checkout lacks (a sparse one leaves a
// submodule's folder out) is made empty, with the pinned folders on its way, so that it can be
// mounted: its path then cannot be made by the program, and the folder around it is not refused
// as a whole. The folders are made from the writable tree down, never through a link. Where a
// writable tree lies inside a read-only one inside another, the outer one's are left alone.
void make_held_folders(const sandbox::WriteRules& rules, const sandbox::MountPlan& plan) {
  std::string holder;  // the writable tree boundary met last, parents first
  for (const sandbox::MountBoundary& boundary : plan.boundaries) {
    if (!boundary.tree) continue;
    if (boundary.writable && !boundary.pinned) {
      holder = boundary.path;
      continue;
    }
    if (holder.empty() || !boundary.path.starts_with(holder + "/")) continue;
    if ((boundary.pinned || rules.kind_of(boundary.path) == 0) &&
        ::access(boundary.path.c_str(), F_OK) != 0 && errno == ENOENT)
      make_folder_below(holder, boundary.path);
  }
}

// The mount plan of `rules`, its boundaries those that can be mounted here. A pin is dropped once
// no sealed folder below it can be mounted; a sealed folder with a pin on its way that cannot be
// mounted keeps the folders above it from losing theirs (WriteRules::keeps_folders).
sandbox::MountPlan mountable_plan(const sandbox::WriteRules& rules) {
  sandbox::MountPlan plan = sandbox::mount_plan(rules.rules());
  make_held_folders(rules, plan);
  std::erase_if(plan.boundaries, [&](const sandbox::MountBoundary& boundary) {
    return !mountable(rules, boundary);
  });
  // What lies below a pin follows it, parents first: pins, then a sealed folder.
  std::vector<sandbox::MountBoundary>& boundaries = plan.boundaries;
  std::vector<bool> holds(boundaries.size(), true);
  for (size_t i = 0; i < boundaries.size(); ++i) {
    if (!boundaries[i].pinned) continue;
    const std::string below = boundaries[i].path + "/";
    size_t j = i + 1;
    while (j < boundaries.size() && boundaries[j].pinned && boundaries[j].path.starts_with(below))
      ++j;
    holds[i] =
        j < boundaries.size() && !boundaries[j].writable && boundaries[j].path.starts_with(below);
  }
  size_t at = 0;
  std::erase_if(boundaries, [&](const sandbox::MountBoundary&) { return !holds[at++]; });
  return plan;
}

// Pins each folder `plan` holds in place (mount_plan.h): the mount there now, which the copy of
// the writable tree holding it is about to cover, is mounted again over it, out of sight, so that
// the folder is a mount point of this namespace, which the kernel will neither remove nor rename
// (EBUSY), while every path through the tree stays on the tree's one mount: files move and link
// across the folder as anywhere in the tree. A pin that cannot be mounted fails the set-up, like
// any boundary: the Landlock grants count on it.
void pin_folders(const sandbox::MountPlan& plan) {
  for (const sandbox::MountBoundary& boundary : plan.boundaries) {
    if (boundary.pinned && platform::bind_mount_over_itself(boundary.path.c_str()) != 0)
      give_up("cannot pin " + boundary.path + ": " + strerror(errno));
  }
}

// Makes every mount of the namespace read-only but where the profile lets the program write, and
// refuses device nodes and set-id bits on all of them but the harmless devices' own. The copies
// of the writable places are taken before the rest turns read-only, so each keeps its own flags:
// nothing is writable here that is not writable outside. A place kept from writing inside one
// (a worker's submodule folder, its checkout's ".git" file) needs no copy taken before: in its
// turn, parents first, whatever is mounted there by then is mounted again over it and made
// read-only, in two calls where a copy takes four (a worktree may hold thousands of them). The
// pins go beneath the copies, before them. Every boundary of `plan` is mounted, or the set-up
// fails: the Landlock grants count on its read-only ones and its pins.
void seal_mounts(const sandbox::MountPlan& plan) {
  constexpr uint64_t sealed = platform::mount_no_setid | platform::mount_no_devices;
  constexpr int in_its_turn = -1;
  std::vector<std::pair<std::string, int>> copies;
  // Each writable tree as it was before its copy was mounted over it, by its path, parents first.
  std::vector<std::pair<std::string, int>> originals;
  for (const sandbox::MountBoundary& boundary : plan.boundaries) {
    if (boundary.pinned) continue;
    copies.emplace_back(boundary.path,
                        boundary.writable ? copy_of_mounts(boundary.path, sealed) : in_its_turn);
    if (boundary.writable && boundary.tree) {
      const int original =
          ::open(boundary.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (original >= 0) originals.emplace_back(boundary.path, original);
    }
  }
  // A place sealed in its turn is mounted again from the mount it lay on before the copies: the
  // copies mounted since hold every sealed place below them (thousands of submodule folders), and
  // a bind from a mount looks at each mount it holds, so that binding each from there would cost
  // their number squared. The original shows the same files.
  const auto source_of = [&](const std::string& path) {
    for (auto original = originals.rbegin(); original != originals.rend(); ++original) {
      if (path.starts_with(original->first + "/"))
        return platform::descriptor_path(original->second) + path.substr(original->first.size());
    }
    return path;
  };
  for (const sandbox::HarmlessDevice& device : sandbox::harmless_devices) {
    if (!harmless_device_here(device)) continue;
    copies.emplace_back(device.path, copy_of_mounts(device.path, platform::mount_read_only |
                                                                     platform::mount_no_setid));
  }
  const uint64_t everywhere = sealed | (plan.root_writable ? 0 : platform::mount_read_only);
  if (platform::add_mount_attributes(AT_FDCWD, "/", everywhere, true) != 0)
    give_up(std::string("cannot make the mounts read-only: ") + strerror(errno));
  pin_folders(plan);
  for (const auto& [path, tree] : copies) {
    if (tree == in_its_turn) {
      if (platform::bind_mount(source_of(path).c_str(), path.c_str()) != 0 ||
          platform::add_mount_attributes(AT_FDCWD, path.c_str(), sealed | platform::mount_read_only,
                                         true) != 0)
        give_up("cannot mount " + path + " again: " + strerror(errno));
      continue;
    }
    if (platform::attach_mount_tree(tree, path.c_str()) != 0)
      give_up("cannot mount " + path + " again: " + strerror(errno));
    ::close(tree);
  }
  for (const auto& [path, original] : originals)
    ::close(original);
  // The working directory still lies on the mount beneath a place mounted over it.
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr && ::chdir(cwd) != 0)
    give_up(std::string("cannot enter the working directory again: ") + strerror(errno));
}

// Landlock judges a file by the path it is opened by, on the mount it is opened through, and not
// at all a lease, an inode flag or a set-ID bit: in every layout those routes are closed. The
// set-group-ID bit of a folder is left to the supervisor (platform/folder_modes.h) where it
// started and a filter with one is taken here; elsewhere it is refused like the rest. With
// `every_change` the supervisor gets every mode and owner change, and must: a supervisor that
// cannot be had then fails the set-up, since halyard found one here and counts on it.
void refuse_routes_around_landlock(int supervisor, bool every_change) {
  if (supervisor >= 0) {
    const int listener = platform::seccomp_refuse_routes_around_landlock_but_folders(every_change);
    if (listener >= 0) {
      if (platform::hand_to_folder_mode_supervisor(supervisor, listener) != 0)
        give_up(std::string("cannot start the supervisor of modes and owners: ") + strerror(errno));
      return;
    }
    if (every_change)
      give_up(std::string("cannot hand mode and owner changes to a supervisor: ") +
              strerror(errno));
    ::close(supervisor);
  }
  if (platform::seccomp_refuse_routes_around_landlock() != 0)
    give_up(std::string("cannot refuse the routes around Landlock: ") + strerror(errno));
}

// Without a mount namespace nothing read-only keeps owner changes off the user's files, and the
// filter cannot tell a file's place: the supervisor makes those in the places the profile lets
// the program write (as root, copies that keep owners work there), and where none can be had,
// every one is refused. Extended attributes are refused everywhere either way.
void refuse_owner_changes_outside(bool supervised) {
  const int refused = supervised ? platform::seccomp_refuse_extended_attributes()
                                 : platform::seccomp_refuse_owner_changes();
  if (refused != 0) give_up(std::string("cannot refuse owner changes: ") + strerror(errno));
}

// Grants what the profile allows as the walk finds it, then confines this process. In its own
// mount namespace the places the plan mounts read-only inside writable ones are sealed: the
// folders holding them are granted whole (landlock_grants.h, WriteRules::seal).
void enforce(sandbox::WriteRules& rules, int abi, bool own_mounts, bool supervised,
             const std::vector<sandbox::Mount>& mounts) {
  const sandbox::MountPlan plan = own_mounts ? mountable_plan(rules) : sandbox::MountPlan{};
  rules.seal(plan.boundaries);
  std::vector<std::string> device_trees;
  std::vector<std::string> state_trees;
  device_trees = sandbox::unreadable_trees_here(mounts);
  // A store is withheld by every path a mount shows it at: Landlock judges the path walked.
  state_trees = sandbox::with_mount_aliases(mounts, rules.unreadable());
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
  // Landlock refuses every mount operation once it confines this process; the covers come first,
  // so that only the trees left uncovered need its rules.
  if (own_mounts) {
    seal_mounts(plan);
    std::vector<std::string> covered = cover_state(rules, state_trees);
    std::sort(covered.begin(), covered.end());
    std::erase_if(state_trees, [&](const std::string& tree) {
      return std::binary_search(covered.begin(), covered.end(), tree);
    });
  }
  const int ruleset = platform::landlock_create_ruleset(handled, scopes);
  if (ruleset < 0) give_up(std::string("cannot create a Landlock ruleset: ") + strerror(errno));
  // A grant that cannot be added (the entry gone or changed since the listing) leaves that
  // entry unwritable or unreadable: refusing more than the profile asks is safe, so the launch
  // goes on.
  const std::vector<std::string> withheld =
      withhold_state(ruleset, device_trees, state_trees, mounts);
  const std::vector<std::string> on_the_way = sandbox::folders_on_the_way(mounts, withheld);
  grant_reading(ruleset, withheld, on_the_way);
  // What it may write it may read back, unless a tree withheld from reading lies within.
  sandbox::walk_grants(
      rules, true, [&](int dir_fd, std::string_view name, const std::string& path, bool directory) {
        const std::string entry(name);
        uint64_t rights = !directory                           ? 0
                          : rules.makes_plain_files_only(path) ? plain_directory_rights
                                                               : directory_rights;
        if (directory && rules.keeps_folders(path)) rights &= ~platform::landlock_remove_dir;
        if (rights != 0 && sandbox::readable_whole(withheld, path) &&
            !sandbox::on_the_way_at(on_the_way, path))
          rights |= platform::landlock_read_rights;
        platform::landlock_allow_path(ruleset, dir_fd, entry.c_str(), rights, file_rights);
      });
  if (platform::landlock_restrict_self(ruleset) != 0)
    give_up(std::string("cannot enforce the Landlock ruleset: ") + strerror(errno));
  ::close(ruleset);
  // The supervisor of folder modes (and, without a mount namespace, of every mode and owner
  // change, made in the program's own places alone: halyard's state stays its own wherever it
  // lies, in a place the program may write too), started in the program's Landlock domain and
  // mount namespace, before the filters it answers for.
  const bool every_change = !own_mounts && supervised;
  platform::WritablePath changes_in;
  if (every_change) {
    changes_in = [&rules, state_trees](std::string_view path) {
      return rules.verdict(path) == sandbox::WriteVerdict::Allowed &&
             !sandbox::withheld_at(state_trees, path);
    };
  }
  const int supervisor = supervised ? platform::start_folder_mode_supervisor(changes_in) : -1;
  if (every_change && supervisor < 0)
    give_up(std::string("cannot start the supervisor of modes and owners: ") + strerror(errno));
  if (platform::seccomp_refuse_shared_ipc() != 0)
    give_up(std::string("cannot refuse unix sockets and IPC: ") + strerror(errno));
  refuse_routes_around_landlock(supervisor, every_change);
  // Without Landlock's truncate right a file that cannot be written could still be emptied, or
  // grown into a huge sparse file that every git of the user's reads whole.
  if (abi < platform::landlock_abi_with_truncate && platform::seccomp_refuse_truncation() != 0)
    give_up(std::string("cannot refuse truncation: ") + strerror(errno));
  if (!own_mounts) refuse_owner_changes_outside(every_change);
  // A file system's own ioctls judge a file by its owner and a descriptor of it, never by the
  // mount it was opened through: a btrfs snapshot whose source is the read-only workspace lands in
  // the program's own places, store and all. Only a list is let through, in every layout.
  if (platform::seccomp_refuse_unlisted_ioctls() != 0)
    give_up(std::string("cannot refuse unlisted ioctls: ") + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--spawn-guard") == 0)
    return agent_tool::bdlx::run_spawn_guard(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "--worker-git") == 0)
    return agent_tool::bdlx::run_worker_git(argc, argv);
  if (argc == 4 && strcmp(argv[1], "--keep-covers") == 0 && strcmp(argv[2], "-h") == 0) {
    try {
      keep_covers(sandbox::parse_profile(handed_over_profile(argv[3])));
    } catch (const sandbox::ProfileSyntaxError& error) {
      give_up(error.what());
    }
  }
  if (argc == 3 && strcmp(argv[1], "--try-supervisor") == 0)
    halyard_sandbox::try_supervisor(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--try-supervised-calls") == 0)
    halyard_sandbox::try_supervised_calls(argv[2]);
  const bool own_mounts = !(argc >= 2 && strcmp(argv[1], without_mount_namespace) == 0);
  if (!own_mounts) {
    --argc;
    ++argv;
  }
  const bool supervised = !(!own_mounts && argc >= 2 && strcmp(argv[1], without_supervisor) == 0);
  if (!supervised) {
    --argc;
    ++argv;
  }
  if (argc < 4 ||
      (strcmp(argv[1], "-f") != 0 && strcmp(argv[1], "-p") != 0 && strcmp(argv[1], "-h") != 0))
    give_up(
        "usage: halyard-sandbox [--without-mount-namespace [--without-supervisor]] (-f "
        "PROFILE-FILE | -p PROFILE-TEXT | -h VARIABLE) PROGRAM [ARGUMENT...]");
  const bool from_file = strcmp(argv[1], "-f") == 0;
  // The profile file's text, where the profile is one; `text` views it, or the mapped handover or
  // the argument.
  std::string file_text;
  std::string_view text;
  if (from_file) {
    std::optional<std::string> file = read_file(argv[2]);
    if (!file) give_up(std::string("cannot read ") + argv[2] + ": " + strerror(errno));
    file_text = std::move(*file);
    text = file_text;
  } else if (strcmp(argv[1], "-h") == 0) {
    text = handed_over_profile(argv[2]);
  } else {
    text = argv[2];
  }
  std::vector<sandbox::ProfileRule> rules;
  // Views of `text`, which lives until the exec.
  sandbox::KeptCoverViews kept;
  try {
    rules = sandbox::parse_profile(text, kept);
  } catch (const sandbox::ProfileSyntaxError& error) {
    give_up(error.what());
  }
  const int abi = usable_abi();
  if (abi < 1) give_up("Landlock is not available on this system");
  // The table as this process found it: a kept namespace used holds the same mounts and its
  // covers, which no question asked of the table is about.
  std::optional<std::vector<sandbox::Mount>> mounts;
  if (own_mounts && kept.namespace_id != 0) {
    const std::string table = table_text();
    if (enter_kept_namespace(kept, table, rules))
      mounts = sandbox::parse_mount_table(table);
    else
      enter_mount_namespace();
  } else if (own_mounts) {
    enter_mount_namespace();
  } else {
    for (const std::string_view tree : kept.trees)
      halyard_sandbox::withhold(rules, std::string(tree));
  }
  unsetenv(kept_namespace_variable);
  unsetenv(sandbox::kept_copy_variable);
  if (!mounts) mounts = halyard_sandbox::mount_table();
  if (from_file) make_build_dir_beside(argv[2]);
  sandbox::WriteRules write_rules(std::move(rules));
  enforce(write_rules, abi, own_mounts, supervised, *mounts);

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

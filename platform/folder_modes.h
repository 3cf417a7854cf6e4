#pragma once
// The supervisor that lets a confined program keep the set-group-ID bit of its folders
// (coreutils' chmod and cp -a, tar and Python's copytree ask for it again on a folder that has it,
// as every folder made in a set-group-ID folder does) while no set-ID file is made: the filter
// hands each chmod asking for that bit alone to it (seccomp_refuse_routes_around_landlock_but_
// folders), and it makes the change itself when the target, opened as the call names it, is a
// folder, and refuses it (EPERM) otherwise.
//
// Where no mount namespace keeps the program's changes off the user's files, the filter can hand
// it every mode change, owner change and change of times too, and it then makes those of the files
// in the places the program may write (chmod +x of a build's output, touch; as root, cp -a, tar x
// and rsync -a keep the owners and times of what they copy there): it opens the target itself,
// following a last link only where the call would (chmod and utimes do, fchmodat2 and utimensat
// with AT_SYMLINK_NOFOLLOW and lchown do not),
// and changes the file it opened when that file is a folder, or has no other name, and the path
// the kernel gives for it, walked again without a link, leads to it and is one the program may
// write. Anything else, a device among it, is refused (EPERM) and nothing changes: the user's
// files, the system's, halyard's state, by a path, a link, a hard link, a descriptor of any kind
// or /proc/self/fd. The caller's call itself never goes on: what it named could be swapped
// between a look and the kernel's own walk.
//
// It runs in a process of its own, started before the filter (which it does not carry) and after
// the Landlock domain and the mount namespace of the program, so its changes are ones the
// program could make: in a read-only place it meets "Read-only file system" as the program would.
// It holds the capabilities the program keeps, no more, cannot be attached to or read (not
// dumpable), keeps no descriptor but its listener, "/" and a pidfd of its last caller, is no child
// of the program, and ends when every process under the filter has ended. A call costs it a dozen
// calls of its own and no allocation (a copy of a tree makes one per file). It shares the caller's
// memory, not a copy (a copy is most of what a confined start costs), until the caller executes the
// program or ends, which gives the caller memory of its own again: the caller must not be threaded,
// its memory is undumpable from the start on (as the supervisor's), and until then no process but
// the caller itself may make a call the filter hands over (the caller's own call waits while it is
// judged).
//
//   const int supervisor = platform::start_folder_mode_supervisor(writable);  // before the filter
//   const int listener = platform::seccomp_refuse_routes_around_landlock_but_folders(true);
//   platform::hand_to_folder_mode_supervisor(supervisor, listener);           // closes both
//
// The caller is found in /proc by its pid where /proc shows the supervisor's own pid namespace,
// else through a pidfd, whose description names it as that /proc sees it (which may show the pid
// namespace around the program's). Where the supervisor cannot reach a caller's descriptors or
// memory (a /proc that does not show it, a ptrace policy refusing it), every change handed to it
// stays refused ("Operation not permitted").

#include <functional>
#include <string_view>

namespace platform {

// Whether the program may write `path`: an absolute path, every link on it resolved.
using WritablePath = std::function<bool(std::string_view path)>;

// Starts the supervisor, waiting for its listener; it makes the mode, owner and time changes
// handed to it in the places `changes_in` names (a copy of it, which may refer to what stays
// unchanged in the caller's memory until the program is executed), and without it refuses every
// owner change and makes only the set-group-ID bit of a folder. Returns the descriptor to hand it
// over through, or -1 with errno set. The process must not be threaded.
int start_folder_mode_supervisor(const WritablePath& changes_in = {});

// Hands `listener` to the supervisor behind `supervisor` and closes both. Returns 0, or -1 with
// errno set (the supervisor then ends, and the calls it would answer fail).
int hand_to_folder_mode_supervisor(int supervisor, int listener);

}  // namespace platform

#pragma once
// A process namespace of its own for a tree of processes: the first child forked after
// enter_new_pid_namespace is its init (pid 1). When that init ends, the kernel kills every other
// process in the namespace and the init's end completes only once they are gone, so a wait on it
// that returns means the whole tree has ended, however its members forked, renamed their
// sessions or reparented themselves. No pid outside the namespace can be named from inside it.

namespace platform {

// Set by a namespace's init in the environment of the program it runs: that program's orphans
// become the init's, which reaps them, so it need not adopt them itself.
inline constexpr const char* namespace_init_env = "HALYARD_NAMESPACE_INIT";

// Makes the next child this process forks the init of a new pid namespace (unshare
// CLONE_NEWPID). A process without the privilege for it first enters a user namespace of its own
// with its user and group mapped to themselves, which gives it that privilege there and nothing
// more. This process itself stays in its pid namespace. Returns 0; -1 with errno set when neither
// way is open (no privilege, user namespaces disabled, a threaded process) and nothing changed;
// or -2 with errno set when a user namespace was entered but its maps could not be written, which
// leaves this process as the overflow user: it should then start nothing.
int enter_new_pid_namespace();

// Where enter_new_pid_namespace cannot succeed because a user namespace it enters cannot get its
// maps: the write refused ("the uid_map write", ...), and its errno.
struct UnmappedUserNamespace {
  const char* refused_write = nullptr;
  int error = 0;
};

// Whether enter_new_pid_namespace could succeed in this process: tried in a short-lived child of
// its own, which changes nothing here, maps included, so that where the user namespace would be
// entered but its maps refused (root without capabilities since Linux 5.12, which can make a pid
// namespace in a user namespace but not map itself there) no pid namespace can be made; then
// `unmapped`, where given, says which write was refused. Threads do not matter to the try.
bool pid_namespace_possible(UnmappedUserNamespace* unmapped = nullptr);

// Asks the kernel to SIGKILL this process when the thread that forked it ends
// (PR_SET_PDEATHSIG). Returns 0, or -1 with errno set.
int die_with_parent();

}  // namespace platform

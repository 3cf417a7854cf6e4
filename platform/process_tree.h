#pragma once
// The processes below a process, however they left it (a new session or process group, a double
// fork, nohup): kept below it while it lives, found through their parent links in /proc and
// killed whole.

#include <vector>

namespace platform {

// Makes this process the child subreaper of its descendants (prctl PR_SET_CHILD_SUBREAPER): one
// whose parent ends becomes a child of this process instead of init's, so that everything it
// started stays below it for as long as it lives. No child inherits the mark. Returns 0, or -1
// with errno set.
int keep_orphaned_descendants();

// Kills every process below `pid` with SIGKILL and waits (up to a second each) until the killed
// have ended, leaving them unreaped; then looks again, until a look finds no process it has not
// already killed. Orphans of the killed move to the nearest child subreaper above them, so they
// stay below `pid` only when it is one (keep_orphaned_descendants). A `pid` that is to die as
// well is best stopped first, so that it starts nothing meanwhile. Returns the number of
// processes killed, or -1 with errno set when /proc cannot be listed or numbers processes as
// another pid namespace does (a contained process under the /proc of its parent's namespace).
// With `reap`, those of the killed that are this process's own children (orphans it adopted)
// are reaped as well, so that a run that sweeps them again and again leaves no zombies behind.
int kill_descendants(int pid, bool reap = false);

// For the one program of a pid namespace (below its init): kills every other process of the
// namespace but the init (kill -1, which no fork escapes: a process forking meanwhile either is
// listed or has its fork fail), then waits up to `wait_ms` until none is left, reaping those
// that are this process's own children; the init reaps the rest. Every process of the namespace
// is taken to be a stray: the caller runs nothing else meanwhile. Returns 0, or -1 with errno set
// (ETIMEDOUT when some process outlived the wait).
int kill_rest_of_namespace(int wait_ms);

// The live processes below `root`, parents before their children. Returns their number, or -1
// with errno set when /proc cannot be listed or numbers processes as another namespace does.
int list_descendants(int root, std::vector<int>& out);

}  // namespace platform

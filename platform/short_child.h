#pragma once
// A short-lived child that tries something this process must not do to itself (enter a
// namespace), and ends.

#include <string>

namespace platform {

// Runs `try_it(argument)` in a child that shares this process's memory and runs while the calling
// thread waits (a vfork), so its start copies nothing and it may write what it found into
// `argument`; its stack is mapped for it alone, so threads may run such children at once. It
// takes none of this process's threads along, so a threaded process may enter namespaces in it.
// It leaves no core file, whatever ends it. Returns the child's exit status (what `try_it`
// returned), or -1 with errno set when no child could be started or it did not end by itself;
// then `*ended_by`, when given, holds the signal that ended it (0 for none). With
// `sharing_descriptors` the child also shares this process's table of descriptors, so that what it
// opens stays open here once it ended.
int status_of_short_child(int (*try_it)(void*), void* argument, int* ended_by = nullptr,
                          bool sharing_descriptors = false);

// The call a try names as under way before it makes it (a name it shares with the waiting
// process), for a line to the user: `call`, or words for none where the child was ended before it
// named one (a filter of the environment killing one of its first calls).
std::string tried_call_name(const char* call);

}  // namespace platform

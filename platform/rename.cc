/*
 * Renames through a single renameat2 call, so the kernel checks for an existing target and renames
 * in one atomic step.
 */
#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>

namespace platform {

int rename_path(const char* from, const char* to, bool replace) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, replace ? 0 : RENAME_NOREPLACE);
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  return ::renameat2(from_dir, from, to_dir, to, replace ? 0 : RENAME_NOREPLACE);
}

}  // namespace platform

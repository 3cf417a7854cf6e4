#pragma once

namespace platform {

// Renames `from` to `to`; without `replace` an existing `to` is refused with EEXIST
// (renameat2 with RENAME_NOREPLACE). Returns 0, or -1 with errno set.
int rename_path(const char* from, const char* to, bool replace);
// The same between names relative to directory descriptors.
int rename_at(int from_dir, const char* from, int to_dir, const char* to, bool replace);

}  // namespace platform

#pragma once
// The owner's rights of halyard's own files in a session store. Where modes are not protected (no
// user namespaces) a child's script can take them with chmod, though it cannot open the store;
// the run gives them back before it names a file it still cannot open.
#include <string>

namespace agent_session::store {

// Gives halyard's own file or folder at `path` (this user's, named without a link) back the
// owner's rights a script took: read and write for a file, and search too for a folder, where the
// owner cannot even read it (one the user made read-only keeps the owner's read, and its modes).
// Nothing is taken and others' rights are never widened. True where some were given back.
bool give_back_owner_rights(const std::string& path);

// The same for the store's folders on the way to `path`, from its sessions folder down, and for
// `path` itself; false for a path outside a store or where nothing was given back.
bool give_back_store_rights(const std::string& path);

}  // namespace agent_session::store

#include "agent_tool/internal/sandbox/worker_profile.h"

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/sandbox/capability.h"
#include "internal/workspace_path/workspace_path.h"

namespace agent_tool::internal::sandbox {

namespace workspace_path = ::internal::workspace_path;

namespace {

bool strictly_inside_some(const std::vector<std::string>& roots, const std::string& path) {
  for (const std::string& root : roots) {
    if (workspace_path::is_under_workspace_root(root, path) && path != root) return true;
  }
  return false;
}

const std::string* first_at_or_below(const std::vector<std::string>& roots,
                                     const std::string& path) {
  for (const std::string& root : roots) {
    if (workspace_path::is_under_workspace_root(path, root)) return &root;
  }
  return nullptr;
}

// The rules keeping each submodule folder from the worker's scripts. They come after every
// allowance, so that no later rule hands a folder back.
std::string submodule_folder_rules(const std::string& worker_root,
                                   const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) {
    if (!strictly_inside_some({worker_root}, folder))
      fail("a submodule folder must lie inside worker_root: " + folder);
    text += "(deny file-write* (subpath \"" + sbpl_string_escape(folder) + "\"))\n";
  }
  return text;
}

}  // namespace

WorkerWriteProfileData worker_write_profile_data(const std::vector<std::string>& deny_roots,
                                                 const std::string& worker_root,
                                                 const std::string& worker_admin_dir,
                                                 const std::vector<std::string>& call_dirs,
                                                 const std::vector<std::string>& submodule_folders,
                                                 const std::vector<std::string>& withheld) {
  if (deny_roots.empty()) fail("worker profile needs at least one denied root");
  if (!strictly_inside_some(deny_roots, worker_root))
    fail("worker_root must be nested below a denied root");
  if (const std::string* covered = first_at_or_below(deny_roots, worker_root))
    fail("a denied root sits at or below worker_root: " + *covered);
  if (!strictly_inside_some(deny_roots, worker_admin_dir))
    fail("worker_admin_dir must be nested below a denied root");
  if (const std::string* covered = first_at_or_below(deny_roots, worker_admin_dir))
    fail("worker_admin_dir covers a denied root: " + *covered);
  // A call directory above the worktree, its admin dir or a denied root would hand back what
  // the profile takes away.
  const std::vector<std::string> own = {worker_root, worker_admin_dir};
  for (const std::string& dir : call_dirs) {
    if (!dir.starts_with('/')) fail("a call directory must be an absolute path: " + dir);
    if (const std::string* covered = first_at_or_below(deny_roots, dir))
      fail("a call directory covers a denied root: " + *covered);
    if (const std::string* covered = first_at_or_below(own, dir))
      fail("a call directory covers the worker's own directories: " + *covered);
  }
  for (const std::string& tree : withheld) {
    if (!tree.starts_with('/')) fail("a withheld tree must be an absolute path: " + tree);
  }

  // Every write is refused first; the rules after it give back only what the worker needs.
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (subpath \"/\"))\n";
  for (const std::string& root : deny_roots)
    text += "(deny file-write* (subpath \"" + sbpl_string_escape(root) + "\"))\n";
  // The admin dir stays under its denied root: the user's git, at the top of the worktree and in
  // the main checkout, reads its files as configuration ("config.worktree", or a whole
  // repository once "commondir" says "."), as places to write ("gitdir", which `git worktree
  // repair` follows) and as data it loads whole ("HEAD", "index"). The worker's own git only
  // reads there; staging and committing are the capture's work.
  text += "(allow file-write* (subpath \"" + sbpl_string_escape(worker_root) + "\"))\n";
  for (const std::string& dir : call_dirs)
    text += "(allow file-write* (subpath \"" + sbpl_string_escape(dir) + "\"))\n";
  text += "(allow file-write* (literal \"/dev/null\"))\n";
  text += "(deny file-write* (literal \"" + sbpl_string_escape(worker_root + "/.git") + "\"))\n";
  text += submodule_folder_rules(worker_root, submodule_folders);
  std::vector<std::string> writable = call_dirs;
  writable.push_back(worker_root);
  text += unreadable_tree_rules(withheld, writable);
  std::vector<std::string> subjects = source_write_denial_subjects(deny_roots);
  subjects.push_back(worker_root + "/.git");
  return WorkerWriteProfileData{std::move(text), std::move(subjects)};
}

}  // namespace agent_tool::internal::sandbox

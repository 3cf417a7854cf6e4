#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "agent_subtask/agent_subtask.h"
#include "agent_subtask/internal/shared.h"
#include "async/fs.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_subtask {

using internal::join;

std::vector<Change> parse_status_z(std::string_view output) {
  const std::vector<std::string_view> pieces = internal::split(output, '\0');
  std::vector<Change> changes;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.size() < 4) continue;
    const std::string_view pair = piece.substr(0, 2);
    const std::string status(x::text::trim(pair));
    changes.push_back(Change{std::string(piece.substr(3)), status});
    const bool moved = pair.find_first_of("RC") != std::string_view::npos;
    if (moved && i + 1 < pieces.size() && !pieces[i + 1].empty()) {
      changes.push_back(Change{std::string(pieces[i + 1]), status + "-source"});
      ++i;
    }
  }
  return changes;
}

std::vector<Change> parse_diff_name_status_z(std::string_view output) {
  const std::vector<std::string_view> pieces = internal::split(output, '\0');
  std::vector<Change> changes;
  std::size_t i = 0;
  while (i < pieces.size()) {
    const std::string_view piece = pieces[i];
    if (piece.empty()) {
      i += 1;
    } else if (piece.front() == 'R' || piece.front() == 'C') {
      if (i + 2 < pieces.size()) {
        changes.push_back(Change{std::string(pieces[i + 1]), std::string(piece) + "-source"});
        changes.push_back(Change{std::string(pieces[i + 2]), std::string(piece)});
      }
      i += 3;
    } else {
      if (i + 1 < pieces.size())
        changes.push_back(Change{std::string(pieces[i + 1]), std::string(piece)});
      i += 2;
    }
  }
  return changes;
}

std::vector<std::string> scope_violations(const std::vector<Change>& changes,
                                          const std::vector<std::string>& allowed_paths) {
  std::vector<std::vector<std::string>> allowed;
  for (const std::string& prefix : allowed_paths)
    allowed.push_back(components(prefix));
  std::vector<std::string> outside;
  for (const Change& change : changes) {
    const std::vector<std::string> parts = components(change.path);
    const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const auto& prefix) {
      return prefix.size() <= parts.size() &&
             std::equal(prefix.begin(), prefix.end(), parts.begin());
    });
    if (!inside && std::find(outside.begin(), outside.end(), change.path) == outside.end()) {
      outside.push_back(change.path);
    }
  }
  return outside;
}

std::vector<std::string> gitlink_introductions_in_raw_z(std::string_view output) {
  const std::vector<std::string_view> pieces = internal::split(output, '\0');
  std::vector<std::string> introduced;
  std::size_t i = 0;
  while (i < pieces.size()) {
    const std::string_view piece = pieces[i];
    if (!piece.starts_with(':') || i + 1 >= pieces.size()) {
      i += 1;
      continue;
    }
    const std::vector<std::string_view> fields = internal::split(piece.substr(1), ' ');
    if (fields.size() >= 5 && fields[1] == "160000" && fields[0] != "160000") {
      introduced.emplace_back(pieces[i + 1]);
    }
    i += 2;
  }
  return introduced;
}

std::vector<std::string> link_paths_in_raw_z(std::string_view output) {
  const std::vector<std::string_view> pieces = internal::split(output, '\0');
  std::vector<std::string> links;
  std::size_t i = 0;
  while (i < pieces.size()) {
    const std::string_view piece = pieces[i];
    if (!piece.starts_with(':')) {
      i += 1;
      continue;
    }
    const std::vector<std::string_view> fields = internal::split(piece.substr(1), ' ');
    const bool moved =
        fields.size() >= 5 && (fields[4].starts_with('R') || fields[4].starts_with('C'));
    const std::size_t path_at = i + (moved ? 2 : 1);
    // A listing cut short ends with its last complete entry.
    if (path_at >= pieces.size() || pieces[path_at].empty()) break;
    if (fields.size() >= 5 && fields[1] == "120000") links.emplace_back(pieces[path_at]);
    i = path_at + 1;
  }
  return links;
}

namespace {

// A component whose directory holds the repository's or this program's own state.
bool names_repository_state(std::string_view name) {
  return internal::is_git_dir_name(name) || name == ".halyard" || name == ".worktrees";
}

}  // namespace

LinkReach link_reach(std::string_view path, std::string_view target,
                     const std::map<std::string, std::string>& links) {
  constexpr int max_expansions = 40;
  std::vector<std::string> at = components(path);
  at.pop_back();
  std::deque<std::string> pending;
  const auto follow = [&pending](std::string_view text) {
    const std::vector<std::string> parts = components(text);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return text.starts_with('/');
  };
  if (follow(target)) return LinkReach::Outside;
  int expansions = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return LinkReach::Outside;
      at.pop_back();
      continue;
    }
    if (names_repository_state(part)) return LinkReach::RepositoryState;
    at.push_back(part);
    const auto link = links.find(join(at, "/"));
    if (link == links.end()) continue;
    if (++expansions > max_expansions) return LinkReach::Inside;
    at.pop_back();
    if (follow(link->second)) return LinkReach::Outside;
  }
  return LinkReach::Inside;
}

async::Async<CaptureResult> settle(const Geometry& geometry, const SubtaskEntry& entry,
                                   SubtaskState state, std::vector<std::string> notes,
                                   std::vector<std::string> defects) {
  SubtaskEntry settled = entry;
  settled.state = state;
  settled.defects = defects;
  Result<std::monostate> saved = co_await save_entry(geometry.common_dir, settled);
  if (Err* failed = std::get_if<Err>(&saved)) {
    // The registry still holds the old record; reporting the new one would have the launcher
    // act on a state nobody can read back.
    defects.push_back(std::move(failed->message));
    co_return CaptureResult{entry, std::move(notes), std::move(defects)};
  }
  co_return CaptureResult{std::move(settled), std::move(notes), std::move(defects)};
}

namespace {

struct Capture {
  const Geometry& geometry;
  const SubtaskEntry& entry;
  std::string pinned;
  GitPlace place;
  std::vector<std::string> notes;
  std::vector<std::string> defects;
  bool staged = false;

  CaptureResult unsaved() { return CaptureResult{entry, std::move(notes), std::move(defects)}; }
  async::Async<CaptureResult> settle_as(SubtaskState state) {
    return settle(geometry, entry, state, std::move(notes), std::move(defects));
  }
};

// No changes in the worktree and no defect so far.
async::Async<CaptureResult> capture_nothing(Capture& run) {
  const SubtaskEntry& entry = run.entry;
  if (!entry.commit_oid) {
    co_await remove_worktree_and_branch(run.geometry.toplevel, entry, true);
    run.notes.push_back("no changes in the worker tree; worktree and branch removed");
    co_return co_await run.settle_as(SubtaskState::NoChanges);
  }
  std::vector<std::string> branch_tip_args{"rev-parse", "--verify", "--end-of-options",
                                           "refs/heads/" + entry.branch};
  Result<std::string> tip = co_await git_require(std::move(branch_tip_args), run.geometry.toplevel);
  if (Err* failed = std::get_if<Err>(&tip)) {
    run.defects.push_back(std::move(failed->message));
    co_return co_await run.settle_as(SubtaskState::Captured);
  }
  const std::string_view branch_tip = x::text::trim(std::get<std::string>(tip));
  if (branch_tip == *entry.commit_oid) {
    run.notes.push_back("no additional changes since the prior capture " + *entry.commit_oid);
    co_return co_await run.settle_as(SubtaskState::Committed);
  }
  run.defects.push_back("branch " + entry.branch + " moved externally (" + std::string(branch_tip) +
                        " != prior capture " + *entry.commit_oid + ")");
  co_return co_await run.settle_as(SubtaskState::Captured);
}

// The paths joined for a message, each printable.
std::string printable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  shown.reserve(paths.size());
  for (const std::string& path : paths)
    shown.push_back(internal::printable_path(path));
  return join(shown, ", ");
}

// The symbolic links of `tree`, each path with its target: one listing of the tree, then one
// read of every link's object.
async::Async<Result<std::map<std::string, std::string>>> tree_links(Capture& run,
                                                                    const std::string& tree) {
  std::vector<std::string> list{"ls-tree", "-r", "-z", "--end-of-options", tree};
  const GitResult listed = co_await git_list(std::move(list), run.place);
  if (listed.exit_code != 0) {
    co_return Err{"git ls-tree failed: " + internal::printable_path(x::text::trim(listed.said()))};
  }
  // "<mode> <type> <object>\t<path>" for every entry.
  std::vector<std::pair<std::string, std::string>> found;
  std::string objects;
  for (std::string_view item : internal::split(listed.output, '\0')) {
    const std::size_t tab = item.find('\t');
    if (!item.starts_with("120000 ") || tab == std::string_view::npos) continue;
    const std::string_view object = item.substr(0, tab).substr(item.rfind(' ', tab) + 1);
    found.emplace_back(std::string(item.substr(tab + 1)), std::string(object));
    objects += std::string(object) + "\n";
  }
  const std::string input = run.place.git_dir + "/link-objects";
  std::string failure;
  try {
    co_await async::fs::write_file(input, std::move(objects),
                                   async::fs::CreateMode::CreateOrTruncate, 0600,
                                   async::fs::SyncMode::NoSync);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) co_return Err{"could not list the link objects: " + failure};
  std::vector<std::string> read{"cat-file", "--batch"};
  const GitResult contents = co_await git_list_fed(std::move(read), run.place, input);
  if (contents.exit_code != 0) {
    co_return Err{"git cat-file failed: " +
                  internal::printable_path(x::text::trim(contents.said()))};
  }
  // "<object> blob <size>\n<size bytes>\n" for each object, in the order asked.
  std::map<std::string, std::string> targets;
  std::string_view rest = contents.output;
  for (const auto& [path, object] : found) {
    const std::size_t header_end = rest.find('\n');
    const std::string expected = object + " blob ";
    std::size_t size = 0;
    bool sized =
        header_end != std::string_view::npos && rest.substr(0, header_end).starts_with(expected);
    if (sized) {
      const char* first = rest.data() + expected.size();
      const char* last = rest.data() + header_end;
      const std::from_chars_result parsed = std::from_chars(first, last, size);
      sized = parsed.ec == std::errc() && parsed.ptr == last && size < rest.size() &&
              rest.size() - size > header_end + 1;
    }
    if (!sized) {
      co_return Err{"git cat-file gave no target for the link " + internal::printable_path(path)};
    }
    targets.emplace(path, std::string(rest.substr(header_end + 1, size)));
    rest.remove_prefix(header_end + 1 + size + 1);
  }
  co_return targets;
}

constexpr const char* unplain_defect =
    "paths that do not name a place inside the worktree (absolute, or with an empty, `.`, `..` "
    "or `.git` component): ";

// The paths of `changes` that git or the file system would resolve elsewhere than where they
// seem to be, each once.
std::vector<std::string> unplain_paths(const std::vector<Change>& changes) {
  std::vector<std::string> found;
  for (const Change& change : changes) {
    if (internal::is_plain_path(change.path)) continue;
    if (std::find(found.begin(), found.end(), change.path) == found.end()) {
      found.push_back(change.path);
    }
  }
  return found;
}

// At most a screenful of `paths` for a message, and how many more there are.
std::string some_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t shown = 20;
  if (paths.size() <= shown) return printable_paths(paths);
  const std::vector<std::string> first(paths.begin(), paths.begin() + shown);
  return printable_paths(first) + " and " + std::to_string(paths.size() - shown) + " more";
}

// Checks what git's listing of the worktree would otherwise trust, before git reads any of it:
// the files the worker left (found without opening them) and every entry of its index (a
// crafted entry climbing out of the tree would have `git add` read a file from outside into
// the commit). Adds the defects; Failed when git could not list the index.
enum class Precheck { Clear, Refused, Failed };
async::Async<Precheck> refused_before_git_reads(Capture& run) {
  const std::size_t known = run.defects.size();
  const internal::Plants plants = co_await internal::find_plants(run.entry.worker_root);
  if (!plants.special_files.empty()) {
    run.defects.push_back("the worker left FIFOs, sockets or devices: " +
                          some_paths(plants.special_files));
  }
  if (!plants.nested_repositories.empty()) {
    run.defects.push_back("the worker left nested repositories: " +
                          some_paths(plants.nested_repositories));
  }
  if (!plants.unreadable_folders.empty()) {
    run.defects.push_back("folders the capture cannot look into: " +
                          some_paths(plants.unreadable_folders));
  }
  if (run.defects.size() > known) co_return Precheck::Refused;
  std::vector<std::string> list_index{"ls-files", "-z", "--cached", "--full-name"};
  const GitResult listed = co_await git_list(std::move(list_index), run.place);
  if (listed.exit_code != 0) {
    run.defects.push_back("git ls-files failed: " +
                          internal::printable_path(x::text::trim(listed.said())));
    co_return Precheck::Failed;
  }
  std::vector<Change> entries;
  for (std::string_view path : internal::split(listed.output, '\0')) {
    if (!path.empty()) entries.push_back(Change{std::string(path), "index"});
  }
  const std::vector<std::string> unplain = unplain_paths(entries);
  if (!unplain.empty()) run.defects.push_back(unplain_defect + some_paths(unplain));
  co_return run.defects.size() > known ? Precheck::Refused : Precheck::Clear;
}

// "<path> -> <target>" for each of `links` that leads where `reach` says.
std::vector<std::string> links_reaching(const std::vector<std::string>& links,
                                        const std::map<std::string, std::string>& targets,
                                        LinkReach reach) {
  std::vector<std::string> found;
  for (const std::string& path : links) {
    const auto target = targets.find(path);
    if (target == targets.end() || link_reach(path, target->second, targets) != reach) continue;
    found.push_back(internal::printable_path(path) + " -> " +
                    internal::printable_path(target->second));
  }
  return found;
}

// Stages everything, checks the staged tree and commits it on the branch.
async::Async<CaptureResult> commit_changes(Capture& run) {
  const SubtaskEntry& entry = run.entry;
  // The argument lists are named: GCC 12 cannot keep a braced list alive across a co_await.
  std::vector<std::string> add{"add", "-A"};
  Result<std::string> staged = co_await git_require(std::move(add), run.place);
  if (Err* failed = std::get_if<Err>(&staged)) {
    run.defects.push_back(std::move(failed->message));
    co_return run.unsaved();
  }
  run.staged = true;
  std::vector<std::string> write_tree{"write-tree"};
  Result<std::string> written = co_await git_require(std::move(write_tree), run.place);
  if (Err* failed = std::get_if<Err>(&written)) {
    run.defects.push_back(std::move(failed->message));
    co_return run.unsaved();
  }
  const std::string tree(x::text::trim(std::get<std::string>(written)));
  std::vector<std::string> name_status{
      "diff", "--name-status", "-z", "--end-of-options", entry.base_oid, tree};
  const GitResult names = co_await git_list(std::move(name_status), run.place);
  if (names.exit_code != 0) {
    run.defects.push_back("git diff (tree) failed: " +
                          internal::printable_path(x::text::trim(names.said())));
    co_return run.unsaved();
  }
  const std::vector<Change> staged_changes = parse_diff_name_status_z(names.output);
  if (const std::vector<std::string> unplain = unplain_paths(staged_changes); !unplain.empty()) {
    run.defects.push_back(unplain_defect + printable_paths(unplain));
  }
  const std::vector<std::string> escaped = scope_violations(staged_changes, entry.allowed_paths);
  if (!escaped.empty()) {
    run.defects.push_back("staged changes escaped scope between validation and staging: " +
                          printable_paths(escaped));
  }
  std::vector<std::string> raw_diff{"diff",         "--raw", "-z", "--end-of-options",
                                    entry.base_oid, tree};
  const GitResult raw = co_await git_list(std::move(raw_diff), run.place);
  if (raw.exit_code != 0) {
    run.defects.push_back("git diff --raw failed: " +
                          internal::printable_path(x::text::trim(raw.said())));
    co_return run.unsaved();
  }
  const std::vector<std::string> gitlinks = gitlink_introductions_in_raw_z(raw.output);
  if (!gitlinks.empty()) {
    run.defects.push_back("the worker staged embedded repositories as gitlinks: " +
                          printable_paths(gitlinks));
  }
  const std::vector<std::string> links = link_paths_in_raw_z(raw.output);
  if (!links.empty()) {
    Result<std::map<std::string, std::string>> targets = co_await tree_links(run, tree);
    if (Err* failed = std::get_if<Err>(&targets)) {
      run.defects.push_back(std::move(failed->message));
      co_return run.unsaved();
    }
    const auto& known = std::get<std::map<std::string, std::string>>(targets);
    const std::vector<std::string> leaving = links_reaching(links, known, LinkReach::Outside);
    if (!leaving.empty()) {
      run.defects.push_back("symbolic links that lead outside the worktree: " +
                            join(leaving, ", "));
    }
    // Once merged, a write through such a link changes git's configuration or hooks, a session
    // or another worker's checkout.
    const std::vector<std::string> into_state =
        links_reaching(links, known, LinkReach::RepositoryState);
    if (!into_state.empty()) {
      run.defects.push_back("symbolic links that lead into the repository's own state: " +
                            join(into_state, ", "));
    }
  }
  if (!run.defects.empty()) co_return co_await run.settle_as(SubtaskState::Captured);

  std::vector<std::string> commit_args{
      "commit-tree",      "-p", run.pinned, "-m", "subtask " + entry.name + ": worker changes",
      "--end-of-options", tree};
  GitPlace committer = run.place;
  const std::vector<ConfigSetting> identity = internal::identity_settings(run.geometry.common_dir);
  committer.settings.insert(committer.settings.end(), identity.begin(), identity.end());
  Result<std::string> made = co_await git_require(std::move(commit_args), std::move(committer));
  if (Err* failed = std::get_if<Err>(&made)) {
    run.defects.push_back(std::move(failed->message));
    co_return run.unsaved();
  }
  const std::string commit(x::text::trim(std::get<std::string>(made)));
  // The parent is told to take this commit: it must be an object of the repository itself, as
  // the parent's own checkout reads it, not one of some object directory the worker named.
  std::vector<std::string> exists{"cat-file", "-e", "--end-of-options", commit + "^{commit}"};
  const GitResult found = co_await git_run(std::move(exists), run.geometry.toplevel);
  if (found.exit_code != 0) {
    run.defects.push_back("commit " + commit + " is not in the repository");
    co_return co_await run.settle_as(SubtaskState::Captured);
  }
  // The old-value guard: the branch moves only if it still points at the pinned commit. Refs
  // are moved from the parent's checkout: git finds a worktree's refs through the "commondir"
  // file of its admin directory, which the worker can rewrite, whatever GIT_COMMON_DIR says.
  std::vector<std::string> update_ref{"update-ref", "--end-of-options",
                                      "refs/heads/" + entry.branch, commit, run.pinned};
  Result<std::string> moved = co_await git_require(std::move(update_ref), run.geometry.toplevel);
  if (Err* failed = std::get_if<Err>(&moved)) {
    run.defects.push_back(std::move(failed->message));
    co_return run.unsaved();
  }
  std::vector<std::string> diff_stat{"diff",          "--stat",           "--no-ext-diff",
                                     "--no-textconv", "--end-of-options", entry.base_oid,
                                     commit};
  const GitResult stat = co_await git_list(std::move(diff_stat), run.place);
  if (stat.exit_code == 0) {
    run.notes.push_back(internal::printable_path(x::text::trim(stat.output)));
  }
  SubtaskEntry committed = entry;
  committed.state = SubtaskState::Committed;
  committed.commit_oid = commit;
  Result<std::monostate> saved = co_await save_entry(run.geometry.common_dir, committed);
  run.notes.push_back("committed " + commit + " on " + entry.branch);
  if (Err* failed = std::get_if<Err>(&saved)) {
    // The branch has moved: the entry keeps its state, so that the launcher captures again, but
    // carries the commit, so that the next capture pins against it and records it.
    committed.state = entry.state;
    run.defects.push_back(std::move(failed->message));
  }
  co_return CaptureResult{std::move(committed), std::move(run.notes), std::move(run.defects)};
}

async::Async<CaptureResult> capture_locked(const Geometry& geometry, const SubtaskEntry& entry) {
  Result<GitPlace> taken = co_await internal::take_worker_place(geometry, entry);
  if (Err* refused = std::get_if<Err>(&taken)) {
    co_return CaptureResult{entry, {}, {std::move(refused->message)}};
  }
  GitPlace place = co_await with_drivers_off(std::move(std::get<GitPlace>(taken)));
  // The index staged here goes back to the worker's admin directory: it must not name a shared
  // index that only the capture's own directory holds, so git writes it whole.
  place.settings.push_back(ConfigSetting{"core.splitIndex", "false"});
  // What the user's own git ignores in the checkout is not the worker's change either.
  place = co_await internal::with_users_excludes(std::move(place));
  Capture run{geometry, entry, entry.commit_oid.value_or(entry.base_oid), std::move(place), {}, {}};
  std::vector<std::string> rev_parse_head{"rev-parse", "HEAD"};
  Result<std::string> head = co_await git_require(std::move(rev_parse_head), run.place);
  if (Err* failed = std::get_if<Err>(&head)) {
    run.defects.push_back(std::move(failed->message));
    co_return run.unsaved();
  }
  const std::string_view head_commit = x::text::trim(std::get<std::string>(head));
  if (head_commit != run.pinned) {
    run.defects.push_back("worktree HEAD moved from the pinned base (" + std::string(head_commit) +
                          " != " + run.pinned + ")");
  }
  const Precheck checked = co_await refused_before_git_reads(run);
  if (checked == Precheck::Failed) co_return run.unsaved();
  if (checked == Precheck::Refused) co_return co_await run.settle_as(SubtaskState::Captured);
  // Submodules are compared by their recorded commit only: entering one would run git on a
  // repository the worker chose, by a ".git" it can plant there.
  std::vector<std::string> list_status{"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                       "--ignore-submodules=dirty"};
  const GitResult status = co_await git_list(std::move(list_status), run.place);
  if (status.exit_code != 0) {
    run.defects.push_back("git status failed: " +
                          internal::printable_path(x::text::trim(status.said())));
    co_return run.unsaved();
  }
  const std::vector<Change> changes = parse_status_z(status.output);
  if (const std::vector<std::string> unplain = unplain_paths(changes); !unplain.empty()) {
    run.defects.push_back(unplain_defect + printable_paths(unplain));
    co_return co_await run.settle_as(SubtaskState::Captured);
  }
  if (changes.empty()) {
    if (!run.defects.empty()) co_return co_await run.settle_as(SubtaskState::Captured);
    co_return co_await capture_nothing(run);
  }
  run.notes.push_back(std::to_string(changes.size()) + " changed path(s)");
  const std::vector<std::string> outside = scope_violations(changes, entry.allowed_paths);
  if (!outside.empty()) {
    run.defects.push_back("out-of-scope changes (allowed: " + join(entry.allowed_paths, ", ") +
                          "): " + printable_paths(outside));
  }
  std::vector<std::string> not_utf8;
  for (const Change& change : changes) {
    const bool counted = std::find(outside.begin(), outside.end(), change.path) != outside.end() ||
                         std::find(not_utf8.begin(), not_utf8.end(), change.path) != not_utf8.end();
    if (!counted && !x::utf::is_valid_utf8(change.path)) not_utf8.push_back(change.path);
  }
  if (!not_utf8.empty()) {
    run.defects.push_back("file names that are not UTF-8: " + printable_paths(not_utf8));
  }
  if (!run.defects.empty()) co_return co_await run.settle_as(SubtaskState::Captured);
  CaptureResult result = co_await commit_changes(run);
  // The worker's checkout keeps what was staged, as if git had staged it there: a later capture
  // then starts from the commit's tree.
  if (run.staged) co_await internal::hand_back_index(geometry, entry);
  co_return result;
}

}  // namespace

async::Async<CaptureResult> capture(Geometry geometry, SubtaskEntry entry) {
  // Capture removes worktrees and branches and rewrites the record, so it keeps out of the way
  // of provisioning, hand-off and discard of the repository, in this process and in others.
  Result<std::unique_ptr<internal::RepoLock>> held =
      co_await internal::lock_repository(geometry.common_dir);
  if (Err* refused = std::get_if<Err>(&held)) {
    co_return CaptureResult{std::move(entry), {}, {std::move(refused->message)}};
  }
  std::optional<CaptureResult> captured;
  std::optional<std::string> undecodable;
  try {
    captured = co_await capture_locked(geometry, entry);
  } catch (const x::utf::InvalidUtf8& error) {
    undecodable = error.what();
  }
  co_await internal::drop_worker_place(geometry.common_dir, entry);
  if (captured) co_return std::move(*captured);
  // Capturing again would meet the same text: the entry is settled, not left running.
  std::vector<std::string> defects{"git wrote text that is not UTF-8: " + *undecodable};
  co_return co_await settle(geometry, entry, SubtaskState::Captured, {}, std::move(defects));
}

}  // namespace agent_subtask

// The mount namespace a child run keeps for its life, in which the stores of the user's other
// runs are covered once (kept_covers.h): each confined call of the child copies it rather than
// cover them all again, so that a call costs about the same however many stores the user's record
// names.
//
//   KeptNamespace kept;                                  // one for the child run
//   std::optional<KeptNamespace::ForCall> given = co_await kept.for_call(lasting);
//   // the call's profile gets given->forms; its sandbox program, given->descriptor
//
// A copy is itself a few milliseconds of the kernel's with thousands of covers, so the next call's
// copy is asked for once a call is done (copy_ahead) and made on a thread of the run's own once
// the run waits for the model (start_put_off_copies): a call takes it (a copy no process was ever
// in, which the call's program enters as it is), waiting for it where it is still being made, and
// copies the namespace itself where none comes.
//
// The namespace is made again when the mounts of this process change (a mount the user makes
// reaches the next call, as it would without one), and when enough stores have been recorded
// since that the calls would cover many of their own. The way to each covered tree is watched
// from before the namespace is made (platform/moves_watch.h): a call's program looks for the cover
// of a tree only where something on its way moved since, or could not be watched. Where it cannot
// be made (a kernel before 6.11, which cannot hand a namespace over by a process's descriptor)
// every call covers its stores itself, as before; nothing fails for want of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent_tool/internal/sandbox/kept_covers.h"
#include "async/async.h"
#include "platform/moves_watch.h"

namespace agent_tool::internal::sandbox {

class KeptNamespace {
 public:
  KeptNamespace();
  KeptNamespace(const KeptNamespace&) = delete;
  KeptNamespace& operator=(const KeptNamespace&) = delete;
  ~KeptNamespace();

  // What a call's sandbox program gets: the forms to add to its profile, and the namespace; and
  // the trees covered there, which the profile then withholds by those forms alone.
  struct ForCall {
    std::string forms;
    std::shared_ptr<const int> descriptor;
    std::shared_ptr<const std::unordered_set<std::string>> trees;
    // Whether `descriptor` is a copy of the namespace made for this call alone, to be entered as
    // it is by the one program started with it, rather than the namespace itself, which each
    // program copies.
    bool copy = false;
  };

  // The namespace for a call withholding `lasting` (trees withheld for the child's whole life,
  // as WithheldTrees::lasting), made first where none is kept or it is out of date. None where
  // none can be had now (one is being made for another call meanwhile, or none can be made here),
  // or where the trees are so few that the call covers them sooner itself.
  async::Async<std::optional<ForCall>> for_call(
      std::shared_ptr<const std::vector<std::string>> lasting);

  // Asks for a copy of the kept namespace for the next call, made on a thread of its own once
  // the run waits for the model (start_put_off_copies) or the next call wants it; the copies of
  // the calls that ended are let go of there too. Asked once a call's program is done with its
  // mounts (at the call's end): a copy holds the kernel's lock of every mount table for as long
  // as it takes, which would hold up the mounts of a program starting meanwhile.
  void copy_ahead();

  // The trees of `lasting` (as given to for_call) not covered in the namespace `given` (from
  // for_call) is of, in their order: the call withholds them itself, and the forms stand for the
  // others. The same list while both are the same.
  std::shared_ptr<const std::vector<std::string>> not_covered(
      const ForCall& given, const std::shared_ptr<const std::vector<std::string>>& lasting);

 private:
  bool out_of_date(const std::shared_ptr<const std::vector<std::string>>& lasting);
  // The forms of the kept namespace as the watch sees the trees now; made again only where that
  // changed, or with `always`.
  void refresh_forms(bool always);
  // The kept namespace for a call, with the copy made ahead for it where one is ready or comes.
  async::Async<ForCall> with_copy_made_ahead();

  class CopiesAhead;
  friend void start_put_off_copies();
  std::shared_ptr<CopiesAhead> copies_ahead_;
  // The copies handed to calls since the last copy_ahead, and those handed before it: a copy is
  // let go of on the copies' thread, once no call holds it, so that its mounts are not taken down
  // by the call's last process as it ends.
  std::vector<std::shared_ptr<const int>> handed_;
  std::vector<std::shared_ptr<const int>> ended_;

  std::optional<ForCall> kept_;
  // What the namespace was made with, each tree named unmoved as the forms last said.
  KeptCovers covers_;
  std::unique_ptr<platform::MovesWatch> watch_;
  // For each of covers_.trees, its place among the paths watched; none for one not asked for.
  std::vector<size_t> watched_as_;
  // How many covered trees the watch says moved (or could not watch), and of those how many it
  // could not watch from the start.
  size_t moved_ = 0;
  size_t unwatched_ = 0;
  // The trees the kept namespace was asked to cover.
  std::unordered_set<std::string> offered_;
  // The trees a call last asked to withhold for good, and how many of them were not offered.
  std::shared_ptr<const std::vector<std::string>> counted_for_;
  size_t not_offered_ = 0;
  // What not_covered was last given and answered.
  std::shared_ptr<const std::unordered_set<std::string>> uncovered_by_;
  std::shared_ptr<const std::vector<std::string>> uncovered_of_;
  std::shared_ptr<const std::vector<std::string>> uncovered_;
  // This process's mount table, polled for changes since the namespace was made.
  int mount_events_ = -1;
  bool making_ = false;
  int failures_ = 0;
  bool impossible_ = false;
};

// Where the environment ends whatever makes the calls that watch the way to the kept covers (a
// filter killing inotify_init1 or inotify_add_watch, as a service manager's does by default), a
// sentence saying that every script call then looks for each cover itself; absent otherwise, an
// error answered to those calls included, which the watch meets and survives. The calls are tried
// once a process, in a short child of its own. Said by the run that starts a child, whose
// standard error is the user's.
std::optional<std::string> unwatched_covers_notice();

// Starts the copies that calls asked for (KeptNamespace::copy_ahead): called once the run's
// request to the model is written, when nothing of the child's is under way.
void start_put_off_copies();

// The variable naming the kept namespace's descriptor in a call's sandbox program.
inline constexpr const char* kept_namespace_variable = "HALYARD_SANDBOX_KEPT_NAMESPACE_FD";

// The variable naming, in its place, a copy of the kept namespace made for the call alone.
inline constexpr const char* kept_copy_variable = "HALYARD_SANDBOX_KEPT_COPY_FD";

// How `halyard-sandbox --keep-covers` ends where no namespace can be kept and handed over here
// (an older kernel, a filter of the environment): the calls then cover what they withhold.
inline constexpr int cannot_keep_exit_status = 72;

}  // namespace agent_tool::internal::sandbox

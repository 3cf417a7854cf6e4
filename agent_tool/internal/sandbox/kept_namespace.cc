#include "agent_tool/internal/sandbox/kept_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_covers.h"
#include "agent_tool/internal/sandbox/profile_rules.h"
#include "async/blocking.h"
#include "async/coroutine.h"
#include "async/process.h"
#include "async/task_group.h"
#include "platform/mount_namespace.h"
#include "platform/process.h"
#include "platform/short_child.h"

namespace agent_tool::internal::sandbox {

namespace {

constexpr const char* profile_variable = "HALYARD_SANDBOX_PROFILE_FD";

// How many stores recorded since the namespace was made a call covers itself before the
// namespace is made again: a few calls each, against one making of it.
constexpr size_t most_new_trees = 32;

// How few trees a call covers itself rather than copy a kept namespace: a few covers take less than
// the namespace's making, which a child with one script call (a worker's usual run) never wins
// back.
constexpr size_t fewest_kept_trees = 32;

// How many times making the namespace may fail before the calls stop asking for it: a making can
// be cut short (a sweep after a call ending beside it), or be impossible here.
constexpr int most_failures = 3;

std::string keeping_profile(const std::vector<std::string>& trees) {
  std::string text = "(version 1)\n(allow default)\n(deny file-write* (subpath \"/\"))\n";
  for (const std::string& tree : trees)
    text += "(deny file-read* (subpath \"" + sbpl_string_escape(tree) + "\"))\n";
  return text;
}

struct Made {
  std::string forms;
  int descriptor = -1;
};

// Runs the sandbox program that makes the namespace, reads the forms it prints and takes its
// namespace before letting it end. None where it failed; `impossible` where it found that none
// can be kept here.
async::Async<std::optional<Made>> make_namespace(std::string profile, bool& impossible) {
  constexpr std::string_view context = "@process.spawn()";
  auto output = async::process::read_from_process(false);
  auto input = async::process::write_to_process();
  async::process::SpawnOptions options;
  options.stdout = std::move(output.second);
  options.stdin = std::move(input.first);
  options.stderr = co_await async::process::redirect_to_file("/dev/null", true,
                                                             async::fs::CreateMode::OpenExisting);
  options.handover = async::process::Handover{profile_variable, std::move(profile), true};
  std::string program = sandbox_program();
  const std::vector<std::string> args = {"--keep-covers", "-h", profile_variable};
  async::process::StartedChild child =
      co_await async::process::raw_spawn(program, args, options, context);
  options = {};
  std::optional<Made> made;
  std::exception_ptr failure;
  try {
    std::string forms = co_await output.first.read_all();
    // Its own descriptor of the child, which is not reaped before the wait below, so that its
    // number names no other process meanwhile.
    const int process = platform::open_process_descriptor(child.pid);
    const int descriptor = process < 0 ? -1 : platform::mount_namespace_of(process);
    if (process >= 0) ::close(process);
    if (descriptor >= 0) made = Made{std::move(forms), descriptor};
  } catch (...) {
    failure = std::current_exception();
  }
  output.first.close();
  input.second.close();
  const int32_t code = co_await async::protect_from_cancel([&]() -> async::Async<int32_t> {
    co_return co_await async::process::wait_under_cancellation(
        std::move(child), async::process::hard_cancel(), context);
  });
  if (failure) {
    if (made) ::close(made->descriptor);
    std::rethrow_exception(failure);
  }
  impossible = code == cannot_keep_exit_status;
  if (made && code != 0) {
    ::close(made->descriptor);
    made.reset();
  }
  co_return made;
}

}  // namespace

// Copies of a kept namespace made ahead, one at a time, on a thread of their own: the run's event
// loop only takes a ready one and asks for the next. A copy is kept only with the namespace it
// was made of, whose descriptor it holds meanwhile, so that a namespace made again never hands
// out a copy of the one before.
//
// What is asked at a call's end waits until the run waits for the model (start_put_off_copies), or
// until a call wants it: copying and taking down thousands of mounts holds the kernel's mount
// locks, which would slow every path the child walks as it writes its log and its next request.
class KeptNamespace::CopiesAhead : public std::enable_shared_from_this<CopiesAhead> {
 public:
  CopiesAhead() = default;
  CopiesAhead(const CopiesAhead&) = delete;
  CopiesAhead& operator=(const CopiesAhead&) = delete;

  ~CopiesAhead() {
    {
      const std::lock_guard<std::mutex> held(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    made_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (ready_ >= 0) ::close(ready_);
  }

  // Whether a copy of `from` is ready, being made or asked for: a call then waits for it (take).
  bool coming(const std::shared_ptr<const int>& from) {
    const std::lock_guard<std::mutex> held(mutex_);
    return ready_from_ == from || making_ == from || asked_ == from;
  }

  // The copy made of `from`, where one is ready or comes (work put off is started for it); a copy
  // of another namespace is dropped. Blocks while the copy is being made.
  std::shared_ptr<const int> take(const std::shared_ptr<const int>& from) {
    std::unique_lock<std::mutex> held(mutex_);
    start_locked();
    made_.wait(held, [&] {
      return stopping_ || ready_from_ == from || (making_ != from && asked_ != from) ||
             !thread_.joinable();
    });
    if (ready_ < 0) return nullptr;
    const int copy = std::exchange(ready_, -1);
    const bool of_from = std::exchange(ready_from_, nullptr) == from;
    if (of_from) return async::process::shared_descriptor(copy);
    ::close(copy);
    return nullptr;
  }

  // Asks for a copy of `from` for the next call, unless one is ready or being made; and lets go
  // of the copies in `done` (of calls that ended) on the thread. Both wait for start().
  void ask(std::shared_ptr<const int> from, std::vector<std::shared_ptr<const int>> done) {
    const std::lock_guard<std::mutex> held(mutex_);
    std::move(done.begin(), done.end(), std::back_inserter(done_));
    if (failures_ < most_failures && ready_from_ != from && making_ != from)
      asked_ = std::move(from);
    if (!asked_ && done_.empty()) return;
    if (!put_off_) {
      put_off_ = true;
      const std::lock_guard<std::mutex> listed(put_off_mutex());
      put_off_list().push_back(weak_from_this());
    }
  }

  // Starts the work put off, if any.
  void start() {
    const std::lock_guard<std::mutex> held(mutex_);
    start_locked();
  }

  static std::mutex& put_off_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::weak_ptr<CopiesAhead>>& put_off_list() {
    static std::vector<std::weak_ptr<CopiesAhead>> list;
    return list;
  }

 private:
  void start_locked() {
    if (!put_off_) return;
    put_off_ = false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&CopiesAhead::make_asked, this);
      } catch (const std::system_error&) {
        // No thread now: the calls copy the namespace themselves, and the copies that ended are
        // let go of here.
        asked_.reset();
        done_.clear();
        ++failures_;
        return;
      }
    }
    wake_.notify_one();
  }

  void make_asked() {
    std::unique_lock<std::mutex> held(mutex_);
    while (true) {
      wake_.wait(held, [this] {
        return stopping_ || (!put_off_ && (asked_ != nullptr || !done_.empty()));
      });
      if (stopping_) return;
      std::vector<std::shared_ptr<const int>> done = std::move(done_);
      done_.clear();
      making_ = std::move(asked_);
      held.unlock();
      // The last hold of a copy whose call ended: its mounts are taken down here, not where the
      // call's last process ends.
      done.clear();
      if (!making_) {
        held.lock();
        continue;
      }
      const int copy = platform::copy_of_mount_namespace(*making_);
      held.lock();
      if (copy < 0) {
        ++failures_;
      } else {
        if (ready_ >= 0) ::close(ready_);
        ready_ = copy;
        ready_from_ = making_;
      }
      making_.reset();
      const bool ending = failures_ >= most_failures;
      made_.notify_all();
      if (ending) {
        // Nothing more is made: what is asked from now on is dropped, and the calls copy the
        // namespace themselves.
        asked_.reset();
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Told when a copy was made or could not be.
  std::condition_variable made_;
  std::thread thread_;
  bool stopping_ = false;
  // Work asked for and not yet started.
  bool put_off_ = false;
  std::shared_ptr<const int> asked_;
  std::shared_ptr<const int> making_;
  int ready_ = -1;
  std::shared_ptr<const int> ready_from_;
  std::vector<std::shared_ptr<const int>> done_;
  int failures_ = 0;
};

void start_put_off_copies() {
  std::vector<std::weak_ptr<KeptNamespace::CopiesAhead>> listed;
  {
    const std::lock_guard<std::mutex> held(KeptNamespace::CopiesAhead::put_off_mutex());
    listed.swap(KeptNamespace::CopiesAhead::put_off_list());
  }
  for (const std::weak_ptr<KeptNamespace::CopiesAhead>& weak : listed) {
    if (const std::shared_ptr<KeptNamespace::CopiesAhead> copies = weak.lock()) copies->start();
  }
}

KeptNamespace::KeptNamespace() = default;

KeptNamespace::~KeptNamespace() {
  if (mount_events_ >= 0) ::close(mount_events_);
}

async::Async<KeptNamespace::ForCall> KeptNamespace::with_copy_made_ahead() {
  if (!copies_ahead_) copies_ahead_ = std::make_shared<CopiesAhead>();
  ForCall given = *kept_;
  std::shared_ptr<const int> copy;
  if (copies_ahead_->coming(kept_->descriptor)) {
    // Waited for off the event loop: a copy takes a few milliseconds of the kernel's.
    std::shared_ptr<CopiesAhead> copies = copies_ahead_;
    std::shared_ptr<const int> from = kept_->descriptor;
    co_await async::run_blocking(
        [&copy, &copies, &from]() -> int64_t {
          copy = copies->take(from);
          return 0;
        },
        "@process.spawn()");
  }
  if (copy) {
    handed_.push_back(copy);
    given.descriptor = std::move(copy);
    given.copy = true;
  }
  co_return given;
}

void KeptNamespace::copy_ahead() {
  if (!copies_ahead_) return;
  // A copy handed out before the call that just ended is held by no call now; one handed to that
  // call may still be held by its command.
  std::vector<std::shared_ptr<const int>> done = std::move(ended_);
  ended_ = std::move(handed_);
  handed_.clear();
  if (!kept_ || making_ || impossible_) {
    ended_.insert(ended_.end(), done.begin(), done.end());
    return;
  }
  copies_ahead_->ask(kept_->descriptor, std::move(done));
}

bool KeptNamespace::out_of_date(const std::shared_ptr<const std::vector<std::string>>& lasting) {
  if (!kept_) return true;
  pollfd events{mount_events_, POLLPRI, 0};
  if (mount_events_ < 0 || ::poll(&events, 1, 0) != 0) return true;
  const size_t most = std::max(most_new_trees, offered_.size() / 8);
  // Trees moved since count as new ones: each call's program looks for their covers. Those never
  // watched are not made watched by a new namespace.
  if (moved_ - unwatched_ > most) return true;
  // A call withholds mostly what the one before did: the count of trees not offered is kept for
  // the list it was counted for.
  if (lasting != counted_for_ && (!counted_for_ || *lasting != *counted_for_)) {
    not_offered_ = 0;
    for (const std::string& tree : *lasting)
      not_offered_ += offered_.contains(tree) ? 0 : 1;
  }
  counted_for_ = lasting;
  return not_offered_ > most;
}

std::shared_ptr<const std::vector<std::string>> KeptNamespace::not_covered(
    const ForCall& given, const std::shared_ptr<const std::vector<std::string>>& lasting) {
  if (uncovered_by_ == given.trees && uncovered_of_ == lasting && uncovered_) return uncovered_;
  auto left = std::make_shared<std::vector<std::string>>();
  for (const std::string& tree : *lasting) {
    if (!given.trees->contains(tree)) left->push_back(tree);
  }
  uncovered_by_ = given.trees;
  uncovered_of_ = lasting;
  uncovered_ = std::move(left);
  return uncovered_;
}

void KeptNamespace::refresh_forms(bool always) {
  std::vector<bool> unmoved(covers_.trees.size(), false);
  if (watch_) {
    const std::vector<bool>& moved = watch_->moved();
    for (size_t i = 0; i < unmoved.size(); ++i)
      unmoved[i] = watched_as_[i] < moved.size() && !moved[watched_as_[i]];
  }
  moved_ = static_cast<size_t>(std::count(unmoved.begin(), unmoved.end(), false));
  if (!always && unmoved == covers_.unmoved) return;
  covers_.unmoved = std::move(unmoved);
  kept_->forms = kept_covers_text(covers_);
}

async::Async<std::optional<KeptNamespace::ForCall>> KeptNamespace::for_call(
    std::shared_ptr<const std::vector<std::string>> lasting) {
  if (impossible_ || lasting->size() < fewest_kept_trees) co_return std::nullopt;
  if (kept_) refresh_forms(false);
  if (!out_of_date(lasting)) co_return co_await with_copy_made_ahead();
  if (making_) co_return std::nullopt;
  making_ = true;
  struct Done {
    bool& making;
    ~Done() { making = false; }
  } done{making_};
  kept_.reset();
  watch_.reset();
  if (mount_events_ >= 0) ::close(mount_events_);
  // Opened before the namespace is copied from this process's mounts: a change after it is seen.
  mount_events_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  // Watched from before the namespace is made: whatever moves on the way to a tree after its
  // cover was made is seen.
  std::unique_ptr<platform::MovesWatch> watch;
  co_await async::run_blocking(
      [&watch, &lasting]() -> int64_t {
        watch = std::make_unique<platform::MovesWatch>(*lasting, platform::moves_watch_budget());
        return 0;
      },
      "@fs.watch()");
  std::optional<Made> made;
  bool impossible = false;
  try {
    made = co_await make_namespace(keeping_profile(*lasting), impossible);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
  }
  if (!made || mount_events_ < 0) {
    if (made) ::close(made->descriptor);
    impossible_ = impossible || ++failures_ >= most_failures;
    co_return std::nullopt;
  }
  std::shared_ptr<const int> descriptor = async::process::shared_descriptor(made->descriptor);
  KeptCovers covers;
  try {
    parse_profile("(version 1)\n(allow default)\n" + made->forms, &covers);
  } catch (const ProfileSyntaxError&) {
    impossible_ = ++failures_ >= most_failures;
    co_return std::nullopt;
  }
  std::unordered_map<std::string_view, size_t> watched_as;
  for (size_t i = 0; i < lasting->size(); ++i)
    watched_as.emplace((*lasting)[i], i);
  watched_as_.clear();
  for (const std::string& tree : covers.trees) {
    const auto found = watched_as.find(tree);
    watched_as_.push_back(found == watched_as.end() ? lasting->size() : found->second);
  }
  offered_ = std::unordered_set<std::string>(lasting->begin(), lasting->end());
  counted_for_.reset();
  not_offered_ = 0;
  kept_ = ForCall{std::move(made->forms), std::move(descriptor),
                  std::make_shared<const std::unordered_set<std::string>>(covers.trees.begin(),
                                                                          covers.trees.end())};
  covers_ = std::move(covers);
  watch_ = std::move(watch);
  refresh_forms(true);
  unwatched_ = moved_;
  co_return co_await with_copy_made_ahead();
}

std::optional<std::string> unwatched_covers_notice() {
  const platform::MovesWatchTry tried = platform::moves_watch_possible();
  if (tried.answer != 0) return std::nullopt;
  return "the way to the stores of the user's other runs cannot be watched on this machine (" +
         platform::tried_call_name(tried.call) + " is refused here: " + ::strsignal(tried.signal) +
         "), so every script call of a child run looks for each store's cover again";
}

}  // namespace agent_tool::internal::sandbox

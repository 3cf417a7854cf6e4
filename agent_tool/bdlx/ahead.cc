/*
 * Runs work ahead of the calls, on a thread owned by each AheadOfCalls. ask sets a flag and wakes
 * the thread, and work_asked clears the flag and runs the work, with mutex_ guarding the flags on
 * both sides. A process-wide list of weak pointers, under its own mutex, lets
 * model_starts_answering reach the live objects without owning them.
 */
#include "agent_tool/bdlx/ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_tool/internal/sandbox/kept_namespace.h"

namespace agent_tool::bdlx {

namespace {

std::mutex& listed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::weak_ptr<AheadOfCalls>>& listed() {
  static std::vector<std::weak_ptr<AheadOfCalls>> list;
  return list;
}

}  // namespace

AheadOfCalls::AheadOfCalls(std::function<void()> work) : work_(std::move(work)) {}

AheadOfCalls::~AheadOfCalls() {
  {
    const std::lock_guard<std::mutex> held(mutex_);
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AheadOfCalls::ask() {
  const std::lock_guard<std::mutex> held(mutex_);
  if (stopping_ || no_thread_) return;
  asked_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&AheadOfCalls::work_asked, this);
    } catch (const std::system_error&) {
      // Remembered, so later asks return at once instead of trying again.
      no_thread_ = true;
      asked_ = false;
      return;
    }
  }
  wake_.notify_one();
}

void AheadOfCalls::work_asked() {
  std::unique_lock<std::mutex> held(mutex_);
  while (true) {
    wake_.wait(held, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    // Cleared before the work starts: asks made while it runs merge into one further run.
    asked_ = false;
    held.unlock();
    try {
      work_();
    } catch (...) {
      // The call does the work again and meets what failed here.
    }
    held.lock();
  }
}

std::shared_ptr<AheadOfCalls> ahead_of_calls(std::function<void()> work) {
  auto ahead = std::make_shared<AheadOfCalls>(std::move(work));
  const std::lock_guard<std::mutex> held(listed_mutex());
  std::erase_if(listed(), [](const std::weak_ptr<AheadOfCalls>& weak) { return weak.expired(); });
  listed().push_back(ahead);
  return ahead;
}

void while_model_answers() {
  ::agent_tool::internal::sandbox::start_put_off_copies();
}

void model_starts_answering() {
  // Strong pointers are gathered first and asked after the list's lock is released; if one turns
  // out to be the last owner, its destructor's join does not hold up the list.
  std::vector<std::shared_ptr<AheadOfCalls>> live;
  {
    const std::lock_guard<std::mutex> held(listed_mutex());
    for (const std::weak_ptr<AheadOfCalls>& weak : listed()) {
      if (std::shared_ptr<AheadOfCalls> ahead = weak.lock()) live.push_back(std::move(ahead));
    }
  }
  for (const std::shared_ptr<AheadOfCalls>& ahead : live)
    ahead->ask();
}

}  // namespace agent_tool::bdlx

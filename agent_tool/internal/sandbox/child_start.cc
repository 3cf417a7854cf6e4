#include "agent_tool/internal/sandbox/child_start.h"

#include <utility>

#include "agent_tool/internal/sandbox/capability.h"
#include "agent_tool/internal/sandbox/kept_namespace.h"
#include "async/blocking.h"
#include "platform/state_locks.h"
#include "platform/state_record.h"

namespace agent_tool::internal::sandbox {

async::Async<void> say_child_start_notices(std::optional<std::string> uncontained) {
  // The check starts no sandbox program, so the child's start has the machine to itself (only
  // the first check of a run tries, in a process that ends at once, for a mount namespace).
  std::optional<std::string> notice = co_await sandbox_notice_without_probe();
  if (notice) co_await tell_user_once(std::move(*notice));
  if (std::optional<std::string> unwatched = unwatched_covers_notice())
    co_await tell_user_once(std::move(*unwatched));
  // A record of the stores that the child cannot use leaves its scripts running but the stores
  // of the user's other runs open to them: the user hears what to do.
  std::optional<std::string> record_problem;
  co_await async::run_blocking(
      [&record_problem]() -> int64_t {
        record_problem = platform::state_record_problem();
        return 0;
      },
      "@fs.stat()");
  if (record_problem) co_await tell_user_once(std::move(*record_problem));
  // Where the locks of halyard's state cannot be put out of the scripts' reach (no per-user
  // folder, or one that cannot hold a lock), the user hears so.
  platform::state_locks::say_unprotected_once();
  if (uncontained) co_await tell_user_once(std::move(*uncontained));
}

}  // namespace agent_tool::internal::sandbox

#include "agent_subrun/child_session.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "agent_session/store.h"
#include "halyard_protocol/run.h"

namespace agent_subrun {

int32_t subrun_ids = 0;

namespace {

// The highest ordinal among the stored children of `parent` (grandchildren do not count), or
// none.
std::optional<int32_t> highest_child(const std::vector<agent_session::SessionId>& ids,
                                     const std::string& parent) {
  std::optional<int32_t> highest;
  for (const agent_session::SessionId& id : ids) {
    std::optional<std::pair<std::string, int32_t>> split =
        halyard_protocol::split_child_session_id(id.str());
    if (!split || split->first != parent) continue;
    highest = std::max(highest.value_or(split->second), split->second);
  }
  return highest;
}

}  // namespace

async::Async<ChildClaim> ChildSession::claim() const {
  agent_session::store::SessionStore store(root);
  int32_t first = next;
  for (;;) {
    // Read and stored with no wait in between: two claims of this process never share an
    // ordinal.
    int32_t ordinal = std::max(subrun_ids, first - 1) + 1;
    subrun_ids = ordinal;
    std::string session = parent + "-sr-" + std::to_string(ordinal);
    agent_session::store::SessionClaim outcome =
        co_await store.claim(agent_session::SessionId(session));
    if (const std::string* token = outcome.token()) {
      co_return ChildClaim{"sr-" + std::to_string(ordinal), std::move(session), *token};
    }
    std::vector<agent_session::SessionId> ids = co_await store.list();
    first = std::max(ordinal, highest_child(ids, parent).value_or(ordinal)) + 1;
  }
}

}  // namespace agent_subrun

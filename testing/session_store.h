// Test support: sessions written through the session store.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent_session/store.h"
#include "testing/loop.h"
#include "testing/session_items.h"

namespace testing_support {

inline agent_session::SessionItem user_item(std::string text) {
  return session_items::user(std::move(text));
}

// Writes session `id` with system prompt "sys" and the items, in order, under the session root.
inline void make_session(const std::string& root, const std::string& id,
                         std::vector<agent_session::SessionItem> items) {
  run_in_loop([&]() -> async::Async<void> {
    agent_session::store::SessionStore sessions(root);
    agent_session::Session session(agent_session::SessionId(id), "sys");
    for (agent_session::SessionItem& item : items) {
      agent_session::Session current = session;
      agent_session::SessionItem next = item;
      session = co_await sessions.append(std::move(current), std::move(next));
    }
  });
}

}  // namespace testing_support

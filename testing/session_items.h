// Test support: the session items conversations are built from.
#pragma once

#include <string>
#include <utility>

#include "agent_session/session.h"

namespace testing_support::session_items {

inline agent_session::SessionItem user(std::string text) {
  return agent_session::UserMessage(halyard_protocol::Content::text_only(std::move(text)));
}

inline agent_session::SessionItem notice(std::string text) {
  return agent_session::RuntimeNotice(std::move(text));
}

}  // namespace testing_support::session_items

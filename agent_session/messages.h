// Pieces of the model-message rebuild that the agent loop also uses while it keeps its own
// message list during a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_session/session.h"
#include "deepseek/chat.h"
#include "halyard_protocol/content.h"

namespace agent_session {

// Text parts stay text; an image becomes an image-URL part holding its data URL.
std::vector<deepseek::ContentPart> to_deepseek_parts(const halyard_protocol::Content& content);

// The label alone when the detail is blank, else label + "\n" + detail.
std::string agent_status_message(std::string_view label, std::string_view detail);

// The assistant text that tells the model how a turn ended, or nothing (a blank answer, a
// context yield).
std::optional<std::string> terminal_model_message(const TurnTerminal& terminal);

// "[conversation summary]\nsource_events=<from>..<to>\n<content>".
std::string summary_model_message(const SessionSummary& summary);

// The synthetic answer to a call that never got a recorded result.
std::string missing_tool_result_text(std::string_view tool_name);

}  // namespace agent_session

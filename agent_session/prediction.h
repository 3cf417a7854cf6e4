// Next-prompt prediction: one short, bounded model call that guesses the user's next message
// after a finished turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_session/session.h"
#include "async/async.h"
#include "deepseek/chat.h"
#include "deepseek/client.h"
#include "deepseek/response.h"
#include "x/failure.h"

namespace agent_session::prediction {

// A reply that is not a usable prediction.
class PredictionError : public x::Failure {
 public:
  using x::Failure::Failure;
};

// The last user message of a prediction request.
extern const std::string_view prediction_instruction;

struct GenerationResult {
  struct Skipped {};
  struct Completed {
    std::optional<std::string> text;
    deepseek::Usage usage;
  };
  std::variant<Skipped, Completed> value;
};

// Skipped when the session has nothing but its system prompt; otherwise one unstreamed request
// with the session's tools and "max_tokens" 1024 under an 8,000 ms time-out, its reply checked.
async::Async<GenerationResult> generate(const deepseek::client::Client& client, Session session,
                                        std::vector<deepseek::ToolDefinition> tools);

// The reply's content read as {"text": string | null}; raises PredictionError or the JSON
// reader's ParseError.
std::optional<std::string> read_prediction_reply(std::string_view content);

}  // namespace agent_session::prediction

// Compaction: a chat model summarises the whole conversation, and the summary is recorded as one
// Summary event covering sequences 1 to the last, so later model calls start from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_session/session.h"
#include "agent_session/store.h"
#include "async/async.h"
#include "deepseek/chat.h"
#include "deepseek/client.h"
#include "deepseek/model.h"

namespace agent_session::compact {

// The system message of a compaction request.
extern const std::string_view summarizer_prompt;
// The last user message of a compaction request.
extern const std::string_view checkpoint_instruction;

// The session's rebuilt messages with the summariser prompt in place of its system prompt and
// the checkpoint instruction appended.
std::vector<deepseek::ChatMessage> compaction_messages(const Session& session);

// One unstreamed request without tools; the reply's trimmed content, or SessionError
// "compaction summary was empty".
async::Async<std::string> generate_compaction_summary(const deepseek::client::Client& client,
                                                      Session session);

// The model settings of a compaction; the client fills in what is absent.
struct ModelSettings {
  std::string api_key;
  std::optional<deepseek::Model> model;
  std::optional<std::string> api_url;
  std::optional<int32_t> retry_attempts;
  std::optional<int32_t> retry_backoff_ms;
};

// Summarises the session and appends the summary for 1..last: durably through the store when
// one is given, in memory otherwise. Emits compaction_started and compaction_finished. The
// append is shielded from cancellation: a cancel that comes once the summary is written returns
// the compacted session rather than leaving the caller behind the log.
async::Async<Session> compact_session(std::shared_ptr<store::SessionStore> store, Session session,
                                      ModelSettings settings);

// Records a given summary for from..to: SessionStore::compact with a store, Session::compact
// stamped now without one.
async::Async<Session> append_compaction_summary(std::shared_ptr<store::SessionStore> store,
                                                Session session, std::string summary,
                                                int32_t from_sequence, int32_t to_sequence);

}  // namespace agent_session::compact

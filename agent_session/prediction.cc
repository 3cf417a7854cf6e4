/*
 * Asks the model for the user's likely next message and accepts only a strictly shaped answer. The
 * session's chat messages, with the instruction appended as a last user message, go out in one
 * request under a time limit. The reply then passes through the JSON reader, which yields a line
 * of text, nothing, or an exception. The message list is a local copy, so the instruction does not
 * enter the caller's session.
 */
#include "agent_session/prediction.h"

#include "async/timeout.h"
#include "x/json.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_session::prediction {

// The null answer, the single line and the 240 limit stated here are enforced by
// read_prediction_reply, so change both together.
const std::string_view prediction_instruction =
    "Predict the single message the user is most likely to type next.\n"
    "Use the preceding conversation as context. This is a next-message prediction\n"
    "request; do not continue the task or call tools.\n"
    "Use the user's recent messages, original goal, and what has already been done.\n"
    "Predict what they would naturally type, not what you think they should do.\n"
    "A good suggestion should make the user think: \"I was about to type that.\"\n"
    "Match their language and concise writing style. Never call tools.\n"
    "\n"
    "Completing the current task does not mean the conversation has no next step.\n"
    "When supported by the context, suggest a natural follow-up, for example:\n"
    "- A requested fix is implemented but not tested: \"run the tests\".\n"
    "- Changes are ready to try: \"build a development version so I can test it\".\n"
    "- A fix is complete and tests pass: \"commit the changes\" or \"open a PR\".\n"
    "- The assistant presents a plan and awaits confirmation: \"implement that plan\".\n"
    "- The assistant offers options: the option the user is most likely to choose.\n"
    "These are examples, not a checklist. Choose only one likely next message.\n"
    "Do not repeat completed actions or suggest actions the user has ruled out.\n"
    "Do not invent unrelated work or new goals, give generic praise or thanks,\n"
    "speak as the assistant, or provide a list of alternatives or an explanation.\n"
    "Return null when there is no reasonably clear next message. Do not return\n"
    "null merely because the current task is complete, and do not force a follow-up.\n"
    "\n"
    "Output only a JSON object with exactly one field: {\"text\": \"suggested message\"}.\n"
    "The suggestion must be one short line, at most 240 characters.\n"
    "If there is no suitable suggestion, output {\"text\": null}.";

// A null "text" is a valid answer and gives nullopt, while a missing field or one of another type
// throws. Fields other than "text" are not looked at.
std::optional<std::string> read_prediction_reply(std::string_view content) {
  const Json value = x::json::parse(content, 1024);
  if (!value.is_object()) throw PredictionError("invalid prediction response");
  const Json* text = value.find("text");
  if (!text || !(text->is_string() || text->is_null())) {
    throw PredictionError("invalid prediction response");
  }
  if (text->is_null()) return std::nullopt;
  const std::string& raw = text->as_string();
  std::string trimmed(x::text::trim(raw));
  // Blank text is an error, not a second way to say null: "  " throws where null returns nullopt.
  if (trimmed.empty()) throw PredictionError("invalid prediction text");
  // Length is counted in UTF-16 units after trimming: 240 units pass and 241 throw, and an emoji
  // outside the basic plane counts as two.
  if (x::utf::utf16_length(trimmed) > 240 || trimmed.find_first_of("\r\n") != std::string::npos) {
    throw PredictionError("invalid prediction text");
  }
  return trimmed;
}

// The client is held by reference across the suspension, so it must outlive the returned task;
// session and tools are the coroutine's own.
async::Async<GenerationResult> generate(const deepseek::client::Client& client, Session session,
                                        std::vector<deepseek::ToolDefinition> tools) {
  std::vector<deepseek::ChatMessage> messages = session.chat_messages();
  // Tested before the instruction is appended, which would otherwise count as a message.
  if (messages.size() < 2) co_return GenerationResult{GenerationResult::Skipped{}};
  messages.push_back(deepseek::ChatMessage{
      deepseek::Role::user(), deepseek::Content::of_text(std::string(prediction_instruction))});
  auto ask = [&]() -> async::Async<deepseek::ChatResponse> {
    co_return co_await client.chat(messages, tools, std::nullopt, 1024);
  };
  deepseek::ChatResponse reply = co_await async::with_timeout(8000, ask);
  // The tools are offered in the request, so a call can come back despite the instruction; it
  // fails the prediction and is not run.
  if (!reply.tool_calls.empty()) throw PredictionError("prediction returned a tool call");
  std::optional<std::string> text = read_prediction_reply(reply.content);
  // A null suggestion still counts as Completed, so the caller gets the usage of the request
  // either way.
  co_return GenerationResult{GenerationResult::Completed{std::move(text), reply.usage}};
}

}  // namespace agent_session::prediction

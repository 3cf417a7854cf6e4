/*
 * Makes the values that pass between a tool and the turn loop, and turns errors into text. A
 * call's argument text is parsed into an AgentToolCall, ToolExecutor::run hides whether the
 * executor is synchronous, and respond or the ToolAction factories build the answer. Errors raised
 * through fail keep the bare message apart from the located text that one_line renders.
 */
#include "agent_tool/agent_tool.h"

#include <utility>

#include "x/text.h"
#include "x/utf.h"

namespace agent_tool {

Failure::Failure(std::string_view message, const async::SourceLoc& site)
    : x::Failure(site.text() + " FAILED: " + std::string(message)), message_(message) {}

void fail(std::string_view message, async::SourceLoc site) {
  throw Failure(message, site);
}

std::string one_line(const std::exception& error) {
  // The cast looks at the thrown object's own type, so a Failure caught as std::exception still
  // gets its wrapper.
  if (dynamic_cast<const Failure*>(&error)) return "Failure(" + std::string(error.what()) + ")";
  return error.what();
}

std::string one_line(const std::exception_ptr& error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return one_line(e);
  } catch (...) {
    return "unknown error";
  }
}

ToolAction ToolAction::wait_jobs(const std::vector<std::string>& job_ids) {
  return ToolAction{ToolControl{ToolControl::WaitJobs{job_ids}}};
}

ToolAction ToolAction::finish(std::string answer) {
  return ToolAction{ToolControl{ToolControl::Finish{std::move(answer)}}};
}

ToolAction ToolAction::abort(std::string reason) {
  return ToolAction{ToolControl{ToolControl::Abort{std::move(reason)}}};
}

ToolAction respond(std::string text, std::vector<halyard_protocol::Image> images, bool is_error,
                   std::optional<std::string> brief, std::optional<Json> data) {
  return ToolAction{
      ToolOutput{std::move(text), std::move(images), is_error, std::move(brief), std::move(data)}};
}

async::Async<ToolAction> ToolExecutor::run(Json arguments) const {
  if (const auto* sync = std::get_if<SyncExecutor>(&value)) co_return (*sync)(arguments);
  auto running = std::get<AsyncExecutor>(value)(std::move(arguments));
  co_return co_await std::move(running);
}

AgentToolCall::AgentToolCall(const deepseek::ToolCall& tool_call) : name(tool_call.name) {
  try {
    arguments = x::json::parse(tool_call.arguments, 1024);
  } catch (const x::json::ParseError&) {
    fail(name + " arguments are not valid JSON");
  }
}

std::string brief_line(std::string_view text, int64_t max) {
  std::string line;
  line.reserve(text.size());
  // Text in memory is UTF-8, so a character is one code point; control characters are ASCII.
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte character would compare below 32 and be
    // dropped.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') {
      line.push_back(' ');
    } else if (byte < 32 || byte == 127) {
      continue;
    } else {
      line.push_back(c);
    }
  }
  std::string_view trimmed = x::text::trim(line);
  // A negative max would become a huge size_t below and nothing would be cut.
  if (max < 0) max = 0;
  // Fitting is measured in UTF-16 units but the cut counts code points: two emoji with max 3
  // measure 4, keep both, and still gain the ellipsis.
  if (x::utf::utf16_length(trimmed) <= static_cast<size_t>(max)) return std::string(trimmed);
  std::string cut(x::utf::truncate_code_points(trimmed, static_cast<size_t>(max)));
  cut += "\u2026";
  return cut;
}

std::string path_argument(std::string path, std::string_view argument, async::SourceLoc site) {
  if (path.find('\0') != std::string::npos)
    fail(std::string(argument) + " without NUL characters", site);
  return path;
}

std::string brief_basename(std::string_view path) {
  size_t separator = path.find_last_of("/\\");
  // A path ending in a separator gives the empty text.
  if (separator == std::string_view::npos) return std::string(path);
  return std::string(path.substr(separator + 1));
}

}  // namespace agent_tool

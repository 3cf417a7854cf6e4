/*
 * Offers web search as a tool by asking a chat model to search on the server side and turning its
 * reply into a Markdown list of sources. execute checks the query and calls perform_search, which
 * posts the request, checks encoding and status, and passes the parsed JSON to
 * parse_search_response. Failures travel up as exceptions until execute answers them as error
 * text. A good outcome is returned both as formatted text and as structured data.
 */
#include "agent_tool/web_search/web_search.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <utility>

#include "async/http.h"
#include "async/timeout.h"
#include "x/redact.h"
#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::web_search {
namespace {

using x::json::Json;

// Folds a missing value, a non-string and an empty string into null, so callers test one pointer.
// The result points into the given Json and must not outlive it.
const std::string* non_empty_string(const Json* value) {
  if (value == nullptr) return nullptr;
  const std::string* text = value->if_string();
  return text != nullptr && !text->empty() ? text : nullptr;
}

bool has_type(const Json& block, std::string_view type) {
  const Json* kind = block.find("type");
  const std::string* text = kind ? kind->if_string() : nullptr;
  return text != nullptr && *text == type;
}

// The API key never reaches a result text, even when a service echoes it back.
std::string redact(std::string text, std::string_view secret) {
  return x::redact::redact(std::move(text), secret);
}

}  // namespace

// Optional fields without a value are left out, not written as null, so readers must check that a
// key is present.
Json SearchOutcome::to_data() const {
  Json list = Json::array();
  for (const WebSource& source : sources) {
    Json item = Json::object({{"url", source.url}});
    if (source.title) item["title"] = *source.title;
    if (source.snippet) item["snippet"] = *source.snippet;
    if (source.published_at) item["published_at"] = *source.published_at;
    list.push_back(std::move(item));
  }
  return Json::object({{"sources", std::move(list)}, {"truncated", truncated}});
}

// The query becomes part of the prompt string, and serializing the body as JSON escapes quotes and
// newlines in it.
std::string request_body(const SearchSettings& settings, std::string_view query) {
  std::string prompt = "Perform a web search for the query: ";
  prompt += query;
  Json body = Json::object({
      {"model", settings.model},
      {"max_tokens", settings.max_tokens},
      {"messages",
       Json::array({Json::object(
           {{"role", "user"},
            {"content", Json::array({Json::object({{"type", "text"}, {"text", prompt}})})}})})},
      {"tools", Json::array({Json::object({{"type", "web_search_20250305"},
                                           {"name", "web_search"},
                                           {"max_uses", settings.max_uses}})})},
  });
  return x::json::to_string(body);
}

// Tries "error" as a string, then "message" inside an "error" object, then a top-level "message",
// and last a shortened form of the raw body. So {"error":{"message":"bad"}} gives "bad".
std::string error_detail(std::string_view body) {
  std::optional<Json> parsed;
  try {
    parsed = x::json::parse(body, 1024);
  } catch (const x::json::ParseError&) {
  }
  if (parsed && parsed->is_object()) {
    const Json* error = parsed->find("error");
    if (error != nullptr) {
      if (const std::string* text = error->if_string()) return *text;
      if (error->is_object()) {
        const Json* message = error->find("message");
        if (message != nullptr && message->is_string()) return message->as_string();
      }
    }
    const Json* message = parsed->find("message");
    if (message != nullptr && message->is_string()) return message->as_string();
  }
  return brief_line(body, 200);
}

// Works in two passes, citations first and results second, so a source gets its snippet even when
// the text block citing it comes later in the reply. Sources keep the order of the reply, without
// repeated URLs.
SearchOutcome parse_search_response(const Json& reply, int64_t max_results) {
  const Json* content = reply.is_object() ? reply.find("content") : nullptr;
  if (content == nullptr || !content->is_array()) {
    throw SearchFailure("DeepSeek search response has no content blocks");
  }
  const x::json::Array& blocks = content->as_array();

  // The first citation of a URL supplies its snippet.
  std::unordered_map<std::string_view, std::string_view> cited;
  // The map holds views into reply, so it is valid only while reply is; snippets are copied into
  // strings when a source is built.
  for (const Json& block : blocks) {
    if (!block.is_object() || !has_type(block, "text")) continue;
    const Json* citations = block.find("citations");
    if (citations == nullptr || !citations->is_array()) continue;
    for (const Json& citation : citations->as_array()) {
      if (!citation.is_object()) continue;
      const std::string* url = non_empty_string(citation.find("url"));
      const std::string* text = non_empty_string(citation.find("cited_text"));
      if (url != nullptr && text != nullptr) cited.emplace(*url, *text);
    }
  }

  SearchOutcome outcome;
  bool saw_result_block = false;
  std::vector<std::string> error_codes;
  for (const Json& block : blocks) {
    if (!block.is_object() || !has_type(block, "web_search_tool_result")) continue;
    saw_result_block = true;
    const Json* results = block.find("content");
    if (results == nullptr) continue;
    // An object where the result array would be reports an error. The code is kept for later,
    // because another block may still bring sources.
    if (results->is_object()) {
      const Json* code = results->find("error_code");
      error_codes.push_back(code != nullptr && code->is_string() ? code->as_string()
                                                                 : "unknown error");
      continue;
    }
    if (!results->is_array()) continue;
    for (const Json& result : results->as_array()) {
      if (!result.is_object() || !has_type(result, "web_search_result")) continue;
      const std::string* url = non_empty_string(result.find("url"));
      if (url == nullptr) continue;
      bool kept = false;
      for (const WebSource& source : outcome.sources) {
        if (source.url == *url) {
          kept = true;
          break;
        }
      }
      if (kept) continue;
      // Checked after the duplicate test, so a repeated URL does not count as cut off. With
      // max_results 2, the URLs a, b, a leave truncated false, while a, b, c set it.
      if (static_cast<int64_t>(outcome.sources.size()) >= max_results) {
        outcome.truncated = true;
        continue;
      }
      WebSource source{*url, std::nullopt, std::nullopt, std::nullopt};
      if (const std::string* title = non_empty_string(result.find("title"))) source.title = *title;
      if (auto snippet = cited.find(*url); snippet != cited.end()) {
        source.snippet = std::string(snippet->second);
      }
      if (const std::string* age = non_empty_string(result.find("page_age"))) {
        source.published_at = *age;
      }
      outcome.sources.push_back(std::move(source));
    }
  }
  // Tells a search that never ran from one without hits: a block with an empty result array passes
  // here and gives an outcome without sources.
  if (!saw_result_block) {
    throw SearchFailure(
        "DeepSeek returned no web_search_tool_result blocks; the request may not have triggered "
        "native web search");
  }
  // Error codes matter only when no source was found; otherwise the partial result is returned and
  // the codes are dropped.
  if (outcome.sources.empty() && !error_codes.empty()) {
    std::string message = "DeepSeek native web search failed server-side: ";
    for (size_t i = 0; i < error_codes.size(); ++i) {
      if (i > 0) message += ", ";
      message += error_codes[i];
    }
    throw SearchFailure(message);
  }
  return outcome;
}

// Settings and query are taken by value, so they live in the coroutine frame while the request is
// suspended.
async::Async<SearchOutcome> perform_search(SearchSettings settings, std::string query) {
  std::string url = settings.base_url + "/messages";
  async::http::HeaderMap headers;
  headers.set("Content-Type", "application/json");
  headers.set("X-Api-Key", settings.api_key);
  headers.set("Authorization", "Bearer " + settings.api_key);
  headers.set("Anthropic-Version", "2023-06-01");
  std::string body = request_body(settings, query);

  // The body argument is built inside the lambda, so no temporary outlives a suspension.
  auto exchange = [&] {
    // Headers and body are moved out, so exchange can be called only once; a retry would have to
    // build them again.
    return async::http::request(url, async::http::Method::Post, std::move(headers),
                                async::io::Data(std::move(body)));
  };
  // Clamping keeps the narrowing cast in range: -5 becomes 0, and anything above INT32_MAX becomes
  // INT32_MAX. The timeout message still prints the configured value.
  int32_t deadline = static_cast<int32_t>(std::clamp<int64_t>(settings.timeout_ms, 0, INT32_MAX));
  auto reply = co_await async::with_timeout_opt(deadline, exchange);
  if (!reply) {
    throw SearchFailure("web search timed out after " + std::to_string(settings.timeout_ms) + "ms");
  }
  auto& [head, text] = *reply;
  // Done before the status check, because the text of an error reply is also put into a message.
  x::utf::Result valid = x::utf::validate_utf8(text);
  if (!valid.ok) throw x::utf::InvalidUtf8(valid.position);

  if (head.code < 200 || head.code > 299) {
    throw SearchFailure(
        redact("DeepSeek search API error " + std::to_string(head.code) + ": " + error_detail(text),
               settings.api_key));
  }
  std::optional<Json> parsed;
  try {
    parsed = x::json::parse(text, 1024);
  } catch (const x::json::ParseError&) {
    throw SearchFailure("DeepSeek search response is not JSON");
  }
  co_return parse_search_response(*parsed, settings.max_results);
}

std::string host_label(std::string_view url) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_scheme_char = [&](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  size_t scheme_end = 0;
  if (url.empty() || !is_alpha(url[0])) return std::string(url);
  while (scheme_end < url.size() && is_scheme_char(url[scheme_end]))
    ++scheme_end;
  if (url.substr(scheme_end, 3) != "://") return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for a
  // user part or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed host has colons of its own and must return before the port cut: "[a:b]:80" gives
  // "[a:b]".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::string(url);
    return std::string(rest.substr(0, close + 1));
  }
  rest = rest.substr(0, rest.find(':'));
  return rest.empty() ? std::string(url) : std::string(rest);
}

// Keeps brackets in a title from ending the link label early: "a [b]" becomes "a \[b\]".
std::string markdown_label(std::string_view label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    if (c == '[' || c == ']') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Writes one line per source, as a link followed by a dash, the snippet and the date in
// parentheses. Without a title the host serves as label, and the dash appears only if a snippet or
// date follows.
std::string format_output(const SearchOutcome& outcome) {
  std::string text;
  if (outcome.sources.empty()) {
    text = "No results found.";
  } else {
    text = "Sources:";
    for (const WebSource& source : outcome.sources) {
      std::string label = source.title ? brief_line(*source.title, 120) : host_label(source.url);
      text += "\n- [" + markdown_label(label) + "](" + source.url + ")";
      std::string extras;
      if (source.snippet) extras = brief_line(*source.snippet, 300);
      if (source.published_at) {
        if (source.snippet) extras += ' ';
        extras += '(';
        extras += brief_line(*source.published_at, 40);
        extras += ')';
      }
      if (source.snippet || source.published_at) text += " \u2014 " + extras;
    }
  }
  if (outcome.truncated) {
    text += "\n\n(Showing the first " + std::to_string(outcome.sources.size()) +
            " sources. Refine the query for more.)";
  }
  text += "\n\nCite the relevant URLs above as markdown links in your answer.";
  return text;
}

// Shortening the query to 40 first leaves room for the source count, which a single cut at 72
// would lose for a long query.
std::string success_brief(std::string_view query, int64_t source_count) {
  return brief_line("web_search " + brief_line(query, 40) + " \u00b7 " +
                        std::to_string(source_count) + " source(s)",
                    72);
}

std::string failure_brief(std::string_view query) {
  return brief_line("web_search " + brief_line(query, 40) + " (failed)", 72);
}

// Bad arguments are answered as errors before any request is sent, and without a brief.
async::Async<ToolAction> execute(SearchSettings settings, Json arguments) {
  const Json* query_value = arguments.is_object() ? arguments.find("query") : nullptr;
  const std::string* query = query_value ? query_value->if_string() : nullptr;
  if (query == nullptr || x::text::is_blank(*query)) {
    co_return respond("error: web_search requires a non-empty string `query`", {}, true);
  }
  // Counted in UTF-16 units, so a character outside the basic plane counts as two: 1001 such
  // characters make 2002 and are refused.
  if (x::utf::utf16_length(*query) > 2000) {
    co_return respond("error: web_search query exceeds 2000 chars \u2014 ask one focused question",
                      {}, true);
  }
  std::string text = *query;
  std::optional<SearchOutcome> outcome;
  std::string failure;
  try {
    // Only std::exception is caught around this call, so a cancellation passes through to the
    // caller.
    outcome = co_await perform_search(std::move(settings), text);
  } catch (const std::exception& error) {
    failure = one_line(error);
  }
  // An empty outcome means that the search raised. A search without hits does have an outcome and
  // is answered as a success.
  if (!outcome) {
    co_return respond("error: web_search failed: " + failure, {}, true, failure_brief(text));
  }
  co_return respond(format_output(*outcome), {}, false,
                    success_brief(text, static_cast<int64_t>(outcome->sources.size())),
                    outcome->to_data());
}

AgentToolDefinition definition(SearchSettings settings) {
  AgentToolDefinition tool;
  tool.name = "web_search";
  tool.description =
      "Search the web for current information. Returns a list of source URLs with titles and "
      "snippets. Use it when the answer may have changed since your training data or lives "
      "outside this workspace \u2014 current releases, external documentation, error messages "
      "you do not recognize. Independent questions? Issue SEVERAL web_search calls in the same "
      "step \u2014 they run concurrently. Cite the relevant source URLs as markdown links in your "
      "answer.";
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties",
       Json::object(
           {{"query", Json::object({{"type", "string"}, {"description", "The search query."}})}})},
      {"required", Json::array({"query"})},
      {"additionalProperties", false},
  });
  tool.executor = ToolExecutor::async(
      [settings = std::move(settings)](Json arguments) -> async::Async<ToolAction> {
        // The lambda is a plain function that returns the coroutine of execute. That coroutine
        // owns its copy of the settings, so a running search does not depend on the lambda's
        // captures staying alive.
        return execute(settings, std::move(arguments));
      });
  // Matches the description, which tells the model that several calls run at once; each call works
  // on its own copies of settings and arguments.
  tool.concurrent = true;
  tool.program_callable = true;
  return tool;
}

}  // namespace agent_tool::web_search

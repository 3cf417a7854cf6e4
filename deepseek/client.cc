#include "deepseek/client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "async/http.h"
#include "halyard_protocol/json_decode.h"
#include "x/failure.h"
#include "x/redact.h"
#include "x/utf.h"

namespace deepseek::client {
namespace {

constexpr std::string_view kBlank = " \t\n\r";

// Tool-call indexes arrive in order in practice; a small gap still allows out-of-order
// fragments, and the cap keeps a hostile stream from allocating without bound.
constexpr int64_t kMaxToolCallIndexGap = 64;
constexpr int64_t kMaxToolCalls = 4096;

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

// The quoted form of a text in debug renderings.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u{";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string debug_rendering(const std::exception_ptr& error);

std::string retryable_debug(const RetryableApiError& error) {
  switch (error.kind()) {
    case RetryableApiError::Kind::StreamTransport:
      return "StreamTransport(" + debug_rendering(error.cause()) + ")";
    case RetryableApiError::Kind::StreamEnded:
      return "StreamEnded";
    case RetryableApiError::Kind::IdleTimeout:
      return "IdleTimeout(" + quoted(error.waited_for()) + ", " + std::to_string(error.idle_ms()) +
             ")";
    case RetryableApiError::Kind::HttpStatusError:
      return "HttpStatusError(" + std::to_string(error.status()) + ", " + quoted(error.body()) +
             ")";
    case RetryableApiError::Kind::StreamError:
      return "StreamError(" + std::to_string(error.status()) + ", " + quoted(error.message()) + ")";
  }
  return {};
}

// Names the error and shows its fields.
std::string debug_rendering(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    return retryable_debug(e);
  } catch (const x::Failure& e) {
    return "Failure(" + quoted(e.what()) + ")";
  } catch (const ChatMessageError& e) {
    return e.debug();
  } catch (const ImageRequestError& e) {
    return std::string(e.debug());
  } catch (const std::exception& e) {
    return e.what();  // the runtime's errors carry their debug form as their text
  } catch (...) {
    return "unknown error";
  }
}

// The JSON number as an index, or -1 when the element is to be ignored.
int64_t tool_call_index(const Json& element, int32_t position) {
  const Json* index = element.find("index");
  const x::json::Number* number = index ? index->if_number() : nullptr;
  if (!number) return position;
  double v = number->value;
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -1;
  int64_t truncated = static_cast<int64_t>(v);
  return truncated < 0 ? -1 : truncated;
}

const std::string* nonempty_string(const Json* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

Model default_model() {
  return Model::DeepSeek(DsVariant::V4Pro);
}

std::string default_api_url_for_model(const Model& model) {
  switch (model.family()) {
    case ModelFamily::DeepSeek:
      return "https://api.deepseek.com/chat/completions";
    case ModelFamily::Kimi:
      return "https://api.moonshot.ai/v1/chat/completions";
    case ModelFamily::Glm:
      return "https://api.z.ai/api/paas/v4/chat/completions";
  }
  return {};
}

bool supports_image_route(const Model& model, std::string_view url) {
  return model == Model::DeepSeek(DsVariant::Flash) && url != kOpenRouterChatUrl;
}

Client::Client(std::string api_key, ThinkingMode thinking, ClientOptions options)
    : api_key(std::move(api_key)),
      model(options.model.value_or(default_model())),
      api_url(options.api_url ? std::move(*options.api_url) : default_api_url_for_model(model)),
      thinking(thinking),
      retry_attempts(options.retry_attempts.value_or(5)),
      retry_backoff_ms(options.retry_backoff_ms.value_or(500)),
      idle_timeout_ms(options.idle_timeout_ms.value_or(120'000)) {}

RetryableApiError::RetryableApiError(Kind kind, std::exception_ptr cause, std::string text,
                                     int32_t number)
    : kind_(kind), cause_(std::move(cause)), text_(std::move(text)), number_(number) {
  switch (kind_) {
    case Kind::StreamTransport:
      detail_ = "Stream transport error: " + debug_rendering(cause_);
      break;
    case Kind::StreamEnded:
      detail_ = "Stream ended before [DONE]";
      break;
    case Kind::IdleTimeout:
      detail_ = "Request idle for " + std::to_string(number_) + " ms: " + text_;
      break;
    case Kind::HttpStatusError:
      detail_ = "HTTP " + std::to_string(number_) + ": " + text_;
      break;
    case Kind::StreamError:
      detail_ = "Stream error " + std::to_string(number_) + ": " + text_;
      break;
  }
}

RetryableApiError RetryableApiError::stream_error(int32_t code, std::string message) {
  return RetryableApiError(Kind::StreamError, nullptr, std::move(message), code);
}

int32_t attempts_allowed(const Client& client) {
  return std::max<int32_t>(1, client.retry_attempts);
}

RetryableApiError RetryableApiError::stream_transport(std::exception_ptr cause) {
  return RetryableApiError(Kind::StreamTransport, std::move(cause), {}, 0);
}
RetryableApiError RetryableApiError::stream_ended() {
  return RetryableApiError(Kind::StreamEnded, nullptr, {}, 0);
}
RetryableApiError RetryableApiError::idle_timeout(std::string waited_for, int32_t idle_ms) {
  return RetryableApiError(Kind::IdleTimeout, nullptr, std::move(waited_for), idle_ms);
}
RetryableApiError RetryableApiError::http_status(int32_t status, std::string body) {
  return RetryableApiError(Kind::HttpStatusError, nullptr, std::move(body), status);
}

std::string_view RequestStage::text() const noexcept {
  static constexpr std::string_view kTexts[] = {
      "connect", "write_request", "response_headers", "response_body", "sse_read", "decode"};
  return kTexts[int(kind)];
}

std::string_view sentence(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::DataAlreadyReceived:
      return "Not retried because response data was already received.";
    case StopReason::NotRetryable:
      return "This error cannot be retried automatically.";
    case StopReason::RetryLimitReached:
      return "The retry limit was reached.";
  }
  return {};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RequestProgress::RequestProgress() : started_at_ms(now_ms()) {}

void RequestProgress::begin_attempt() {
  ++attempts;
  stage = RequestStage{};
  http_status.reset();
  stop_reason = StopReason::RetryLimitReached;
}

bool RequestProgress::streamed() const {
  if (stage.kind == RequestStage::Kind::SseRead) {
    return stage.stream && (stage.stream->events > 0 || stage.stream->buffered_event);
  }
  if (stage.kind == RequestStage::Kind::Decode) return stage.events > 0;
  return false;
}

std::string RequestProgress::failure_message(const Client& client,
                                             const std::exception_ptr& error) const {
  int64_t now = now_ms();
  std::string out = "Model request failed: " + error_detail(error) + ". ";
  out += sentence(stop_reason);
  out += " Model: ";
  out += client.model.to_string();
  out += "; stage: ";
  out += stage.text();
  out += "; attempts: " + std::to_string(attempts) + "/" + std::to_string(attempts_allowed(client));
  out += "; elapsed: " + std::to_string(std::max<int64_t>(0, now - started_at_ms)) + " ms";
  if (http_status) out += "; HTTP status: " + std::to_string(*http_status);
  std::optional<int64_t> last_event;
  if (stage.kind == RequestStage::Kind::SseRead && stage.stream) {
    out += "; stream events: " + std::to_string(stage.stream->events) +
           "; buffered event: " + (stage.stream->buffered_event ? "true" : "false");
    last_event = stage.stream->last_event_at_ms;
  } else if (stage.kind == RequestStage::Kind::Decode) {
    out += "; stream events: " + std::to_string(stage.events);
    last_event = stage.last_event_at_ms;
  }
  if (last_event) {
    out += "; last event: " + std::to_string(std::max<int64_t>(0, now - *last_event)) + " ms ago";
  }
  return redact_api_key(std::move(out), client.api_key);
}

std::string error_detail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    return e.what();
  } catch (const async::http::IncorrectBodyLength&) {
    return "HTTP response body length mismatch";
  } catch (...) {
    return debug_rendering(error);
  }
}

bool is_stream_interruption(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    return e.kind() != RetryableApiError::Kind::HttpStatusError;
  } catch (...) {
    return false;
  }
}

std::string redact_api_key(std::string text, std::string_view api_key) {
  return x::redact::redact(std::move(text), api_key);
}

Json StreamToolCall::to_json() const {
  return Json::object({{"id", id},
                       {"type", "function"},
                       {"function", Json::object({{"name", name}, {"arguments", arguments}})}});
}

StreamToolCall& StreamAccumulator::ensure_tool_call(int32_t index) {
  if (index >= int64_t(tool_calls.size()) + kMaxToolCallIndexGap || index >= kMaxToolCalls) {
    throw x::Failure("DeepSeek stream tool call index " + std::to_string(index) +
                     " is out of range (" + std::to_string(tool_calls.size()) +
                     " tool calls seen)");
  }
  if (size_t(index) >= tool_calls.size()) tool_calls.resize(size_t(index) + 1);
  return tool_calls[size_t(index)];
}

ChatResponse StreamAccumulator::response() const {
  Json message = Json::object({{"content", content}});
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!tool_calls.empty()) {
    x::json::Array calls;
    calls.reserve(tool_calls.size());
    for (const StreamToolCall& call : tool_calls)
      calls.push_back(call.to_json());
    message["tool_calls"] = Json(std::move(calls));
  }
  Json reply = Json::object({{"choices", Json::array({Json::object({{"message", message}})})}});
  if (usage) reply["usage"] = *usage;
  return ChatResponse::from_json(reply, "");
}

std::optional<std::string_view> sse_data_fragment(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return std::nullopt;
  return trim(line.substr(kData.size()));
}

void apply_tool_call_delta(StreamAccumulator& accumulator, const Json& element, int32_t position) {
  if (!element.is_object()) return;
  int64_t index = tool_call_index(element, position);
  if (index < 0) return;
  StreamToolCall& call = accumulator.ensure_tool_call(int32_t(index));
  if (const std::string* id = nonempty_string(element.find("id"))) call.id = *id;
  if (const Json* function = element.find("function"); function && function->is_object()) {
    if (const std::string* name = nonempty_string(function->find("name"))) call.name = *name;
    if (const std::string* arguments = nonempty_string(function->find("arguments"))) {
      call.arguments += *arguments;
    }
  }
}

DeltaFragments collect_stream_delta(StreamAccumulator& accumulator, const Json& delta) {
  DeltaFragments fragments;
  const std::string* reasoning = nullptr;
  if (const Json* value = delta.find("reasoning_content"); value && value->is_string()) {
    reasoning = value->if_string();
  } else if (const Json* other = delta.find("reasoning"); other && other->is_string()) {
    reasoning = other->if_string();
  }
  if (reasoning && !reasoning->empty()) {
    accumulator.reasoning += *reasoning;
    fragments.reasoning = *reasoning;
  }
  if (const std::string* content = nonempty_string(delta.find("content"))) {
    accumulator.content += *content;
    fragments.content = *content;
  }
  if (const Json* calls = delta.find("tool_calls"); calls && calls->is_array()) {
    const x::json::Array& array = calls->as_array();
    for (size_t i = 0; i < array.size(); ++i) {
      apply_tool_call_delta(accumulator, array[i], int32_t(i));
    }
  }
  return fragments;
}

void raise_stream_error(const Json& chunk) {
  const Json* error = chunk.find("error");
  if (error == nullptr || error->is_null()) return;
  std::string message;
  std::optional<int64_t> code;
  if (error->is_object()) {
    if (const std::string* text =
            error->find("message") ? error->find("message")->if_string() : nullptr) {
      message = *text;
    }
    if (const Json* value = error->find("code")) {
      if (const x::json::Number* number = value->if_number()) {
        if (number->value >= 0 && number->value < 1000) code = int64_t(number->value);
      } else if (const std::string* text = value->if_string()) {
        if (!text->empty() && text->size() <= 3 &&
            text->find_first_not_of("0123456789") == std::string::npos) {
          code = std::stoll(*text);
        }
      }
    }
  }
  if (message.empty()) message = x::json::to_string(*error);
  if (code && (*code == 429 || (*code >= 500 && *code <= 599))) {
    throw RetryableApiError::stream_error(int32_t(*code), std::move(message));
  }
  std::string what = "DeepSeek stream error";
  if (code) what += " " + std::to_string(*code);
  throw x::Failure(what + ": " + message);
}

DeltaFragments collect_stream_json(StreamAccumulator& accumulator, const Json& chunk) {
  if (!chunk.is_object()) return {};
  raise_stream_error(chunk);
  if (const Json* usage = chunk.find("usage"); usage && !usage->is_null()) {
    accumulator.usage = *usage;
  }
  const Json* choices = chunk.find("choices");
  const x::json::Array* array = choices ? choices->if_array() : nullptr;
  if (!array || array->empty()) return {};
  const Json* delta = (*array)[0].find("delta");
  if (!delta || !delta->is_object()) return {};
  return collect_stream_delta(accumulator, *delta);
}

SseEvent take_sse_event(std::vector<std::string>& pending, StreamProgress& progress) {
  progress.buffered_event = false;
  if (pending.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i) joined += '\n';
    joined += pending[i];
  }
  pending.clear();
  std::string_view data = trim(joined);
  // The event is counted before its data is looked at.
  ++progress.events;
  progress.last_event_at_ms = now_ms();
  if (data == "[DONE]") return {SseEvent::Kind::Done, {}};
  return {SseEvent::Kind::Chunk, parse_stream_data(data)};
}

Json parse_stream_data(std::string_view data) {
  try {
    return x::json::parse(data);
  } catch (const x::json::ParseError& error) {
    throw x::Failure("DeepSeek stream decode error: " + std::string(error.what()) +
                     "; data: " + std::string(data));
  }
}

namespace {

// A forward reader over one chunk's JSON text for the fast path. Every method returns false on
// anything it does not accept; the caller then leaves the text to the general parser, which
// gives the exact error for text that is not JSON.
class FastJson {
 public:
  explicit FastJson(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  [[gnu::always_inline]] void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  [[gnu::always_inline]] bool at_end() {
    skip_ws();
    return p_ == end_;
  }
  [[gnu::always_inline]] bool peek(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  [[gnu::always_inline]] bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // A key without escapes, followed by ':'.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return take(':');
  }
  // A string value decoded into `out` (the text is valid UTF-8 already).
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;
      if (!escape(out)) return false;
    }
  }
  bool literal(std::string_view word) {
    skip_ws();
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool skip_value(int depth = 0) {
    if (depth > 256) return false;
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        while (p_ < end_ && *p_ != '"') {
          if (static_cast<unsigned char>(*p_) < 0x20) return false;
          if (*p_ == '\\') {
            std::string ignored;
            if (!escape(ignored)) return false;
            continue;
          }
          ++p_;
        }
        if (p_ == end_) return false;
        ++p_;
        return true;
      }
      case '{': {
        ++p_;
        if (take('}')) return true;
        for (;;) {
          std::string ignored;
          if (!peek('"') || !string(ignored) || !take(':') || !skip_value(depth + 1)) return false;
          if (take('}')) return true;
          if (!take(',')) return false;
        }
      }
      case '[': {
        ++p_;
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  bool number() {
    auto digits = [&] {
      const char* start = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
        ++p_;
      return p_ > start;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = p_[i];
      unsigned digit;
      if (h >= '0' && h <= '9') {
        digit = unsigned(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = unsigned(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = unsigned(h - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * 16 + digit;
    }
    p_ += 4;
    return true;
  }
  // p_ at a backslash: the escape decoded as the general parser decodes it (a surrogate pair
  // joins, a lone surrogate becomes U+FFFD).
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* second = p_;
        p_ += 2;
        char32_t low;
        if (!hex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          p_ = second;
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char bytes[4];
    out.append(bytes, x::utf::encode_utf8(cp, bytes));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// What one delta object holds, for the fast path.
struct FastDelta {
  bool reasoning_content_is_string = false;
  bool reasoning_is_string = false;
  bool content_is_string = false;
  // Where the content string (quotes included) lies in the chunk's text.
  size_t content_begin = 0;
  size_t content_end = 0;
};

bool read_fast_delta(FastJson& json, StreamScratch& scratch, FastDelta& delta) {
  if (!json.take('{')) return false;
  if (json.take('}')) return true;
  bool seen_reasoning_content = false, seen_reasoning = false, seen_content = false;
  for (;;) {
    std::string_view name;
    if (!json.key(name)) return false;
    auto string_or_other = [&](bool& seen, bool& is_string, std::string& into) {
      if (seen) return false;  // a repeated key: the general parser decides which counts
      seen = true;
      if (json.peek('"')) {
        is_string = true;
        return json.string(into);
      }
      return json.skip_value();
    };
    bool ok;
    if (name == "reasoning_content") {
      ok = string_or_other(seen_reasoning_content, delta.reasoning_content_is_string,
                           scratch.reasoning_content);
    } else if (name == "reasoning") {
      ok = string_or_other(seen_reasoning, delta.reasoning_is_string, scratch.reasoning);
    } else if (name == "content") {
      json.skip_ws();
      delta.content_begin = json.offset();
      ok = string_or_other(seen_content, delta.content_is_string, scratch.content);
      delta.content_end = json.offset();
    } else if (name == "tool_calls") {
      ok = json.literal("null");  // fragments of tool calls take the general path
    } else {
      ok = json.skip_value();
    }
    if (!ok) return false;
    if (json.take('}')) return true;
    if (!json.take(',')) return false;
  }
}

}  // namespace

namespace {

bool read_fast_chunk(std::string_view data, StreamScratch& scratch, FastDelta& delta,
                     bool& has_delta);

// The chunk's content string read alone, when the rest of the chunk repeats the last shape.
bool apply_same_shape(std::string_view data, StreamScratch& scratch, FastDelta& delta) {
  const std::string& prefix = scratch.shape_prefix;
  const std::string& suffix = scratch.shape_suffix;
  if (!scratch.has_shape || data.size() < prefix.size() + suffix.size() + 2 ||
      !data.starts_with(prefix) || !data.ends_with(suffix)) {
    return false;
  }
  std::string_view middle = data.substr(prefix.size(), data.size() - prefix.size() - suffix.size());
  if (middle.front() != '"') return false;
  FastJson value(middle);
  if (!value.string(scratch.content) || value.offset() != middle.size()) return false;
  delta.content_is_string = true;
  delta.reasoning_content_is_string = scratch.shape_reasoning_content;
  delta.reasoning_is_string = scratch.shape_reasoning;
  return true;
}

}  // namespace

bool apply_stream_data_fast(StreamAccumulator& accumulator, std::string_view data,
                            StreamScratch& scratch, DeltaFragments& fragments) {
  FastDelta delta;
  bool has_delta = apply_same_shape(data, scratch, delta);
  if (!has_delta && !read_fast_chunk(data, scratch, delta, has_delta)) return false;
  fragments = {};
  if (!has_delta) return true;
  const std::string* reasoning = delta.reasoning_content_is_string ? &scratch.reasoning_content
                                 : delta.reasoning_is_string       ? &scratch.reasoning
                                                                   : nullptr;
  if (reasoning && !reasoning->empty()) {
    accumulator.reasoning += *reasoning;
    fragments.reasoning = *reasoning;
  }
  if (delta.content_is_string && !scratch.content.empty()) {
    accumulator.content += scratch.content;
    fragments.content = scratch.content;
  }
  return true;
}

namespace {

// The whole chunk read by the fast reader; remembers its shape when it has a content string.
bool read_fast_chunk(std::string_view data, StreamScratch& scratch, FastDelta& delta,
                     bool& has_delta) {
  scratch.has_shape = false;
  FastJson json(data);
  if (!json.take('{')) return false;
  bool seen_choices = false;
  if (!json.take('}')) {
    for (;;) {
      std::string_view name;
      if (!json.key(name)) return false;
      bool ok;
      if (name == "choices") {
        if (seen_choices) return false;
        seen_choices = true;
        if (json.take('[')) {
          ok = true;
          if (!json.take(']')) {
            // The first choice: its "delta" when that is an object.
            if (json.take('{')) {
              bool seen_delta = false;
              if (!json.take('}')) {
                for (;;) {
                  std::string_view field;
                  if (!json.key(field)) return false;
                  if (field == "delta") {
                    if (seen_delta) return false;
                    seen_delta = true;
                    if (json.peek('{')) {
                      if (!read_fast_delta(json, scratch, delta)) return false;
                      has_delta = true;
                    } else if (!json.skip_value()) {
                      return false;
                    }
                  } else if (!json.skip_value()) {
                    return false;
                  }
                  if (json.take('}')) break;
                  if (!json.take(',')) return false;
                }
              }
            } else if (!json.skip_value()) {
              return false;
            }
            while (!json.take(']')) {
              if (!json.take(',') || !json.skip_value()) return false;
            }
          }
        } else {
          ok = json.skip_value();
        }
      } else if (name == "usage" || name == "error") {
        ok = json.literal("null");  // a present value takes the general path
      } else {
        ok = json.skip_value();
      }
      if (!ok) return false;
      if (json.take('}')) break;
      if (!json.take(',')) return false;
    }
  }
  if (!json.at_end()) return false;
  if (has_delta && delta.content_is_string) {
    scratch.shape_prefix.assign(data.substr(0, delta.content_begin));
    scratch.shape_suffix.assign(data.substr(delta.content_end));
    scratch.shape_reasoning_content = delta.reasoning_content_is_string;
    scratch.shape_reasoning = delta.reasoning_is_string;
    scratch.has_shape = true;
  }
  return true;
}

}  // namespace

Json encode_chat_request_for_endpoint(std::string_view url, const Model& model,
                                      std::span<const ToolDefinition> tools,
                                      std::optional<ThinkingMode> thinking, bool stream,
                                      std::optional<ResponseFormat> response_format,
                                      std::span<const ChatMessage> messages) {
  if (!supports_image_route(model, url)) {
    for (const ChatMessage& message : messages) {
      if (!message.content.is_text_only()) throw ImageRequestError();
    }
  }
  if (url == kOpenRouterChatUrl && model.family() == ModelFamily::DeepSeek) {
    return openrouter_encode_chat_request(model.ds_variant(), thinking.value_or(ThinkingMode::No),
                                          tools, stream, response_format, messages);
  }
  return encode_chat_request(tools, thinking, stream, response_format, model, messages);
}

ChatRequestText write_chat_request_for_endpoint(std::string_view url, const Model& model,
                                                const EncodedTools& tools,
                                                std::optional<ThinkingMode> thinking, bool stream,
                                                std::optional<ResponseFormat> response_format,
                                                const EncodedMessages& messages,
                                                std::optional<int32_t> max_tokens) {
  if (!supports_image_route(model, url) && !messages.is_text_only()) throw ImageRequestError();
  if (url == kOpenRouterChatUrl && model.family() == ModelFamily::DeepSeek) {
    return openrouter_write_chat_request(model.ds_variant(), thinking.value_or(ThinkingMode::No),
                                         tools, stream, response_format, messages, max_tokens);
  }
  return write_chat_request(tools, thinking, stream, response_format, model, messages, max_tokens);
}

}  // namespace deepseek::client

/*
 * Converts run requests and run results between JSON and typed values. The two parsers check the
 * version before the other fields and stop at the first fault, returning an error that names the
 * field or the version number. Both lean on int_of, which answers nothing for an absent key as
 * well as an unfit one, so optional fields are looked up with find first. The to_json methods
 * write version 1 and leave out absent optionals, in a form the parsers accept.
 */
#include "halyard_protocol/run.h"

#include "x/text.h"

#include <cmath>

namespace halyard_protocol {
namespace {

RunRequestError request_malformed(std::string field) {
  return RunRequestError{RunRequestError::Kind::Malformed, std::move(field), 0};
}

RunResultError result_malformed(std::string field) {
  return RunResultError{RunResultError::Kind::Malformed, std::move(field), 0};
}

// Reads "version": nothing when missing or unfit; the caller names the error.
std::optional<int32_t> version_of(const Json& object) {
  return int_of(object, "version");
}

}  // namespace

Json Usage::to_json() const {
  return Json::object({{"prompt_tokens", prompt_tokens},
                       {"completion_tokens", completion_tokens},
                       {"total_tokens", total_tokens},
                       {"prompt_cache_hit_tokens", prompt_cache_hit_tokens},
                       {"prompt_cache_miss_tokens", prompt_cache_miss_tokens}});
}

// Keys are added in a fixed order that the round-trip tests compare as text. "limits" is written
// only around a present max_steps, so a request read with an empty "limits" object is written back
// without one.
Json RunRequest::to_json() const {
  Json out = Json::object({{"version", 1}, {"input", input}});
  if (request_id) out["request_id"] = *request_id;
  if (kind) out["kind"] = *kind;
  if (max_steps) out["limits"] = Json::object({{"max_steps", *max_steps}});
  return out;
}

std::string_view RunStatus::name() const {
  // Indexed by the variant's alternative number, so the order must match the alternatives of
  // RunStatus::value: MaxStepsExhausted is alternative 3 and gives "max_steps_exhausted".
  // parse_run_result compares against the same spellings, so a new status needs a change in all
  // three places.
  static constexpr std::string_view kNames[] = {
      "completed", "no_report",   "context_yield", "max_steps_exhausted",
      "aborted",   "interrupted", "failed"};
  return kNames[value.index()];
}

Json RunResult::to_json() const {
  Json out = Json::object({{"version", 1}});
  if (request_id) out["request_id"] = *request_id;
  if (kind) out["kind"] = *kind;
  out["status"] = std::string(status.name());
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // Completed carries an output and four other statuses carry a reason. The requires test
        // picks those out by their member, so NoReport and MaxStepsExhausted add no key.
        if constexpr (std::is_same_v<T, RunStatus::Completed>) {
          out["output"] = variant.output;
        } else if constexpr (requires { variant.reason; }) {
          out["reason"] = variant.reason;
        }
      },
      status.value);
  if (session) out["session"] = *session;
  if (usage) out["usage"] = usage->to_json();
  if (steps) out["steps"] = *steps;
  return out;
}

std::string RunRequestError::text() const {
  switch (kind) {
    case Kind::Malformed:
      return "Malformed(" + x::text::quoted(field) + ")";
    case Kind::Unsupported:
      return "Unsupported(" + x::text::quoted(field) + ")";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(version) + ")";
  }
  // Reached only if kind holds a value outside its enumerators.
  return {};
}

std::string RunResultError::text() const {
  if (kind == Kind::Malformed) return "Malformed(" + x::text::quoted(field) + ")";
  return "UnsupportedVersion(" + std::to_string(version) + ")";
}

std::optional<int32_t> int_of(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  const x::json::Number* number = value ? value->if_number() : nullptr;
  if (!number) return std::nullopt;
  double v = number->value;
  // The range is checked before the cast because converting an out-of-range double to int32_t is
  // undefined. 1.0 passes as 1, while 2.5 fails the trunc comparison and 3000000000 exceeds the
  // upper bound.
  if (!std::isfinite(v) || v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::variant<RunRequest, RunRequestError> parse_run_request(const Json& value) {
  if (!value.is_object()) return request_malformed("request");
  auto version = version_of(value);
  if (!version) return request_malformed("version");
  if (*version != 1)
    return RunRequestError{RunRequestError::Kind::UnsupportedVersion, {}, *version};
  // The key's mere presence is refused, even with a null value. The version is judged first, so
  // version 2 with a "schema" reports UnsupportedVersion(2).
  if (value.find("schema")) return RunRequestError{RunRequestError::Kind::Unsupported, "schema", 0};
  RunRequest request;
  for (auto [key, slot] : {std::pair{"request_id", &request.request_id}, {"kind", &request.kind}}) {
    if (const Json* field = value.find(key)) {
      const std::string* text = field->if_string();
      // A present but blank string is refused here, whereas parse_run_result accepts blank strings
      // for the same keys.
      if (!text || x::text::is_blank(*text, x::text::white_space)) return request_malformed(key);
      *slot = *text;
    }
  }
  const Json* input = value.find("input");
  // Only absence is an error: an explicit null is a valid input and is kept as such.
  if (!input) return request_malformed("input");
  request.input = *input;
  if (const Json* limits = value.find("limits")) {
    if (!limits->is_object()) return request_malformed("limits");
    // An empty "limits" object means no step limit. The find keeps that apart from an unfit value,
    // since int_of answers nothing for both.
    if (limits->find("max_steps")) {
      auto max_steps = int_of(*limits, "max_steps");
      if (!max_steps || *max_steps <= 0) return request_malformed("limits.max_steps");
      request.max_steps = max_steps;
    }
  }
  return request;
}

// One missing, fractional, out-of-range or negative count rejects the whole record, so no partly
// filled Usage gets out. The counts are not checked against each other.
std::optional<Usage> usage_of(const Json& object) {
  Usage usage;
  for (auto [key, slot] : {std::pair{"prompt_tokens", &usage.prompt_tokens},
                           {"completion_tokens", &usage.completion_tokens},
                           {"total_tokens", &usage.total_tokens},
                           {"prompt_cache_hit_tokens", &usage.prompt_cache_hit_tokens},
                           {"prompt_cache_miss_tokens", &usage.prompt_cache_miss_tokens}}) {
    auto count = int_of(object, key);
    if (!count || *count < 0) return std::nullopt;
    *slot = *count;
  }
  return usage;
}

std::variant<RunResult, RunResultError> parse_run_result(const Json& value) {
  if (!value.is_object()) return result_malformed("result");
  auto version = version_of(value);
  if (!version) return result_malformed("version");
  if (*version != 1) return RunResultError{RunResultError::Kind::UnsupportedVersion, {}, *version};
  RunResult result;
  // A missing status and one that is not a string both end as Malformed("status"), as does an
  // unknown name further down.
  const std::string* status = value.find("status") ? value.find("status")->if_string() : nullptr;
  if (!status) return result_malformed("status");
  auto reason = [&]() -> std::optional<std::string> { return text(value, "reason"); };
  if (*status == "completed") {
    const Json* output = value.find("output");
    if (!output) return result_malformed("output");
    result.status.value = RunStatus::Completed{*output};
  } else if (*status == "no_report") {
    result.status.value = RunStatus::NoReport{};
  } else if (*status == "max_steps_exhausted") {
    result.status.value = RunStatus::MaxStepsExhausted{};
  } else if (*status == "context_yield" || *status == "aborted" || *status == "interrupted" ||
             *status == "failed") {
    // These four statuses need a string reason, though it may be empty. For the others a "reason"
    // key is ignored, whatever its type.
    auto why = reason();
    if (!why) return result_malformed("reason");
    if (*status == "context_yield") {
      result.status.value = RunStatus::ContextYield{std::move(*why)};
    } else if (*status == "aborted") {
      result.status.value = RunStatus::Aborted{std::move(*why)};
    } else if (*status == "interrupted") {
      result.status.value = RunStatus::Interrupted{std::move(*why)};
    } else {
      result.status.value = RunStatus::Failed{std::move(*why)};
    }
  } else {
    return result_malformed("status");
  }
  for (auto [key, slot] : {std::pair{"request_id", &result.request_id},
                           {"kind", &result.kind},
                           {"session", &result.session}}) {
    if (const Json* field = value.find(key)) {
      if (!field->is_string()) return result_malformed(key);
      *slot = field->as_string();
    }
  }
  if (const Json* usage = value.find("usage")) {
    // A "usage" that is not an object takes the same path as one with a bad count, so both report
    // Malformed("usage").
    auto counts = usage->is_object() ? usage_of(*usage) : std::nullopt;
    if (!counts) return result_malformed("usage");
    result.usage = counts;
  }
  if (value.find("steps")) {
    auto steps = int_of(value, "steps");
    // Zero is allowed here, unlike max_steps in a request, which must be at least 1.
    if (!steps || *steps < 0) return result_malformed("steps");
    result.steps = steps;
  }
  return result;
}

std::optional<std::pair<std::string, int32_t>> split_child_session_id(std::string_view id) {
  // Searching from the end splits off only the innermost child: "a-sr-2-sr-13" gives parent
  // "a-sr-2" and number 13. A marker at position 0 would leave an empty parent and is refused.
  size_t marker = id.rfind("-sr-");
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view digits = id.substr(marker + 4);
  // Nine digits reach at most 999999999, which fits int32_t, so the sum below cannot overflow.
  // Leading zeros are accepted and lost: "007" gives 7, so the pair may not rebuild the exact id.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return std::pair{std::string(id.substr(0, marker)), number};
}

}  // namespace halyard_protocol

// The version-1 request handed to a child run and the result file it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "x/json.h"

namespace halyard_protocol {

using x::json::Json;

struct Usage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;
  int32_t prompt_cache_hit_tokens = 0;
  int32_t prompt_cache_miss_tokens = 0;

  Json to_json() const;
  bool operator==(const Usage&) const = default;
};

struct RunRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> kind;
  Json input;
  std::optional<int32_t> max_steps;  // greater than 0 when present

  Json to_json() const;
  bool operator==(const RunRequest&) const = default;
};

struct RunStatus {
  struct Completed {
    Json output;
    bool operator==(const Completed&) const = default;
  };
  struct NoReport {
    bool operator==(const NoReport&) const = default;
  };
  struct ContextYield {
    std::string reason;
    bool operator==(const ContextYield&) const = default;
  };
  struct MaxStepsExhausted {
    bool operator==(const MaxStepsExhausted&) const = default;
  };
  struct Aborted {
    std::string reason;
    bool operator==(const Aborted&) const = default;
  };
  struct Interrupted {
    std::string reason;
    bool operator==(const Interrupted&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Completed, NoReport, ContextYield, MaxStepsExhausted, Aborted, Interrupted, Failed>
      value;

  // "completed", "no_report", ...
  std::string_view name() const;
  bool operator==(const RunStatus&) const = default;
};

struct RunResult {
  std::optional<std::string> request_id;
  std::optional<std::string> kind;
  RunStatus status;
  std::optional<std::string> session;
  std::optional<Usage> usage;
  std::optional<int32_t> steps;  // 0 or more when present

  Json to_json() const;
  bool operator==(const RunResult&) const = default;
};

// Malformed(field), Unsupported(field) or UnsupportedVersion(number).
struct RunRequestError {
  enum class Kind { Malformed, Unsupported, UnsupportedVersion };
  Kind kind;
  std::string field;    // Malformed, Unsupported
  int32_t version = 0;  // UnsupportedVersion

  // Malformed("limits.max_steps"), UnsupportedVersion(2).
  std::string text() const;
  bool operator==(const RunRequestError&) const = default;
};

// Malformed(field) or UnsupportedVersion(number).
struct RunResultError {
  enum class Kind { Malformed, UnsupportedVersion };
  Kind kind;
  std::string field;
  int32_t version = 0;

  std::string text() const;
  bool operator==(const RunResultError&) const = default;
};

std::variant<RunRequest, RunRequestError> parse_run_request(const Json& value);
std::variant<RunResult, RunResultError> parse_run_result(const Json& value);
// All five counts present as integers of 0 or more, else nothing.
std::optional<Usage> usage_of(const Json& object);
// "<parent>-sr-<1 to 9 digits>" gives the parent id and the child number.
std::optional<std::pair<std::string, int32_t>> split_child_session_id(std::string_view id);
// The key's value when it is a whole number in the 32-bit range.
std::optional<int32_t> int_of(const Json& object, std::string_view key);
// The key's value when it is a string.
std::optional<std::string> text(const Json& object, std::string_view key);

}  // namespace halyard_protocol

// Reads arbitrary JSON as every kind of incoming record; readers answer with a value or an error
// text and never raise anything else. Run requests and results that read back must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halyard_protocol/command.h"
#include "halyard_protocol/command_context.h"
#include "halyard_protocol/json_decode.h"
#include "halyard_protocol/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halyard_protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)command_context::parse(text);
  x::json::Json value;
  try {
    value = x::json::parse(text);
  } catch (const x::json::ParseError&) {
    return 0;
  }
  (void)Command::parse(value);
  auto request = parse_run_request(value);
  if (auto* read = std::get_if<RunRequest>(&request)) {
    auto again = parse_run_request(read->to_json());
    if (!std::holds_alternative<RunRequest>(again) || !(std::get<RunRequest>(again) == *read)) {
      std::abort();
    }
  }
  auto result = parse_run_result(value);
  if (auto* read = std::get_if<RunResult>(&result)) {
    auto again = parse_run_result(read->to_json());
    if (!std::holds_alternative<RunResult>(again) || !(std::get<RunResult>(again) == *read)) {
      std::abort();
    }
  }
  try {
    Content content = Content::from_json(value, "");
    if (!(Content::from_json(content.to_json(), "") == content)) std::abort();
  } catch (const JsonDecodeError&) {
  }
  return 0;
}

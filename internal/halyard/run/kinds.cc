#include "internal/halyard/run/kinds.h"

#include "cli/cli.h"
#include "halyard_protocol/emit.h"
#include "halyard_protocol/event.h"
#include "internal/halyard/options/values.h"
#include "x/failure.h"

namespace internal::halyard::run {

namespace {

using x::json::Json;

bool non_blank_string(const Json* value) {
  return value != nullptr && value->is_string() && !cli::is_blank(value->as_string());
}

std::string api_key_for(const KindContext& context) {
  return options::chat_api_key(*context.parsed, context.model);
}

// The runners of the agent kinds come with their own packages; this build has none of them.
[[noreturn]] void kind_not_available(Kind kind) {
  throw x::Failure("the " + std::string(kind_name(kind)) + " kind is not available in this build");
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view name) {
  for (Kind kind : {Kind::Explore, Kind::Review, Kind::Worker, Kind::PatternRepair, Kind::Echo}) {
    if (kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Explore:
      return "explore";
    case Kind::Review:
      return "review";
    case Kind::Worker:
      return "worker";
    case Kind::PatternRepair:
      return "pattern-repair";
    case Kind::Echo:
      return "echo";
  }
  return "echo";
}

bool takes_instructions(Kind kind) {
  return kind == Kind::Explore;
}

std::variant<ReviewTarget, std::string> ReviewTarget::parse(const Json& input) {
  const std::string missing = "review requires a non-empty goal or base";
  if (!input.is_object()) return missing;
  const Json* goal = input.find("goal");
  const Json* base = input.find("base");
  if (goal != nullptr && base != nullptr)
    return std::string("review takes a goal or a base, not both");
  if (goal != nullptr) {
    if (!non_blank_string(goal)) return missing;
    std::optional<Baseline> baseline;
    const Json* sha = input.find("sha");
    const Json* dirty = input.find("dirty");
    if (sha != nullptr && sha->is_string() && dirty != nullptr) {
      baseline = Baseline{sha->as_string(), dirty->is_bool() && dirty->as_bool()};
    }
    return ReviewTarget{Goal{goal->as_string(), std::move(baseline)}};
  }
  if (base != nullptr) {
    if (!non_blank_string(base)) return missing;
    return ReviewTarget{Base{base->as_string()}};
  }
  return missing;
}

std::optional<std::string> check_input(Kind kind, const Json& input) {
  switch (kind) {
    case Kind::Explore:
      if (input.is_object() && non_blank_string(input.find("query"))) return std::nullopt;
      return "explore requires a non-empty query";
    case Kind::Review: {
      std::variant<ReviewTarget, std::string> target = ReviewTarget::parse(input);
      if (const std::string* message = std::get_if<std::string>(&target)) return *message;
      return std::nullopt;
    }
    case Kind::Worker:
      // The worker's input decoder comes with the worker kind; until then every input passes
      // here and the run of the kind refuses it.
      return std::nullopt;
    case Kind::PatternRepair:
      if (input.is_object() && non_blank_string(input.find("pattern")) &&
          non_blank_string(input.find("instruction"))) {
        return std::nullopt;
      }
      return "pattern-repair requires pattern and instruction";
    case Kind::Echo:
      return std::nullopt;
  }
  return std::nullopt;
}

int32_t step_ceiling(const cli::Matches& parsed, std::optional<int32_t> requested,
                     int32_t fallback) {
  if (requested && parsed.source("max-steps") != cli::ValueSource::CommandLine) return *requested;
  std::optional<int32_t> value = options::optional_positive_int(parsed, "max-steps");
  return value.value_or(fallback);
}

async::Async<KindOutcome> run_kind(Kind kind, Json input, KindContext context) {
  if (std::optional<std::string> message = check_input(kind, input)) {
    co_return KindOutcome{KindOutcome::Invalid{*message}};
  }
  options::retry_overrides(*context.parsed);
  switch (kind) {
    case Kind::Echo: {
      halyard_protocol::emit::emit(halyard_protocol::Event::AgentStep{1});
      halyard_protocol::Usage usage{7, 3, 10, 0, 7};
      halyard_protocol::emit::emit(halyard_protocol::Event::Usage{usage});
      co_return KindOutcome{KindOutcome::Direct{std::move(input)}};
    }
    case Kind::Explore:
    case Kind::Worker:
      api_key_for(context);
      kind_not_available(kind);
    case Kind::Review: {
      std::variant<ReviewTarget, std::string> target = ReviewTarget::parse(input);
      if (const std::string* message = std::get_if<std::string>(&target)) {
        co_return KindOutcome{KindOutcome::Invalid{*message}};
      }
      api_key_for(context);
      kind_not_available(kind);
    }
    case Kind::PatternRepair: {
      const Json* pattern = input.find("pattern");
      const Json* instruction = input.find("instruction");
      if (!input.is_object() || pattern == nullptr || !pattern->is_string() ||
          instruction == nullptr || !instruction->is_string()) {
        co_return KindOutcome{
            KindOutcome::Invalid{"pattern-repair requires pattern and instruction"}};
      }
      api_key_for(context);
      kind_not_available(kind);
    }
  }
  kind_not_available(kind);
}

}  // namespace internal::halyard::run

// The preset kinds of `halyard run --kind`: their names, input checks, step ceilings, and the
// run of one kind from a validated input to its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/turn_loop.h"
#include "agent_runtime/agent_runtime.h"
#include "async/async.h"
#include "cli/parser.h"
#include "deepseek/model.h"
#include "x/json.h"

namespace internal::halyard::run {

enum class Kind { Explore, Review, Worker, PatternRepair, Echo };

// Exact wire names: "explore", "review", "worker", "pattern-repair", "echo".
std::optional<Kind> parse_kind(std::string_view name);
std::string_view kind_name(Kind kind);
// Only explore takes the launching agent's instructions while it works.
bool takes_instructions(Kind kind);
// None when the input suits the kind, else the message saying why not.
std::optional<std::string> check_input(Kind kind, const x::json::Json& input);
// Whether the kind's run goes on to look up the model's key: every kind but echo, once its
// input suits it.
bool needs_api_key(Kind kind, const x::json::Json& input);

struct ReviewTarget {
  struct Baseline {
    std::string sha;
    bool dirty = false;
  };
  struct Goal {
    std::string goal;
    std::optional<Baseline> baseline;
  };
  struct Base {
    std::string base;
  };
  std::variant<Goal, Base> value;

  // The target, or the message of why the input names none.
  static std::variant<ReviewTarget, std::string> parse(const x::json::Json& input);
};

// --max-steps from the command line, else the request's limit, else HALYARD_MAX_STEPS, else
// `fallback`.
int32_t step_ceiling(const cli::Matches& parsed, std::optional<int32_t> requested,
                     int32_t fallback);

using InstructionSource = std::function<async::Async<std::vector<agent_runtime::SteerInput>>()>;

struct KindContext {
  const cli::Matches* parsed = nullptr;
  deepseek::Model model = deepseek::Model::DeepSeek(deepseek::DsVariant::Flash);
  deepseek::ThinkingMode thinking = deepseek::ThinkingMode::High;
  std::optional<std::string> api_url;
  std::string workspace_root;
  std::optional<int32_t> max_steps;
  std::string session_id;
  agent::AppendItem append;
  std::optional<InstructionSource> instructions;
};

struct KindOutcome {
  struct Invalid {
    std::string message;
  };
  struct Report {
    std::optional<x::json::Json> report;
  };
  struct Direct {
    x::json::Json output;
  };
  std::variant<Invalid, Report, Direct> value;
};

// Runs the kind on an input; input problems are Invalid outcomes, everything else is raised.
async::Async<KindOutcome> run_kind(Kind kind, x::json::Json input, KindContext context);

}  // namespace internal::halyard::run

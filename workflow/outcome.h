// workflow — how a child agent run that a caller waited for ended.
//
//   AgentOutcome outcome = run.outcome;
//   if (auto* done = std::get_if<AgentOutcome::Completed>(&outcome.value)) use(done->output);
//   if (const AgentAttempt* attempt = outcome.attempt()) steps = attempt->steps;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "x/json.h"

namespace workflow {

// What one child reported about its own work.
struct AgentAttempt {
  std::string request_id;
  int32_t steps = 0;
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> note;  // what is missing or went wrong, in a few words
};

// Why a child ended without a completed result.
struct StopReason {
  struct TimedOut {};
  struct NoReport {};
  struct MaxSteps {};
  struct ContextYield {};
  struct Skipped {};
  struct Failed {
    std::string text;
  };
  std::variant<TimedOut, NoReport, MaxSteps, ContextYield, Skipped, Failed> value;
};

struct AgentOutcome {
  struct Completed {
    x::json::Json output;
    AgentAttempt attempt;
  };
  struct Stopped {
    StopReason reason;
    std::optional<AgentAttempt> attempt;
  };
  std::variant<Completed, Stopped> value;

  // The attempt of either variant; always present for Completed.
  const AgentAttempt* attempt() const;
};

}  // namespace workflow

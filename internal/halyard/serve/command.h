// The serve's own commands, decoded from the protocol's command lines.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "halyard_protocol/command.h"
#include "x/json.h"

namespace internal::halyard::serve {

struct ServeCommand {
  using Prompt = halyard_protocol::Command::Prompt;
  using Steer = halyard_protocol::Command::Steer;
  using Compact = halyard_protocol::Command::Compact;
  using Cancel = halyard_protocol::Command::Cancel;
  using JobsSnapshot = halyard_protocol::Command::JobsSnapshot;
  using JobStop = halyard_protocol::Command::JobStop;
  using GoalSet = halyard_protocol::Command::GoalSet;
  // A goal change: set with its text (unchanged, not trimmed) and auto flag, or clear.
  struct Goal {
    std::optional<GoalSet> set;
    bool operator==(const Goal&) const = default;
  };
  using Approval = halyard_protocol::Command::Approval;

  std::variant<Prompt, Steer, Compact, Cancel, JobsSnapshot, JobStop, Goal, Approval> value;

  bool operator==(const ServeCommand&) const = default;
};

// The command, or the error text the reader reports with command_error; never raises.
std::variant<ServeCommand, std::string> decode_serve_command(const x::json::Json& value);

}  // namespace internal::halyard::serve

// The JSON-Lines commands a front end sends to serve mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halyard_protocol/content.h"
#include "x/json.h"

namespace halyard_protocol {

struct Command {
  struct Prompt {
    Content content;
    std::optional<std::string> submission_id;
    bool operator==(const Prompt&) const = default;
  };
  struct Steer {
    Content content;
    std::optional<std::string> submission_id;
    bool operator==(const Steer&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  struct JobsSnapshot {
    std::string request_id;
    bool operator==(const JobsSnapshot&) const = default;
  };
  struct JobStop {
    std::string request_id;
    std::string generation;
    std::string job_id;
    bool operator==(const JobStop&) const = default;
  };
  struct GoalSet {
    std::string text;
    bool auto_continue = false;  // the "auto" key
    bool operator==(const GoalSet&) const = default;
  };
  struct GoalClear {
    bool operator==(const GoalClear&) const = default;
  };
  struct Approval {
    std::string id;
    bool allow = false;
    bool operator==(const Approval&) const = default;
  };

  std::variant<Prompt, Steer, Compact, Cancel, JobsSnapshot, JobStop, GoalSet, GoalClear, Approval>
      value;

  // The command, or the error text that serve mode reports; never raises.
  static std::variant<Command, std::string> parse(const Json& value);
  bool operator==(const Command&) const = default;
};

// Reads a "steer" command object.
std::variant<Command, std::string> parse_steer(const Json& object);
// The "content", or "text" with "images", of a "prompt" or "steer" command.
std::variant<Content, std::string> parse_command_content(const Json& object);
// True when the text may name a job generation or a job id.
bool valid_job_component(std::string_view text);

}  // namespace halyard_protocol

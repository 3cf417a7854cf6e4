// The standing goal as the session's log records it: goal markers and the goal baseline are
// runtime notices with fixed texts, and the current goal is derived from them on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_session {

struct GoalMarker {
  enum class Kind { Set, Cleared, Blocked, Unblocked };
  Kind kind = Kind::Set;
  std::string text;  // Set: the objective; Blocked: the reason; empty otherwise

  bool operator==(const GoalMarker&) const = default;
};

struct StandingGoal {
  std::string objective;
  // An assistant message or a turn end came after the set marker, or a later summary covers it.
  bool reminder_due = false;
  int32_t marker_sequence = 0;
  bool blocked = false;

  bool operator==(const StandingGoal&) const = default;
};

struct GoalBaseline {
  std::string sha;
  bool dirty = false;

  bool operator==(const GoalBaseline&) const = default;
};

// "[goal]\n<objective>", "[goal cleared]", "[goal blocked]\n<reason>", "[goal unblocked]";
// nothing for every other text.
std::optional<GoalMarker> goal_marker(std::string_view text);

// The notice texts the goal markers are made of.
std::string goal_set_notice(std::string_view objective);
std::string goal_blocked_notice(std::string_view reason);
inline constexpr std::string_view kGoalClearedNotice = "[goal cleared]";
inline constexpr std::string_view kGoalUnblockedNotice = "[goal unblocked]";

// "[goal baseline] sha=<sha> dirty=<true|false>".
std::string goal_baseline_notice(std::string_view sha, bool dirty);
std::optional<GoalBaseline> parse_goal_baseline(std::string_view text);

}  // namespace agent_session

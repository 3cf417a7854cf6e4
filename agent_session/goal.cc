/*
 * Turns goal notices into text and back, and works out a session's standing goal from its events.
 * The goal is recomputed on each call: current_goal() reads the events newest first through
 * goal_marker(), and current_goal_baseline() calls it, then looks at the event just before the
 * marker it found. Writers and parsers share the prefixes below, so changing one also stops
 * notices already logged in the old form from being recognised.
 */
#include "agent_session/goal.h"

#include <utility>
#include <vector>

#include "agent_session/session.h"

namespace agent_session {

namespace {

// The newline is part of the prefix, so a bare "[goal]" is no marker, while "[goal]\n" sets an
// empty objective.
constexpr std::string_view kSetPrefix = "[goal]\n";
constexpr std::string_view kBlockedPrefix = "[goal blocked]\n";
constexpr std::string_view kBaselinePrefix = "[goal baseline] sha=";
constexpr std::string_view kDirtyMark = " dirty=";

}  // namespace

std::optional<GoalMarker> goal_marker(std::string_view text) {
  if (text == kGoalClearedNotice) return GoalMarker{GoalMarker::Kind::Cleared, {}};
  if (text == kGoalUnblockedNotice) return GoalMarker{GoalMarker::Kind::Unblocked, {}};
  if (text.starts_with(kBlockedPrefix)) {
    return GoalMarker{GoalMarker::Kind::Blocked, std::string(text.substr(kBlockedPrefix.size()))};
  }
  if (text.starts_with(kSetPrefix)) {
    return GoalMarker{GoalMarker::Kind::Set, std::string(text.substr(kSetPrefix.size()))};
  }
  return std::nullopt;
}

std::string goal_set_notice(std::string_view objective) {
  return std::string(kSetPrefix) + std::string(objective);
}

std::string goal_blocked_notice(std::string_view reason) {
  return std::string(kBlockedPrefix) + std::string(reason);
}

std::string goal_baseline_notice(std::string_view sha, bool dirty) {
  std::string text(kBaselinePrefix);
  text += sha;
  text += kDirtyMark;
  text += dirty ? "true" : "false";
  return text;
}

std::optional<GoalBaseline> parse_goal_baseline(std::string_view text) {
  if (!text.starts_with(kBaselinePrefix)) return std::nullopt;
  std::string_view rest = text.substr(kBaselinePrefix.size());
  bool dirty;
  // Read from the end, so the sha may hold spaces: "a b dirty=false" leaves "a b". Anything after
  // true or false, even a space, matches neither suffix.
  if (rest.ends_with(" dirty=true")) {
    dirty = true;
    rest.remove_suffix(std::string_view(" dirty=true").size());
  } else if (rest.ends_with(" dirty=false")) {
    dirty = false;
    rest.remove_suffix(std::string_view(" dirty=false").size());
  } else {
    return std::nullopt;
  }
  // An empty sha is refused, so goal_baseline_notice("", true) does not parse back. A second mark,
  // as in "x dirty=y dirty=true", is refused as ambiguous.
  if (rest.empty() || rest.find(kDirtyMark) != std::string_view::npos) return std::nullopt;
  return GoalBaseline{std::string(rest), dirty};
}

std::optional<StandingGoal> Session::current_goal() const {
  std::vector<std::pair<int32_t, int32_t>> summary_ranges;
  bool replied = false;
  bool decided = false;
  bool blocked = false;
  // Newest first: the first Set or Cleared met ends the walk, so whatever was gathered until then
  // came after that marker.
  for (std::size_t i = events_.size(); i-- > 0;) {
    const SessionEvent& event = events_[i];
    switch (event.item.kind()) {
      case SessionItem::Kind::Summary: {
        const SessionSummary& summary = *event.item.if_summary();
        summary_ranges.emplace_back(summary.from_sequence, summary.to_sequence);
        break;
      }
      case SessionItem::Kind::Assistant:
      case SessionItem::Kind::Terminal:
        replied = true;
        break;
      case SessionItem::Kind::RuntimeNotice: {
        std::optional<GoalMarker> marker = goal_marker(event.item.if_runtime_notice()->content);
        if (!marker) break;
        switch (marker->kind) {
          case GoalMarker::Kind::Cleared:
            return std::nullopt;
          case GoalMarker::Kind::Blocked:
          case GoalMarker::Kind::Unblocked:
            // Only the newest Blocked or Unblocked counts; older ones met later in the walk must
            // not overwrite it.
            if (!decided) blocked = marker->kind == GoalMarker::Kind::Blocked;
            decided = true;
            break;
          case GoalMarker::Kind::Set: {
            bool in_summary = false;
            // Both ends of a summary's range are inclusive: a marker at 4 is covered by 1 to 6.
            for (const auto& [from, to] : summary_ranges)
              in_summary = in_summary || (from <= event.sequence && event.sequence <= to);
            return StandingGoal{std::move(marker->text), replied || in_summary, event.sequence,
                                blocked};
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<GoalBaseline> Session::current_goal_baseline() const {
  std::optional<StandingGoal> goal = current_goal();
  if (!goal) return std::nullopt;
  for (std::size_t i = events_.size(); i-- > 0;) {
    if (events_[i].sequence != goal->marker_sequence) continue;
    // A marker that opens the log has no event before it; without this check, i - 1 would wrap
    // around.
    if (i == 0) return std::nullopt;
    const RuntimeNotice* notice = events_[i - 1].item.if_runtime_notice();
    if (!notice) return std::nullopt;
    return parse_goal_baseline(notice->content);
  }
  return std::nullopt;
}

}  // namespace agent_session
